// The host program orvane.exe as a user meets it, started as a child process under Wine: its
// window, its status bar, its About dialog, its command-line argument and its ending.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_window.h"
#include "win/box_watcher.h"
#include "win/child_process.h"

namespace {

using hosttest::className;
using hosttest::describe;
using hosttest::kMainClass;
using hosttest::kTitle;
using hosttest::sameRect;
using hosttest::windowText;
using winbench::Box;
using winbench::ChildProcess;

constexpr DWORD kStartTimeoutMs = 20000;
constexpr DWORD kMinusOne = 0xFFFFFFFF;
constexpr char kProfileRoot[] = "Software\\Local AppWizard-Generated Applications";

// A started orvane.exe whose boxes are watched (and left open, so a test sees them).
class HostProgram : public ::testing::Test {
 protected:
  HostProgram() : boxes(10, 0) {}

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {}) {
    auto child = std::make_unique<ChildProcess>("orvane.exe", args);
    boxes.watchProcess(child->pid());
    return child;
  }

  // The ready main window of CHILD; fails the test when it does not come.
  HWND readyWindow(const ChildProcess& child) {
    HWND w = hosttest::waitForReadyWindow(child.pid(), kStartTimeoutMs);
    EXPECT_NE(w, nullptr) << "no window of class VortelleOrvane with status \"Ready\"";
    return w;
  }

  void TearDown() override {
    const std::vector<Box> left = boxes.take();
    EXPECT_TRUE(left.empty()) << "unexpected box(es): " << ::testing::PrintToString(left);
  }

  winbench::BoxWatcher boxes;
};

// The whole start: one window of its own class and title over the work area, no menu, a
// status bar with one pane reading "Ready", and the browser view above it.
TEST_F(HostProgram, StartsOverTheWorkAreaWithReadyStatus) {
  const ULONGLONG started = GetTickCount64();
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  std::printf("start-up (process start to window shown with \"Ready\"): %llu ms\n",
              static_cast<unsigned long long>(GetTickCount64() - started));

  EXPECT_EQ(className(w), kMainClass);
  EXPECT_EQ(windowText(w), kTitle);
  EXPECT_EQ(GetMenu(w), nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_FALSE(IsZoomed(w));
  const LONG style = GetWindowLongA(w, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU),
            WS_CAPTION | WS_THICKFRAME | WS_SYSMENU);

  RECT rect{};
  GetWindowRect(w, &rect);
  const RECT area = hosttest::workArea();
  EXPECT_TRUE(sameRect(rect, area)) << describe(rect) << " vs work area " << describe(area);

  HWND status = GetDlgItem(w, hosttest::kStatusBarId);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(className(status), "msctls_statusbar32");
  EXPECT_EQ(SendMessageA(status, SB_GETPARTS, 0, 0), 1);
  EXPECT_EQ(windowText(status), "Ready");

  // The view fills the client area above the status bar, and the browser control fills the view.
  HWND view = GetDlgItem(w, hosttest::kViewId);
  ASSERT_NE(view, nullptr);
  RECT client{}, viewRect{}, statusRect{};
  GetClientRect(w, &client);
  GetWindowRect(status, &statusRect);
  GetWindowRect(view, &viewRect);
  MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&viewRect), 2);
  EXPECT_EQ(viewRect.left, 0);
  EXPECT_EQ(viewRect.top, 0);
  EXPECT_EQ(viewRect.right, client.right);
  EXPECT_EQ(viewRect.bottom, client.bottom - (statusRect.bottom - statusRect.top));
  HWND browser = GetWindow(view, GW_CHILD);
  ASSERT_NE(browser, nullptr) << "no control window inside the view";
  RECT browserRect{}, viewClient{};
  GetWindowRect(browser, &browserRect);
  MapWindowPoints(nullptr, view, reinterpret_cast<POINT*>(&browserRect), 2);
  GetClientRect(view, &viewClient);
  EXPECT_TRUE(sameRect(browserRect, viewClient))
      << describe(browserRect) << " vs " << describe(viewClient);

  EXPECT_EQ(hosttest::findWindow(child->pid(), "#32770"), nullptr);
}

