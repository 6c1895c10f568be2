// The window export's own cost per frame, with the handshake's wait taken out (the frame request
// answers at once): a 640 x 480 window recorded uncompressed, split into the screen copy
// (BitBlt), the conversion into the sample (GetDIBits) and the rest of the cycle (times, the
// multiplexer and the file write, the next buffer); against ffmpeg's x11grab recording the same
// area into an uncompressed AVI in the same run, and bare copies of the window's pixels: the
// screen area in one BitBlt and in bands (the screen-read bound under Wine), and the window's own
// device context.
// Against ffmpeg's Windows build under the same Wine (its gdigrab, when tools/ffmpeg-peer.sh has
// installed it), each side's start-up taken out by the difference of a 20- and a 320-frame
// recording, five rounds: first gdigrab recording the same window (`-i title=...`, the same
// size and frame count, 24-bit uncompressed as ours), then gdigrab reading the same screen area
// (`-i desktop` with an offset: not the same job, it reads through the screen).
// Then a long recording: 3,000 frames of 320 x 240, frames per second and the process's memory
// after frame 100 and at the end.
// `--sizes`: only the cost against size, one line per size for scripts (320x240 to 1920x1080; the
// display must hold a 1920x1080 window at (50, 50)): ours and gdigrab on the same window, each by
// the difference of a 10- and a 110-frame recording over 100, median of ROUNDS (default 3), and
// the bound: the window's area read in the window source's bands plus one WriteFile of a frame's
// bytes as the file holds them (median of 20 each), ours / bound.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../util/tests/test_files.h"
#include "bench_screen.h"
#include "ffmpeg_peer.h"
#include "file_writer_win32.h"
#include "screen_grab_win32.h"
#include "window_export_win32.h"

#include <fcntl.h>
#include <io.h>

namespace {

double ticksToMs(int64_t ticks) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return ticks * 1000.0 / f.QuadPart;
}

using bench::median;
using bench::nowMs;

// The recorded window's title, by which gdigrab finds it.
constexpr char kWindowTitle[] = "Orvane export bench";

HWND makeWindow(int x, int y, int w, int h) {
  return bench::makeStripedWindow("OrvaneExportBench", kWindowTitle, x, y, w, h);
}

// The frame request of a Java side that always has the next picture ready.
struct Pacer {
  std::atomic<int> frames{0};
  int limit = 0;
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};
// The process's committed memory (Wine leaves PrivateUsage at 0; PagefileUsage is filled).
size_t privateBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

// The export's trace lines ("\rframe %d" per frame) go to the null device; the figures to the
// real standard output.
FILE* g_out = stdout;

// Records FRAMES frames of WINDOW into FILE with the frame request answering at once; the
// private memory after frame 100 and at the end when asked.
CPushPinWindow::Costs recordAtOnce(HWND window, const std::wstring& file, int frames, double* seconds,
                                   size_t* memoryAt100, size_t* memoryAtEnd, double* writeMs = nullptr) {
  Pacer pacer;
  pacer.limit = frames;
  // Past the limit the request gives up as a stopping export's does: the pin records no more.
  Window2Avi graph(file.c_str(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)),
                   [](void* user) -> int32_t {
                     auto* p = static_cast<Pacer*>(user);
                     const int n = ++p->frames;
                     if (n == p->limit) SetEvent(p->done);
                     return n > p->limit ? kFrameAbandoned : 1;
                   },
                   &pacer, 40, -1);
  if (!graph.Runnable()) {
    std::fprintf(g_out, "the export graph did not connect\n");
    return {};
  }
  const double t0 = nowMs();
  graph.mediaControl->Run();
  if (memoryAt100 != nullptr) {
    while (pacer.frames < 100) Sleep(1);
    *memoryAt100 = privateBytes();
  }
  WaitForSingleObject(pacer.done, 600000);
  *seconds = (nowMs() - t0) / 1000.0;
  if (memoryAtEnd != nullptr) *memoryAtEnd = privateBytes();
  CPushPinWindow::Costs costs = graph.source->Pin()->TakeCosts();
  if (writeMs != nullptr && graph.ownWriter != nullptr) *writeMs = ticksToMs(graph.ownWriter->WriteTicks());
  graph.StopKeepingFrames("export_bench");
  return costs;
}

// ffmpeg's x11grab of the same area for N frames; wall time in ms.
double x11grabMs(const utiltest::TempFolder& folder, int x, int y, int w, int h, int n) {
  const std::string marker = folder / ("x11grab" + std::to_string(n) + ".done");
  const std::string out = utiltest::unixPath(folder / "x11grab.avi");
  const char* display = std::getenv("DISPLAY");
  const std::string command = "ffmpeg -v error -y -f x11grab -framerate 1000 -video_size " + std::to_string(w) + "x" +
                              std::to_string(h) + " -i " + (display ? display : ":0") + "+" + std::to_string(x) +
                              "," + std::to_string(y) + " -frames:v " + std::to_string(n) +
                              " -c:v rawvideo -pix_fmt bgr24 '" + out + "'";
  const double t0 = nowMs();
  utiltest::runHostCommand(command, marker, 120000);
  return nowMs() - t0;
}

