#include "host_run.h"

#include <optional>

#include "host_window.h"

namespace hosttest {

namespace {

constexpr DWORD kMinusOne = 0xFFFFFFFF;

std::string hex(DWORD code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

}  // namespace

HostRun runHost(const std::vector<std::string>& rules, unsigned boundSeconds, const std::vector<std::string>& args) {
  HostRun r;
  winbench::BoxWatcher boxes(10, IDOK);
  fault::AgentChild run("orvane.exe", args, {}, rules);
  winbench::ChildProcess& child = run.child();
  const DWORD pid = child.pid();
  boxes.watchProcess(pid);
  const ULONGLONG end = GetTickCount64() + boundSeconds * 1000ull;
  std::optional<DWORD> code;
  while (!(code = child.waitExit(20))) {
    if (HWND w = findWindow(pid, kMainClass)) {
      // Shown at the end of the start, with its status bar.
      HWND status = GetDlgItem(w, kStatusBarId);
      if (status) {
        r.ready = true;
        r.statusText = windowText(status);
        PostMessageA(w, WM_CLOSE, 0, 0);
        code = child.waitExit(10000);
        break;
      }
    }
    if (GetTickCount64() > end) break;
  }
  if (code) {
    r.ended = true;
    r.exitCode = *code;
  } else {
    r.windowUp = findWindow(pid, kMainClass) != nullptr;
    child.kill();
  }
  r.leftRunning = fault::childrenOf(pid);
  r.boxes = boxes.take();
  r.report = run.report();
  return r;
}

std::vector<fault::KnownDefect> runtimeDefects(const char* scenario) {
  // The C and C++ runtimes that the program links statically do not check these calls: the
  // argument copy before main (the first allocations), the thread library's records, its lazily
  // made locks and once-flags (it aborts, or reads address 0 on purpose, when their allocation
  // is refused; a lock it cannot make ends the C++ runtime with a lock error) and its thread-local
  // slots. The program's own code is not on those paths. Not ours to mend; listed by call number,
  // so that a refused allocation of the program's own still counts.
  const char* runtime = "the runtimes linked into the program end the process";
  return {
      {scenario, "msvcrt.dll!calloc", 0, "crash", runtime},
      {scenario, "msvcrt.dll!calloc", 0, "hang", runtime},
      {scenario, "msvcrt.dll!realloc", 1, "crash", runtime},
      {scenario, "kernel32.dll!TlsAlloc", 0, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 1, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 2, "crash", runtime},
#ifdef _WIN64
      {scenario, "kernel32.dll!DuplicateHandle", 2, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 24, "hang", runtime},
      {scenario, "msvcrt.dll!malloc", 25, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 31, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 32, "crash", runtime},
#else
      {scenario, "kernel32.dll!DuplicateHandle", 1, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 6, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 27, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 33, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 34, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 36, "crash", runtime},
      {scenario, "msvcrt.dll!malloc", 40, "crash", runtime},
#endif
  };
}

bool runtimeCall(const std::string& function, unsigned call) {
  for (const fault::KnownDefect& d : runtimeDefects(""))
    if (function == d.function && (d.call == 0 || d.call == call)) return true;
  return false;
}

fault::Outcome judgeStartAndClose(const HostRun& run) {
  fault::Outcome o;
  o.report = run.report;
  std::string boxes;
  for (const winbench::Box& b : run.boxes) boxes += " [box \"" + b.caption + "\": " + b.text + "]";
  if (!run.ended) {
    o.kind = run.windowUp ? fault::Outcome::kFalseSuccess : fault::Outcome::kHang;
    o.detail = run.windowUp ? "a main window up without its status bar" : "neither a window nor an end";
  } else if (fault::crashCode(run.exitCode)) {
    o.kind = fault::Outcome::kCrash;
    o.detail = "process ended with " + hex(run.exitCode);
  } else if (run.ready && run.exitCode != kMinusOne) {
    o.kind = fault::Outcome::kFalseSuccess;
    o.detail = "closed, but ended with " + hex(run.exitCode);
  } else if (!run.ready && run.exitCode != 1) {
    o.kind = fault::Outcome::kFalseSuccess;
    o.detail = "did not come up, but ended with " + hex(run.exitCode);
  } else if (!run.leftRunning.empty()) {
    o.kind = fault::Outcome::kLeftBehind;
    o.detail = "still running after it:";
    for (const std::string& p : run.leftRunning) o.detail += " " + p;
  }
  if (o.kind != fault::Outcome::kSound) o.detail += boxes;
  return o;
}

}  // namespace hosttest
