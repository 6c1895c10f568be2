// vis_vortelle.dll alone, in a test host that calls it as the player does, against a listener
// window of the test's own (another thread: the sends block as they do across processes).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "listener_link.h"
#include "player_plugin_api_win32.h"
#include "test_listener.h"
#include "win/child_process.h"

namespace {

namespace api = orvane::playerapi;
using orvane::plugins::kLookupIntervalMs;
using orvane::plugins::kSendTimeoutMs;
using pluginstest::TestListener;

// A hidden top-level window standing for the player's main window.
HWND makePlayerWindow() {
  return CreateWindowExA(0, "STATIC", "player", 0, 0, 0, 10, 10, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

class VisPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    dll = LoadLibraryA(winbench::besideExe("vis_vortelle.dll").c_str());
    ASSERT_NE(dll, nullptr);
    auto get = reinterpret_cast<api::VisGetHeaderFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, api::kVisGetHeaderName)));
    ASSERT_NE(get, nullptr);
    player = makePlayerWindow();
    ASSERT_NE(player, nullptr);
    header = get(player);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->version, api::kVisHeaderVersion);
    module = header->getModule(0);
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    if (module && running) module->Quit(module);
    DestroyWindow(player);
    FreeLibrary(dll);
  }
  // What the player does before Init.
  void fillIn(HWND parent) {
    module->hwndParent = parent;
    module->hDllInstance = dll;
    module->sRate = 44100;
    module->nCh = 2;
  }
  void start() {
    fillIn(player);
    ASSERT_EQ(module->Init(module), 0);
    running = true;
  }
  void setFrame(int seed) {
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 576; ++b)
        module->spectrumData[c][b] = static_cast<unsigned char>(seed * 7 + c * 101 + b * 3);
  }
  // Waits until LISTENER holds N packets (the plug-in's sender thread sends them); true then.
  static bool waitForPackets(TestListener& listener, std::size_t n, DWORD ms = 5000) {
    for (const ULONGLONG until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(2))
      if (listener.packets().size() >= n) return true;
    return listener.packets().size() >= n;
  }
  std::vector<unsigned char> frameBytes() const {
    return std::vector<unsigned char>(&module->spectrumData[0][0], &module->spectrumData[0][0] + 1152);
  }
  // Renders at about 70 frames a second until PRED holds or MS pass; the longest Render in ms.
  template <typename Pred>
  double renderUntil(Pred pred, DWORD ms, int* results = nullptr) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    double longest = 0;
    const ULONGLONG until = GetTickCount64() + ms;
    while (!pred() && GetTickCount64() < until) {
      QueryPerformanceCounter(&a);
      const int r = module->Render(module);
      QueryPerformanceCounter(&b);
      if (results) *results |= r;
      longest = std::max(longest, 1000.0 * (b.QuadPart - a.QuadPart) / f.QuadPart);
      Sleep(14);
    }
    return longest;
  }

  HMODULE dll = nullptr;
  HWND player = nullptr;
  api::VisHeader* header = nullptr;
  api::VisModule* module = nullptr;
  bool running = false;
};

TEST_F(VisPlugin, ModuleAsksForTheSpectrumOfBothChannels) {
  EXPECT_EQ(module->spectrumNch, 2);
  EXPECT_EQ(module->waveformNch, 0);
  EXPECT_NE(module->description, nullptr);
  EXPECT_EQ(header->getModule(1), nullptr);
  EXPECT_EQ(header->getModule(-1), nullptr);
}

TEST_F(VisPlugin, PacketsAreTheSpectrumGivenByteForByte) {
  TestListener listener;
  start();
  std::vector<std::vector<unsigned char>> given;
  for (int i = 0; i < 20; ++i) {
    setFrame(i);
    given.push_back(frameBytes());
    EXPECT_EQ(module->Render(module), 0);
    ASSERT_TRUE(waitForPackets(listener, given.size())) << "frame " << i;
  }
  const auto packets = listener.packets();
  ASSERT_EQ(packets.size(), given.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].tag, 1u);
    EXPECT_EQ(packets[i].sender, reinterpret_cast<WPARAM>(player));
    EXPECT_EQ(packets[i].bytes, given[i]) << "frame " << i;
  }
  // Left channel first: byte 0 is band 0 of the left channel, byte 576 band 0 of the right.
  EXPECT_EQ(packets[3].bytes[0], 3 * 7);
  EXPECT_EQ(packets[3].bytes[576], 3 * 7 + 101);
}

TEST_F(VisPlugin, QuitSendsTheClearMessageAndRenderAfterQuitDoesNothing) {
  TestListener listener;
  start();
  setFrame(1);
  ASSERT_EQ(module->Render(module), 0);
  ASSERT_TRUE(waitForPackets(listener, 1));
  module->Quit(module);
  running = false;
  EXPECT_EQ(listener.clears(), 1);
  EXPECT_NE(module->Render(module), 0) << "Render after Quit is refused";
  module->Quit(module);  // a second Quit sends nothing
  EXPECT_EQ(listener.packets().size(), 1u);
  EXPECT_EQ(listener.clears(), 1);
}

