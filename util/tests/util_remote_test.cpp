// The player's remote control through the natives: messages to the player stand-in with the Java
// side's numbers and its answers back, the path from the registry value set in the test prefix,
// and the launcher starting the program it names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "fault/fault_layer.h"
#include "win/player_registry.h"
#include "probe_run.h"
#include "test_files.h"
#include "util_library.h"
#include "win/child_process.h"
#include "win/standin_client.h"
#include "win/standin_protocol.h"

namespace {

using orvane::testing::FakeJvm;
using winbench::PlayerRegistryValue;
using utiltest::readFile;
using utiltest::TempFolder;
using utiltest::UtilLibrary;

class RemoteControl : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_EQ(jvm.check(), ""); }
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  UtilLibrary lib;
};

TEST_F(RemoteControl, WithoutThePlayerEverySendGivesZero) {
  ASSERT_EQ(FindWindowA(winbench::kPlayerClass, nullptr), nullptr) << "a player window is left over";
  EXPECT_EQ(lib.getWinampLoadState(env, nullptr), 0);
  EXPECT_EQ(lib.sendCommandMessage(env, nullptr, 40045, 0), 0);
  EXPECT_EQ(lib.sendUserMessage(env, nullptr, 0, 104), 0);
  EXPECT_EQ(lib.sendCopydataMessage(env, nullptr, jvm.newString("x"), 0), 0);
  EXPECT_EQ(lib.sendCopydataMessage(env, nullptr, nullptr, 0), 0);
}

TEST_F(RemoteControl, MessagesCarryTheJavaNumbersAndTheAnswersComeBack) {
  winbench::StandinProcess player;
  EXPECT_EQ(lib.getWinampLoadState(env, nullptr), 1);
  for (const char* answer : {"answer 104 3", "answer -5 -123456", "answer-command 40045 77",
                             "answer-copydata 3 -9", "answer-copydata 4294967295 2147483647"})
    ASSERT_EQ(player.command(answer), 1) << answer;

  EXPECT_EQ(lib.sendUserMessage(env, nullptr, 0, 104), 3);
  EXPECT_EQ(lib.sendUserMessage(env, nullptr, -1, -5), -123456);
  EXPECT_EQ(lib.sendUserMessage(env, nullptr, 7, 7), 0);
  EXPECT_EQ(lib.sendCommandMessage(env, nullptr, 40045, 0), 77);
  EXPECT_EQ(lib.sendCommandMessage(env, nullptr, -2, 7), 0);
  // The text goes with its zero byte: cbData = length + 1, the bytes as the runtime's UTF.
  EXPECT_EQ(lib.sendCopydataMessage(env, nullptr, jvm.newString("hello"), 3), -9);
  EXPECT_EQ(lib.sendCopydataMessage(env, nullptr, jvm.newString(""), 0), 1);
  EXPECT_EQ(lib.sendCopydataMessage(env, nullptr, jvm.newString(std::string("a\0\xC3\xA9", 4)), -1),
            2147483647);
  EXPECT_EQ(lib.sendCopydataMessage(env, nullptr, nullptr, 5), 0) << "a null text sends nothing";

  EXPECT_EQ(player.logLines(), (std::vector<std::string>{
                                   "msg 1024 0 104", "msg 1024 4294967295 -5", "msg 1024 7 7",
                                   "msg 273 40045 0", "msg 273 4294967294 7",
                                   "copydata 3 6 68656c6c6f00", "copydata 0 1 00",
                                   "copydata 4294967295 6 61c080c3a900"}));
}

// Registry tests change the prefix's player value; it is put back afterwards.
class PlayerPath : public RemoteControl {
protected:
  std::string path() {
    jstring s = lib.getWinampPath(env, nullptr);
    return s ? jvm.string(s) : "(null)";
  }
  PlayerRegistryValue registry;
};

TEST_F(PlayerPath, CutAtTheFirstComma) {
  const struct { const char* value; const char* path; } cases[] = {
      {"C:\\W\\winamp.exe,1", "C:\\W\\winamp.exe"},
      {"C:\\Program Files\\Winamp\\winamp.exe,1,2", "C:\\Program Files\\Winamp\\winamp.exe"},
      {"C:\\W\\winamp.exe", ""},  // no comma: not of the expected form
      // The registry's bytes are in the system code page (here 1252); Java gets the same
      // characters, not the bytes read as UTF-8 or as Latin-1.
      {"C:\\Caf\xC3\xA9 \x80\\winamp.exe,1", "C:\\Caf\u00C3\u00A9 \u20AC\\winamp.exe"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(PlayerRegistryValue::set(c.value));
    EXPECT_EQ(path(), c.path) << c.value;
  }
}

// The two error texts go to standard output (no line end after the first); the path is empty.
TEST_F(PlayerPath, MissingValuePrintsTheTwoErrorTexts) {
  PlayerRegistryValue::removeKey();
  auto run = utiltest::runProbe("winamp-path");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "error extracting Winamp dir from the registryerror number 2\npath []\n");

  ASSERT_TRUE(PlayerRegistryValue::setEmptyKey());
  run = utiltest::runProbe("winamp-path");
  EXPECT_EQ(run.out, "error extracting Winamp dir from the registryerror number 2\npath []\n");

  // A value longer than the 256-byte buffer cannot be read either (ERROR_MORE_DATA).
  ASSERT_TRUE(PlayerRegistryValue::set("C:\\" + std::string(300, 'w') + ".exe,1"));
  run = utiltest::runProbe("winamp-path");
  EXPECT_EQ(run.out, "error extracting Winamp dir from the registryerror number 234\npath []\n");
}