// Our recording of N frames of a window at (x, y, w, h): wall time from Run to the last frame.
double oursMs(const utiltest::TempFolder& folder, HWND window, int frames) {
  const std::string file = folder / "diff.avi";
  double seconds = 0;
  recordAtOnce(window, std::wstring(file.begin(), file.end()), frames, &seconds, nullptr, nullptr);
  return seconds * 1000.0;
}

// Per frame by the 20 / 320 difference, ours and gdigrab's (with ARGS for N frames), five rounds
// and their medians (a process start's noise is a few tenths of a millisecond per frame here, so
// three rounds left the ratio to one unlucky run); ours / gdigrab's median, or 0 when gdigrab
// failed.
double comparePeer(const utiltest::TempFolder& folder, HWND window,
                   const std::function<std::vector<std::string>(int, const std::string&)>& args) {
  const std::string out = folder / "gdigrab.avi";
  std::vector<double> ours, theirs;
  for (int round = 1; round <= 5; ++round) {
    const double mine = (oursMs(folder, window, 320) - oursMs(folder, window, 20)) / 300;
    const peer::Run few = peer::RunFfmpeg(args(20, out));
    const peer::Run many = peer::RunFfmpeg(args(320, out));
    if (!few.ok || !many.ok) {
      std::fprintf(g_out, "  round %d: ours %6.2f; gdigrab failed\n", round, mine);
      continue;
    }
    const double other = (many.wallMs - few.wallMs) / 300, otherCpu = (many.cpuMs - few.cpuMs) / 300;
    std::fprintf(g_out, "  round %d: ours %6.2f   gdigrab %6.2f (its process's CPU %5.2f)   ratio %.2f\n", round,
                 mine, other, otherCpu, mine / other);
    ours.push_back(mine);
    theirs.push_back(other);
  }
  if (theirs.empty()) return 0;
  const double ratio = median(ours) / median(theirs);
  std::fprintf(g_out, "  median:  ours %6.2f   gdigrab %6.2f   ratio %.2f\n", median(ours), median(theirs), ratio);
  return ratio;
}

// Bare copies of the pixels of the window at (x, y, w, h), ms each (median of 50): the screen
// area in one BitBlt, the same in the window source's bands, and the window's own device context.
struct BareCopies {
  double screen = 0, screenBands = 0, windowDc = 0;
};
BareCopies bareCopies(HWND window, int x, int y, int w, int h) {
  HDC own = GetDC(window);
  bench::ScreenCopier copier(w, h);
  std::vector<double> one, bands, dc;
  for (int i = 0; i < 50; ++i) {
    double t0 = nowMs();
    copier.whole(x, y);
    one.push_back(nowMs() - t0);
    t0 = nowMs();
    copier.banded(x, y, kScreenBandBytes);
    bands.push_back(nowMs() - t0);
    t0 = nowMs();
    BitBlt(copier.memory(), 0, 0, w, h, own, 0, 0, SRCCOPY);
    GdiFlush();
    dc.push_back(nowMs() - t0);
  }
  ReleaseDC(window, own);
  return {median(one), median(bands), median(dc)};
}

uint64_t fileBytes(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) return 0;
  return static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// The bound of one frame of the window at (x, y, w, h) whose file holds FRAMEBYTES a frame: the
