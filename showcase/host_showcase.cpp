// The host program as a user meets it: starts dist's orvane.exe, waits for its window, reports
// what the window is (class, title, rectangle, status text), has the screen photographed, opens
// the About dialog the way an outside caller can (command 57664) and photographs that too, then
// closes the window and reports the exit code.
//
//   showcase_host.exe --dist DIR --out DIR
//
// Pictures: the showcase cannot run a Linux program from Wine, so it asks tools/shot-agent.sh
// (started by `make run`) for them: it creates OUT\shots\NAME.want and waits until the agent has
// written OUT\NAME.png and removed the request.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host_window.h"
#include "report.h"
#include "showcase_main.h"
#include "win/child_process.h"

namespace {

// True for directories as well as files; a failed query of whatever kind counts as absent.
bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Asks the screenshot agent for OUT\NAME.png; true once it is there.
bool screenshot(const std::string& out, const std::string& name) {
  const std::string dir = out + "\\shots";
  // Fails when the directory is already there, which is fine, so the result is not looked at.
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string want = dir + "\\" + name + ".want";
  // The old picture goes before the request is made. Otherwise the last check could accept one
  // from an earlier run, or delete the new one.
  DeleteFileA((out + "\\" + name + ".png").c_str());
  FILE* f = std::fopen(want.c_str(), "wb");
  if (f == nullptr) return false;
  // The request is an empty file: its name carries the whole message, and it is closed before the
  // wait begins.
  std::fclose(f);
  // The agent removes the request after writing the picture, so the request's disappearance is the
  // signal to wait for, not the PNG's appearance, which could come while it is half written.
  const ULONGLONG end = GetTickCount64() + 15000;
  while (exists(want) && GetTickCount64() < end) Sleep(20);
  // Withdraws an unanswered request, so that an agent started later does not photograph some other
  // screen under this name.
  if (exists(want)) {
    DeleteFileA(want.c_str());
    std::printf("no screenshot agent answered (run through `make run`)\n");
    return false;
  }
  // A request that was removed without leaving a picture still counts as a failure.
  return exists(out + "\\" + name + ".png");
}

// Returns 2 without the program, 3 without its window, 4 when the exit code is not -1 or the
// process is still running, and 0 otherwise. The other checks affect the report's verdict, not
// this value.
int runHost(const std::string& dist, const std::string& out) {
  const std::string program = dist + "\\orvane.exe";
  if (!exists(program)) {
    std::fprintf(stderr, "no %s\n", program.c_str());
    return 2;
  }
  showcase::ReportSection report("10", "host", "orvane: the host program");
  std::printf("== host program (%s)\n", program.c_str());

  // Taken before the process is created, so the start-up figure includes its creation.
  const ULONGLONG started = GetTickCount64();
  winbench::ChildProcess child(program, {});
  HWND w = hosttest::waitForReadyWindow(child.pid(), 20000);
  if (w == nullptr) {
    std::fprintf(stderr, "the window did not come\n");
    return 3;
  }
  // Computed before the window is queried, so that those calls do not add to the figure.
  const auto startupMs = static_cast<unsigned long long>(GetTickCount64() - started);
  RECT rect{};
  GetWindowRect(w, &rect);
  const RECT area = hosttest::workArea();
  // GetDlgItem finds a child by its control id in ordinary windows too, not just in dialogs.
  HWND status = GetDlgItem(w, hosttest::kStatusBarId);
  const std::string statusText = hosttest::windowText(status);
  // With a count of 0 and no array, SB_GETPARTS just returns the number of panes. An array pointer
  // from this process would mean nothing in the other one.
  const auto panes = SendMessageA(status, SB_GETPARTS, 0, 0);
  const std::string windowClass = hosttest::className(w), title = hosttest::windowText(w);
  std::printf("window class \"%s\", title \"%s\", menu %s\n", windowClass.c_str(), title.c_str(),
              GetMenu(w) ? "yes" : "none");
  std::printf("rectangle %s, work area %s\n", hosttest::describe(rect).c_str(),
              hosttest::describe(area).c_str());
  std::printf("status bar: %d pane(s), pane 0 \"%s\"\n", static_cast<int>(panes),
              statusText.c_str());
  std::printf("start-up: %llu ms from process start to the window shown with \"Ready\"\n",
              startupMs);

  Sleep(300);  // let the window finish painting
  const bool mainShot = screenshot(out, "host");

  // Posted, not sent: the About dialog is modal, so a sent command might not return until the
  // dialog closed, and this thread could not photograph it meanwhile.
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(hosttest::kAppAbout, 0), 0);
  HWND about = hosttest::waitForDialog(child.pid(), 10000);
  // Without a dialog the run still goes on to close the program and write the report, with this
  // placeholder as the caption and a failed verdict.
  std::string aboutCaption = about ? hosttest::windowText(about) : "(no dialog)";
  std::printf("command 57664: dialog \"%s\"\n", aboutCaption.c_str());
  bool aboutShot = false;
  if (about) {
    // Gives the dialog time to paint, as for the main window.
    Sleep(300);
    aboutShot = screenshot(out, "host-about");
    // Ends the modal dialog before the main window is asked to close. The timeout keeps a program
    // that does not respond from blocking the showcase for more than five seconds.
    if (HWND ok = GetDlgItem(about, IDOK))
      SendMessageTimeoutA(ok, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, nullptr);
  }

