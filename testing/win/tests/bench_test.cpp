// Self-tests of the Windows bench: the message-box watcher, the player stand-in with its client,
// and the child-process helper.
#include <windows.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/box_watcher.h"
#include "win/child_process.h"
#include "win/standin_client.h"

namespace winbench {
namespace {

// MessageBoxA on a thread of its own. Bounded: if nobody closed the box, the destructor cancels
// it itself, so a broken watcher fails the test instead of hanging it.
class BoxThread {
 public:
  // The lambda copies only the pointers, so CAPTION and TEXT must outlive the thread, as string
  // literals do. The event is manual-reset: once the box has closed, result() and the destructor
  // can both wait on it and return at once.
  BoxThread(const char* caption, const char* text, UINT type)
      : done_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), thread_([=] {
          threadId_ = GetCurrentThreadId();
          result_ = MessageBoxA(nullptr, text, caption, type);
          SetEvent(done_.get());
        }) {}
  ~BoxThread() {
    // The box may not exist yet on an early pass, so the cancel is repeated every 50 ms until the
    // thread reports that MessageBoxA returned. Only then can join() finish.
    while (WaitForSingleObject(done_.get(), 50) == WAIT_TIMEOUT)
      EnumThreadWindows(threadId_, cancel, 0);
    thread_.join();
  }
  // The box's answer, or 0 while it is still open after TIMEOUTMS.
  int result(DWORD timeoutMs) {
    return WaitForSingleObject(done_.get(), timeoutMs) == WAIT_OBJECT_0 ? result_.load() : 0;
  }

 private:
  static BOOL CALLBACK cancel(HWND w, LPARAM) {
    // Posted rather than sent, so the destructor does not block on the box's thread.
    PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
  }
  UniqueHandle done_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<int> result_{0};
  // Declared last: the thread starts during construction and uses done_, threadId_ and result_,
  // which must already be initialized.
  std::thread thread_;
};

TEST(BoxWatcherTest, RecordsEachBoxOnceAndClosesItWithOk) {
  BoxWatcher watcher;
  {
    // With a Cancel button on offer, IDOK proves that the watcher chose OK. The fallback in
    // ~BoxThread would give IDCANCEL here.
    BoxThread first("Bench caption", "first line\nsecond line", MB_OKCANCEL | MB_ICONWARNING);
    BoxThread second("Other caption", "other text", MB_OK);
    ASSERT_TRUE(watcher.waitFor(2, 10000));
    EXPECT_EQ(first.result(5000), IDOK);
    EXPECT_EQ(second.result(5000), IDOK);
  }
  Sleep(100);  // a few more scans: a box must not be recorded twice
  std::vector<Box> boxes = watcher.take();
  // The boxes open on two threads, so the order in which they are recorded is not fixed. Sorting
  // by caption makes the comparison stable.
  std::sort(boxes.begin(), boxes.end(),
            [](const Box& a, const Box& b) { return a.caption < b.caption; });
  EXPECT_EQ(boxes, (std::vector<Box>{{"Bench caption", "first line\nsecond line"},
                                     {"Other caption", "other text"}}));
  // The take() above must have emptied the record.
  EXPECT_TRUE(watcher.take().empty());
}

class WithBoxWatcherTest : public WithBoxWatcher {};

TEST_F(WithBoxWatcherTest, AnUnexpectedBoxFailsTheTest) {
  {
    BoxThread box("Surprise", "not expected", MB_OK);
    ASSERT_TRUE(boxes.waitFor(1, 10000));
    EXPECT_EQ(box.result(5000), IDOK);
  }
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // The failure reported here lands in FAILURES instead of failing this test, so its count and
    // text can be checked below.
    expectNoBoxes();
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("Surprise"), std::string::npos) << message;
  EXPECT_NE(message.find("not expected"), std::string::npos) << message;
}

// ---- the player stand-in ----

LRESULT sendTo(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  // A timeout is recorded as a test failure, but the caller still goes on, with a result of 0.
  EXPECT_TRUE(SendMessageTimeoutA(w, msg, wParam, lParam, SMTO_NORMAL, 5000, &result));
  return static_cast<LRESULT>(result);
}

