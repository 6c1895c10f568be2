// ffmpeg's own Windows build as the benchmarks' peer under the same Wine: tools/ffmpeg-peer.sh
// puts it at BUILD/peer/ffmpeg.exe (the build's bin/ is BUILD/bin). A run of it is timed by the
// wall clock and by the CPU time the system charged to its process.
#pragma once

#include <windows.h>

#include <cstdio>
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

struct Run {
  bool ok = false;     // started and exited with 0
  double wallMs = 0;   // from the start to the exit, start-up of the process included
  double cpuMs = 0;    // user + kernel of the peer's process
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
    const auto code = child.waitExit(timeoutMs);
    QueryPerformanceCounter(&t1);
    FILETIME created, ended, kernel, user;
    if (GetProcessTimes(child.handle(), &created, &ended, &kernel, &user)) {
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