// Closing the window in any way ends the process at once with exit code -1 and no prompt.
TEST_F(HostProgram, ClosingEndsTheProcessWithMinusOne) {
  struct Way {
    const char* what;
    UINT message;
    WPARAM wParam;
  };
  for (const Way& way : {Way{"WM_CLOSE", WM_CLOSE, 0}, Way{"system menu Close", WM_SYSCOMMAND,
                                                          SC_CLOSE}}) {
    SCOPED_TRACE(way.what);
    auto child = start();
    HWND w = readyWindow(*child);
    ASSERT_NE(w, nullptr);
    PostMessageA(w, way.message, way.wParam, 0);
    const auto code = child->waitExit(10000);
    ASSERT_TRUE(code.has_value()) << "still running after the close";
    EXPECT_EQ(*code, kMinusOne);
  }
}

// A WM_QUIT that another process posts, to the window or to its thread, ends nothing and gives
// the program no exit code: the close alone ends it, with -1.
TEST_F(HostProgram, AQuitPostedFromOutsideEndsNothing) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  const DWORD thread = GetWindowThreadProcessId(w, nullptr);
  ASSERT_TRUE(PostMessageA(w, WM_QUIT, 7, 0));
  ASSERT_TRUE(PostThreadMessageA(thread, WM_QUIT, 7, 0));
  const auto ended = child->waitExit(3000);
  ASSERT_FALSE(ended.has_value()) << "ended by a posted WM_QUIT, exit code " << *ended;
  EXPECT_TRUE(IsWindowVisible(w));
  PostMessageA(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(child->waitExit(10000), std::optional<DWORD>(kMinusOne));
}

TEST_F(HostProgram, SecondStartIsAnIndependentProcess) {
  auto first = start();
  HWND w1 = readyWindow(*first);
  ASSERT_NE(w1, nullptr);
  auto second = std::make_unique<ChildProcess>("orvane.exe", std::vector<std::string>{});
  HWND w2 = hosttest::waitForReadyWindow(second->pid(), kStartTimeoutMs);
  ASSERT_NE(w2, nullptr);
  EXPECT_NE(w1, w2);
  EXPECT_NE(first->pid(), second->pid());

  PostMessageA(w1, WM_CLOSE, 0, 0);
  EXPECT_EQ(first->waitExit(10000), std::optional<DWORD>(kMinusOne));
  EXPECT_TRUE(second->running());
  EXPECT_TRUE(IsWindowVisible(w2));
  EXPECT_EQ(windowText(w2), kTitle);
}

