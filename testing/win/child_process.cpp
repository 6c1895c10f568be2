#include "child_process.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace winbench {

namespace {

// Quotes one argument the way the C runtime's command-line parser reads it back.
std::string quoteArgument(const std::string& arg) {
  // Backslashes alone need no quoting, so C:\\x passes unchanged. An empty argument must be quoted
  // or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: n of them become 2n + 1, the last escaping the
    // quote itself. One backslash and a quote thus become three backslashes and a quote; before
    // other characters the count stays as it was.
    if (c == '"') out.append(2 * backslashes + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // signed char gives for non-ASCII text.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Entry name; Wine's per-drive "=C:=C:\..." entries keep their leading '='.
std::string entryName(const std::string& entry) {
  // The search starts at 1 to pass over a leading '=': "=C:=C:\\dir" yields "=C:". An entry
  // without '=' is its own name.
  const auto eq = entry.find('=', 1);
  return entry.substr(0, eq);
}

// An ANSI environment block: entries sorted by name without regard to case, as CreateProcess
// expects, each zero-terminated, and one more zero at the end.
std::string environmentBlock(std::vector<std::string> env) {
  std::stable_sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
    return upper(entryName(a)) < upper(entryName(b));
  });
  std::string block;
  for (const auto& e : env) {
    block += e;
    block += '\0';
  }
  // An empty block still needs two zeros, one for an empty string and one for the end.
  if (env.empty()) block += '\0';
  block += '\0';
  return block;
}

}  // namespace

std::string exeDirectory() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameA failed");
    // A result equal to the buffer size means the path was cut off, so the buffer is doubled and
    // the call repeated; a smaller one is the full length.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of("\\/") + 1);
}

std::string besideExe(const std::string& name) { return exeDirectory() + name; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  char* block = GetEnvironmentStringsA();
  if (!block) return env;
  // Entries lie one after another, each ending in a zero, and an empty one ends the block. The
  // step is the length of the entry just added plus its zero.
  for (const char* p = block; *p; p += env.back().size() + 1) env.emplace_back(p);
  FreeEnvironmentStringsA(block);
  return env;
}

void unsetEnvironmentVariable(std::vector<std::string>& env, const std::string& name) {
  const std::string key = upper(name);
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) { return upper(entryName(e)) == key; }),
            env.end());
}

void setEnvironmentVariable(std::vector<std::string>& env, const std::string& name,
                            const std::string& value) {
  // Removing first also drops entries whose name differs only in case, so one value remains. The
  // new entry may go at the end because environmentBlock sorts.
  unsetEnvironmentVariable(env, name);
  env.push_back(name + "=" + value);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options) {
  const std::string path =
      program.find_first_of("\\/:") == std::string::npos ? besideExe(program) : program;
  std::string commandLine = quoteArgument(path);
  for (const auto& a : args) commandLine += " " + quoteArgument(a);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  UniqueHandle stdoutWrite, stdinRead, stderrWrite;
  if (options.captureStdout) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 64 * 1024)) throw std::runtime_error("CreatePipe failed");
    stdoutRead_.reset(r);
    stdoutWrite.reset(w);
    // Only the write end goes to the child.
    SetHandleInformation(stdoutRead_.get(), HANDLE_FLAG_INHERIT, 0);
    stdinRead.reset(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE), dup = nullptr;
    if (err && err != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
      stderrWrite.reset(dup);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = stdinRead.get();
    si.hStdOutput = stdoutWrite.get();
    si.hStdError = stderrWrite.get();
  }

  std::string envBlock;
  if (options.environment) envBlock = environmentBlock(*options.environment);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr,
                      options.captureStdout ? TRUE : FALSE, CREATE_SUSPENDED,
                      options.environment ? envBlock.data() : nullptr,
                      options.workingDirectory ? options.workingDirectory->c_str() : nullptr,
                      &si, &pi))
    throw std::runtime_error("CreateProcess failed for " + path + " (error " +
                             std::to_string(GetLastError()) + ")");
  process_.reset(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  pid_ = pi.dwProcessId;

  // Kill-on-close job: the child ends with this process even if the test crashes. Without a job
  // (nesting refused) the destructor still kills it.
  job_.reset(CreateJobObjectA(nullptr, nullptr));
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
        !AssignProcessToJobObject(job_.get(), process_.get()))
      job_.reset();
  }
  if (options.beforeResume) {
    const std::string error = options.beforeResume(process_.get(), thread.get());
    if (!error.empty()) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), 5000);
      throw std::runtime_error(error);
    }
  }
  ResumeThread(thread.get());

  if (options.captureStdout) {
    stdoutWrite.reset();  // the child holds the only write end now, so its exit ends the pipe
    reader_ = std::thread(&ChildProcess::readStdout, this);
  } else {
    eof_ = true;
  }
}

ChildProcess::~ChildProcess() {
  // The child is ended before the reader is joined, and the join must finish before the members
  // the reader uses are destroyed.
  kill();
  stopReader_ = true;
  if (reader_.joinable()) reader_.join();
}

// Polls the pipe rather than blocking in ReadFile, so the owner can always stop this thread.
void ChildProcess::readStdout() {
  char buffer[16 * 1024];
  while (!stopReader_.load()) {
    DWORD available = 0;
    // Fails once the pipe is empty and its last write end is closed, which is the normal way out
    // of the loop.
    if (!PeekNamedPipe(stdoutRead_.get(), nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      Sleep(2);
      continue;
    }
    DWORD got = 0;
    // Asking for no more than what is available keeps ReadFile from blocking.
    if (!ReadFile(stdoutRead_.get(), buffer,
                  std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer)), &got, nullptr))
      break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, got);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex on every way out of the loop, so a waiter in output() cannot miss the
  // notification.
  eof_ = true;
  eofSeen_.notify_all();
}

std::optional<DWORD> ChildProcess::waitExit(DWORD timeoutMs) {
  if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

bool ChildProcess::running() const {
  return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

void ChildProcess::kill() {
  if (!running()) return;
  TerminateProcess(process_.get(), 1);
  // TerminateProcess only starts the termination, so the wait lets the process really end, for at
  // most 5 seconds.
  WaitForSingleObject(process_.get(), 5000);
}

std::string ChildProcess::output(DWORD drainTimeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // While the child runs, this returns what has arrived so far. After its exit it waits for the
  // reader to drain the pipe, with a limit because a grandchild may still hold the write end open.
  // The text accumulates and is not cleared by the call.
  if (!running())
    eofSeen_.wait_for(lock, std::chrono::milliseconds(drainTimeoutMs), [this] { return eof_; });
  return output_;
}

}  // namespace winbench
