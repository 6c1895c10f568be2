// The spectrum listener fed across processes: the player stand-in announces nothing of its own;
// it receives the listener's announcement and sends packets and clear messages from its own
// process to "vortelleWinampListener", as the player's plug-in does. One listener per process,
// so the tests share it and each sets up the state it checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "util_library.h"
#include "win/box_watcher.h"
#include "win/standin_client.h"

namespace {

using orvane::testing::FakeJvm;
using winbench::Box;

class Listener : public winbench::WithBoxWatcher {
protected:
  static void SetUpTestSuite() {
    player = new winbench::StandinProcess();
    lib = new utiltest::UtilLibrary("gvortelleUtil.dll");
    FakeJvm jvm;
    EXPECT_EQ(lib->init(jvm.env(), nullptr), 0);
    window = utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000);
  }
  static void TearDownTestSuite() {
    delete player;  // the module stays loaded: its listener thread runs until the process ends
    player = nullptr;
  }
  // A fatal failure here keeps the test body from running with a null window.
  void SetUp() override { ASSERT_NE(window, nullptr) << "the listener window never appeared"; }
  void TearDown() override {
    EXPECT_EQ(jvm.check(), "");
    WithBoxWatcher::TearDown();
  }

  LRESULT send(const std::string& command) { return player->command(command); }
  // Reading has a side effect: it lowers the flag that updated() reports. The array is new each
  // time, so entries the native leaves alone stay 0.
  std::vector<jint> spectrum() {
    jintArray a = jvm.newIntArray(576);
    lib->getSpectrumData(env, nullptr, a);
    return jvm.intArray(a);
  }
  std::vector<jbyte> waveform() {
    jbyteArray a = jvm.newByteArray(1152);
    lib->getWaveformData(env, nullptr, a);
    return jvm.byteArray(a);
  }
  int updated() { return lib->isDataUpdated(env, nullptr); }

  static winbench::StandinProcess* player;
  static utiltest::UtilLibrary* lib;
  static HWND window;
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
};
winbench::StandinProcess* Listener::player = nullptr;
utiltest::UtilLibrary* Listener::lib = nullptr;
HWND Listener::window = nullptr;

TEST_F(Listener, AnnouncesItselfOnceFromAHiddenWindow) {
  EXPECT_FALSE(IsWindowVisible(window));
  char title[64] = {};
  GetWindowTextA(window, title, sizeof title);
  EXPECT_STREQ(title, "vortelleWinampListener");
  // 1024 is WM_USER, here with wParam 1 and lParam 300.
  EXPECT_EQ(player->waitForLogLine("msg 1024 1 300", 5000), "msg 1024 1 300");

  EXPECT_EQ(lib->init(env, nullptr), 0) << "a second _init";
  // Leaves time for a second announcement to reach the log; counting at once could miss it.
  Sleep(300);
  const auto lines = player->logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "msg 1024 1 300"), 1);
  int windows = 0;
  for (HWND w = nullptr; (w = FindWindowExA(nullptr, w, "vortelleWinampListener", nullptr));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    windows += pid == GetCurrentProcessId();
  }
  EXPECT_EQ(windows, 1);
}

TEST_F(Listener, FoldsThePlayersPacketsByChannelMode) {
  // Indexed by mode. Byte 586 is 576 + 10, the second channel's partner of byte 10, so mode 4
  // gives (200 + 100) / 2 = 150.
  const jint expected[] = {200, 100, 100, 200, 150, 200};
  for (jint mode = 0; mode <= 5; ++mode) {
    // Sent again for each mode because the spectrum read below uses up the update flag.
    ASSERT_EQ(send("packet 1 1152 bands:10=200,586=100,11=1,587=0"), 1);
    EXPECT_EQ(updated(), 1);
    lib->setChannelMode(env, nullptr, mode);
    const auto values = spectrum();
    EXPECT_EQ(values[10], expected[mode]) << "mode " << mode;
    if (mode == 4) {
      EXPECT_EQ(values[11], 0) << "(1 + 0) / 2 rounds down";
    }
    EXPECT_EQ(updated(), 0);
  }
  lib->setChannelMode(env, nullptr, 0);
}

TEST_F(Listener, ShortPacketReplacesOnlyItsOwnBytes) {
  ASSERT_EQ(send("packet 1 1152 const:50"), 1);
  ASSERT_EQ(send("packet 1 100 const:9"), 1);
  const auto bytes = waveform();
  for (int i = 0; i < 1152; ++i) ASSERT_EQ(bytes[i], i < 100 ? 9 : 50) << i;
  const auto left = spectrum();
  EXPECT_EQ(left[99], 9);
  EXPECT_EQ(left[100], 50);
}

