/* Can this machine run 32-bit x86 code? Wine's WoW64 mode runs 32-bit Windows programs in a
 * 64-bit Linux process by switching to the kernel's 32-bit user code segment (selector 0x23).
 * Some kernels and virtual machines leave that segment unusable: the far call below then faults
 * (SIGSEGV), and no 32-bit program can start under Wine at all. Exit status 0 when it works. */
#include <signal.h>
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

int main(void) {
  signal(SIGSEGV, on_fault);
  signal(SIGBUS, on_fault);
  /* The 32-bit code must lie below 4 GB; the program is linked without PIE for the same reason
   * (the far return goes back to a 32-bit offset). */
  unsigned char *page = mmap((void *)0x100000, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page == MAP_FAILED) {
    perror("ia32_probe: mmap");
    return 2;
  }
  static const unsigned char code[] = {0xB8, 0x2A, 0, 0, 0, 0xCB}; /* mov eax, 42; lret */
  memcpy(page, code, sizeof code);
  struct {
    unsigned int offset;
    unsigned short selector;
  } __attribute__((packed)) target = {0x100000, 0x23};
  unsigned int result = 0;
  __asm__ volatile("lcall *%1" : "=a"(result) : "m"(target) : "memory");
  if (result != 42) return 1;
  puts("ia32_probe: 32-bit code runs");
  return 0;
}