// Command 57664 shows the About dialog; its OK button closes it and the program runs on.
TEST_F(HostProgram, AboutDialogFromCommand) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(hosttest::kAppAbout, 0), 0);
  HWND dialog = hosttest::waitForDialog(child->pid(), 10000);
  ASSERT_NE(dialog, nullptr) << "no About dialog";
  ASSERT_TRUE(boxes.waitFor(1, 5000));
  const std::vector<Box> shown = boxes.take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "About html_view");

  EXPECT_EQ(GetWindow(dialog, GW_OWNER), w);
  EXPECT_FALSE(IsWindowEnabled(w)) << "the dialog is modal";
  RECT dialogRect{}, mainRect{};
  GetWindowRect(dialog, &dialogRect);
  GetWindowRect(w, &mainRect);
  EXPECT_LE(std::abs((dialogRect.left + dialogRect.right) - (mainRect.left + mainRect.right)), 2)
      << "centred over the main window: " << describe(dialogRect);
  EXPECT_LE(std::abs((dialogRect.top + dialogRect.bottom) - (mainRect.top + mainRect.bottom)), 2);
  // Controls: the icon (showing an icon), the version line and the default OK button, placed
  // in dialog units of a 235 x 55 dialog.
  RECT client{};
  GetClientRect(dialog, &client);
  const auto inDialogUnits = [&](HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    const double sx = 235.0 / client.right, sy = 55.0 / client.bottom;
    return RECT{std::lround(r.left * sx), std::lround(r.top * sy), std::lround(r.right * sx),
                std::lround(r.bottom * sy)};
  };
  HWND icon = nullptr, line = nullptr;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (className(c) != "Static") continue;
    if ((GetWindowLongA(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) icon = c;
    else line = c;
  }
  ASSERT_NE(icon, nullptr) << "no icon control";
  ASSERT_NE(line, nullptr) << "no text control";
  EXPECT_NE(SendMessageA(icon, STM_GETICON, 0, 0), 0);
  EXPECT_EQ(windowText(line), "html_view Version 1.0");
  HWND ok = GetDlgItem(dialog, IDOK);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(windowText(ok), "OK");
  EXPECT_EQ(GetWindowLongA(ok, GWL_STYLE) & 0x0F, BS_DEFPUSHBUTTON);
  struct Placed {
    HWND control;
    RECT dlu;
  };
  for (const Placed& p : {Placed{icon, {11, 17, 11 + 20, 17 + 20}}, Placed{line, {40, 10, 159, 18}},
                          Placed{ok, {178, 7, 228, 21}}}) {
    const RECT got = inDialogUnits(p.control);
    // An icon control takes the icon's own size; its corner is where the template puts it.
    const bool sizeCounts = p.control != icon;
    EXPECT_LE(std::abs(got.left - p.dlu.left), 1) << windowText(p.control) << describe(got);
    EXPECT_LE(std::abs(got.top - p.dlu.top), 1) << describe(got);
    if (sizeCounts) {
      EXPECT_LE(std::abs(got.right - p.dlu.right), 1) << describe(got);
      EXPECT_LE(std::abs(got.bottom - p.dlu.bottom), 1) << describe(got);
    }
  }

  SendMessageTimeoutA(ok, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, nullptr);
  const ULONGLONG end = GetTickCount64() + 5000;
  while (IsWindow(dialog) && GetTickCount64() < end) Sleep(5);
  EXPECT_FALSE(IsWindow(dialog)) << "OK did not close the dialog";
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(IsWindowEnabled(w));
  EXPECT_EQ(windowText(w), kTitle);
}

