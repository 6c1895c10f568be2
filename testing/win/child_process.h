// Starts a program of the build (beside the running test exe) and keeps it on a leash: optional
// environment block, stdout captured through a pipe, a bounded wait for its exit code, and a kill
// when the owner goes away. The child is put in a kill-on-close job, so it also dies with the test
// process if that crashes.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win_handle.h"

namespace winbench {

// Folder of the running exe, ending in a backslash.
std::string exeDirectory();
// Path of NAME in the running exe's folder.
std::string besideExe(const std::string& name);
// This process's environment as "NAME=value" entries (Wine's drive-letter "=C:" entries included).
std::vector<std::string> currentEnvironment();
// Sets or replaces NAME in an entry list as returned by currentEnvironment().
void setEnvironmentVariable(std::vector<std::string>& env, const std::string& name,
                            const std::string& value);
// Removes NAME (any case) from an entry list as returned by currentEnvironment().
void unsetEnvironmentVariable(std::vector<std::string>& env, const std::string& name);

struct ChildOptions {
  // The child's whole environment, "NAME=value" entries; unset: it inherits this process's.
  std::optional<std::vector<std::string>> environment;
  // Collect the child's stdout (read from output()); otherwise it inherits this process's.
  bool captureStdout = false;
  // The child's current folder; unset: this process's.
  std::optional<std::string> workingDirectory;
  // Called with the child's process and main thread while the child is still suspended (created
  // so, and in its job), before its main thread is resumed; the child is resumed once after it
  // returns. An error text it returns ends the child and makes the constructor throw it.
  std::function<std::string(HANDLE process, HANDLE thread)> beforeResume;
};

class ChildProcess {
 public:
  // PROGRAM without a path separator is looked up beside the running exe. ARGS are quoted for the
  // child's C runtime (spaces, quotes and backslashes survive). Throws std::runtime_error when the
  // program cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               ChildOptions options = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code, or nothing when the child still runs after TIMEOUTMS.
  std::optional<DWORD> waitExit(DWORD timeoutMs);
  bool running() const;
  // TerminateProcess with exit code 1, then a bounded wait for the end.
  void kill();
  // Captured stdout as bytes (Wine's msvcrt writes "\r\n" line ends). Waits up to DRAINTIMEOUTMS for
  // the pipe's end when the child has exited, so the text is complete.
  std::string output(DWORD drainTimeoutMs = 2000);

  DWORD pid() const { return pid_; }
  HANDLE handle() const { return process_.get(); }

 private:
  void readStdout();

  UniqueHandle job_;
  UniqueHandle process_;
  DWORD pid_ = 0;
  UniqueHandle stdoutRead_;
  std::thread reader_;
  std::atomic<bool> stopReader_{false};
  std::mutex mutex_;
  std::condition_variable eofSeen_;
  bool eof_ = false;
  std::string output_;
};

}  // namespace winbench