// screen area read in the window source's bands, and one WriteFile of that many bytes at the end
// of a file, ms each (medians of 20).
double boundMs(const utiltest::TempFolder& folder, int x, int y, int w, int h, uint64_t frameBytes,
               double* copyMs, double* writeMs) {
  std::vector<double> writes;
  *copyMs = bench::bandedReadMs(x, y, w, h, kScreenBandBytes, 20);
  const std::string file = folder / "bound.bin";
  HANDLE out = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string bytes(static_cast<size_t>(frameBytes), '\x5a');
  for (int i = 0; i < 20 && out != INVALID_HANDLE_VALUE; ++i) {
    DWORD done = 0;
    const double t0 = nowMs();
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    writes.push_back(nowMs() - t0);
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  DeleteFileA(file.c_str());
  *writeMs = median(writes);
  return *copyMs + *writeMs;
}

// Cost against size: one line per size (see the top of the file).
int sizesMain(int rounds) {
  CoInitialize(nullptr);
  utiltest::TempFolder folder("orvane-export-sizes");
  const SIZE screen = ScreenSize();
  std::fprintf(g_out, "export cost against size: display %ldx%ld; ours and gdigrab on the same window (110-frame "
                      "run minus 10-frame run, over 100), median of %d rounds; bound = banded copy + one WriteFile "
                      "of a frame's bytes (medians of 20)\n", screen.cx, screen.cy, rounds);
  const int sizes[][2] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  const int x = 50, y = 50;
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    if (x + w > screen.cx || y + h > screen.cy) {
      std::fprintf(g_out, "export %dx%d: not measured, the display (%ldx%ld) is too small\n", w, h, screen.cx,
                   screen.cy);
      continue;
    }
    HWND window = makeWindow(x, y, w, h);
    const std::string diff = folder / "diff.avi", out = folder / "gdigrab.avi";
    std::vector<double> ours, theirs;
    uint64_t frameBytes = 0;
    for (int round = 0; round < rounds; ++round) {
      const double many = oursMs(folder, window, 110);
      const uint64_t manyBytes = fileBytes(diff);
      const double few = oursMs(folder, window, 10);
      frameBytes = (manyBytes - fileBytes(diff)) / 100;
      ours.push_back((many - few) / 100);
      if (peer::FfmpegPath().empty()) continue;
      const peer::Run a = peer::RunFfmpeg(peer::GdigrabWindowArgs(kWindowTitle, 10, out));
      const peer::Run b = peer::RunFfmpeg(peer::GdigrabWindowArgs(kWindowTitle, 110, out));
      if (a.ok && b.ok) theirs.push_back((b.wallMs - a.wallMs) / 100);
    }
    double copy = 0, write = 0;
    const double bound = boundMs(folder, x, y, w, h, frameBytes, &copy, &write);
    const double mine = median(ours);
    char peerText[64] = "gdigrab not measured";
    if (!theirs.empty()) std::snprintf(peerText, sizeof peerText, "gdigrab %.2f ms", median(theirs));
    std::fprintf(g_out, "export %dx%d: ours %.2f ms, %s, bound %.2f ms, ours/bound %.2f  (bound: copy %.2f + write "
                        "%.2f of %llu bytes)\n", w, h, mine, peerText, bound, mine / bound, copy, write,
                 static_cast<unsigned long long>(frameBytes));
    std::fflush(g_out);
    DestroyWindow(window);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--sizes") {
    std::fflush(stdout);
    const int realOut = _dup(1);
    const int nul = _open("NUL", _O_WRONLY);
    _dup2(nul, 1);
    g_out = _fdopen(realOut, "w");
    return sizesMain(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3);
  }
  // `--record N`: only a recording of N frames of the 640 x 480 window, `--grab N`: only N screen
  // copies of that area as the window source makes them; for counting what a frame costs in
  // Wine server requests (WINEDEBUG=+server) by the difference of two counts.
  if (argc == 3) {
    const std::string mode = argv[1];
    const int n = std::atoi(argv[2]);
    CoInitialize(nullptr);
    utiltest::TempFolder folder("orvane-export-count");
    HWND window = makeWindow(50, 50, 640, 480);
    if (mode == "--record") {
      double seconds = 0;
      const std::string file = folder / "count.avi";
      recordAtOnce(window, std::wstring(file.begin(), file.end()), n, &seconds, nullptr, nullptr);
    } else if (mode == "--grab") {
      struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[256];
      } info = {};
      info.header = {sizeof(BITMAPINFOHEADER), 640, 480, 1, 24, BI_RGB, 640 * 480 * 3, 0, 0, 0, 0};
      std::string pixels(640 * 480 * 3, '\0');
      const RECT area = {50, 50, 690, 530};
      for (int i = 0; i < n; ++i) GrabScreenRect(area, &pixels[0], reinterpret_cast<BITMAPINFO*>(&info));
    }
    DestroyWindow(window);
    return 0;
  }
  std::fflush(stdout);
  const int realOut = _dup(1);
  const int nul = _open("NUL", _O_WRONLY);
  _dup2(nul, 1);
  g_out = _fdopen(realOut, "w");
  CoInitialize(nullptr);
  utiltest::TempFolder folder("orvane-export-bench");
  const int x = 50, y = 50, w = 640, h = 480;
  HWND window = makeWindow(x, y, w, h);

  // Our cost per frame.
  const std::string file = folder / "bench.avi";
  const std::wstring wide(file.begin(), file.end());
  const int frames = 300;
  double seconds = 0;
  double writeMs = -1;
  const CPushPinWindow::Costs c = recordAtOnce(window, wide, frames, &seconds, nullptr, nullptr, &writeMs);
  if (c.frames == 0 || c.cycles == 0) return 1;
  const double blit = ticksToMs(c.blitTicks) / c.frames, convert = ticksToMs(c.convertTicks) / c.frames;
  const double cycle = ticksToMs(c.cycleTicks) / c.cycles;
  const double rest = cycle - blit - convert;
  const double write = writeMs >= 0 ? writeMs / c.frames : -1;

  // Bare copies of the same window's pixels.
  const BareCopies bare = bareCopies(window, x, y, w, h);

  // x11grab: the difference of two runs takes ffmpeg's start-up out.
  const double few = x11grabMs(folder, x, y, w, h, 20), many = x11grabMs(folder, x, y, w, h, 320);
  const double x11 = (many - few) / 300;

  std::fprintf(g_out, "export of a %dx%d window, uncompressed, %d frames, frame request answering at once\n", w, h, frames);
  std::fprintf(g_out, "  our cost per frame      %7.2f ms  (%.1f frames/s)\n", cycle, 1000.0 / cycle);
  std::fprintf(g_out, "    screen copy (BitBlt)  %7.2f ms\n", blit);
  std::fprintf(g_out, "    conversion (GetDIBits)%7.2f ms\n", convert);
  std::fprintf(g_out, "    multiplexer and write %7.2f ms  (times, delivery, file, next buffer)\n", rest);
  std::fprintf(g_out, "      of which file writes%6.2f ms  (WriteFile in our writer)\n", write);
  std::fprintf(g_out, "  bare copies of the window's pixels: the screen area in one BitBlt %.2f ms, in bands %.2f ms; "
                      "the window's own DC %.2f ms\n", bare.screen, bare.screenBands, bare.windowDc);
  std::fprintf(g_out, "  ffmpeg x11grab          %7.2f ms per frame (uncompressed AVI)\n", x11);
  std::fprintf(g_out, "  ratio ours / x11grab    %7.2f  (goal: at most 2)\n", cycle / x11);
  std::fprintf(g_out, "  ours without the screen copy %.2f ms (goal: under 1 ms)\n", cycle - blit);
  std::fprintf(g_out, "  ours / bare screen copy in bands %.2f (goal: at most 1.5); ours / one BitBlt %.2f; ours / "
                      "window DC copy %.1f\n", cycle / bare.screenBands, cycle / bare.screen, cycle / bare.windowDc);

  if (peer::FfmpegPath().empty()) {
    std::fprintf(g_out, "gdigrab: ffmpeg's Windows build is not installed (tools/ffmpeg-peer.sh install)\n");
  } else {
    std::fprintf(g_out, "export against gdigrab recording the same window (-i title=\"%s\"), %dx%d, 24-bit "
                        "uncompressed AVI, ms per frame (320-frame run minus 20-frame run, over 300)\n",
                 kWindowTitle, w, h);
    const double ratio = comparePeer(folder, window, [](int n, const std::string& out) {
      return peer::GdigrabWindowArgs(kWindowTitle, n, out);
    });
    if (ratio > 0) std::fprintf(g_out, "  ours / gdigrab on the same window %.2f (goal: at most 1)\n", ratio);
    std::fprintf(g_out, "export against gdigrab reading the same screen area (-i desktop, offset and size; not the "
                        "same job: it reads through the screen, 32-bit frames), ms per frame as above\n");
    comparePeer(folder, window, [&](int n, const std::string& out) {
      return peer::GdigrabArgs(x, y, w, h, n, out);
    });
  }
  DestroyWindow(window);

  // The long recording.
  window = makeWindow(x, y, 320, 240);
  const std::string longFile = folder / "long.avi";
  const std::wstring longWide(longFile.begin(), longFile.end());
  size_t at100 = 0, atEnd = 0;
  double longSeconds = 0;
  const CPushPinWindow::Costs lc = recordAtOnce(window, longWide, 3000, &longSeconds, &at100, &atEnd);
  const std::string probeOut = folder / "long.txt", marker = folder / "long.done";
  utiltest::runHostCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                           "-of csv=p=0 '" + utiltest::unixPath(longFile) + "' > '" + utiltest::unixPath(probeOut) + "'",
                           marker, 120000);
  std::fprintf(g_out, "long recording: 320x240 uncompressed, 3000 frames requested\n");
  std::fprintf(g_out, "  frames in the file      %s", utiltest::readFile(probeOut).c_str());
  std::fprintf(g_out, "  frames per second       %7.1f  (%lld frames in %.2f s, no handshake wait)\n",
              lc.frames / longSeconds, static_cast<long long>(lc.frames), longSeconds);
  std::fprintf(g_out, "  committed memory at frame 100  %8.1f KiB\n", at100 / 1024.0);
  std::fprintf(g_out, "  committed memory at the end   %8.1f KiB  (growth %+.1f KiB)\n", atEnd / 1024.0,
              (static_cast<double>(atEnd) - static_cast<double>(at100)) / 1024.0);
  DestroyWindow(window);
  std::fflush(g_out);
  return 0;
}
