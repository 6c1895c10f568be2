/* The whole user space of the virtual machine that tools/ia32-probe-vm.sh boots: the kernel runs
 * this as /init from the initramfs. It runs /ia32_probe, prints how it ended on the console in
 * one line that the script looks for, and powers the machine off. Built static: the initramfs
 * holds no C library.
 *
 * Process 1 must not exit (the kernel panics when it does), so every path ends in the power-off;
 * with "panic=-1" and qemu's -no-reboot even a failed power-off ends the machine. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

static void power_off(void) {
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  /* Only reached when the power-off was refused: returning from process 1 panics the kernel,
   * which the boot options turn into the machine's end. */
  perror("probe-vm: power off");
  _exit(1);
}

int main(void) {
  /* The console is the serial port: unbuffered lines keep the order of the probe's output. */
  setvbuf(stdout, NULL, _IONBF, 0);
  pid_t pid = fork();
  if (pid < 0) {
    printf("probe-vm: fork: %s\n", strerror(errno));
    power_off();
  }
  if (pid == 0) {
    char *argv[] = {"/ia32_probe", NULL};
    char *envp[] = {NULL};
    execve(argv[0], argv, envp);
    printf("probe-vm: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      printf("probe-vm: waitpid: %s\n", strerror(errno));
      power_off();
    }
  }
  if (WIFEXITED(status))
    printf("probe-vm: probe exit status %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    printf("probe-vm: probe killed by signal %d\n", WTERMSIG(status));
  power_off();
  return 0;
}
