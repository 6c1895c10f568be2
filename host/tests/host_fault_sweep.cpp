// The host program's fault sweep: orvane.exe started under the fault agent, its window up, then
// closed; every platform call of its own that the layer knows failed in turn, one program run
// each (testing/fault/program_sweep.h).
#include "fault/program_sweep.h"
#include "host_run.h"

int main(int argc, char** argv) {
  const std::vector<fault::ProgramScenario> scenarios = {
      {"host-start-close",
       [](const std::vector<std::string>& rules, unsigned bound) {
         return hosttest::judgeStartAndClose(hosttest::runHost(rules, bound));
       }},
  };
  // The C and C++ runtimes that the program links statically do not check these calls: the
  // argument copy before main (the first allocations), the thread library's records, its lazily
  // made locks and once-flags (it aborts, or reads address 0 on purpose, when their allocation
  // is refused; a lock it cannot make ends the C++ runtime with a lock error) and its thread-local
  // slots. The program's own code is not on those paths. Not ours to mend; listed by call number,
  // so that a refused allocation of the program's own still counts.
  const char* runtime = "the runtimes linked into the program end the process";
  const std::vector<fault::KnownDefect> known = {
      {"host-start-close", "msvcrt.dll!calloc", 0, "crash", runtime},
      {"host-start-close", "msvcrt.dll!calloc", 0, "hang", runtime},
      {"host-start-close", "msvcrt.dll!realloc", 1, "crash", runtime},
      {"host-start-close", "kernel32.dll!TlsAlloc", 0, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 1, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 2, "crash", runtime},
#ifdef _WIN64
      {"host-start-close", "kernel32.dll!DuplicateHandle", 2, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 24, "hang", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 25, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 31, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 32, "crash", runtime},
#else
      {"host-start-close", "kernel32.dll!DuplicateHandle", 1, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 6, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 27, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 33, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 34, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 36, "crash", runtime},
      {"host-start-close", "msvcrt.dll!malloc", 40, "crash", runtime},
#endif
  };
  return fault::programSweepMain(argc, argv, {"host", scenarios, known});
}
