#include <windows.h>

#include <cstddef>

#include "native_guard.h"

namespace guard {
namespace {

// The innermost checkpoint of the current thread (null outside guarded bodies), where locks of
// ours register what a landing must undo. A TLS slot rather than thread_local: MinGW's emulated
// TLS could allocate, and the slot is given back when the library unloads.
DWORD g_slot = TLS_OUT_OF_INDEXES;
volatile LONG g_faults = 0;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

// Exception flags of the unwinding passes (unwinding, exit unwind, target unwind, collided
// unwind): the guard acts only in the search pass.
constexpr DWORD kUnwindFlags = 0x2 | 0x4 | 0x20 | 0x40;

// Exceptions that are the debugger's business, not a failure of the body: a debugger (when one is
// attached) or the system's own fallback handles them further up, and the code that raises them
// carries on afterwards.
bool isForTheDebugger(DWORD code) {
  switch (code) {
    case DBG_PRINTEXCEPTION_C:        // OutputDebugStringA
    case DBG_PRINTEXCEPTION_WIDE_C:   // OutputDebugStringW
    case 0x406D1388:                  // a thread's name handed to the debugger
    case DBG_CONTROL_C:
    case DBG_CONTROL_BREAK:
      return true;
    default:
      return false;
  }
}

// Everything else that reaches the guard's frame is taken: nothing below it handled the
// exception, so it would otherwise end the process. That covers processor faults, breakpoints,
// exceptions of other compilers' runtimes (raised non-continuable) and application codes.
//
// A stack overflow is left to the system, which ends the process with its own report. It is
// raised with only the few pages of the stack's reserve left (under Wine's x86_64 dispatcher not
// even enough to reach a handler: the thread just ends), and the stack has lost its guard page:
// setting one again would mean changing the reserve of threads that are not ours, and a body
// that recursed without bound mostly does it again on the next call.
bool wantsException(const EXCEPTION_RECORD* record) {
  return (record->ExceptionFlags & kUnwindFlags) == 0 && !isForTheDebugger(record->ExceptionCode) &&
         record->ExceptionCode != STATUS_STACK_OVERFLOW;
}

BOOL CALLBACK allocateSlot(PINIT_ONCE, void*, void**) {
  g_slot = TlsAlloc();
  return TRUE;
}

DWORD slot() {
  InitOnceExecuteOnce(&g_once, allocateSlot, nullptr, nullptr);
  return g_slot;
}

#if !defined(_WIN64)
void* handlerChainHead() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}
void setHandlerChainHead(void* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }
#endif

// The thread's information block (its Self field), read without the intrinsic whose inlined
// segment read the compiler takes for an out-of-bounds access.
NT_TIB* threadInformation() {
  NT_TIB* tib;
#if defined(_WIN64)
  asm volatile("movq %%gs:0x30, %0" : "=r"(tib));
#else
  asm volatile("movl %%fs:0x18, %0" : "=r"(tib));
#endif
  return tib;
}

// Entered from the handler (on i686 after the frames below were unwound); never returns. Releases
// the body's locks, leaves the checkpoint, jumps.
[[noreturn]] __attribute__((noinline)) void landing(Checkpoint* checkpoint) {
  for (Undo* undo = checkpoint->undo; undo != nullptr; undo = undo->next) undo->run(undo->target);
  checkpoint->undo = nullptr;
  if (g_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_slot, checkpoint->outer);
  // The handler chain head as it was when the body started: on i686 the registrations of the
  // frames left behind; on x86_64 the system's dispatcher may keep its own nested-exception
  // record there (Wine does), which would otherwise point into the abandoned stack.
  threadInformation()->ExceptionList = static_cast<EXCEPTION_REGISTRATION_RECORD*>(checkpoint->frame[0]);
  __builtin_longjmp(checkpoint->jump, 1);
}

}  // namespace
}  // namespace guard

using guard::Checkpoint;

#if defined(_WIN64)

// The trampoline's frame keeps the checkpoint 32 bytes above its stack pointer (past the callee's
// home area); the handler finds it there from the establisher frame the system passes.
extern "C" void orvaneGuardTrampoline(Checkpoint* checkpoint, void (*call)(void*), void* context);
extern "C" EXCEPTION_DISPOSITION orvaneGuardHandler(EXCEPTION_RECORD* record, void* frame,
                                                    CONTEXT* context, void* dispatch);

