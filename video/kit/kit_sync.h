// Locks and waits of the filter kit and the export, on the system's slim reader/writer locks and
// condition variables. These take no kernel object and cannot fail. The C++ runtime's thread
// library (the statically linked winpthreads) makes a semaphore the first time a mutex is
// contended and duplicates a thread handle the first time a thread it did not start (a platform
// streaming thread) asks who it is, and ends the process or waits for ever when that kernel call
// is refused; a lock taken on a streaming thread must not depend on either.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vkit {

// A non-recursive mutex (BasicLockable, Lockable), usable with std::unique_lock and
// std::lock_guard.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// A condition variable for a std::unique_lock<Mutex> (or a class derived from it), with the
// members of std::condition_variable that the kit uses. Waits of less than a millisecond wait
// one.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void notify_one() { WakeConditionVariable(&cv_); }
  void notify_all() { WakeAllConditionVariable(&cv_); }

  void wait(std::unique_lock<Mutex>& lock) { SleepConditionVariableSRW(&cv_, lock.mutex()->native(), INFINITE, 0); }
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  // False when the time ran out (spurious wake-ups included, as std::condition_variable's).
  template <class Rep, class Period>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& time) {
    return SleepConditionVariableSRW(&cv_, lock.mutex()->native(), milliseconds(time), 0) != 0;
  }
  // READY's value once it holds or the time has run out.
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& time, Predicate ready) {
    const ULONGLONG until = GetTickCount64() + milliseconds(time);
    while (!ready()) {
      const ULONGLONG now = GetTickCount64();
      if (now >= until) return ready();
      SleepConditionVariableSRW(&cv_, lock.mutex()->native(), static_cast<DWORD>(until - now), 0);
    }
    return true;
  }

 private:
  template <class Rep, class Period>
  static DWORD milliseconds(const std::chrono::duration<Rep, Period>& time) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    if (us <= 0) return 0;
    const long long ms = (static_cast<long long>(us) + 999) / 1000;
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  }
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

// Waits up to MS milliseconds (INFINITE: without end) for THREAD to end; true when it ended. A
// wait the system refuses (WAIT_FAILED on a handle that is still good) tells nothing about the
// thread, so it is asked again, 10 ms later, until the time is up: a refused wait must not pass
// for a thread that ended (what it uses would be freed under it) nor for one that never will
// (what it holds would be left for good).
inline bool WaitForThreadEnd(HANDLE thread, DWORD ms) {
  const ULONGLONG until = ms == INFINITE ? 0 : GetTickCount64() + ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = ms == INFINITE ? INFINITE : now >= until ? 0 : static_cast<DWORD>(until - now);
    const DWORD result = WaitForSingleObject(thread, left);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_FAILED || left == 0) return false;
    Sleep(10);
  }
}

}  // namespace vkit
