// Template part of native_guard.h.
#pragma once

#include "video_log.h"

namespace guard {

template <typename R, typename Body>
struct GuardedCall {
  Body* body;
  R result;
  bool threw;

  // Runs below the guard's handler frame; C++ exceptions end here, inside it.
  static void invoke(void* context) {
    auto* call = static_cast<GuardedCall*>(context);
    try {
      call->result = (*call->body)();
    } catch (...) {
      call->threw = true;
    }
  }
};

}  // namespace guard

template <typename R, typename Body>
__attribute__((noinline)) R RunGuarded(const char* faultLine, R neutral, Body body) {
  guard::Checkpoint checkpoint;
  if (__builtin_setjmp(checkpoint.jump) == 0) {
    guard::enter(&checkpoint);
    guard::GuardedCall<R, Body> call{&body, neutral, false};
    guard::runProtected(&checkpoint, &guard::GuardedCall<R, Body>::invoke, &call);
    guard::leave(&checkpoint);
    if (!call.threw) return call.result;
    LogMessage("%s", faultLine);
    return neutral;
  }
  // An exception inside BODY landed here; the landing has left the checkpoint.
  LogMessage("%s", faultLine);
  return neutral;
}