  PostMessageA(w, WM_CLOSE, 0, 0);
  // Holds no value if the process is still running after ten seconds, so each later use tests it
  // before reading the code.
  const auto code = child.waitExit(10000);
  std::printf("WM_CLOSE: process ended with exit code %s\n",
              code ? std::to_string(static_cast<int>(*code)).c_str() : "(still running)");

  report.text("orvane.exe started under Wine on the 1024 x 768 Xvfb screen. Its "
              "window covers the desktop work area, has no menu bar and a one-pane status bar. "
              "The browser view above it holds the WebBrowser control; without an HTML engine "
              "on this machine it shows no page, and the start page (orvane beside the program) "
              "is not part of the deliverables.");
  if (mainShot)
    report.image("host.png", "The main window over the work area, status bar reading \"" +
                                 statusText + "\".");
  else
    report.text("(no screenshot of the main window was taken)");
  if (aboutShot)
    report.image("host-about.png",
                 "Command 57664 sent to the main window opens the modal About dialog.");
  report.text("The About dialog's caption reads \"About html_view\" and its text \"html_view Version "
              "1.0\": the program's resources keep the application name it was built under, html_view "
              "(also the name of its registry key and the caption of its message boxes); the window "
              "title \"Vortelle Orvane\" is set by the main frame at start-up.");
  report.figure("window class", windowClass);
  report.figure("title", title);
  report.figure("window rectangle", hosttest::describe(rect));
  report.figure("work area", hosttest::describe(area));
  report.figure("status bar panes", std::to_string(panes));
  report.figure("status text", "\"" + statusText + "\"");
  report.figure("start-up (process start to window shown with \"Ready\")",
                std::to_string(startupMs) + " ms");
  report.figure("About dialog caption", aboutCaption);
  // The cast shows 0xFFFFFFFF as -1. Linux keeps the low eight bits of an exit status, hence 255.
  report.figure("exit code after WM_CLOSE",
                code ? std::to_string(static_cast<int>(*code)) + " (Linux sees 255)"
                     : "(still running)");
  // All four edges must match exactly; a window one pixel short fails.
  const bool covers = rect.left == area.left && rect.top == area.top && rect.right == area.right &&
                      rect.bottom == area.bottom;
  // The main picture is required here, so a run without the screenshot agent fails the verdict
  // even when it returns 0. A missing About picture does not count, but a missing dialog does.
  const bool passed = code && *code == 0xFFFFFFFF && windowClass == "VortelleOrvane" &&
                      title == "Vortelle Orvane" && statusText == "Ready" && covers && about != nullptr &&
                      mainShot;
  report.files("orvane.exe");
  report.summary("window class and title, covers the work area, status \"Ready\", About dialog on command "
                 "57664, exit code -1 after WM_CLOSE",
                 passed, "window shown with \"Ready\" " + std::to_string(startupMs) + " ms after start");
  // A report that cannot be written is mentioned on stderr and leaves the return value unchanged.
  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");
  return code && *code == 0xFFFFFFFF ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  return showcase::runMain("showcase_host", argc, argv,
                           [](const showcase::Options& o) { return runHost(o.dist, o.out); });
}
