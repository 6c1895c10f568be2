// winbench_echo.exe [--exit N] [--lines N] [--sleep MS] ARG...: prints "arg:<ARG>" per argument and
// "env:<value of WINBENCH_ECHO or (unset)>", then N lines "line <i>", then sleeps and exits with N.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int code = 0;
  long lines = 0;
  DWORD sleepMs = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--exit") && i + 1 < argc) code = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--lines") && i + 1 < argc) lines = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--sleep") && i + 1 < argc) sleepMs = std::strtoul(argv[++i], nullptr, 10);
    else std::printf("arg:%s\n", argv[i]);
  }
  const char* env = std::getenv("WINBENCH_ECHO");
  std::printf("env:%s\n", env ? env : "(unset)");
  for (long i = 0; i < lines; ++i) std::printf("line %ld\n", i);
  std::fflush(stdout);
  Sleep(sleepMs);
  return code;
}
