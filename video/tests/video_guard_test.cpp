// Guarded bodies under Wine: real processor faults and C++ exceptions are caught, logged with the
// body's line, and answered with the neutral result; the thread goes on working afterwards. Also
// the log file's own behaviour (created on first text, appended, never held open).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "native_guard.h"
#include "video_log.h"
#include "fault/fault_layer.h"
#include "win/child_process.h"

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

#if !defined(_WIN64)
// A callee's own registration (as the platform's __try blocks make) between the guard and the
// fault: its handler is asked first and passes the fault on; before the guard lands it must be
// called once more to unwind, where such code releases what it holds.
volatile LONG g_calleeSearched = 0, g_calleeUnwound = 0;
EXCEPTION_DISPOSITION __cdecl calleeHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    InterlockedIncrement(&g_calleeUnwound);
  else
    InterlockedIncrement(&g_calleeSearched);
  return ExceptionContinueSearch;
}

struct Registration {
  Registration* next;
  void* handler;
};

void* chainHead() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

__attribute__((noinline)) int faultUnderARegistration() {
  Registration own{static_cast<Registration*>(chainHead()), reinterpret_cast<void*>(&calleeHandler)};
  asm volatile("movl %0, %%fs:0" : : "r"(&own) : "memory");
  const int value = readThrough(nullptr);
  asm volatile("movl %0, %%fs:0" : : "r"(own.next) : "memory");
  return value;
}

TEST_F(Guard, RegistrationsBelowTheGuardAreUnwoundBeforeItLands) {
  void* const head = chainHead();
  EXPECT_EQ(RunGuarded<int>("below\n", -1, [] { return faultUnderARegistration(); }), -1);
  EXPECT_EQ(g_calleeSearched, 1);
  EXPECT_EQ(g_calleeUnwound, 1);
  EXPECT_EQ(chainHead(), head);
  EXPECT_EQ(readLog(), "below\n");
}
#endif

// What reached the top-level filter (nothing handled it further down): the debugger's own codes
// are continued there, anything else ends the program as an unhandled exception does.
volatile LONG g_seenAtTheTop = 0;
LONG WINAPI topLevelFilter(EXCEPTION_POINTERS* info) {
  InterlockedIncrement(&g_seenAtTheTop);
  switch (info->ExceptionRecord->ExceptionCode) {
    case DBG_PRINTEXCEPTION_C:
    case DBG_PRINTEXCEPTION_WIDE_C:
    case 0x406D1388:
    case DBG_CONTROL_C:
    case DBG_CONTROL_BREAK:
      return EXCEPTION_CONTINUE_EXECUTION;
    default:
      return EXCEPTION_CONTINUE_SEARCH;
  }
}

TEST_F(Guard, EveryExceptionButTheDebuggersOwnIsCaught) {
  // Passed codes: the guard leaves them alone (the system may handle them before the top-level
  // filter, as Wine does with a thread name).
  const struct {
    const char* what;
    DWORD code;
    DWORD flags;
    bool caught;
  } cases[] = {
      // Another compiler's C++ throw: raised non-continuable, with its three arguments.
      {"foreign C++ exception", 0xE06D7363, EXCEPTION_NONCONTINUABLE, true},
      {"application code", 0xE0000001, 0, true},
      {"application code, non-continuable", 0xE0000002, EXCEPTION_NONCONTINUABLE, true},
      {"access violation raised by hand", EXCEPTION_ACCESS_VIOLATION, 0, true},
      {"debug output", DBG_PRINTEXCEPTION_C, 0, false},
      {"wide debug output", DBG_PRINTEXCEPTION_WIDE_C, 0, false},
      {"thread name", 0x406D1388, 0, false},
      {"Ctrl+C under a debugger", DBG_CONTROL_C, 0, false},
      {"Ctrl+Break under a debugger", DBG_CONTROL_BREAK, 0, false},
  };
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(topLevelFilter);
  std::string expected;
  for (const auto& c : cases) {
    const long before = guard::faultsCaught();
    const LONG topBefore = g_seenAtTheTop;
    const ULONG_PTR arguments[3] = {0x19930520, 0, 0};
    const int answer = RunGuarded<int>("raised\n", -1, [&] {
      RaiseException(c.code, c.flags, 3, arguments);
      return 1;
    });
    EXPECT_EQ(answer, c.caught ? -1 : 1) << c.what;
    EXPECT_EQ(guard::faultsCaught() - before, c.caught ? 1 : 0) << c.what;
    if (c.caught) {
      EXPECT_EQ(g_seenAtTheTop, topBefore) << c.what;
    }
    if (c.caught) expected += "raised\n";
  }
  // A breakpoint instruction with no debugger attached.
  EXPECT_EQ(RunGuarded<int>("int3\n", -1, [] {
              asm volatile("int3");
              return 1;
            }),
            -1);
  // The innermost guard takes it; the body around it goes on.
  EXPECT_EQ(RunGuarded<int>("outer\n", 0, [] {
              return 10 + RunGuarded<int>("inner\n", 1, [] {
                       RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
                       return 5;
                     });
            }),
            11);
  SetUnhandledExceptionFilter(previous);
  EXPECT_EQ(readLog(), expected + "int3\ninner\n");
}

