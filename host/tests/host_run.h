// One run of orvane.exe under the fault agent, as a user meets it: started with the agent's
// rules, its message boxes recorded and answered, closed once its window is up and ready.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "fault/program_sweep.h"
#include "win/box_watcher.h"

namespace hosttest {

struct HostRun {
  bool ready = false;       // the main window came up, shown with its status bar (then closed)
  std::string statusText;   // what the status bar read then
  bool windowUp = false;    // a main window was up when the bound ran out
  bool ended = false;       // the process ended (by itself, or after the close)
  DWORD exitCode = 0;
  std::vector<winbench::Box> boxes;  // the message boxes it showed, answered OK
  std::vector<std::string> leftRunning;  // processes it started that outlived it
  fault::AgentReport report;
};

// Starts orvane.exe with ARGS under the agent with RULES; waits up to BOUNDSECONDS for the main
// window shown with its status bar (then sends WM_CLOSE) or for the process to end by itself.
HostRun runHost(const std::vector<std::string>& rules, unsigned boundSeconds,
                const std::vector<std::string>& args = {});

// The sweep's judgement of a run: the start either comes up ready and the close ends it with
// -1, or it fails and the program ends by itself with 1 (start-up failed); no crash, no hang,
// no window left up, nothing left running.
fault::Outcome judgeStartAndClose(const HostRun& run);

// The calls of the start that the C and C++ runtimes linked into the program make unchecked (the
// sweep's known list for SCENARIO), and whether a (function, call number) is one of them.
std::vector<fault::KnownDefect> runtimeDefects(const char* scenario);
bool runtimeCall(const std::string& function, unsigned call);

}  // namespace hosttest
