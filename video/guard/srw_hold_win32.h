// A slim reader/writer lock held for a scope, exclusive or shared, and registered with the guard:
// when a fault in a guarded native skips the destructor, the guard's landing releases the lock.
#pragma once

#include <windows.h>

#include "native_guard.h"

namespace guard {

template <bool kShared>
class SrwHold {
 public:
  explicit SrwHold(SRWLOCK* lock) : lock_(lock) {
    if (kShared)
      AcquireSRWLockShared(lock_);
    else
      AcquireSRWLockExclusive(lock_);
    undo_.run = &release;
    undo_.target = lock_;
    pushUndo(&undo_);
  }
  ~SrwHold() {
    popUndo(&undo_);
    release(lock_);
  }
  SrwHold(const SrwHold&) = delete;
  SrwHold& operator=(const SrwHold&) = delete;

 private:
  static void release(void* lock) {
    if (kShared)
      ReleaseSRWLockShared(static_cast<SRWLOCK*>(lock));
    else
      ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(lock));
  }
  SRWLOCK* lock_;
  Undo undo_{};
};

}  // namespace guard
