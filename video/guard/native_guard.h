// Guarded natives: a native's body runs so that whatever is raised inside it (a C++ exception, a
// processor fault such as an access through an invalid pointer, a breakpoint, an exception of
// another compiler's runtime) is caught; the native then logs its line and
// answers its neutral result, and the state reached before the fault remains.
//
// GCC has no structured exception handling statements, so these are caught like this: the body
// runs below a frame of the guard's own that carries a frame-based exception handler (on i686 a
// registration in the thread's handler chain, on x86_64 an unwind-table handler of a small
// assembly trampoline). The system offers an exception to the frames below it first, so one that
// a callee handles itself (a system function probing memory, a decoder's own handlers, another
// runtime's catch) never reaches the guard. An exception that nothing below handles is answered
// from the guard's handler, which calls a landing function: it releases the locks of ours taken
// inside the body (see Undo) and jumps back to the guard's checkpoint (__builtin_setjmp /
// __builtin_longjmp: a register restore, no unwinding through the frames between). On i686 the
// frames below are unwound first (RtlUnwind), so their own clean-up handlers run and the handler
// chain stays whole. Only the debugger's own exceptions (debug output, thread names, Ctrl+C and
// Ctrl+Break under a debugger) and a stack overflow (see the guard's source) are left to pass.
#pragma once

#include <cstdint>
#include <mutex>

namespace guard {

struct Checkpoint;

// Something to undo when a fault lands past its scope (a lock of ours to release). Lives on the
// stack of the code that took the lock; registered with the innermost guard of its thread.
struct Undo {
  void (*run)(void* target);
  void* target;
  Undo* next;
  Checkpoint* owner;
};

// One checkpoint of a guarded body; they nest per thread.
struct Checkpoint {
  void* jump[5];      // __builtin_setjmp buffer
  Checkpoint* outer;
  Undo* undo;         // innermost first
  void* frame[2];     // the handler chain head at entry; on i686 with [1] our registration
                      // in the thread's handler chain (next, handler)
};

// Pushes/pops a checkpoint of this thread.
void enter(Checkpoint* checkpoint);
void leave(Checkpoint* checkpoint);
// Runs call(context) below the guard's handler frame; a fault that nothing below handles lands
// at checkpoint's setjmp. Between enter and leave.
void runProtected(Checkpoint* checkpoint, void (*call)(void*), void* context);
// Registers/unregisters an undo action with the innermost guard of this thread (none outside a
// guarded body: then nothing is registered).
void pushUndo(Undo* undo);
void popUndo(Undo* undo);
// Frees the guard's thread slot; the library calls it when it is unloaded.
void uninstall();
// Faults caught so far in this process (for tests and the showcase).
long faultsCaught();

// A std::unique_lock (usable with condition variables) whose mutex a guard's landing releases:
// a lock of ours taken inside a guarded body is never left held by a fault.
template <class Mutex>
class Lock : public std::unique_lock<Mutex> {
 public:
  explicit Lock(Mutex& m) : std::unique_lock<Mutex>(m) {
    undo_.run = &release;
    undo_.target = static_cast<std::unique_lock<Mutex>*>(this);
    pushUndo(&undo_);
  }
  ~Lock() { popUndo(&undo_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  static void release(void* target) {
    auto* lock = static_cast<std::unique_lock<Mutex>*>(target);
    if (lock->owns_lock()) lock->unlock();
  }
  Undo undo_{};
};

}  // namespace guard

// Runs BODY (a callable returning R) guarded: on a C++ exception or a processor fault, logs
// FAULTLINE with LogMessage and returns NEUTRAL.
template <typename R, typename Body>
__attribute__((noinline)) R RunGuarded(const char* faultLine, R neutral, Body body);

#include "native_guard_impl.h"