// What a message from outside must leave: the process running with its window, title, status
// bar and view; a command still routed through view and document, a resize still laid out; and
// closing still ends the process with -1.
void expectIntactThenClose(ChildProcess& child, HWND w) {
  Sleep(200);  // the program goes idle in between
  DWORD_PTR result = 0;
  EXPECT_TRUE(SendMessageTimeoutA(w, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result))
      << "the window does not answer";
  ASSERT_TRUE(child.running()) << "the process ended";
  ASSERT_TRUE(IsWindow(w)) << "the window went away";
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(windowText(w), kTitle);
  HWND status = GetDlgItem(w, hosttest::kStatusBarId);
  HWND view = GetDlgItem(w, hosttest::kViewId);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(SendMessageA(status, SB_GETPARTS, 0, 0), 1) << "the status bar lost its pane";
  EXPECT_EQ(windowText(status), "Ready");
  EXPECT_NE(GetWindow(view, GW_CHILD), nullptr) << "the browser control went away";
  // Posted, as a menu or key would bring it: a fault while handling it is not hidden.
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(65535, 0), 0);
  EXPECT_TRUE(SendMessageTimeoutA(w, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result));
  SetWindowPos(w, nullptr, 10, 10, 600, 400, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{}, viewRect{};
  GetClientRect(w, &client);
  GetWindowRect(view, &viewRect);
  EXPECT_EQ(viewRect.right - viewRect.left, client.right) << "the view was not laid out";
  ASSERT_TRUE(child.running()) << "the process ended";
  PostMessageA(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(child.waitExit(10000), std::optional<DWORD>(kMinusOne));
}

// A message from outside to the main window, its view or its About dialog: sent (the sender
// waits), sent without waiting, or posted.
enum class Target { Frame, View, StatusBar, About };
enum class How { Send, Notify, Post };
struct OutsideMessage {
  const char* what;
  Target target;
  UINT message;
  How how;
  LPARAM lParam;
};

class HostProgramFromOutside : public HostProgram {
 protected:
  void deliver(const OutsideMessage& m) {
    SCOPED_TRACE(m.what);
    auto child = start();
    HWND w = readyWindow(*child);
    ASSERT_NE(w, nullptr);
    HWND dialog = nullptr;
    HWND to = m.target == Target::View        ? GetDlgItem(w, hosttest::kViewId)
              : m.target == Target::StatusBar ? GetDlgItem(w, hosttest::kStatusBarId)
                                              : w;
    if (m.target == Target::About) {
      PostMessageA(w, WM_COMMAND, MAKEWPARAM(hosttest::kAppAbout, 0), 0);
      to = dialog = hosttest::waitForDialog(child->pid(), 10000);
      ASSERT_NE(dialog, nullptr) << "no About dialog";
    }
    ASSERT_NE(to, nullptr);
    DWORD_PTR result = 0;
    switch (m.how) {
      case How::Send:
        SendMessageTimeoutA(to, m.message, 0, m.lParam, SMTO_NORMAL, 5000, &result);
        break;
      case How::Notify:
        EXPECT_TRUE(SendNotifyMessageA(to, m.message, 0, m.lParam));
        break;
      case How::Post:
        EXPECT_TRUE(PostMessageA(to, m.message, 0, m.lParam));
        break;
    }
    Sleep(200);
    if (dialog) {
      DWORD_PTR result = 0;
      EXPECT_TRUE(SendMessageTimeoutA(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result))
          << "the dialog does not answer";
      ASSERT_TRUE(child->running()) << "the process ended";
      EXPECT_TRUE(IsWindow(dialog)) << "the dialog went away";
      // The dialog still answers its OK button, and the main window is usable again.
      SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL, 5000,
                          nullptr);
      const ULONGLONG end = GetTickCount64() + 5000;
      while (IsWindow(dialog) && GetTickCount64() < end) Sleep(5);
      EXPECT_FALSE(IsWindow(dialog)) << "OK no longer closes the dialog";
      EXPECT_TRUE(IsWindowEnabled(w));
      boxes.take();
    }
    expectIntactThenClose(*child, w);
  }
};

// Creation messages that another process sends or posts are not the window's creation: the
// frame does not take their parameters as its creation context, nor the About dialog their
// lParam as its object.
TEST_F(HostProgramFromOutside, CreationMessagesAreNotActedOn) {
  static CREATESTRUCTA bogus{};
  bogus.lpCreateParams = reinterpret_cast<void*>(0x10);  // no creation context lives there
  const auto cs = reinterpret_cast<LPARAM>(&bogus);
  for (const OutsideMessage& m : {
           OutsideMessage{"WM_CREATE sent to the frame", Target::Frame, WM_CREATE, How::Send, cs},
           OutsideMessage{"WM_INITDIALOG sent to the About", Target::About, WM_INITDIALOG,
                          How::Send, 0},
           OutsideMessage{"WM_INITDIALOG posted to the About", Target::About, WM_INITDIALOG,
                          How::Post, 0},
       })
    deliver(m);
}

