#include "box_watcher.h"

#include <chrono>

namespace winbench {

namespace {

// WM_GETTEXT with a bound: the box's thread answers it from its modal loop, but a stuck thread must
// not stall the watcher.
std::string windowText(HWND w) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(w, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 500, &length)) return "";
  std::string text(length + 1, '\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(w, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_NORMAL, 500, &copied))
    return "";
  // Drops the terminator, and any excess if the text became shorter between the two messages.
  text.resize(copied < length ? copied : length);
  return text;
}

std::string className(HWND w) {
  char name[64] = {};
  GetClassNameA(w, name, sizeof name);
  return name;
}

BOOL CALLBACK collectStatics(HWND child, LPARAM out) {
  if (className(child) == "Static") {
    const std::string text = windowText(child);
    if (!text.empty()) {
      auto& joined = *reinterpret_cast<std::string*>(out);
      if (!joined.empty()) joined += "\n";
      joined += text;
    }
  }
  // TRUE keeps the enumeration going, so the texts of all non-empty Statics are joined.
  return TRUE;
}

struct BoxSearch {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK collectBoxes(HWND w, LPARAM out) {
  auto& search = *reinterpret_cast<BoxSearch*>(out);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == search.pid && IsWindowVisible(w) && className(w) == "#32770")
    search.found.push_back(w);
  return TRUE;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Box& box) {
  return os << "{caption \"" << box.caption << "\", text \"" << box.text << "\"}";
}

BoxWatcher::BoxWatcher(DWORD periodMs, int answerId)
    : periodMs_(periodMs), answerId_(answerId), thread_(&BoxWatcher::run, this) {}

BoxWatcher::~BoxWatcher() {
  stop_ = true;
  // The thread sees the flag after its current scan and sleep, so this may wait a full period or
  // longer.
  thread_.join();
}

void BoxWatcher::run() {
  while (!stop_.load()) {
    scan();
    Sleep(periodMs_);
  }
}

void BoxWatcher::scan() {
  const DWORD pid = pid_.load();
  BoxSearch search{pid ? pid : GetCurrentProcessId(), {}};
  EnumWindows(collectBoxes, reinterpret_cast<LPARAM>(&search));
  const std::vector<HWND>& found = search.found;

  // A destroyed box's handle may be reused by a later one.
  for (auto it = handled_.begin(); it != handled_.end();)
    it = IsWindow(*it) ? std::next(it) : handled_.erase(it);

  for (HWND w : found) {
    if (handled_.count(w)) continue;
    Box box;
    box.caption = windowText(w);
    EnumChildWindows(w, collectStatics, reinterpret_cast<LPARAM>(&box.text));
    // A box found while it was being destroyed (a dialog the test has just closed) is gone before
    // anything of it could be read: nothing to report. Slow machines and the emulated 32-bit
    // side widen that moment.
    if (box.caption.empty() && box.text.empty() && !IsWindow(w)) continue;
    handled_.insert(w);
    if (answerId_ != 0) PostMessageA(w, WM_COMMAND, MAKEWPARAM(answerId_, BN_CLICKED), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back(std::move(box));
    changed_.notify_all();
  }
}

std::vector<Box> BoxWatcher::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Box> out;
  out.swap(boxes_);
  return out;
}

bool BoxWatcher::waitFor(std::size_t n, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the boxes not yet taken, so those already present satisfy the wait at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return boxes_.size() >= n; });
}

}  // namespace winbench
