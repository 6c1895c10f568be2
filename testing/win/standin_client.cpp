#include "standin_client.h"

#include <stdexcept>

namespace winbench {

namespace {

std::string freshTempFile() {
  char dir[MAX_PATH + 1] = {};
  char file[MAX_PATH + 1] = {};
  if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "wsi", 0, file))
    throw std::runtime_error("cannot make a temporary log file");
  return file;  // GetTempFileNameA created it empty
}

// The player window that belongs to process PID, if it exists yet.
HWND findPlayerWindow(DWORD pid) {
  for (HWND w = FindWindowExA(nullptr, nullptr, kPlayerClass, nullptr); w;
       w = FindWindowExA(nullptr, w, kPlayerClass, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid) return w;
  }
  return nullptr;
}

}  // namespace

StandinProcess::StandinProcess(const std::string& title, DWORD startTimeoutMs, DWORD parentPid,
                               const std::vector<std::string>& extraArgs)
    : logPath_(freshTempFile()) {
  std::vector<std::string> args = {"--log", logPath_, "--parent",
                                   std::to_string(parentPid ? parentPid : GetCurrentProcessId())};
  if (!title.empty()) {
    args.push_back("--title");
    args.push_back(title);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // A constructor that throws gets no destructor call, so the cleanup happens here. The child goes
  // first, because an open log file could block the deletion.
  try {
    child_ = std::make_unique<ChildProcess>("winamp_standin.exe", args);
    const ULONGLONG deadline = GetTickCount64() + startTimeoutMs;
    while (!(window_ = findPlayerWindow(child_->pid()))) {
      // Noticing an early exit saves waiting out the whole timeout.
      if (!child_->running()) throw std::runtime_error("winamp_standin.exe exited at start");
      if (GetTickCount64() >= deadline)
        throw std::runtime_error("winamp_standin.exe showed no window in time");
      Sleep(10);
    }
  } catch (...) {
    child_.reset();
    DeleteFileA(logPath_.c_str());
    throw;
  }
}

StandinProcess::~StandinProcess() {
  DWORD_PTR result = 0;
  // 4 is the length of "quit" without its terminating zero.
  COPYDATASTRUCT cds{kControlTag, 4, const_cast<char*>("quit")};
  SendMessageTimeoutA(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000,
                      &result);
  // A failed or unanswered `quit` is not checked above: the wait then runs out and the process is
  // killed.
  if (!child_->waitExit(5000)) child_->kill();
  child_.reset();
  DeleteFileA(logPath_.c_str());
}

LRESULT StandinProcess::command(const std::string& text, DWORD timeoutMs) {
  COPYDATASTRUCT cds{};
  cds.dwData = kControlTag;
  cds.cbData = static_cast<DWORD>(text.size());
  cds.lpData = const_cast<char*>(text.data());
  DWORD_PTR result = 0;
  // SMTO_NORMAL (not SMTO_BLOCK): this thread keeps serving messages sent to it while it waits.
  if (!SendMessageTimeoutA(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL,
                           timeoutMs, &result))
    throw std::runtime_error("stand-in gave no answer to '" + text + "'");
  return static_cast<LRESULT>(result);
}

std::vector<std::string> StandinProcess::logLines() const {
  std::vector<std::string> lines;
  UniqueHandle file(CreateFileA(logPath_.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lines;
  std::string text;
  char buffer[8192];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
  // Only lines that end in "\n": a line being written is left for the next call.
  std::size_t start = 0;
  // "a\r\nbc" yields "a"; "bc" has no line end yet and is left out.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string StandinProcess::waitForLogLine(const std::string& prefix, DWORD timeoutMs) const {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    // The scan covers the whole log, so a line written before this call matches too, and the
    // earliest match wins.
    for (const auto& line : logLines())
      if (line.rfind(prefix, 0) == 0) return line;
    if (GetTickCount64() >= deadline) return "";
    // Serve messages sent to this thread meanwhile (a listener window may live on it).
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
    MSG m;
    // PeekMessageA is what dispatches the sent messages; these flags leave posted ones in the
    // queue.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

}  // namespace winbench