// Destruction messages that another process sends or posts are not the window's destruction:
// no object is deleted or unbound, and the message loop does not end.
TEST_F(HostProgramFromOutside, DestructionMessagesAreNotActedOn) {
  for (const OutsideMessage& m : {
           OutsideMessage{"WM_NCDESTROY sent to the frame", Target::Frame, WM_NCDESTROY,
                          How::Send, 0},
           OutsideMessage{"WM_NCDESTROY sent to the frame without waiting", Target::Frame,
                          WM_NCDESTROY, How::Notify, 0},
           OutsideMessage{"WM_NCDESTROY posted to the frame", Target::Frame, WM_NCDESTROY,
                          How::Post, 0},
           OutsideMessage{"WM_NCDESTROY sent to the view", Target::View, WM_NCDESTROY, How::Send,
                          0},
           OutsideMessage{"WM_DESTROY sent to the frame", Target::Frame, WM_DESTROY, How::Send, 0},
           OutsideMessage{"WM_DESTROY posted to the frame", Target::Frame, WM_DESTROY, How::Post,
                          0},
           OutsideMessage{"WM_NCDESTROY sent to the About", Target::About, WM_NCDESTROY,
                          How::Send, 0},
           OutsideMessage{"WM_DESTROY sent to the status bar", Target::StatusBar, WM_DESTROY,
                          How::Send, 0},
           OutsideMessage{"WM_DESTROY sent to the status bar without waiting", Target::StatusBar,
                          WM_DESTROY, How::Notify, 0},
           OutsideMessage{"WM_NCDESTROY sent to the status bar", Target::StatusBar, WM_NCDESTROY,
                          How::Send, 0},
           OutsideMessage{"WM_DESTROY posted to the status bar", Target::StatusBar, WM_DESTROY,
                          How::Post, 0},
       })
    deliver(m);
}

// Many About commands in a row show one dialog: the ones that come while it is open are
// dropped, and once it is closed none is left waiting.
TEST_F(HostProgram, OneAboutDialogAtATime) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 200; ++i) PostMessageA(w, WM_COMMAND, MAKEWPARAM(hosttest::kAppAbout, 0), 0);
  // Posted after them, the new-document command marks the moment they have all been handled:
  // it gives the window the new document's title.
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(57600, 0), 0);
  const ULONGLONG end = GetTickCount64() + 30000;
  while (windowText(w) != "Untitled - html_view" && GetTickCount64() < end) Sleep(10);
  ASSERT_EQ(windowText(w), "Untitled - html_view") << "the commands were not all handled";
  HWND dialog = hosttest::waitForDialog(child->pid(), 5000);
  ASSERT_NE(dialog, nullptr) << "no About dialog";
  EXPECT_EQ(hosttest::countWindows(child->pid(), "#32770"), 1);

  SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL, 5000,
                      nullptr);
  // The modal loop has ended once the frame is enabled again (slow on a loaded machine or with
  // the 32-bit side emulated); a queued About would open its dialog right after.
  const ULONGLONG ended = GetTickCount64() + 10000;
  while (!IsWindowEnabled(w) && GetTickCount64() < ended) Sleep(10);
  EXPECT_TRUE(IsWindowEnabled(w));
  Sleep(300);
  EXPECT_EQ(hosttest::findWindow(child->pid(), "#32770"), nullptr) << "another About came";
  boxes.take();
  // Once closed, the command opens it again; sent, it is answered without waiting for the dialog
  // (which stays open until the test closes it), and the dialog it opens is a working one.
  DWORD_PTR result = 0;
  EXPECT_TRUE(SendMessageTimeoutA(w, WM_COMMAND, MAKEWPARAM(hosttest::kAppAbout, 0), 0,
                                  SMTO_NORMAL, 15000, &result))
      << "the sender waits while the dialog is open";
  dialog = hosttest::waitForDialog(child->pid(), 10000);
  ASSERT_NE(dialog, nullptr) << "no About dialog the second time";
  SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL, 5000,
                      nullptr);
  const ULONGLONG closing = GetTickCount64() + 5000;
  while (IsWindow(dialog) && GetTickCount64() < closing) Sleep(5);
  EXPECT_FALSE(IsWindow(dialog)) << "OK does not close the dialog";
  boxes.take();
  PostMessageA(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(child->waitExit(10000), std::optional<DWORD>(kMinusOne));
}