// Ends a stand-in that the library's launcher started: asks it to quit, waits for its end.
void quitLaunchedPlayer() {
  const HWND w = FindWindowA(winbench::kPlayerClass, nullptr);
  if (w == nullptr) return;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  winbench::UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  COPYDATASTRUCT cds{winbench::kControlTag, 4, const_cast<char*>("quit")};
  DWORD_PTR result = 0;
  SendMessageTimeoutA(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &result);
  if (process && WaitForSingleObject(process.get(), 5000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 1);
}

class PlayerLaunch : public PlayerPath {
protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileA(winbench::besideExe("winamp_standin.exe").c_str(), program.c_str(), FALSE));
  }
  void TearDown() override {
    quitLaunchedPlayer();
    PlayerPath::TearDown();
  }
  // The stand-in's log appears once it has started; "" when nothing started within TIMEOUTMS.
  std::string waitForStart(DWORD timeoutMs) {
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    do {
      const std::string log = readFile(program + ".log");
      const auto nl = log.find('\n');
      if (nl != std::string::npos) return log.substr(0, nl);
      Sleep(20);
    } while (GetTickCount64() < until);
    return "";
  }
  TempFolder temp{"orvane launch"};
  std::string folder = temp.path() + "\\Player Folder";
  std::string program = folder + "\\winamp.exe";
};

// The value as written, or in the quoted form the setup tool also reads: the same program.
TEST_F(PlayerLaunch, StartsTheRegisteredProgramInDoubleQuotes) {
  for (const std::string& value : {program + ",1", "\"" + program + "\",1"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(PlayerRegistryValue::set(value));
    EXPECT_EQ(lib.runWinamp(env, nullptr), 0);
    EXPECT_EQ(waitForStart(10000), "start \"" + program + "\"");
    for (int i = 0; i < 500 && lib.getWinampLoadState(env, nullptr) == 0; ++i) Sleep(10);
    EXPECT_EQ(lib.getWinampLoadState(env, nullptr), 1);
    quitLaunchedPlayer();
    DeleteFileA((program + ".log").c_str());
  }
}

// The registered program cannot be started (moved, uninstalled, or its process refused by the
// system): nothing is reported, the answer is 0 and the player never counts as loaded.
TEST_F(PlayerLaunch, AProgramThatCannotBeStartedIsNotReported) {
  ASSERT_GT(fault::attach(lib.module), 0);
  ASSERT_TRUE(PlayerRegistryValue::set(folder + "\\gone.exe,1"));
  EXPECT_EQ(lib.runWinamp(env, nullptr), 0);
  // The launcher reads the value on its own thread: the next value only once it has tried.
  for (int i = 0; i < 300 && fault::count("kernel32.dll!CreateProcessA") == 0; ++i) Sleep(10);
  EXPECT_EQ(fault::count("kernel32.dll!CreateProcessA"), 1u);
  EXPECT_EQ(waitForStart(300), "");
  ASSERT_TRUE(PlayerRegistryValue::set(program + ",1"));
  fault::failEvery("kernel32.dll!CreateProcessA");
  EXPECT_EQ(lib.runWinamp(env, nullptr), 0);
  for (int i = 0; i < 300 && fault::fired().empty(); ++i) Sleep(10);
  EXPECT_EQ(fault::fired().size(), 1u);
  EXPECT_EQ(waitForStart(1000), "");
  EXPECT_EQ(lib.getWinampLoadState(env, nullptr), 0);
  Sleep(200);  // the launcher's thread lets the library go
  fault::disarm();
  fault::detachAll();
}

TEST_F(PlayerLaunch, StartsNothingWithoutAUsablePath) {
  for (const std::string& value : {program, std::string(",1")}) {  // no comma; an empty path
    ASSERT_TRUE(PlayerRegistryValue::set(value));
    EXPECT_EQ(lib.runWinamp(env, nullptr), 0);
  }
  PlayerRegistryValue::removeKey();
  EXPECT_EQ(lib.runWinamp(env, nullptr), 0);
  EXPECT_EQ(waitForStart(1500), "") << "a program was started";
  EXPECT_EQ(FindWindowA(winbench::kPlayerClass, nullptr), nullptr);
}

}  // namespace
