// Guarded natives: a native's body runs so that whatever is raised inside it (a C++ exception, or
// a processor fault such as an access through an invalid pointer) is caught; the native then logs
// its line and answers its neutral result, and the state reached before the fault remains.
//
// GCC has no structured exception handling statements, so faults are caught like this: while a
// thread runs a guarded body, a vectored exception handler (installed once per process) answers
// that thread's hardware faults by resuming the thread in a landing function, which jumps back to
// the guard's checkpoint (__builtin_setjmp / __builtin_longjmp: a register restore, no unwinding
// through the faulting frame). Faults on threads outside a guarded body, and every non-fault
// exception, are left to whoever else handles them. The same holds on 32-bit and 64-bit Windows:
// vectored handlers see every exception first on both, and the landing is entered by rewriting the
// faulting thread's instruction and stack pointers in its CONTEXT (Eip/Esp or Rip/Rsp).
#pragma once

#include <cstdint>

namespace guard {

// One checkpoint of a guarded body; they nest per thread.
struct Checkpoint {
  void* jump[5];  // __builtin_setjmp buffer
  Checkpoint* outer;
};

// Installs the process's fault handler once (thread-safe) and pushes/pops checkpoints.
void enter(Checkpoint* checkpoint);
void leave(Checkpoint* checkpoint);
// Removes the handler; the library calls it when it is unloaded.
void uninstall();
// Faults caught so far in this process (for tests and the showcase).
long faultsCaught();

}  // namespace guard

// Runs BODY (a callable returning R) guarded: on a C++ exception or a processor fault, logs
// FAULTLINE with LogMessage and returns NEUTRAL.
template <typename R, typename Body>
__attribute__((noinline)) R RunGuarded(const char* faultLine, R neutral, Body body);

#include "native_guard_impl.h"