// BYTES is taken by value because COPYDATASTRUCT wants a non-const pointer. An empty vector is
// sent as a null pointer with size 0.
LRESULT sendCopyData(HWND w, ULONG_PTR tag, std::vector<unsigned char> bytes) {
  COPYDATASTRUCT cds{tag, static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  return sendTo(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

// The inner scope makes the client's destructor run before the checks at the end. The process
// handle and the log path are kept outside it so that the exit code and the file's removal can
// still be examined.
TEST(StandinTest, LogsWhatItReceivesAnswersAndQuits) {
  UniqueHandle process;
  std::string logPath;
  {
    StandinProcess standin("bench title");
    const HWND w = standin.window();
    char title[32] = {};
    GetWindowTextA(w, title, sizeof title);
    EXPECT_STREQ(title, "bench title");

    EXPECT_EQ(sendTo(w, WM_USER, 1, 300), 0);  // no answer set yet
    // `answer` is keyed by lParam: from here on a WM_USER message with lParam 300 returns 42,
    // where the same message gave 0 before.
    EXPECT_EQ(standin.command("answer 300 42"), 1);
    EXPECT_EQ(sendTo(w, WM_USER, 1, 300), 42);
    EXPECT_EQ(sendTo(w, WM_USER + 7, 5, -3), 0);  // other lParam: default
    EXPECT_EQ(sendTo(w, WM_APP + 1, 9, 9), 0);    // above 0x7FFF: not logged
    EXPECT_EQ(sendTo(w, WM_COMMAND, 40045, 0), 0);
    EXPECT_EQ(standin.command("answer-command 40045 -7"), 1);
    EXPECT_EQ(sendTo(w, WM_COMMAND, 40045, 0), -7);
    // 1 is the answer for a tag without one of its own. After `answer-copydata 77 99` tag 77 gives
    // 99, while tag 5 still gives 1.
    EXPECT_EQ(sendCopyData(w, 77, {0x00, 0xab, 0xff}), 1);
    EXPECT_EQ(standin.command("answer-copydata 77 99"), 1);
    EXPECT_EQ(sendCopyData(w, 77, {}), 99);
    EXPECT_EQ(sendCopyData(w, 5, {}), 1);

    // No listener window exists in this test.
    EXPECT_EQ(standin.command("packet 1 1200 ramp"), kNoListener);
    EXPECT_EQ(standin.command("clear"), kNoListener);
    // Malformed arguments must give kBadCommand even though no listener exists, so they are judged
    // before the listener is looked for. "bands:6=1" is out of range because a 6-byte packet has
    // bands 0 to 5, and "quit now" must not end the process.
    for (const char* bad : {"", "bogus", "packet 1 10 wiggle", "packet 1 -5 ramp",
                            "packet 1 6 bands:6=1", "packet 1 6 const:", "answer 1", "play 1 0",
                            "flood x", "quit now"})
      EXPECT_EQ(standin.command(bad), kBadCommand) << "'" << bad << "'";

    // Message numbers are logged in decimal: 1024 is WM_USER, 1031 is WM_USER + 7 and 273 is
    // WM_COMMAND. A copydata line holds the tag, the size and the bytes in hex. Control commands
    // leave no line here.
    EXPECT_EQ(standin.logLines(),
              (std::vector<std::string>{"msg 1024 1 300", "msg 1024 1 300", "msg 1031 5 -3",
                                        "msg 273 40045 0", "msg 273 40045 0",
                                        "copydata 77 3 00abff", "copydata 77 0", "copydata 5 0"}));
    // A process object lives as long as a handle to it is open. The duplicate keeps the exit code
    // readable after the client has closed its own handle.
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), standin.processHandle(), GetCurrentProcess(),
                                &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    process.reset(dup);
    logPath = standin.logPath();
  }
  // `quit` ended it with exit code 0 (a TerminateProcess fallback would give 1).
  ASSERT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  // 99 is neither exit code discussed above, so a failed query cannot pass for a clean exit.
  DWORD code = 99;
  GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(GetFileAttributesA(logPath.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Our DLL's listener, reduced to a recorder: a hidden window of class and title
// "vortelleWinampListener" on a thread of its own.
class Listener {
 public:
  // The bytes are copied because the data of a WM_COPYDATA message is valid only while that
  // message is being handled.
  struct Packet {
    ULONG_PTR tag;
    HWND from;
    std::vector<unsigned char> bytes;
  };
  // Differs from 0, 1 and the negative result codes, so a test can tell that this very answer was
  // passed back.
  static constexpr LRESULT kUserAnswer = 77;

  Listener() : ready_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), thread_([this] { run(); }) {
    // run() signals ready_ whether or not the window was created, so a failed creation is reported
    // at once instead of after 5 seconds.
    if (WaitForSingleObject(ready_.get(), 5000) != WAIT_OBJECT_0 || !window_)
      ADD_FAILURE() << "listener window not created";
  }
  ~Listener() {
    // A window can be destroyed only by the thread that owns it, so the close is posted there.
    // DefWindowProcA then destroys the window, WM_DESTROY posts the quit message, the loop in
    // run() ends and join() returns.
    if (window_) PostMessageA(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  std::vector<Packet> packets() {
    // The listener's thread appends to these lists while the test reads them, so callers get a
    // copy made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<std::pair<WPARAM, LPARAM>> userMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_;
  }

 private:
  void run() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kListenerName;
    RegisterClassA(&wc);  // fails harmlessly when an earlier test registered it
    // Without WS_VISIBLE the window stays hidden, and without a parent it is a top-level window.
    window_ = CreateWindowExA(0, kListenerName, kListenerName, 0, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    // Messages that arrive during creation find no object yet and take the default path in proc().
    // The pointer is set before ready_ is signalled, so whatever is sent once the constructor has
    // succeeded is recorded.
    if (window_) SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetEvent(ready_.get());
    if (!window_) return;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  }
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Listener*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (self && msg == WM_COPYDATA) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      const auto* p = static_cast<const unsigned char*>(cds->lpData);
      std::lock_guard<std::mutex> lock(self->mutex_);
      // A null lpData becomes an empty range, so a packet of zero bytes is still recorded.
      self->packets_.push_back({cds->dwData, reinterpret_cast<HWND>(wParam),
                                std::vector<unsigned char>(p, p ? p + cds->cbData : p)});
      return 1;
    }
    if (self && msg == WM_USER) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->user_.emplace_back(wParam, lParam);
      return kUserAnswer;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(w, msg, wParam, lParam);
  }

  UniqueHandle ready_;
  std::atomic<HWND> window_{nullptr};
  std::mutex mutex_;
  std::vector<Packet> packets_;
  std::vector<std::pair<WPARAM, LPARAM>> user_;
  // Declared last, since run() uses the other members as soon as the thread starts.
  std::thread thread_;
};

class StandinWithListener : public WithBoxWatcher {
 protected:
  Listener listener;
  StandinProcess standin;
};

// Byte i holds i modulo 256, so the pattern starts again at 0 at index 256.
std::vector<unsigned char> ramp(std::size_t n) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i & 255);
  return v;
}

TEST_F(StandinWithListener, PacketDeliversItsTagSizeAndFill) {
  struct Case {
    const char* command;
    ULONG_PTR tag;
    std::vector<unsigned char> bytes;
  };
  // seq:258 writes its number into the first four bytes, lowest byte first: 258 = 1 * 256 + 2
  // gives 2, 1, 0, 0. The bytes after them hold their own index, 4 and 5. bands: sets the listed
  // positions and leaves the rest 0.
  const Case cases[] = {
      {"packet 1 1200 ramp", 1, ramp(1200)},
      {"packet 1 65536 ramp", 1, ramp(65536)},
      {"packet 9 4 const:7", 9, {7, 7, 7, 7}},
      {"packet 1 6 seq:258", 1, {2, 1, 0, 0, 4, 5}},
      {"packet 1 6 bands:0=9,5=255", 1, {9, 0, 0, 0, 0, 255}},
      {"packet 1 0 ramp", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The listener keeps its packets from case to case, so each case checks for exactly one more.
    // No wait is needed: the command returns the listener's own answer, so the packet has been
    // handled by then.
    const std::size_t before = listener.packets().size();
    EXPECT_EQ(standin.command(c.command), 1);  // what the listener's window procedure returned
    const auto packets = listener.packets();
    ASSERT_EQ(packets.size(), before + 1);
    EXPECT_EQ(packets.back().tag, c.tag);
    EXPECT_EQ(packets.back().from, standin.window());
    EXPECT_EQ(packets.back().bytes, c.bytes);
  }
}

TEST_F(StandinWithListener, ClearSendsUserMessageAndPassesTheAnswerBack) {
  EXPECT_EQ(standin.command("clear"), Listener::kUserAnswer);
  EXPECT_EQ(listener.userMessages(),
            (std::vector<std::pair<WPARAM, LPARAM>>{{kPlayerUserWParam, kClearLParam}}));
  EXPECT_TRUE(listener.packets().empty());
}

TEST_F(StandinWithListener, FloodDeliversEveryPacketInOrder) {
  EXPECT_EQ(standin.command("flood 200"), 200);
  const auto packets = listener.packets();
  ASSERT_EQ(packets.size(), 200u);
  for (unsigned i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].bytes.size(), kSpectrumPacketSize);
    unsigned seq = 0;
    // Puts the sequence number together again, lowest byte first: 2, 1, 0, 0 gives 2 + (1 << 8) =
    // 258. Each number must equal the packet's position, which rules out loss, repeats and
    // reordering.
    for (int b = 0; b < 4; ++b) seq |= unsigned(packets[i].bytes[b]) << (8 * b);
    ASSERT_EQ(seq, i);
  }
  // Only the start of the line is compared, because more text follows the two counts. A timeout
  // yields "", which fails the check.
  EXPECT_EQ(standin.waitForLogLine("flood ", 1000).rfind("flood 200 200 ", 0), 0u);
}

TEST_F(StandinWithListener, PlaySendsAMovingSpectrumThenLogsTheCount) {
  EXPECT_EQ(standin.command("play 0.5 25"), 1);  // at once, before the packets
  // The `play` command answers before the packets are sent, so this line is the sign that the list
  // is complete and can be compared with the logged count.
  const std::string done = standin.waitForLogLine("play-done ", 5000);
  ASSERT_FALSE(done.empty());
  const auto packets = listener.packets();
  EXPECT_EQ(done, "play-done " + std::to_string(packets.size()));
  ASSERT_GE(packets.size(), 3u);
  unsigned changed = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& bytes = packets[i].bytes;
    ASSERT_EQ(packets[i].tag, kSpectrumTag);
    ASSERT_EQ(bytes.size(), kSpectrumPacketSize);
    EXPECT_GT(*std::max_element(bytes.begin(), bytes.end()), 100);
    // Compares the first 576 bytes, the left channel, with the 576 that follow.
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + kBandsPerChannel,
                            bytes.begin() + kBandsPerChannel))
        << "left and right channels are the same";
    // The first packet has no predecessor, so N packets can give at most N - 1 changes.
    if (i && bytes != packets[i - 1].bytes) ++changed;
  }
  EXPECT_EQ(changed, packets.size() - 1) << "the peaks should move every frame";
}

