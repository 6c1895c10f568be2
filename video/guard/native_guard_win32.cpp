#include <windows.h>

#include "native_guard.h"

namespace guard {
namespace {

// The innermost checkpoint of the current thread (null outside guarded bodies). A TLS slot rather
// than thread_local: the handler reads it while the thread is stopped at a fault, where MinGW's
// emulated TLS could allocate.
DWORD g_slot = TLS_OUT_OF_INDEXES;
void* g_handler = nullptr;
volatile LONG g_faults = 0;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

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

// Entered instead of the faulting instruction; never returns.
[[noreturn]] __attribute__((noinline)) void landing(Checkpoint* checkpoint) {
  __builtin_longjmp(checkpoint->jump, 1);
}

LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
  if (g_slot == TLS_OUT_OF_INDEXES) return EXCEPTION_CONTINUE_SEARCH;
  auto* checkpoint = static_cast<Checkpoint*>(TlsGetValue(g_slot));
  if (checkpoint == nullptr || !isProcessorFault(info->ExceptionRecord->ExceptionCode))
    return EXCEPTION_CONTINUE_SEARCH;
  InterlockedIncrement(&g_faults);
  CONTEXT* context = info->ContextRecord;
  // Resume in landing(checkpoint) on a fresh, aligned piece of the same stack below the fault,
  // as if it had been called.
#if defined(_WIN64)
  DWORD64 sp = (context->Rsp - 256) & ~DWORD64(15);
  sp -= 8;  // the return address slot a call would have pushed
  context->Rsp = sp;
  context->Rcx = reinterpret_cast<DWORD64>(checkpoint);
  context->Rip = reinterpret_cast<DWORD64>(&landing);
#else
  DWORD sp = (context->Esp - 256) & ~DWORD(15);
  sp -= 8;  // argument slot and return address slot, cdecl
  *reinterpret_cast<Checkpoint**>(sp + 4) = checkpoint;
  *reinterpret_cast<DWORD*>(sp) = 0;
  context->Esp = sp;
  context->Eip = reinterpret_cast<DWORD>(&landing);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK install(PINIT_ONCE, void*, void**) {
  g_slot = TlsAlloc();
  if (g_slot != TLS_OUT_OF_INDEXES) g_handler = AddVectoredExceptionHandler(1, onException);
  return TRUE;
}

}  // namespace

void enter(Checkpoint* checkpoint) {
  InitOnceExecuteOnce(&g_once, install, nullptr, nullptr);
  if (g_slot == TLS_OUT_OF_INDEXES) {
    checkpoint->outer = nullptr;
    return;
  }
  checkpoint->outer = static_cast<Checkpoint*>(TlsGetValue(g_slot));
  TlsSetValue(g_slot, checkpoint);
}

void leave(Checkpoint* checkpoint) {
  if (g_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_slot, checkpoint->outer);
}

void uninstall() {
  if (g_handler != nullptr) RemoveVectoredExceptionHandler(g_handler);
  g_handler = nullptr;
}

long faultsCaught() { return g_faults; }

}  // namespace guard
