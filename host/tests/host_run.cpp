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
  // Wine's desktop process (explorer.exe) is started by the first program of a prefix that makes
  // a window and serves the whole prefix to its end: not the program's to end.
  for (const std::string& p : fault::childrenOf(pid))
    if (p.rfind("explorer.exe ", 0) != 0) r.leftRunning.push_back(p);
  r.boxes = boxes.take();
  r.report = run.report();
  return r;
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
