// The WinampControl natives through a JNI environment, each test on a freshly loaded module
// (no listener runs, so the module can be unloaded between tests), and the process-ending
// paths in a child program.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fake_jvm.h"
#include "probe_run.h"
#include "util_library.h"
#include "win/box_watcher.h"
#include "win/child_process.h"
#include "win/standin_client.h"

namespace {

using orvane::testing::FakeJvm;
using utiltest::UtilLibrary;
using winbench::Box;

winbench::ChildOptions captured() {
  winbench::ChildOptions options;
  options.captureStdout = true;
  return options;
}

using utiltest::ProbeRun;
using utiltest::runProbe;

constexpr const char* kIndexException = "java/lang/ArrayIndexOutOfBoundsException";

class UtilNatives : public winbench::WithBoxWatcher {
protected:
  void SetUp() override { lib = std::make_unique<UtilLibrary>(); }
  void TearDown() override {
    EXPECT_EQ(jvm.check(), "");
    lib->unload();
    WithBoxWatcher::TearDown();
  }
  std::vector<jint> spectrum(jintArray array) {
    EXPECT_EQ(lib->getSpectrumData(env, nullptr, array), array);
    return jvm.intArray(array);
  }
  std::vector<jbyte> waveform(jbyteArray array) {
    EXPECT_EQ(lib->getWaveformData(env, nullptr, array), array);
    return jvm.byteArray(array);
  }

  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  std::unique_ptr<UtilLibrary> lib;
};

TEST_F(UtilNatives, FreshModuleHandsOutZerosOnceThenLeavesArraysUntouched) {
  EXPECT_EQ(lib->isDataUpdated(env, nullptr), 1);
  EXPECT_EQ(lib->getNumChannels(env, nullptr), 2);
  EXPECT_EQ(lib->getSpectrumLength(env, nullptr), 576);

  jintArray values = jvm.newIntArray(std::vector<jint>(576, 7));
  EXPECT_EQ(spectrum(values), std::vector<jint>(576, 0));
  EXPECT_EQ(lib->isDataUpdated(env, nullptr), 0);
  jintArray untouched = jvm.newIntArray(std::vector<jint>(600, 7));
  EXPECT_EQ(spectrum(untouched), std::vector<jint>(600, 7));

  jbyteArray bytes = jvm.newByteArray(std::vector<jbyte>(1152, 7));
  EXPECT_EQ(waveform(bytes), std::vector<jbyte>(1152, 0));
  jbyteArray bytes2 = jvm.newByteArray(std::vector<jbyte>(1152, 7));
  EXPECT_EQ(waveform(bytes2), std::vector<jbyte>(1152, 7));

  for (jint mode : {0, 4, 7, -3}) EXPECT_EQ(lib->setChannelMode(env, nullptr, mode), mode);
}

TEST_F(UtilNatives, InjectedValuesAreServedUntilNull) {
  lib->setSpectrumData(env, nullptr, jvm.newByteArray({5, -1, 0}));
  std::vector<jint> expected(576, 0);
  expected[0] = 5;
  expected[1] = 255;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(spectrum(jvm.newIntArray(576)), expected);
    EXPECT_EQ(lib->isDataUpdated(env, nullptr), 1);
  }
  EXPECT_EQ(lib->getMax(env, nullptr, 0, 576), 255);
  EXPECT_EQ(lib->getSum(env, nullptr, 0, 3), 260);
  EXPECT_DOUBLE_EQ(lib->getMaxAvg(env, nullptr, 0, 4, 10), 65.0);
  EXPECT_EQ(lib->getMax(env, nullptr, 1, 1), 255);
  EXPECT_EQ(lib->getSum(env, nullptr, 1, 1), -1);

  // A longer array gives its first 576 bytes; nothing is read past them.
  std::vector<jbyte> longer(2000, 3);
  lib->setSpectrumData(env, nullptr, jvm.newByteArray(longer));
  EXPECT_EQ(lib->getSum(env, nullptr, 0, 576), 576 * 3);

  lib->setSpectrumData(env, nullptr, nullptr);
  EXPECT_EQ(lib->isDataUpdated(env, nullptr), 1);
  EXPECT_EQ(spectrum(jvm.newIntArray(576)), std::vector<jint>(576, 0)) << "the packet is folded again";
  EXPECT_EQ(lib->isDataUpdated(env, nullptr), 0);
}

TEST_F(UtilNatives, NullArraysAreHandedBackUntouched) {
  EXPECT_EQ(lib->getSpectrumData(env, nullptr, nullptr), nullptr);
  EXPECT_EQ(lib->getWaveformData(env, nullptr, nullptr), nullptr);
  EXPECT_EQ(lib->isDataUpdated(env, nullptr), 1) << "nothing was handed out";
}

TEST_F(UtilNatives, ShortArraysShowABoxAndTheRuntimeRefusesTheCopy) {
  jintArray shortInts = jvm.newIntArray(std::vector<jint>(10, 7));
  EXPECT_EQ(spectrum(shortInts), std::vector<jint>(10, 7));
  EXPECT_EQ(jvm.pendingExceptionClass(), kIndexException);
  jvm.clearException();
  EXPECT_EQ(lib->isDataUpdated(env, nullptr), 0);

  jbyteArray shortBytes = jvm.newByteArray(std::vector<jbyte>(1151, 7));
  EXPECT_EQ(waveform(shortBytes), std::vector<jbyte>(1151, 7));
  EXPECT_EQ(jvm.pendingExceptionClass(), kIndexException);
  jvm.clearException();

  ASSERT_TRUE(boxes.waitFor(2, 5000));
  EXPECT_EQ(boxes.take(), (std::vector<Box>{{"error", "Given array not big enough: needed 576, given 10"},
                                           {"blah", "Allocated array not big enough for data"}}));
}