TEST_F(StandinWithListener, FeedsOnlyListenersOfItsParentsProcessTree) {
  // Parent: the first stand-in, which has no listener in its tree; ours is in the test process.
  StandinProcess stranger("", 10000, standin.pid());
  EXPECT_EQ(stranger.command("packet 1 4 ramp"), kNoListener);
  EXPECT_EQ(stranger.command("clear"), kNoListener);
  EXPECT_EQ(standin.command("packet 1 4 ramp"), 1);
  // The single packet is the one from STANDIN, whose parent is the test process; the stranger's
  // did not arrive.
  EXPECT_EQ(listener.packets().size(), 1u);
}

TEST(StandinTest, EndsWhenItsParentEnds) {
  const std::string log = exeDirectory() + "winbench-orphan.log";  // never written: no messages
  // ChildProcess is used directly because this test must kill the parent itself, without the
  // `quit` that StandinProcess sends.
  ChildProcess parent("winamp_standin.exe", {"--log", log});
  ChildProcess orphan("winamp_standin.exe", {"--log", log, "--parent", std::to_string(parent.pid())});
  // The orphan must keep running while its parent lives; otherwise the exit seen below would prove
  // nothing.
  EXPECT_FALSE(orphan.waitExit(300));
  parent.kill();
  // The special code shows that the orphan ended itself on noticing the loss, as a killed child
  // exits with 1.
  EXPECT_EQ(orphan.waitExit(5000), DWORD(kParentGoneExitCode));
  DeleteFileA(log.c_str());
}

