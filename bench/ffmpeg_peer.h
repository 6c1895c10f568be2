// ffmpeg's own Windows build as the benchmarks' peer under the same Wine: tools/ffmpeg-peer.sh
// puts it at BUILD/peer/ffmpeg.exe (the build's bin/ is BUILD/bin). A run of it is timed by the
// wall clock and by the CPU time the system charged to its threads.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/child_process.h"

namespace peer {

// The peer's path, or "" when it is not installed.
inline std::string FfmpegPath() {
  const std::string path = winbench::exeDirectory() + "..\\peer\\ffmpeg.exe";
  return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string() : path;
}

inline double FiletimeMs(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000.0;
}

// This process's CPU time (user + kernel) so far, in ms.
inline double OwnCpuMs() {
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  return FiletimeMs(kernel) + FiletimeMs(user);
}

// The CPU time (user + kernel) of another process's threads, in ms, read while it runs. Wine
// answers GetProcessTimes for another process with the caller's own times (measured: a child
// that spun 800 ms read as this process's 10 ms), but GetThreadTimes of another process's thread
// with that thread's. Each thread keeps its last reading, so one that has ended counts with what
// it had used when last seen; what the threads use after the last look (one poll, 20 ms at most)
// is missed, alike in a short and a long run.
class ThreadCpu {
 public:
  explicit ThreadCpu(DWORD pid) : pid_(pid) {}
  void sample() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != pid_) continue;
      const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
      if (thread == nullptr) continue;
      FILETIME created, ended, kernel, user;
      if (GetThreadTimes(thread, &created, &ended, &kernel, &user))
        threads_[entry.th32ThreadID] = FiletimeMs(kernel) + FiletimeMs(user);
      CloseHandle(thread);
    }
    CloseHandle(snapshot);
  }
  double ms() const {
    double sum = 0;
    for (const auto& thread : threads_) sum += thread.second;
    return sum;
  }

 private:
  DWORD pid_;
  std::map<DWORD, double> threads_;
};

inline bool UnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

struct Run {
  bool ok = false;     // started and exited with 0
  double wallMs = 0;   // from the start to the exit, start-up of the process included
  double cpuMs = 0;    // user + kernel of the peer's threads
  std::string out;     // its standard output, when captured
};

inline Run RunFfmpeg(const std::vector<std::string>& args, bool captureStdout = false, DWORD timeoutMs = 300000) {
  Run run;
  const std::string path = FfmpegPath();
  if (path.empty()) return run;
  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  try {
    winbench::ChildOptions options;
    options.captureStdout = captureStdout;
    winbench::ChildProcess child(path, args, options);
    ThreadCpu threads(child.pid());
    const bool wine = UnderWine();
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    std::optional<DWORD> code;
    for (;;) {
      if (wine) threads.sample();
      code = child.waitExit(wine ? 20 : timeoutMs);
      if (code || GetTickCount64() >= until) break;
    }
    QueryPerformanceCounter(&t1);
    FILETIME created, ended, kernel, user;
    if (wine) {
      run.cpuMs = threads.ms();
    } else if (GetProcessTimes(child.handle(), &created, &ended, &kernel, &user)) {
      run.cpuMs = FiletimeMs(kernel) + FiletimeMs(user);
    }
    if (captureStdout) run.out = child.output();
    run.ok = code && *code == 0;
    if (!code) child.kill();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ffmpeg peer: %s\n", e.what());
    return run;
  }
  run.wallMs = 1000.0 * (t1.QuadPart - t0.QuadPart) / f.QuadPart;
  return run;
}

// ffmpeg's gdigrab of a screen area into an uncompressed AVI, N frames, as fast as it goes.
inline std::vector<std::string> GdigrabArgs(int x, int y, int w, int h, int frames, const std::string& out) {
  return {"-v", "fatal", "-nostdin", "-y", "-f", "gdigrab", "-draw_mouse", "0", "-framerate", "1000",
          "-offset_x", std::to_string(x), "-offset_y", std::to_string(y),
          "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i", "desktop",
          "-frames:v", std::to_string(frames), "-c:v", "rawvideo", out};
}

// ffmpeg's gdigrab of one window, found by its title, into an uncompressed AVI of 24-bit frames
// (as the window export writes them), N frames, as fast as it goes. gdigrab reads the window
// through its own device context.
inline std::vector<std::string> GdigrabWindowArgs(const std::string& title, int frames, const std::string& out) {
  return {"-v", "fatal", "-nostdin", "-y", "-f", "gdigrab", "-draw_mouse", "0", "-framerate", "1000",
          "-i", "title=" + title, "-frames:v", std::to_string(frames), "-c:v", "rawvideo", "-pix_fmt", "bgr24", out};
}

}  // namespace peer
