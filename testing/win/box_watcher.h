// Message boxes are modal and would block a test forever. BoxWatcher runs a thread that finds the
// message boxes of this process (visible top-level dialogs of class "#32770"), records each one's
// caption and text once, and closes it with WM_COMMAND IDOK (or the id given).
//
// Text: the texts of the box's "Static" children that are not empty (the icon is an empty Static),
// joined with "\n"; in practice the one message Static. It is kept as the control returns it: under
// Wine 8 a "\n" in MessageBoxA's text comes back unchanged as "\n" (no "\r" added).
//
// Under Wine on a bare Xvfb (no window manager) a closed box takes about 2 s to go away: the X11
// driver waits that long for a window manager to withdraw a managed window. With the prefix value
// HKCU\Software\Wine\X11 Driver "Managed"="N" it goes at once (measured: 2.0 s -> 10 ms).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace winbench {

struct Box {
  std::string caption;
  std::string text;
  bool operator==(const Box& o) const { return caption == o.caption && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Box& box);

class BoxWatcher {
 public:
  // Looks every PERIODMS; closes boxes by posting WM_COMMAND with ANSWERID (IDOK, IDYES, ...);
  // with ANSWERID 0 it records them and leaves them open.
  explicit BoxWatcher(DWORD periodMs = 10, int answerId = IDOK);
  ~BoxWatcher();
  BoxWatcher(const BoxWatcher&) = delete;
  BoxWatcher& operator=(const BoxWatcher&) = delete;

  // The boxes recorded since the last take(), oldest first; clears the record.
  std::vector<Box> take();
  // True once at least N boxes are recorded and not yet taken; false after TIMEOUTMS.
  bool waitFor(std::size_t n, DWORD timeoutMs);
  // Watches the boxes of process PID (a program a test started) instead of this process's;
  // 0 goes back to this process.
  void watchProcess(DWORD pid) { pid_ = pid; }

 private:
  void run();
  void scan();

  const DWORD periodMs_;
  const int answerId_;
  std::atomic<DWORD> pid_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Box> boxes_;
  std::set<HWND> handled_;  // boxes already recorded and told to close; pruned once destroyed
  std::thread thread_;
};

// A GoogleTest fixture whose tests fail when a message box shows up that the test did not take().
class WithBoxWatcher : public ::testing::Test {
 protected:
  void TearDown() override { expectNoBoxes(); }
  // Fails the current test with the boxes' captions and texts when any were recorded.
  void expectNoBoxes() {
    const std::vector<Box> left = boxes.take();
    EXPECT_TRUE(left.empty()) << "unexpected message box(es): " << ::testing::PrintToString(left);
  }
  BoxWatcher boxes;
};

}  // namespace winbench
