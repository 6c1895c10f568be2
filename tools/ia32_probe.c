/* Can this machine run 32-bit x86 code? Wine's WoW64 mode runs 32-bit Windows programs in a
 * 64-bit Linux process by switching to the kernel's 32-bit user code segment (selector 0x23).
 * Some kernels and virtual machines leave that segment unusable: the far call below then faults
 * (SIGSEGV), and no 32-bit program can start under Wine at all. Exit status 0 when it works.
 *
 * In 32-bit mode only the low halves of the registers address memory: the code, its stack and
 * the return address must all lie below 4 GB. The program is linked without PIE (its own code,
 * where the far return lands, is low), the 32-bit code gets a page of its own, and the far call
 * is made on a stack of its own below 4 GB; the 64-bit stack is restored after the return. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void on_fault(int sig) {
  (void)sig;
  static const char line[] = "ia32_probe: the 32-bit code segment is not usable here\n";
  (void)!write(2, line, sizeof line - 1);
  _exit(1);
}

/* The far pointer is a global: a local would be addressed through the stack pointer, which the
 * call changes. */
static struct {
  unsigned int offset;
  unsigned short selector;
} __attribute__((packed)) target;

static void *low_pages(void *hint, size_t size) {
  void *p = mmap(hint, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || (uintptr_t)p + size > 0x100000000ull) return NULL;
  return p;
}

int main(void) {
  /* The fault handler runs on its own stack: the faulting stack is the small low one. */
  static char alt_stack[64 * 1024];
  stack_t ss = {.ss_sp = alt_stack, .ss_size = sizeof alt_stack, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fault;
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &sa, NULL);
  sigaction(SIGBUS, &sa, NULL);
  sigaction(SIGILL, &sa, NULL);

  unsigned char *code = low_pages((void *)0x100000, 4096);
  unsigned char *stack = low_pages((void *)0x200000, 16 * 4096);
  if (code == NULL || stack == NULL) {
    perror("ia32_probe: mmap below 4 GB");
    return 2;
  }
  static const unsigned char code32[] = {0xB8, 0x2A, 0, 0, 0, 0xCB}; /* mov eax, 42; lret */
  memcpy(code, code32, sizeof code32);
  target.offset = (unsigned int)(uintptr_t)code;
  target.selector = 0x23;
  uintptr_t stack_top = (uintptr_t)stack + 16 * 4096 - 64;
  unsigned int result = 0;
  /* The 64-bit stack pointer is kept in memory, not in a register: the upper halves of the
   * registers are not guaranteed to survive a stay in 32-bit mode. */
  static uint64_t saved_rsp;
  __asm__ volatile(
      "mov %%rsp, %2\n\t"
      "mov %1, %%rsp\n\t"
      "lcall *%3\n\t"
      "mov %2, %%rsp"
      : "=a"(result)
      : "r"(stack_top), "m"(saved_rsp), "m"(target)
      : "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
        "memory", "cc");
  if (result != 42) return 1;
  puts("ia32_probe: 32-bit code runs");
  return 0;
}
