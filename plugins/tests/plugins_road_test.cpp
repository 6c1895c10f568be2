// The spectrum road end to end, with every shipped piece under Wine: the player's registry value
// names the player stand-in (a copy named winamp.exe); orvane_setup, run from a folder holding
// the five shipped files, copies the plug-ins into the stand-in's plug-in folder and the
// libraries into a scratch Windows folder; the utility library loaded from there starts the
// stand-in (_runWinamp), which loads the general-purpose plug-in; _init's announcement is
// answered by it; the stand-in plays through our visualisation plug-in and the Java side's natives
// see the spectrum the band layout predicts.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "band_analyser.h"
#include "fake_jvm.h"
#include "listener_messages.h"
#include "util_library.h"
#include "win/child_process.h"
#include "win/player_registry.h"
#include "win/standin_protocol.h"

namespace fs = std::filesystem;

namespace {

using orvane::audio::bandOf;
using orvane::testing::FakeJvm;

const char* const kShipped[] = {"gvortelleUtil.dll", "gvortelleVideo.dll", "Keyrail.dll",
                                "gen_vortelle_proxy.dll", "vis_vortelle.dll"};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    out.push_back(line);
  }
  return out;
}

// A control command to the running stand-in (found by its window class); its result.
LRESULT command(const std::string& text, DWORD timeoutMs = 10000) {
  const HWND player = FindWindowA(winbench::kPlayerClass, nullptr);
  if (player == nullptr) throw std::runtime_error("no player window for '" + text + "'");
  COPYDATASTRUCT cds{winbench::kControlTag, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(player, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL,
                           timeoutMs, &result))
    throw std::runtime_error("no answer to '" + text + "'");
  return static_cast<LRESULT>(result);
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    root = fs::path(temp) / "orvane_road_test";
    fs::remove_all(root);
    for (const auto& d : {install(), windows(), plugins()}) fs::create_directories(d);
    for (const char* f : kShipped) fs::copy_file(winbench::besideExe(f), install() / f);
    fs::copy_file(winbench::besideExe("winamp_standin.exe"), player() / "winamp.exe");
    ASSERT_TRUE(winbench::PlayerRegistryValue::set((player() / "winamp.exe").string() + ",1"));
  }
  void TearDown() override {
    if (FindWindowA(winbench::kPlayerClass, nullptr)) {
      try { command("quit", 3000); } catch (const std::exception&) {}
      for (int i = 0; i < 300 && FindWindowA(winbench::kPlayerClass, nullptr); ++i) Sleep(10);
    }
    EXPECT_EQ(jvm.check(), "");
  }

  fs::path install() const { return root / "install"; }
  fs::path windows() const { return root / "WINDOWS"; }
  fs::path player() const { return root / "Player"; }
  fs::path plugins() const { return player() / "plugins"; }

  std::vector<std::string> playerLog() const { return linesOf(readAll(player() / "winamp.exe.log")); }
  bool logged(const std::string& line) const {
    const auto l = playerLog();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool waitForLog(const std::string& line, DWORD ms) const {
    for (const ULONGLONG until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(20))
      if (logged(line)) return true;
    return logged(line);
  }

  // Polls as the Java side does, every 10 ms, for MS milliseconds: the spectrum of each update.
  std::vector<std::vector<jint>> poll(DWORD ms) {
    std::vector<std::vector<jint>> frames;
    jintArray values = jvm.newIntArray(576);
    for (const ULONGLONG until = GetTickCount64() + ms; GetTickCount64() < until; Sleep(10)) {
      if (lib->isDataUpdated(env, nullptr) != 1) continue;
      lib->getSpectrumData(env, nullptr, values);
      frames.push_back(jvm.intArray(values));
    }
    return frames;
  }
  static int peak(const std::vector<jint>& v) {
    return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
  }
  std::string visStart(const std::string& left, const std::string& right) {
    return "vis-start|" + (plugins() / "vis_vortelle.dll").string() + "|" + left + "|" + right + "|70|0|";
  }

  fs::path root;
  winbench::PlayerRegistryValue savedValue;
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  std::unique_ptr<utiltest::UtilLibrary> lib;
};

