// Guarded bodies under Wine: real processor faults and C++ exceptions are caught, logged with the
// body's line, and answered with the neutral result; the thread goes on working afterwards. Also
// the log file's own behaviour (created on first text, appended, never held open).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "native_guard.h"
#include "video_log.h"

namespace {

std::string readLog() {
  std::ifstream in(kVideoLogPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void removeLog() {
  DeleteFileA(kVideoLogPath);
  RemoveDirectoryA(kVideoLogPath);
}

// A pointer the optimizer cannot see through.
template <typename T>
T* opaque(T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

int readThrough(int* p) { return *opaque(p); }

class Guard : public ::testing::Test {
 protected:
  void SetUp() override { removeLog(); }
  void TearDown() override { removeLog(); }
};

TEST_F(Guard, ProcessorFaultsAreCaughtLoggedAndAnsweredNeutrally) {
  const long before = guard::faultsCaught();
  // Reading through null, writing to a read-only page, dividing by zero: each a real fault.
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(RunGuarded<int>("null read\n", -1, [] { return readThrough(nullptr) + 1; }), -1);
  EXPECT_EQ(RunGuarded<int>("read-only write\n", -2, [&] {
              *opaque(static_cast<volatile int*>(page)) = 5;
              return 7;
            }),
            -2);
  volatile int zero = 0;
  EXPECT_EQ(RunGuarded<int>("divide\n", -3, [&] { return 10 / zero; }), -3);
  EXPECT_EQ(guard::faultsCaught() - before, 3);
  EXPECT_EQ(readLog(), "null read\nread-only write\ndivide\n");
  VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Guard, ExceptionsAreCaughtAndBodiesThatSucceedAreNotLogged) {
  EXPECT_EQ(RunGuarded<int>("thrown\n", 0, []() -> int { throw std::runtime_error("x"); }), 0);
  EXPECT_EQ(RunGuarded<int>("thrown int\n", 0, []() -> int { throw 5; }), 0);
  EXPECT_EQ(RunGuarded<int>("fine\n", 0, [] { return 42; }), 42);
  EXPECT_EQ(readLog(), "thrown\nthrown int\n");
}

TEST_F(Guard, StateBeforeTheFaultRemainsAndTheThreadCarriesOn) {
  int steps = 0;
  for (int round = 0; round < 100; ++round) {
    EXPECT_EQ(RunGuarded<int>("again\n", 0, [&] {
                ++steps;
                return readThrough(reinterpret_cast<int*>(16));
              }),
              0);
  }
  EXPECT_EQ(steps, 100);
  // Nested bodies: the inner fault is answered by the inner guard, the outer body completes.
  EXPECT_EQ(RunGuarded<int>("outer\n", 0, [] {
              return 10 + RunGuarded<int>("inner\n", 1, [] { return readThrough(nullptr); });
            }),
            11);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "again\n";
  EXPECT_EQ(readLog(), expected + "inner\n");
}

TEST_F(Guard, FaultsThatACalleeHandlesItselfAreLeftToIt) {
  // The system's probes catch their own faults; a guard around them must not take them over.
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
  ASSERT_NE(page, nullptr);
  const long before = guard::faultsCaught();
  const struct {
    const char* what;
    BOOL (*probe)(void* page);
  } probes[] = {
      {"read at 16", [](void*) { return IsBadReadPtr(reinterpret_cast<void*>(16), 4); }},
      {"write to a read-only page", [](void* p) { return IsBadWritePtr(p, 4); }},
      {"string at 16", [](void*) { return IsBadStringPtrA(reinterpret_cast<LPCSTR>(16), 8); }},
  };
  for (const auto& p : probes)
    EXPECT_EQ(RunGuarded<int>("probe\n", -1, [&] { return p.probe(page) ? 1 : 0; }), 1) << p.what;
  // Inside a guarded body that faults afterwards, the guard still catches its own fault.
  EXPECT_EQ(RunGuarded<int>("after probe\n", -1, [&] {
              return IsBadReadPtr(reinterpret_cast<void*>(16), 4) + readThrough(nullptr);
            }),
            -1);
  EXPECT_EQ(guard::faultsCaught() - before, 1);
  EXPECT_EQ(readLog(), "after probe\n");
  VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Guard, LocksOfOursTakenInsideTheBodyAreReleasedByAFault) {
  std::mutex mine, callers;
  {
    // The caller's own lock, taken outside the guard, stays the caller's.
    guard::Lock<std::mutex> held(callers);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(RunGuarded<int>("locked\n", 0, [&] {
                  guard::Lock<std::mutex> first(mine);
                  std::mutex nested;
                  guard::Lock<std::mutex> second(nested);
                  first.unlock();
                  first.lock();  // released and taken again: still released by the landing
                  return readThrough(nullptr);
                }),
                0);
      // Another thread can take it at once (std::mutex may not be retried on its owner thread).
      bool taken = false;
      std::thread([&] {
        taken = mine.try_lock();
        if (taken) mine.unlock();
      }).join();
      EXPECT_TRUE(taken) << "round " << round;
    }
    EXPECT_TRUE(held.owns_lock());
    // A lock released before the fault is not released twice; a body that ends normally keeps
    // nothing registered.
    EXPECT_EQ(RunGuarded<int>("fine\n", 0, [&] {
                { guard::Lock<std::mutex> brief(mine); }
                return 5;
              }),
              5);
    EXPECT_EQ(RunGuarded<int>("released first\n", 0, [&] {
                guard::Lock<std::mutex> lock(mine);
                lock.unlock();
                return readThrough(nullptr);
              }),
              0);
  }
  EXPECT_TRUE(callers.try_lock());
  callers.unlock();
  EXPECT_TRUE(mine.try_lock());
  mine.unlock();
}

TEST_F(Guard, EveryThreadHasItsOwnGuard) {
  int answers[4] = {};
  std::thread threads[4];
  for (int t = 0; t < 4; ++t)
    threads[t] = std::thread([&answers, t] {
      int sum = 0;
      for (int i = 0; i < 50; ++i)
        sum += RunGuarded<int>("t\n", 1, [] { return readThrough(nullptr); });
      answers[t] = sum;
    });
  for (auto& t : threads) t.join();
  for (int a : answers) EXPECT_EQ(a, 50);
  EXPECT_EQ(readLog().size(), 4u * 50u * 2u);
}

TEST_F(Guard, LogFileIsCreatedAppendedAndNeverHeldOpen) {
  EXPECT_EQ(LogMessage("gvortelle_video_Video_nInit()\n"), 1);
  // Not held open: another writer may replace it between texts.
  HANDLE probe = CreateFileA(kVideoLogPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(probe, INVALID_HANDLE_VALUE);
  CloseHandle(probe);
  EXPECT_EQ(LogMessage("gvortelle_video_Video_nInit()\n"), 1);
  EXPECT_EQ(readLog(), "gvortelle_video_Video_nInit()\ngvortelle_video_Video_nInit()\n");
  const std::string big(5000, 'q');
  EXPECT_EQ(LogMessage("%s\n", big.c_str()), 1);
  EXPECT_EQ(readLog().size(), 2 * 30 + 5001u);
  LogConnectResult(static_cast<int32_t>(0x80004004u));
  const std::string log = readLog();
  EXPECT_EQ(log, std::string("gvortelle_video_Video_nInit()\ngvortelle_video_Video_nInit()\n") +
                     big + "\nconnecting pins: Operation aborted. \n");
}

TEST_F(Guard, UnwritableLogPathLosesTextsQuietly) {
  ASSERT_TRUE(CreateDirectoryA(kVideoLogPath, nullptr));
  EXPECT_EQ(LogMessage("lost\n"), 1);
  EXPECT_EQ(RunGuarded<int>("lost too\n", 3, [] { return readThrough(nullptr); }), 3);
  DWORD attributes = GetFileAttributesA(kVideoLogPath);
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

}  // namespace