TEST_F(VisPlugin, AListenerAppearingLaterIsFoundWithinTheLookupInterval) {
  start();
  setFrame(2);
  renderUntil([] { return false; }, 300);  // nobody listens: frames go nowhere
  TestListener listener;
  const ULONGLONG created = GetTickCount64();
  renderUntil([&] { return !listener.packets().empty(); }, 3000);
  const ULONGLONG first = listener.firstPacketAfter(created);
  ASSERT_NE(first, 0u) << "the listener was never found";
  // One lookup interval, plus a frame and scheduling slack on a loaded machine.
  EXPECT_LE(first - created, kLookupIntervalMs + 150);
  EXPECT_EQ(listener.packets().front().bytes, frameBytes());
}

TEST_F(VisPlugin, AListenerThatStopsAnsweringNeverStallsRender) {
  TestListener listener;
  start();
  setFrame(3);
  ASSERT_EQ(module->Render(module), 0);
  ASSERT_TRUE(waitForPackets(listener, 1));
  listener.hang(1500);
  Sleep(50);  // the listener thread is asleep now
  int results = 0;
  const double longest = renderUntil([] { return false; }, 1200, &results);
  EXPECT_EQ(results, 0) << "Render keeps going";
  // Render never waits for the listener: a send to it would wait its whole bound here.
  EXPECT_LT(longest, kSendTimeoutMs / 2.0);
  // It answers again: packets with the current frame arrive.
  setFrame(4);
  const auto want = frameBytes();
  renderUntil([&] {
    const auto p = listener.packets();
    return std::any_of(p.begin(), p.end(), [&](const TestListener::Packet& x) { return x.bytes == want; });
  }, 3000);
  const auto p = listener.packets();
  EXPECT_TRUE(std::any_of(p.begin(), p.end(), [&](const TestListener::Packet& x) { return x.bytes == want; }))
      << "packets did not resume";
}

TEST_F(VisPlugin, AListenerClosedAndCreatedAgainIsFoundByItsNewHandle) {
  TestListener listener;
  start();
  setFrame(5);
  ASSERT_EQ(module->Render(module), 0);
  ASSERT_TRUE(waitForPackets(listener, 1));
  const HWND before = listener.window();
  const HWND after = listener.recreate();
  ASSERT_NE(after, nullptr);
  listener.forget();
  renderUntil([&] { return !listener.packets().empty(); }, 3000);
  ASSERT_FALSE(listener.packets().empty()) << "the new window was never found";
  EXPECT_NE(before, after);
  listener.close();
  int results = 0;
  renderUntil([] { return false; }, 200, &results);  // gone for good: nothing to send to
  EXPECT_EQ(results, 0);
}

// A host that breaks the rules gets a refusal, never a crash.
TEST_F(VisPlugin, BadHostsAreRefused) {
  TestListener listener;
  setFrame(6);
  EXPECT_NE(module->Render(module), 0) << "Render before Init";
  fillIn(nullptr);
  EXPECT_NE(module->Init(module), 0) << "no parent window";
  const HWND gone = makePlayerWindow();
  DestroyWindow(gone);
  fillIn(gone);
  EXPECT_NE(module->Init(module), 0) << "a parent window that no longer exists";
  EXPECT_NE(module->Render(module), 0) << "Render after a refused Init";
  api::VisModule copy = *module;  // a structure that is not the plug-in's module
  copy.hwndParent = player;
  EXPECT_NE(module->Init(&copy), 0);
  EXPECT_NE(module->Render(&copy), 0);
  module->Quit(&copy);
  module->Quit(module);  // Quit without Init
  EXPECT_TRUE(listener.packets().empty());
  EXPECT_EQ(listener.clears(), 0);
}

}  // namespace

namespace {

// A player that unloads the plug-in without Quit: the sender thread keeps the DLL loaded (its
// code stays mapped) until a Quit stops it.
TEST(VisPluginUnload, UnloadWithoutQuitLeavesNoThreadInUnloadedCode) {
  TestListener listener;
  const HWND player = makePlayerWindow();
  auto load = [] {
    const HMODULE dll = LoadLibraryA(winbench::besideExe("vis_vortelle.dll").c_str());
    auto get = reinterpret_cast<api::VisGetHeaderFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, api::kVisGetHeaderName)));
    return std::make_pair(dll, get(nullptr)->getModule(0));
  };
  auto [dll, module] = load();
  module->hwndParent = player;
  ASSERT_EQ(module->Init(module), 0);
  ASSERT_EQ(module->Render(module), 0);
  FreeLibrary(dll);
  Sleep(100);
  EXPECT_NE(GetModuleHandleA("vis_vortelle.dll"), nullptr) << "unloaded under its sender thread";
  EXPECT_EQ(listener.packets().size(), 1u);

  auto [again, same] = load();
  EXPECT_EQ(again, dll);
  same->Quit(same);  // stops the sender, which lets go of the DLL
  EXPECT_EQ(listener.clears(), 1);
  FreeLibrary(again);
  Sleep(100);
  EXPECT_EQ(GetModuleHandleA("vis_vortelle.dll"), nullptr);
  DestroyWindow(player);
}

}  // namespace