TEST_F(Road, FromSetupToTheJavaSide) {
  // Setup copies all five files with no failure line.
  winbench::ChildOptions options;
  options.captureStdout = true;
  options.workingDirectory = install().string();
  options.environment = winbench::currentEnvironment();
  winbench::setEnvironmentVariable(*options.environment, "windir", windows().string());
  winbench::ChildProcess setup("orvane_setup.exe", {}, options);
  const auto exit = setup.waitExit(30000);
  const std::string text = setup.output();
  ASSERT_EQ(exit, std::optional<DWORD>(0)) << text;
  const auto out = linesOf(text);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("copying file", 0) == 0; }), 5);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.find("**") != std::string::npos; }), 0);
  for (const char* f : {"gen_vortelle_proxy.dll", "vis_vortelle.dll"})
    EXPECT_EQ(readAll(plugins() / f), readAll(install() / f)) << f;

  // The library as setup placed it starts the player, which loads the general-purpose plug-in.
  lib = std::make_unique<utiltest::UtilLibrary>((windows() / "gvortelleUtil.dll").string().c_str());
  EXPECT_EQ(lib->runWinamp(env, nullptr), 0);
  ASSERT_TRUE(waitForLog("gen-init gen_vortelle_proxy.dll 0", 10000));

  // _init: the listener's announcement reaches the player's window and the plug-in answers it:
  // the player's own procedure never sees it, and the same message from any sender gets the
  // plug-in's answer (the player alone would give 0).
  EXPECT_EQ(lib->init(env, nullptr), 0);
  EXPECT_TRUE(waitForLog("sent 1024 1 300", 10000));
  EXPECT_EQ(lib->sendUserMessage(env, nullptr, 1, 300), orvane::plugins::kAnnounceAnswer);
  EXPECT_FALSE(logged("msg 1024 1 300"));
  for (int i = 0; i < 100 && !utiltest::waitForListenerWindow(GetCurrentProcessId(), 0); ++i) Sleep(20);

  // 1 kHz on the left, 5 kHz on the right.
  ASSERT_EQ(command(visStart("tone:1000", "tone:5000")), 1);
  ASSERT_TRUE(waitForLog("vis-init 0", 10000));
  poll(300);  // the analysis window fills
  for (const auto& [mode, band] : {std::pair{0, bandOf(1000)}, std::pair{1, bandOf(5000)}}) {
    lib->setChannelMode(env, nullptr, mode);
    poll(50);
    const auto frames = poll(500);
    ASSERT_GE(frames.size(), 10u) << "mode " << mode;
    for (const auto& f : frames) {
      EXPECT_EQ(peak(f), band) << "mode " << mode;
    }
    const auto& last = frames.back();
    EXPECT_EQ(lib->getMax(env, nullptr, 0, 576), last[band]);
    EXPECT_GT(last[band], 200);
    EXPECT_EQ(lib->getMax(env, nullptr, band - 1, band + 2), last[band]);
    EXPECT_EQ(lib->getSum(env, nullptr, 0, 576), std::accumulate(last.begin(), last.end(), 0));
    EXPECT_LT(lib->getMax(env, nullptr, 0, band - 10), last[band] / 2);
  }

  // Stop: the visualisation's clear message leaves a zero spectrum.
  EXPECT_GT(command("vis-stop"), 0);
  EXPECT_TRUE(logged("vis-init 0"));
  lib->setChannelMode(env, nullptr, 3);
  ASSERT_EQ(lib->isDataUpdated(env, nullptr), 1);
  auto zero = poll(30);
  ASSERT_FALSE(zero.empty());
  EXPECT_EQ(zero.back(), std::vector<jint>(576, 0));
  EXPECT_EQ(lib->getMax(env, nullptr, 0, 576), 0);

  // A sweep moves the peak up band by band.
  lib->setChannelMode(env, nullptr, 0);
  ASSERT_EQ(command(visStart("sweep:500-4000:2", "sweep:500-4000:2")), 1);
  const auto sweep = poll(2300);
  command("vis-stop");
  std::vector<int> peaks;
  for (const auto& f : sweep)
    if (*std::max_element(f.begin(), f.end()) > 150) peaks.push_back(peak(f));
  ASSERT_GE(peaks.size(), 40u);
  int backwards = 0, jumps = 0;
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    backwards += peaks[i] < peaks[i - 1];
    jumps += peaks[i] - peaks[i - 1] > 8;  // more than a few frames' worth at once
  }
  EXPECT_EQ(backwards, 0);
  EXPECT_LE(jumps, 2) << "the Java side missed runs of frames";
  EXPECT_NEAR(peaks.front(), bandOf(500), 6);
  EXPECT_NEAR(peaks.back(), bandOf(4000), 3);

  // Quit: with no visualisation running, a packet the player sends itself, then the quit: the
  // general-purpose plug-in's clear message zeroes it.
  ASSERT_EQ(command("packet 1 1152 const:9"), 1);
  ASSERT_EQ(poll(30).back(), std::vector<jint>(576, 9));
  command("quit");
  EXPECT_TRUE(waitForLog("gen-quit gen_vortelle_proxy.dll", 5000));
  std::vector<std::vector<jint>> after;
  for (int i = 0; i < 100 && after.empty(); ++i) after = poll(20);
  ASSERT_FALSE(after.empty()) << "no clear message at quit";
  EXPECT_EQ(after.back(), std::vector<jint>(576, 0));
}

}  // namespace