// The About command sent by another process without waiting (no reply can be given to such a
// message, so the system describes it as unanswered for as long as its handler runs) still opens
// a working dialog: bound and centred, closed by OK, the main window usable again; and again.
TEST_F(HostProgram, AboutSentWithoutWaitingOpensAWorkingDialog) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first" : "second");
    ASSERT_TRUE(SendNotifyMessageA(w, WM_COMMAND, MAKEWPARAM(hosttest::kAppAbout, 0), 0));
    HWND dialog = hosttest::waitForDialog(child->pid(), 10000);
    ASSERT_NE(dialog, nullptr) << "no About dialog";
    EXPECT_FALSE(IsWindowEnabled(w)) << "the dialog is modal";
    RECT dialogRect{}, mainRect{};
    GetWindowRect(dialog, &dialogRect);
    GetWindowRect(w, &mainRect);
    EXPECT_LE(std::abs((dialogRect.left + dialogRect.right) - (mainRect.left + mainRect.right)), 2)
        << "not centred over the main window (not bound to its object): " << describe(dialogRect);
    SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL, 5000,
                        nullptr);
    const ULONGLONG end = GetTickCount64() + 5000;
    while (IsWindow(dialog) && GetTickCount64() < end) Sleep(5);
    ASSERT_FALSE(IsWindow(dialog)) << "OK does not close the dialog";
    EXPECT_TRUE(IsWindowEnabled(w));
    boxes.take();
  }
  expectIntactThenClose(*child, w);
}

// Many File Open commands in a row show one file dialog: the ones that come while it is open
// are dropped, and once it is closed none is left waiting.
TEST_F(HostProgram, OneFileDialogAtATime) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 40; ++i) PostMessageA(w, WM_COMMAND, MAKEWPARAM(57601, 0), 0);
  // Handled after them, the new-document command gives the window the new document's title.
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(57600, 0), 0);
  const ULONGLONG end = GetTickCount64() + 60000;
  while (windowText(w) != "Untitled - html_view" && GetTickCount64() < end) Sleep(10);
  ASSERT_EQ(windowText(w), "Untitled - html_view") << "the commands were not all handled";
  HWND dialog = hosttest::waitForDialog(child->pid(), 5000);
  ASSERT_NE(dialog, nullptr) << "no file dialog";
  EXPECT_EQ(hosttest::countWindows(child->pid(), "#32770"), 1);

  SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0, SMTO_NORMAL, 5000,
                      nullptr);
  const ULONGLONG closing = GetTickCount64() + 5000;
  while (IsWindow(dialog) && GetTickCount64() < closing) Sleep(5);
  EXPECT_FALSE(IsWindow(dialog)) << "Cancel does not close the file dialog";
  Sleep(300);
  EXPECT_EQ(hosttest::findWindow(child->pid(), "#32770"), nullptr) << "another dialog came";
  EXPECT_TRUE(IsWindowEnabled(w));
  boxes.take();
  ASSERT_TRUE(child->running());
  PostMessageA(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(child->waitExit(10000), std::optional<DWORD>(kMinusOne));
}

// Should the thread that runs the windows end without ending the process, the process ends too
// (with that thread's exit code): no process is left running without its windows. The file
// dialog leaves threads of the system's shell running in the process, which would keep it alive.
TEST_F(HostProgram, ProcessEndsWithItsWindowThread) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(57601, 0), 0);
  ASSERT_NE(hosttest::waitForDialog(child->pid(), 10000), nullptr) << "no file dialog";
  boxes.take();
  const DWORD thread = GetWindowThreadProcessId(w, nullptr);
  HANDLE h = OpenThread(THREAD_TERMINATE, FALSE, thread);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateThread(h, 0xC00000FD));  // as a stack overflow the system could not report
  CloseHandle(h);
  const auto code = child->waitExit(10000);
  boxes.take();  // the file dialog, seen by the watcher
  ASSERT_TRUE(code.has_value()) << "the process runs on without its windows";
  EXPECT_EQ(*code, 0xC00000FDu);
}