// ---- child processes ----

std::string withoutCR(std::string s) {
  // Removes each carriage return, so the expected texts can use plain "\n" line ends.
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

TEST(ChildProcessTest, PassesArgumentsEnvironmentAndExitCode) {
  SetEnvironmentVariableA("WINBENCH_ECHO", "inherited");
  ChildOptions inherit;
  inherit.captureStdout = true;
  // These arguments stress the quoting of the command line: spaces, inner quotes, an empty
  // argument, and a backslash before the closing quote, which would escape that quote unless
  // doubled.
  ChildProcess a("winbench_echo.exe", {"--exit", "5", "plain", "two words", "say \"hi\"",
                                       "C:\\dir with space\\", ""},
                 inherit);
  ChildOptions own = inherit;
  own.environment = currentEnvironment();
  // The copied block already holds WINBENCH_ECHO=inherited. Windows ignores case in variable
  // names, so the lower-case name must replace that entry rather than add a second one.
  setEnvironmentVariable(*own.environment, "winbench_echo", "from block");
  ChildProcess b("winbench_echo.exe", {}, own);
  // Both children received their environment when they were created, so removing the variable now
  // does not change what they print.
  SetEnvironmentVariableA("WINBENCH_ECHO", nullptr);

  EXPECT_EQ(a.waitExit(10000), DWORD(5));
  EXPECT_EQ(withoutCR(a.output()),
            "arg:plain\narg:two words\narg:say \"hi\"\narg:C:\\dir with space\\\narg:\n"
            "env:inherited\n");
  EXPECT_EQ(b.waitExit(10000), DWORD(0));
  EXPECT_EQ(withoutCR(b.output()), "env:from block\n");
}

TEST(ChildProcessTest, DrainsLargeOutputWhileTheChildRuns) {
  ChildOptions options;
  options.captureStdout = true;
  ChildProcess child("winbench_echo.exe", {"--lines", "10000"}, options);
  ASSERT_EQ(child.waitExit(20000), DWORD(0)) << "a full pipe must not stall the child";
  const std::string out = withoutCR(child.output());
  // The 10000 requested lines plus one more, the env: line that the program also prints.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10001);
  EXPECT_NE(out.find("\nline 9999\n"), std::string::npos);
}

TEST(ChildProcessTest, KillsARunningChildOnDestruction) {
  UniqueHandle process;
  {
    ChildProcess child("winbench_echo.exe", {"--sleep", "60000"});
    // The child sleeps for 60 seconds, so it is still running when the scope ends and only the
    // destructor can end it this soon.
    EXPECT_FALSE(child.waitExit(200));
    EXPECT_TRUE(child.running());
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.handle(), GetCurrentProcess(), &dup, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    process.reset(dup);
  }
  // With a timeout of 0 this passes only if the process has already ended when the destructor
  // returns.
  ASSERT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  // Starts at 0 so that a failed query cannot look like the expected 1.
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 1u);
}

TEST(ChildProcessTest, MissingProgramThrows) {
  // A failed start must surface from the constructor, so callers never hold an object without a
  // process.
  EXPECT_THROW(ChildProcess("winbench_no_such_program.exe", {}), std::runtime_error);
}

}  // namespace
}  // namespace winbench