TEST_F(Listener, OverlongPacketIsReportedAndCut) {
  waveform();
  ASSERT_EQ(send("packet 1 1200 ramp"), 1);
  ASSERT_TRUE(boxes.waitFor(1, 5000));
  EXPECT_EQ(boxes.take(), (std::vector<Box>{
                              {"Error", "received size (1200) exceeds maximum allowed spectrum length\n"}}));
  const auto bytes = waveform();
  // jbyte is signed: the ramp's byte 200 arrives as -56, and the cast turns it back into 200.
  for (int i = 0; i < 1152; ++i) ASSERT_EQ(static_cast<uint8_t>(bytes[i]), i & 255) << i;
}

TEST_F(Listener, OtherTagsAndOtherUserMessagesChangeNothing) {
  // Both reads lower flags left by earlier tests; otherwise the checks below would see old data as
  // new.
  spectrum();
  waveform();
  EXPECT_EQ(send("packet 2 1152 const:9"), 1);
  EXPECT_EQ(send("packet 0 1152 const:9"), 1);
  EXPECT_EQ(SendMessageA(window, WM_USER, 2, 301), 0);
  // The same numbers as the listener's own announcement, sent back to it, have no effect either.
  EXPECT_EQ(SendMessageA(window, WM_USER, 1, 300), 0);
  EXPECT_EQ(updated(), 0);
  EXPECT_EQ(waveform(), std::vector<jbyte>(1152, 0)) << "nothing new: the array stays as it was";
}

TEST_F(Listener, ClearZeroesBothChannelsAndRaisesBothFlags) {
  // Nonzero data is stored and both flags are used up first, so the zeros and the raised flag must
  // come from the clear.
  ASSERT_EQ(send("packet 1 1152 const:77"), 1);
  spectrum();
  waveform();
  EXPECT_EQ(send("clear"), 1);
  EXPECT_EQ(updated(), 1);
  EXPECT_EQ(waveform(), std::vector<jbyte>(1152, 0));
  lib->setChannelMode(env, nullptr, 3);
  EXPECT_EQ(spectrum(), std::vector<jint>(576, 0));
  lib->setChannelMode(env, nullptr, 0);
}

TEST_F(Listener, InjectedValuesHideArrivingPackets) {
  // Injected bytes count as unsigned, so -1 reads as 255, and the entries past the three given
  // read as 0.
  lib->setSpectrumData(env, nullptr, jvm.newByteArray({5, -1, 0}));
  ASSERT_EQ(send("packet 1 1152 const:33"), 1);
  std::vector<jint> injected(576, 0);
  injected[0] = 5;
  injected[1] = 255;
  EXPECT_EQ(spectrum(), injected);
  // Reading injected values leaves the packet's flag up. Passing null ends the injection, and the
  // packet stored meanwhile (33) shows through.
  EXPECT_EQ(updated(), 1);
  lib->setSpectrumData(env, nullptr, nullptr);
  EXPECT_EQ(spectrum(), std::vector<jint>(576, 33));
  EXPECT_EQ(updated(), 0);
}

TEST_F(Listener, AbsorbsAFloodWithNoPacketLost) {
  EXPECT_EQ(send("flood 500"), 500);
  // The first two bytes hold the packet's number, low byte first, counted from 0: 499 is 243 + 1 *
  // 256.
  const auto bytes = waveform();
  const int last = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8;
  EXPECT_EQ(last, 499) << "the last packet sent is the one stored";
}

// Another process closing the window would end the spectrum until the host restarts: the window
// refuses, and packets still arrive. (Last: without the refusal the shared window is gone.)
TEST_F(Listener, RefusesToBeClosedFromOutside) {
  const struct {
    const char* what;
    UINT message;
    WPARAM wParam;
  } closes[] = {{"WM_CLOSE", WM_CLOSE, 0}, {"system menu Close", WM_SYSCOMMAND, SC_CLOSE}};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send("packet 1 1152 const:9"), 1);
    SendMessageA(window, c.message, c.wParam, 0);
    // Posted, then a clear behind it: once the clear is seen, the close has been handled.
    PostMessageA(window, c.message, c.wParam, 0);
    PostMessageA(window, WM_USER, 1, 301);
    bool cleared = false;
    for (const ULONGLONG until = GetTickCount64() + 5000; !cleared && GetTickCount64() < until; Sleep(5))
      cleared = waveform() == std::vector<jbyte>(1152, 0);
    EXPECT_TRUE(cleared) << "the clear posted behind the close never came";
    ASSERT_EQ(send("packet 1 1152 const:21"), 1) << "the listener no longer answers";
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(utiltest::waitForListenerWindow(GetCurrentProcessId(), 1000), window);
    EXPECT_EQ(waveform(), std::vector<jbyte>(1152, 21));
  }
}

}  // namespace
