// The fault sweep: for each scenario of a shipped file, the platform calls it makes are counted,
// then the scenario runs once per (function, call number) with that one call failing. Each run is
// judged: no crash, no hang (a bound of seconds, a watchdog naming the call), nothing left
// running and handles, GDI objects and heap back where they were after shut down, and no success
// reported where the failure lost data (the scenario's own check).
//
// The cases run in a child process (the same program), which writes its progress to a file and
// is started again after the case when it crashes or hangs, so one crash does not end the sweep.
//
// A library's harness is one table of scenarios and one call:
//   int main(int argc, char** argv) { return fault::sweepMain(argc, argv, {"video", "gvortelleVideo.dll", scenarios, known}); }
// Its command line: [--full] [--only SCENARIO] [--bound SECONDS]; without --full a thinned pass
// (each function's first and last call).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace fault {

struct Scenario {
  const char* name;
  // One run, from start to shut down. Returns "" when what the library reported matches what
  // happened, else what it reported falsely (a success where data was lost).
  std::function<std::string()> run;
  // Called once in each process before the first run (registrations, windows, files).
  std::function<void()> prepare = nullptr;
  // Functions never failed in this scenario (besides the sweep's own list).
  std::vector<std::string> skip = {};
  // What it starts lives as long as the process (a listener thread and window): each run gets a
  // process of its own, without the run before it, and only crashes, hangs and false successes
  // are judged.
  bool processLifetime = false;
};

// A defect already known and reported, left to its owner: its runs are listed, not counted.
struct KnownDefect {
  const char* scenario;
  const char* function;
  unsigned call;      // 0: any call number
  const char* kind;   // "crash", "hang", "leak", "false success"
  const char* why;
};

struct Sweep {
  const char* library;  // "video": names the summary line and the results file
  const char* dll;      // loaded and attached in the child
  std::vector<Scenario> scenarios;
  std::vector<KnownDefect> known;
  // Extra modules to attach besides DLL (loaded by the scenarios' prepare), by file name.
  std::vector<const char*> alsoAttach = {};
  // Seconds one run may take before it counts as a hang.
  unsigned boundSeconds = 20;
};

int sweepMain(int argc, char** argv, const Sweep& sweep);

// What a sweep counted, for its summary line and results file.
struct SweepTotals {
  int scenarios = 0, failedCalls = 0, crashes = 0, hangs = 0, leaks = 0, falseSuccesses = 0;
  int allowed = 0, cases = 0;
};
// A scenario's line: what its clean run counted and what its runs found.
void printScenarioLine(const char* scenario, unsigned counted, unsigned functions, size_t runs, int failed,
                       int notReached, int defects, double seconds);
// The sweep's summary line, `fault-sweep-LIBRARY.txt` beside the program for
// tools/fault-summary.sh (a BROKEN sweep, whose clean run failed, counts as a false success), and
// the program's exit code: 1 on any defect.
int reportSweep(const char* build, const char* library, bool full, const SweepTotals& totals, bool broken,
                double seconds);

// The loaded DLL of the sweep (in the child), for the scenarios' natives.
HMODULE sweepModule();

// The call numbers a sweep fails of a function called CALLS times: the first and the last in
// the thinned pass; with FULL every call up to the 32nd and 16 more spread over the rest.
std::vector<unsigned> sweepCallNumbers(unsigned calls, bool full);
// Functions no sweep fails (the message box is answered, free cannot fail).
bool neverFailed(const std::string& name);

}  // namespace fault
