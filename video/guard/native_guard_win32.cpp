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

bool isProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
      return true;
    default:
      // A stack overflow leaves no room to resume in; it is not caught.
      return false;
  }
}

bool wantsFault(const EXCEPTION_RECORD* record) {
  return (record->ExceptionFlags & (kUnwindFlags | EXCEPTION_NONCONTINUABLE)) == 0 &&
         isProcessorFault(record->ExceptionCode);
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

// Entered instead of the faulting instruction (x86_64) or from the handler after the frames below
// were unwound (i686); never returns. Releases the body's locks, leaves the checkpoint, jumps.
[[noreturn]] __attribute__((noinline)) void landing(Checkpoint* checkpoint) {
  for (Undo* undo = checkpoint->undo; undo != nullptr; undo = undo->next) undo->run(undo->target);
  checkpoint->undo = nullptr;
  if (g_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_slot, checkpoint->outer);
#if !defined(_WIN64)
  setHandlerChainHead(checkpoint->frame[0]);
#endif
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
                                                    CONTEXT* context, void*) {
  if (!guard::wantsFault(record)) return ExceptionContinueSearch;
  auto* checkpoint = *reinterpret_cast<Checkpoint**>(static_cast<char*>(frame) + 32);
  InterlockedIncrement(&guard::g_faults);
  // Resume in landing(checkpoint) on a fresh, aligned piece of the same stack below the fault,
  // as if it had been called. The frames between are abandoned.
  DWORD64 sp = (context->Rsp - 256) & ~DWORD64(15);
  sp -= 8;  // the return address slot a call would have pushed
  context->Rsp = sp;
  context->Rcx = reinterpret_cast<DWORD64>(checkpoint);
  context->Rip = reinterpret_cast<DWORD64>(&guard::landing);
  return ExceptionContinueExecution;
}

namespace guard {
void runProtected(Checkpoint* checkpoint, void (*call)(void*), void* context) {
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
  if (!wantsFault(record)) return ExceptionContinueSearch;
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
