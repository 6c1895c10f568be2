// Fault runs of whole programs (the host, the setup tool): the program is started suspended, the
// fault agent (fault_agent.dll, built beside the test programs) is loaded into it before its
// entry point runs, and attaches the fault layer to the program's main module with the rules it
// is given. When the program ends through its exit path the agent writes what was counted and
// failed; the launcher reads it.
//
// The program sweep on top of it: each scenario is one program run, judged by the scenario
// (exit code, what it printed or wrote, windows, what it left behind). The calls of a clean run
// are counted, then the program runs once per (function, call number) with that call failed.
// The same command line, summary line and results file as the in-process sweep (fault_sweep.h):
//   int main(int argc, char** argv) { return fault::programSweepMain(argc, argv, {"host", scenarios, known}); }
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault/fault_layer.h"
#include "fault/fault_sweep.h"
#include "win/child_process.h"

namespace fault {

// Loads DLL (a full path) into the suspended process PROCESS, whose main thread THREAD has not
// run yet, so that it is loaded before the program's entry point runs; THREAD is left suspended
// as it was. Returns "" or what went wrong.
std::string loadBeforeEntry(HANDLE process, HANDLE thread, const std::wstring& dll);

// What the agent wrote.
struct AgentReport {
  bool loaded = false;  // the agent attached the layer
  int slots = 0;        // import slots it patched
  bool ended = false;   // the process ended through its exit path
  std::vector<CallCount> counts;
  std::vector<FiredCall> fired;
  bool firedAny(const std::string& name) const;
};

// One run of PROGRAM (beside the running exe unless a path) under the agent. RULES are the
// agent's instructions: "fail NAME N", "from NAME N", "every NAME".
class AgentChild {
 public:
  AgentChild(const std::string& program, const std::vector<std::string>& args, winbench::ChildOptions options,
             const std::vector<std::string>& rules);
  ~AgentChild();  // the child is killed if it still runs; the scratch files go
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  winbench::ChildProcess& child() { return *child_; }
  AgentReport report() const;

 private:
  std::string folder_, control_, report_;
  std::unique_ptr<winbench::ChildProcess> child_;
};

// The processes that PID started and that still run, as "NAME (PID)"; Wine's own processes of
// the prefix (desktop, services), which the first program to need them starts, excepted.
std::vector<std::string> childrenOf(DWORD pid);
// True when an exit code is an exception status (0xC..., a breakpoint) or the C runtime's abort (3).
bool crashCode(DWORD code);

// How one program run went.
struct Outcome {
  enum Kind { kSound, kCrash, kHang, kLeftBehind, kFalseSuccess } kind = kSound;
  std::string detail;
  AgentReport report;
};

struct ProgramScenario {
  const char* name;
  // One run of the program with the agent's RULES (none: the clean run), judged.
  std::function<Outcome(const std::vector<std::string>& rules, unsigned boundSeconds)> run;
  // Functions never failed in this scenario.
  std::vector<std::string> skip = {};
};

struct ProgramSweep {
  const char* library;  // names the summary line and the results file
  std::vector<ProgramScenario> scenarios;
  std::vector<KnownDefect> known;  // kinds "crash", "hang", "leak" (left behind), "false success"
  unsigned boundSeconds = 20;
};

// [--full] [--only SCENARIO] [--bound SECONDS], and ORVANE_FAULT_FULL=1; --case FUNCTION CALL
// runs that one case of each scenario and prints how it went.
int programSweepMain(int argc, char** argv, const ProgramSweep& sweep);

}  // namespace fault
