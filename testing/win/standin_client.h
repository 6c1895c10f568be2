// Runs winamp_standin.exe (beside the test exe) for one test and talks to it: control commands over
// WM_COPYDATA, and the lines it logged. The stand-in is started with --parent <this process>, so it
// also ends when a crashed test process does.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "standin_protocol.h"

namespace winbench {

class StandinProcess {
 public:
  // Starts the stand-in with a fresh log file and waits up to STARTTIMEOUTMS for its "Winamp v1.x"
  // window. An empty TITLE keeps the stand-in's default. PARENTPID (0: this process) is passed as
  // --parent: the stand-in ends with that process and feeds only its listeners (or those of
  // processes it started). Throws std::runtime_error on failure.
  // EXTRAARGS go on the command line after those (--plugins DIR).
  explicit StandinProcess(const std::string& title = "", DWORD startTimeoutMs = 10000,
                          DWORD parentPid = 0, const std::vector<std::string>& extraArgs = {});
  // Sends `quit`, waits up to 5 s for the exit, terminates the process otherwise; removes the log.
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // The stand-in's player window.
  HWND window() const { return window_; }
  DWORD pid() const { return child_->pid(); }
  HANDLE processHandle() const { return child_->handle(); }
  const std::string& logPath() const { return logPath_; }

  // Runs one control command (see winamp_standin.cpp) and gives back its result. Incoming sent
  // messages to this thread are served while waiting, so a listener window on the calling thread
  // still receives the packets. Throws std::runtime_error when no answer comes within TIMEOUTMS.
  LRESULT command(const std::string& text, DWORD timeoutMs = 10000);

  // Every complete line the stand-in has logged so far, without line ends.
  std::vector<std::string> logLines() const;
  // Waits until a logged line starts with PREFIX; returns that line, or "" after TIMEOUTMS.
  std::string waitForLogLine(const std::string& prefix, DWORD timeoutMs) const;

 private:
  std::string logPath_;
  std::unique_ptr<ChildProcess> child_;
  HWND window_ = nullptr;
};

}  // namespace winbench
