/* Preloaded into every 32-bit process of the emulated i386 chroot (tools/wow64-chroot.sh, path
 * "emu"). The user-mode emulator delivers fault signals with a trap number of -1 in the signal
 * frame (the error code and si_code are right), and the 32-bit Wine tells faults apart by that
 * number: a read of an unmapped page became an illegal instruction, and guard pages, stack growth
 * and IsBadReadPtr broke with it. This library wraps the fault handlers a process installs and
 * fills in the number a kernel would have given, from the signal, si_code and the error code,
 * before the process's handler runs. A frame that already carries a number is left alone.
 *
 * Built with `gcc -m32 -shared -fPIC`; a 64-bit twin of the same source does nothing (the
 * preload list names both through $LIB). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>

#if defined(__i386__)

/* The x86 trap numbers the kernel reports. */
enum { kDivide = 0, kDebug = 1, kBreakpoint = 3, kOverflow = 4, kInvalidOpcode = 6,
       kGeneralProtection = 13, kPageFault = 14, kFpu = 16, kAlignment = 17, kSimd = 19 };

typedef void (*info_handler)(int, siginfo_t *, void *);
typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);

/* The process's own handler per fault signal; written by sigaction, read in the handler. */
static volatile info_handler handlers[65];

static int is_fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

static int trap_number(int sig, const siginfo_t *info) {
  switch (sig) {
    case SIGSEGV:
      /* A page fault names its address; a protection fault (si_code SI_KERNEL) does not. */
      return info->si_code == SI_KERNEL ? kGeneralProtection : kPageFault;
    case SIGBUS: return info->si_code == BUS_ADRALN ? kAlignment : kPageFault;
    case SIGILL: return kInvalidOpcode;
    case SIGFPE:
      if (info->si_code == FPE_INTDIV) return kDivide;
      if (info->si_code == FPE_INTOVF) return kOverflow;
      return kFpu;
    case SIGTRAP: return info->si_code == TRAP_TRACE ? kDebug : kBreakpoint;
  }
  return -1;
}

static void fill_trap_number(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = (ucontext_t *)context;
  if (uc != NULL && (int)uc->uc_mcontext.gregs[REG_TRAPNO] == -1)
    uc->uc_mcontext.gregs[REG_TRAPNO] = trap_number(sig, info);
  info_handler h = handlers[sig];
  if (h != NULL) h(sig, info, context);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  static sigaction_fn real;
  if (real == NULL) real = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  if (real == NULL) return -1;
  info_handler before = (sig > 0 && sig < 65) ? handlers[sig] : NULL;
  int rc;
  if (act != NULL && is_fault_signal(sig) && (act->sa_flags & SA_SIGINFO) &&
      act->sa_sigaction != NULL) {
    struct sigaction wrapped = *act;
    wrapped.sa_sigaction = fill_trap_number;
    handlers[sig] = act->sa_sigaction;
    rc = real(sig, &wrapped, old);
    if (rc != 0) handlers[sig] = before;
  } else {
    rc = real(sig, act, old);
    if (rc == 0 && act != NULL && sig > 0 && sig < 65) handlers[sig] = NULL;
  }
  /* The caller sees its own handler, never the wrapper. */
  if (rc == 0 && old != NULL && (old->sa_flags & SA_SIGINFO) &&
      old->sa_sigaction == fill_trap_number)
    old->sa_sigaction = before;
  return rc;
}

#endif