TEST_F(UtilNatives, StatisticsAtTheEndOfTheSpectrum) {
  std::vector<jbyte> values(576, 1);
  values[575] = 9;
  lib->setSpectrumData(env, nullptr, jvm.newByteArray(values));
  EXPECT_EQ(lib->getMax(env, nullptr, 575, 576), 9);
  EXPECT_EQ(lib->getMax(env, nullptr, 576, 576), -1);
  EXPECT_EQ(lib->getSum(env, nullptr, 576, 576), -1);
  EXPECT_DOUBLE_EQ(lib->getMaxAvg(env, nullptr, 575, 575, 1), 9.0);
  EXPECT_EQ(lib->getMaxAvg(env, nullptr, 576, 576, 1), 0.0);
  ASSERT_TRUE(boxes.waitFor(1, 5000));
  EXPECT_EQ(boxes.take(), (std::vector<Box>{{"error", "Bucket end exceeds spectrum length"}}));
}

// _destroy ends the whole process with exit code 0, with or without a running listener.
TEST(UtilDestroy, EndsTheProcessWithExitCodeZero) {
  for (const char* mode : {"destroy", "init-destroy"}) {
    const ProbeRun run = runProbe(mode);
    EXPECT_EQ(run.code, 0) << mode;
    EXPECT_NE(run.out.find("calling _destroy"), std::string::npos) << mode << ": " << run.out;
    EXPECT_EQ(run.out.find("returned"), std::string::npos) << mode << ": " << run.out;
  }
}

// An over-long packet is reported in a box on the listener thread and on standard output.
TEST(UtilOverlongPacket, WritesTheConsoleLineAndShowsTheBox) {
  const ProbeRun run = runProbe("oversize");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("received size (1200) exceeds maximum allowed spectrum length\n"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("box Error|received size (1200) exceeds maximum allowed spectrum length"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("stored 1152 bytes of the packet"), std::string::npos) << run.out;
}

// Over-long packets from several senders at once open one box, not one inside another.
TEST(UtilOverlongPacket, SendersAtOnceOpenOneBox) {
  const ProbeRun run = runProbe("nested", 30000);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("boxes open together 1, packets answered 4 of 4"), std::string::npos)
      << run.out;
}

// Class registration failing is reported, and the window is still created from the class that
// holds the name.
TEST(UtilListenerStart, ReportsAClassThatCannotBeRegisteredAndGoesOn) {
  const ProbeRun run = runProbe("class-taken");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "box blah|Error registering window class\nwindow created\n");
}

// The listener's thread cannot be started: nothing says so, and the listener counts as started
// (a second init tries no other thread). Its window cannot be created: the box, no window, and
// the thread's loop runs on (no packet can reach it).
TEST(UtilListenerStart, AThreadOrAWindowThePlatformRefuses) {
  ProbeRun run = runProbe("no-thread");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "init 0 0\nwindow missing\nthreads tried 1, failed 1\nlistener thread absent\n");
  run = runProbe("no-window");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out,
            "box blah|Error creating window\ninit 0 0\nwindow missing\nthreads tried 1, failed 1\nlistener thread running\n");
}

// The memory, thread-storage and handle calls that a C++ runtime makes at a thread's first use of
// its locks or per-thread storage, each refused in turn while the listener starts and takes a
// packet: the process goes on, _init answers 0 and the listener works (the library makes none
// of them on these paths).
TEST(UtilListenerStart, RefusedMemoryOrThreadStorageDoesNotEndTheProcess) {
  struct Refused {
    const char* function;
    unsigned call;
  };
  std::vector<Refused> cases = {{"kernel32.dll!TlsAlloc", 1}, {"kernel32.dll!DuplicateHandle", 1}};
  for (unsigned n = 1; n <= 4; ++n) cases.push_back({"msvcrt.dll!calloc", n});
  for (unsigned n = 1; n <= 6; ++n) cases.push_back({"msvcrt.dll!malloc", n});
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.call));
    const ProbeRun run = runProbe({"refused", c.function, std::to_string(c.call)});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "init 0\nreceived size (1200) exceeds maximum allowed spectrum length\npacket answered 1, stored\n");
  }
}

// A Java runtime may unload the library while its listener runs: the library stays loaded, the
// listener keeps answering, and the library loaded again is the same one with the packet in it.
// (Without a listener, every test here unloads and reloads the module.)
TEST(UtilListenerStart, LibraryStaysLoadedWhileTheListenerRuns) {
  const ProbeRun run = runProbe("unload-listening");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "after unload the module is still loaded\n"
                     "packet answered 1\n"
                     "loaded again: updated 1, first byte 42\n");
}

// A listener started while no player runs announces itself to nobody, never again, and still
// receives the packets of a player started later.
TEST(UtilListenerStart, WorksWhenThePlayerStartsLater) {
  winbench::ChildProcess probe("util_probe.exe", {"no-player"}, captured());
  ASSERT_NE(utiltest::waitForListenerWindow(probe.pid(), 10000), nullptr);
  {
    winbench::StandinProcess player;
    EXPECT_EQ(player.command("packet 1 1152 const:42"), 1);
    const auto code = probe.waitExit(20000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    const auto lines = player.logLines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l == "msg 1024 1 300"; }))
        << "announced to a player that started after the listener";
  }
  std::string out = probe.output();
  EXPECT_NE(out.find("packet first byte 42"), std::string::npos) << out;
}

}  // namespace
