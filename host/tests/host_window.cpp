/*
 * Finds top-level windows by process and class, reads their text and formats rectangles for
 * messages. Both searches run EnumWindows with one callback, which takes its filter from a Search
 * on the caller's stack and leaves the result there. The two waits repeat the visible-window
 * search until a deadline and return null once it passes.
 */
#include "host_window.h"

#include <cstdio>

namespace hosttest {

std::string windowText(HWND w) {
  DWORD_PTR length = 0;
  // The time limit keeps a hung window of another process from blocking the caller; it yields "?"
  // instead.
  if (!SendMessageTimeoutA(w, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 2000, &length)) return "?";
  std::string text(length + 1, '\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(w, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_NORMAL, 2000, &copied))
    return "?";
  // The text can change between the two messages, so the smaller count wins: length 5 with copied
  // 3 leaves 3 characters.
  text.resize(copied < length ? copied : length);
  return text;
}

std::string className(HWND w) {
  char name[128] = {};
  GetClassNameA(w, name, sizeof name);
  return name;
}

namespace {

struct Search {
  // 0 accepts windows of any process.
  DWORD pid;
  const char* className;
  bool all;  // count every match, visible or not, instead of stopping at the first visible one
  HWND found;
  int count;
};

BOOL CALLBACK match(HWND w, LPARAM param) {
  auto& s = *reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if ((s.pid == 0 || pid == s.pid) && (s.all || IsWindowVisible(w)) &&
      className(w) == s.className) {
    s.found = w;
    ++s.count;
    // FALSE stops the enumeration, so found stays the first visible match.
    return s.all;
  }
  return TRUE;
}

}  // namespace

HWND findWindow(DWORD pid, const char* name) {
  Search s{pid, name, false, nullptr, 0};
  EnumWindows(match, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

int countWindows(DWORD pid, const char* name) {
  Search s{pid, name, true, nullptr, 0};
  EnumWindows(match, reinterpret_cast<LPARAM>(&s));
  return s.count;
}

HWND waitForReadyWindow(DWORD pid, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  // The body runs once even with timeoutMs 0, and a slow status bar can hold a pass beyond the
  // deadline.
  do {
    if (HWND w = findWindow(pid, kMainClass)) {
      HWND status = GetDlgItem(w, kStatusBarId);
      if (status && windowText(status) == "Ready") return w;
    }
    Sleep(2);
  } while (GetTickCount64() < end);
  return nullptr;
}

HWND waitForDialog(DWORD pid, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  do {
    if (HWND w = findWindow(pid, "#32770")) return w;
    Sleep(5);
  } while (GetTickCount64() < end);
  return nullptr;
}

RECT workArea() {
  RECT r{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0);
  return r;
}

bool sameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string describe(const RECT& r) {
  char text[96];
  std::snprintf(text, sizeof text, "(%ld, %ld)-(%ld, %ld) %ld x %ld", r.left, r.top, r.right,
                r.bottom, r.right - r.left, r.bottom - r.top);
  return text;
}

}  // namespace hosttest