// Recurses until the stack runs out.
__attribute__((noinline)) int descend(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return descend(depth + 1) + pad[0];
}

// Run only as the child of the test below.
TEST_F(Guard, DISABLED_OverflowInsideAGuard) {
  RunGuarded<int>("overflow\n", -7, [] { return descend(0); });
  std::printf("survived\n");
}

TEST_F(Guard, AStackOverflowIsLeftToTheSystem) {
  winbench::ChildOptions options;
  options.captureStdout = true;
  winbench::ChildProcess child(winbench::besideExe("video_guard_test.exe"),
                               {"--gtest_also_run_disabled_tests", "--gtest_filter=Guard.DISABLED_OverflowInsideAGuard"},
                               options);
  // The process ends (its exit code is the platform's business: Wine's x86_64 dispatcher ends the
  // thread before any handler runs) without the body's caller going on.
  ASSERT_TRUE(child.waitExit(60000).has_value());
  EXPECT_EQ(child.output().find("survived"), std::string::npos);
  // Not answered as a caught fault: no line in the log.
  EXPECT_EQ(readLog(), "");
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

// The log is never cut and gains lines for every camera frame: past 4 GB a text still lands at
// its end, not over its start. (The file is sparse: its 4 GB take no room on the disk.)
TEST_F(Guard, TextsPastFourGigabytesLandAtTheEnd) {
  const LONGLONG size = (LONGLONG{1} << 32) + 100;
  {
    HANDLE log = CreateFileA(kVideoLogPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(log, "start\n", 6, &written, nullptr));
    LARGE_INTEGER at;
    at.QuadPart = size - 4;
    EXPECT_TRUE(SetFilePointerEx(log, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(WriteFile(log, "end\n", 4, &written, nullptr));
    CloseHandle(log);
  }
  // SetFilePointer without its high part fails on Windows once the position passes 4 GB
  // (Wine moves the pointer anyway): the log's calls fail as they would there.
  fault::attach(GetModuleHandleA(nullptr), {"kernel32.dll!SetFilePointer"});
  fault::failEvery("kernel32.dll!SetFilePointer",
                   {static_cast<intptr_t>(INVALID_SET_FILE_POINTER), ERROR_INVALID_PARAMETER});
  EXPECT_EQ(LogMessage("past 4 GB\n"), 1);
  fault::disarm();
  fault::detachAll();
  HANDLE log = CreateFileA(kVideoLogPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  LARGE_INTEGER length{};
  EXPECT_TRUE(GetFileSizeEx(log, &length));
  EXPECT_EQ(length.QuadPart, size + 10);
  char head[6] = {}, tail[14] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(log, head, sizeof head, &got, nullptr));
  LARGE_INTEGER at;
  at.QuadPart = size - 4;
  EXPECT_TRUE(SetFilePointerEx(log, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(ReadFile(log, tail, sizeof tail, &got, nullptr));
  CloseHandle(log);
  EXPECT_EQ(std::string(head, 6), "start\n") << "the start of the log was overwritten";
  EXPECT_EQ(std::string(tail, 14), "end\npast 4 GB\n");
}

TEST_F(Guard, UnwritableLogPathLosesTextsQuietly) {
  ASSERT_TRUE(CreateDirectoryA(kVideoLogPath, nullptr));
  EXPECT_EQ(LogMessage("lost\n"), 1);
  EXPECT_EQ(RunGuarded<int>("lost too\n", 3, [] { return readThrough(nullptr); }), 3);
  DWORD attributes = GetFileAttributesA(kVideoLogPath);
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

}  // namespace
