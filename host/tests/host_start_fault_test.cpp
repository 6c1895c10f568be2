// orvane.exe's start-up failures, each made by failing one platform call of the program under
// the fault agent (testing/fault/program_sweep.h): the frame is not created, the platform's one
// message says so, and the program ends with 1 without a window.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_run.h"

namespace {

constexpr unsigned kBoundSeconds = 30;
constexpr DWORD kMinusOne = 0xFFFFFFFF;

unsigned countOf(const fault::AgentReport& report, const std::string& name) {
  for (const fault::CallCount& c : report.counts)
    if (c.name == name) return c.calls;
  return 0;
}

// A start and a close without failures: the counts the cases below are numbered against.
const fault::AgentReport& cleanRun() {
  static const fault::AgentReport report = [] {
    const hosttest::HostRun run = hosttest::runHost({}, kBoundSeconds);
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.exitCode, kMinusOne);
    EXPECT_TRUE(run.report.ended);
    return run.report;
  }();
  return report;
}

// The frame's creation fails at each of its steps. The calls, in the order the start makes them:
// the framework's frame class is looked up (GetClassInfoA 1) and registered (RegisterClassA 1),
// the frame reads its attributes (GetClassInfoA 2), looks for "VortelleOrvane" (GetClassInfoA 3)
// and registers it (RegisterClassA 2); then the frame window (CreateWindowExA 1), the view inside
// it (CreateWindowExA 2), and last the status bar (the last CreateWindowExA of the start).
TEST(HostStartFaults, FrameCreationFailuresEndTheProgramWithTheMessage) {
  const fault::AgentReport& clean = cleanRun();
  ASSERT_TRUE(clean.loaded);
  ASSERT_EQ(countOf(clean, "user32.dll!RegisterClassA"), 3u) << "frame class, main class, view class";
  ASSERT_GE(countOf(clean, "user32.dll!GetClassInfoA"), 3u);
  const unsigned windows = countOf(clean, "user32.dll!CreateWindowExA");
  ASSERT_GE(windows, 3u);
  // How far each start got tells which step failed: the classes registered, the windows
  // asked for, and whether the status bar's creation began (it readies the common controls
  // just before its window).
  struct Case {
    const char* what;
    const char* function;
    unsigned call;
    unsigned classes, windows, commonControls;
  };
  const Case cases[] = {
      {"the frame's class cannot be filled in (the framework's class not registered)", "user32.dll!RegisterClassA", 1,
       1, 0, 0},
      {"the frame's class information cannot be read", "user32.dll!GetClassInfoA", 2, 1, 0, 0},
      {"the program's window class cannot be registered", "user32.dll!RegisterClassA", 2, 2, 0, 0},
      {"the frame window cannot be created", "user32.dll!CreateWindowExA", 1, 2, 1, 0},
      {"the frame's creation handler refuses (its view cannot be created)", "user32.dll!CreateWindowExA", 2, 3, 2, 0},
      {"the status bar cannot be created", "user32.dll!CreateWindowExA", windows, 3, windows, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.function + " call " + std::to_string(c.call));
    const hosttest::HostRun run =
        hosttest::runHost({"fail " + std::string(c.function) + " " + std::to_string(c.call)}, kBoundSeconds);
    ASSERT_TRUE(run.ended) << "still running";
    EXPECT_TRUE(run.report.firedAny(c.function));
    EXPECT_FALSE(run.ready) << "a main window came up";
    EXPECT_EQ(run.exitCode, 1u);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].caption, "html_view");
    EXPECT_FALSE(run.boxes[0].text.empty());
    EXPECT_TRUE(run.leftRunning.empty());
    EXPECT_TRUE(run.report.ended) << "the program did not end through its exit path";
    EXPECT_EQ(countOf(run.report, "user32.dll!RegisterClassA"), c.classes);
    EXPECT_EQ(countOf(run.report, "user32.dll!CreateWindowExA"), c.windows);
    EXPECT_EQ(countOf(run.report, "comctl32.dll!InitCommonControlsEx"), c.commonControls);
  }
}

// A message-loop call that fails ends nothing: the window stays until it is closed, and the
// close ends the program with -1 as ever (not with 0, as if it had been closed).
TEST(HostStartFaults, AFailedMessageLoopCallEndsNothing) {
  for (unsigned call : {1u, 2u}) {
    SCOPED_TRACE("GetMessageA call " + std::to_string(call));
    const hosttest::HostRun run =
        hosttest::runHost({"fail user32.dll!GetMessageA " + std::to_string(call)}, kBoundSeconds);
    EXPECT_TRUE(run.report.firedAny("user32.dll!GetMessageA"));
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.exitCode, kMinusOne);
    EXPECT_TRUE(run.boxes.empty());
  }
}

}  // namespace

namespace {

// The start's waits refused, each in turn (the framework's watch of the application thread
// among them): the program is never ended by a wait that failed; it comes up, and the close
// ends it with -1.
TEST(HostStartFaults, AFailedWaitEndsNothing) {
  const unsigned waits = countOf(cleanRun(), "kernel32.dll!WaitForSingleObject");
  ASSERT_GE(waits, 1u);
  for (unsigned n = 1; n <= waits; ++n) {
    SCOPED_TRACE("WaitForSingleObject call " + std::to_string(n));
    const hosttest::HostRun run =
        hosttest::runHost({"fail kernel32.dll!WaitForSingleObject " + std::to_string(n)}, kBoundSeconds);
    EXPECT_TRUE(run.ready) << "ended with " << run.exitCode;
    EXPECT_EQ(run.exitCode, kMinusOne);
  }
}

}  // namespace

namespace {

// Each allocation of the start refused in turn (up to the 48th: the start's own, which come
// before the window is up), the runtimes' unchecked ones left out: the window comes up and the
// close ends the program with -1, or the start fails and the program ends with 1 after the
// platform's message. Never the runtime's abort, a hang, or a window without its status bar (an
// out-of-memory thrown through the platform's frames, or a window left unbound to its object).
TEST(HostStartFaults, EachRefusedAllocationOfTheStartEndsCleanly) {
  const fault::AgentReport& clean = cleanRun();
  const unsigned allocations = countOf(clean, "msvcrt.dll!malloc");
  ASSERT_GT(allocations, 20u);
  unsigned failedStarts = 0;
  for (unsigned n = 1; n <= allocations && n <= 48; ++n) {
    if (hosttest::runtimeCall("msvcrt.dll!malloc", n)) continue;
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    const hosttest::HostRun run = hosttest::runHost({"fail msvcrt.dll!malloc " + std::to_string(n)}, kBoundSeconds);
    const fault::Outcome o = hosttest::judgeStartAndClose(run);
    EXPECT_EQ(o.kind, fault::Outcome::kSound) << o.detail;
    if (run.ended && !run.ready) ++failedStarts;
  }
  EXPECT_GT(failedStarts, 0u) << "no refused allocation failed the start";
}

}  // namespace
