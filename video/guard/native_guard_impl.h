// Template part of native_guard.h.
#pragma once

#include "video_log.h"

template <typename R, typename Body>
__attribute__((noinline)) R RunGuarded(const char* faultLine, R neutral, Body body) {
  guard::Checkpoint checkpoint;
  if (__builtin_setjmp(checkpoint.jump) == 0) {
    guard::enter(&checkpoint);
    try {
      R result = body();
      guard::leave(&checkpoint);
      return result;
    } catch (...) {
      guard::leave(&checkpoint);
      LogMessage("%s", faultLine);
      return neutral;
    }
  }
  // A processor fault inside BODY resumed here.
  guard::leave(&checkpoint);
  LogMessage("%s", faultLine);
  return neutral;
}
