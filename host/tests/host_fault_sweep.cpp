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
  // The start-up code of the C and C++ runtimes that the program links statically (the argument
  // copy before main, the thread support's records and thread-local slots) ends the process when
  // it cannot allocate or get its slot: the program's own code has not run yet, and nothing of
  // it could report otherwise. Not ours to mend; listed.
  const char* runtime = "the runtimes' start-up code linked into the program ends the process";
  const std::vector<fault::KnownDefect> known = {
      {"host-start-close", "msvcrt.dll!malloc", 1, "crash", runtime},
      {"host-start-close", "msvcrt.dll!calloc", 0, "crash", runtime},
      {"host-start-close", "msvcrt.dll!calloc", 0, "hang", runtime},
      {"host-start-close", "msvcrt.dll!realloc", 0, "crash", runtime},
      {"host-start-close", "kernel32.dll!TlsAlloc", 0, "crash", runtime},
      {"host-start-close", "kernel32.dll!DuplicateHandle", 2, "crash", runtime},
  };
  return fault::programSweepMain(argc, argv, {"host", scenarios, known});
}
