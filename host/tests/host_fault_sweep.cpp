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
  const std::vector<fault::KnownDefect> known = hosttest::runtimeDefects("host-start-close");
  return fault::programSweepMain(argc, argv, {"host", scenarios, known});
}