// Commands nothing handles (the removed menu's 65535 among them) change nothing.
TEST_F(HostProgram, UnhandledCommandsDoNothing) {
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  for (UINT id : {65535u, 1u, 57665u}) {
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutA(w, WM_COMMAND, MAKEWPARAM(id, 0), 0, SMTO_NORMAL, 5000, &result));
  }
  Sleep(200);
  EXPECT_TRUE(child->running());
  EXPECT_EQ(windowText(w), kTitle);
  EXPECT_EQ(hosttest::findWindow(child->pid(), "#32770"), nullptr);
}

TEST_F(HostProgram, ExistingFileArgumentGivesTheSameWindow) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string file = std::string(folder) + "orvane host test document.txt";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("any content: the document reads nothing\n", f);
  std::fclose(f);

  auto child = start({file});
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(windowText(w), kTitle);
  EXPECT_EQ(GetMenu(w), nullptr);
  RECT rect{};
  GetWindowRect(w, &rect);
  EXPECT_TRUE(sameRect(rect, hosttest::workArea()));
  child.reset();
  DeleteFileA(file.c_str());
}

// A missing file: a message naming it, then the program ends without showing its window.
TEST_F(HostProgram, MissingFileArgumentEndsWithAMessage) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string file = std::string(folder) + "no such orvane document.txt";
  DeleteFileA(file.c_str());

  auto child = start({file});
  ASSERT_TRUE(boxes.waitFor(1, kStartTimeoutMs)) << "no message";
  EXPECT_EQ(hosttest::findWindow(child->pid(), kMainClass), nullptr);
  HWND box = hosttest::waitForDialog(child->pid(), 1000);
  ASSERT_NE(box, nullptr);
  const std::vector<Box> shown = boxes.take();
  ASSERT_EQ(shown.size(), 1u);
  std::printf("message box \"%s\": %s\n", shown[0].caption.c_str(), shown[0].text.c_str());
  EXPECT_EQ(shown[0].caption, "html_view");
  const std::string expectedStart = "Cannot open the document \"" + file + "\".\n";
  EXPECT_EQ(shown[0].text.substr(0, expectedStart.size()), expectedStart);
  EXPECT_GT(shown[0].text.size(), expectedStart.size()) << "no reason given";

  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  const auto code = child->waitExit(10000);
  ASSERT_TRUE(code.has_value()) << "still running after the message";
  EXPECT_EQ(*code, 1u);
}

// Without a start page beside the program (the build's folder has none) the browser shows what
// it shows: the window stays up, shown over the work area, until it is closed (with -1).
TEST_F(HostProgram, NoStartPageBesideTheProgramLeavesTheWindowUp) {
  ASSERT_EQ(GetFileAttributesA(winbench::besideExe("orvane").c_str()), INVALID_FILE_ATTRIBUTES)
      << "a start page lies beside the program";
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(child->waitExit(3000).has_value()) << "the program ended by itself";
  EXPECT_TRUE(IsWindow(w) && IsWindowVisible(w));
  EXPECT_EQ(hosttest::findWindow(child->pid(), "#32770"), nullptr) << "a dialog came up";
  PostMessageA(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(child->waitExit(10000), std::optional<DWORD>(kMinusOne));
}

// The profile is read, never written: a start and a close leave no key behind.
TEST_F(HostProgram, ProfileIsNotWritten) {
  RegDeleteTreeA(HKEY_CURRENT_USER, kProfileRoot);
  auto child = start();
  HWND w = readyWindow(*child);
  ASSERT_NE(w, nullptr);
  PostMessageA(w, WM_CLOSE, 0, 0);
  ASSERT_EQ(child->waitExit(10000), std::optional<DWORD>(kMinusOne));
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, kProfileRoot, 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key) RegCloseKey(key);
}

}  // namespace