asm(R"(
    .text
    .p2align 4
    .globl orvaneGuardTrampoline
    .def orvaneGuardTrampoline; .scl 2; .type 32; .endef
    .seh_proc orvaneGuardTrampoline
orvaneGuardTrampoline:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, 32(%rsp)
    movq %r8, %rcx
    call *%rdx
    nop
    addq $40, %rsp
    ret
    .seh_handler orvaneGuardHandler, @except
    .seh_endproc
)");

extern "C" EXCEPTION_DISPOSITION orvaneGuardHandler(EXCEPTION_RECORD* record, void* frame,
                                                    CONTEXT*, void*) {
  if (!guard::wantsException(record)) return ExceptionContinueSearch;
  auto* checkpoint = *reinterpret_cast<Checkpoint**>(static_cast<char*>(frame) + 32);
  InterlockedIncrement(&guard::g_faults);
  // Left from here, not by resuming the thread: a non-continuable exception (what other
  // compilers' C++ throws are) may not be continued. The jump abandons the dispatcher's frames
  // and those between the raise and the trampoline; no unwinding runs through them.
  guard::landing(checkpoint);
}

namespace guard {
void runProtected(Checkpoint* checkpoint, void (*call)(void*), void* context) {
  checkpoint->frame[0] = threadInformation()->ExceptionList;
  orvaneGuardTrampoline(checkpoint, call, context);
}
}  // namespace guard

#else  // i686

namespace guard {
namespace {

// RtlUnwind up to (not including) FRAME, calling the unwind handlers of the registrations below
// it and removing them. Called through assembly that treats every register as changed, since
// some versions of the system do not keep the callee-saved ones.
void unwindBelow(void* frame, EXCEPTION_RECORD* record) {
  void (WINAPI* unwind)(PVOID, PVOID, PEXCEPTION_RECORD, PVOID) = &RtlUnwind;
  asm volatile(
      "pushl $0\n\t"
      "pushl %1\n\t"
      "pushl $0\n\t"
      "pushl %0\n\t"
      "call *%2"
      : "+a"(frame), "+c"(record), "+d"(unwind)
      :
      : "ebx", "esi", "edi", "memory", "cc");
}

extern "C" EXCEPTION_DISPOSITION __cdecl orvaneGuardHandler(EXCEPTION_RECORD* record, void* frame,
                                                            CONTEXT*, void*) {
  if (!wantsException(record)) return ExceptionContinueSearch;
  auto* checkpoint = reinterpret_cast<Checkpoint*>(static_cast<char*>(frame) -
                                                   offsetof(Checkpoint, frame));
  InterlockedIncrement(&g_faults);
  unwindBelow(frame, record);
  landing(checkpoint);
}

}  // namespace

void runProtected(Checkpoint* checkpoint, void (*call)(void*), void* context) {
  checkpoint->frame[0] = handlerChainHead();
  checkpoint->frame[1] = reinterpret_cast<void*>(&orvaneGuardHandler);
  setHandlerChainHead(checkpoint->frame);
  call(context);
  setHandlerChainHead(checkpoint->frame[0]);
}

}  // namespace guard

#endif

namespace guard {

void enter(Checkpoint* checkpoint) {
  checkpoint->undo = nullptr;
  const DWORD s = slot();
  if (s == TLS_OUT_OF_INDEXES) {
    checkpoint->outer = nullptr;
    return;
  }
  checkpoint->outer = static_cast<Checkpoint*>(TlsGetValue(s));
  TlsSetValue(s, checkpoint);
}

void leave(Checkpoint* checkpoint) {
  if (g_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_slot, checkpoint->outer);
}

void pushUndo(Undo* undo) {
  undo->owner = nullptr;
  undo->next = nullptr;
  if (g_slot == TLS_OUT_OF_INDEXES) return;  // no guarded body has run: none is active
  auto* checkpoint = static_cast<Checkpoint*>(TlsGetValue(g_slot));
  if (checkpoint == nullptr) return;
  undo->owner = checkpoint;
  undo->next = checkpoint->undo;
  checkpoint->undo = undo;
}

void popUndo(Undo* undo) {
  Checkpoint* checkpoint = undo->owner;
  if (checkpoint == nullptr) return;
  for (Undo** link = &checkpoint->undo; *link != nullptr; link = &(*link)->next) {
    if (*link == undo) {
      *link = undo->next;
      break;
    }
  }
  undo->owner = nullptr;
}

void uninstall() {
  if (g_slot != TLS_OUT_OF_INDEXES) TlsFree(g_slot);
  g_slot = TLS_OUT_OF_INDEXES;
}

long faultsCaught() { return g_faults; }

}  // namespace guard
