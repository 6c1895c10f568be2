// Runs util_probe.exe (beside the test exe) in one mode to its end: its exit code (-1 when it
// outlived the timeout) and its standard output without carriage returns.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "win/child_process.h"

namespace utiltest {

struct ProbeRun {
  long code;
  std::string out;
};

inline ProbeRun runProbe(std::vector<std::string> args, DWORD timeoutMs = 20000) {
  winbench::ChildOptions options;
  options.captureStdout = true;
  winbench::ChildProcess probe("util_probe.exe", args, options);
  const auto code = probe.waitExit(timeoutMs);
  std::string out = probe.output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return {code ? static_cast<long>(*code) : -1L, out};
}

inline ProbeRun runProbe(const char* mode, DWORD timeoutMs = 20000) {
  return runProbe(std::vector<std::string>{mode}, timeoutMs);
}

}  // namespace utiltest
