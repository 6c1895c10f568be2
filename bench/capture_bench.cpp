// Camera capture under Wine, against the virtual camera at 640 x 480 and 30 frames per second:
// frames delivered per second over 10 seconds and the gaps in the camera's numbering, the delay
// from the camera finishing a frame to the frame-ready flag being raised, and the cost of one
// nGetFrameData (its two log lines included). During the 10 seconds a poller takes each frame as
// the Java class does (flag seen, flag cleared, nGetFrameData), and the process's CPU time per
// frame is taken: the camera's own drawing is in it, as it is in any program that opens the
// camera. Against ffmpeg's Windows build (its dshow input, when tools/ffmpeg-peer.sh has
// installed it) capturing the same camera into a null output: its process's CPU time per frame,
// start-up taken out by the difference of a 2- and a 12-second capture.
// `--sizes`: only the cost against size, one line per size for scripts (320x240 to 1920x1080 at 30
// fps): this process's CPU time per frame delivered over 5 s with the poller taking every frame,
// ffmpeg dshow's CPU per frame (7 s run minus 2 s run), and the bound: the camera's own drawing
// of a frame, its conversion into Java's pixels and one copy of it (medians of 20), ours / bound.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_win32.h"
#include "frame_convert.h"
#include "ffmpeg_peer.h"
#include "rni_standin.h"
#include "vcam_frame.h"
#include "vcam_registry.h"

extern "C" {
int32_t __cdecl gvortelle_video_VideoCapture_nInit(RniObject* self);
int32_t __cdecl gvortelle_video_VideoCapture_nShutDown(RniObject* self);
int32_t __cdecl gvortelle_video_VideoCapture_nGetFrameData(RniObject* self, RniIntArray* pixels);
}

namespace {

constexpr int kWidth = 640, kHeight = 480, kFps = 30, kSeconds = 10;

struct Arrival {
  int number;
  LONGLONG at;  // performance counter when the flag was raised
};
std::vector<Arrival> g_arrivals;

// Wraps the library's frame callback: notes which frame raised the flag and when.
void TimedFrame(unsigned char* pixels, void* user) {
  OnCaptureFrame(pixels, user);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto* record = static_cast<CaptureRecord*>(user);
  const unsigned char* top = pixels + static_cast<size_t>(record->graph->height - 1) * record->graph->pitch;
  g_arrivals.push_back({vcam::FrameNumberOf(vcam::Rgb{top[2], top[1], top[0]}), now.QuadPart});
}

// ffmpeg capturing the camera for `seconds` into a null output; frames from its progress lines.
struct DshowRun {
  peer::Run run;
  int frames = -1;
};
DshowRun Dshow(int seconds, const std::string& size = "640x480") {
  DshowRun r;
  r.run = peer::RunFfmpeg({"-v", "fatal", "-nostdin", "-f", "dshow", "-video_size", size, "-framerate", "30",
                           "-pixel_format", "bgr24", "-i", "video=Orvane Virtual Camera", "-t", std::to_string(seconds),
                           "-vsync", "0", "-c:v", "rawvideo", "-f", "null", "-progress", "pipe:1", "NUL"},
                          true, 60000);
  for (size_t at = r.run.out.find("frame="); at != std::string::npos; at = r.run.out.find("frame=", at + 1)) {
    r.frames = std::atoi(r.run.out.c_str() + at + 6);
  }
  return r;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

std::wstring CameraDll() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path);
  return dll.substr(0, dll.find_last_of(L'\\') + 1) + L"vcam.dll";
}

// Cost against size (see the top of the file).
int SizesMain() {
  CoInitialize(nullptr);
  std::printf("camera cost against size, %d fps: ours = this process's CPU per frame delivered over 5 s, the "
              "poller taking every frame; ffmpeg dshow's CPU per frame (7 s run minus 2 s run); bound = the "
              "camera's drawing + conversion + one copy of a frame (medians of 20)\n", kFps);
  const int sizes[][2] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    vcam::Settings settings;
    settings.width = w;
    settings.height = h;
    settings.fps = kFps;
    if (vcam::WriteSettings(settings) != ERROR_SUCCESS ||
        vcam::RegisterDevices(CameraDll(), {{L"1", L"Orvane Virtual Camera"}}, false) != ERROR_SUCCESS) {
      std::fprintf(stderr, "capture_bench: cannot register the virtual camera\n");
      return 1;
    }
    RniObject* self = rnitest_newObject(32);
    if (gvortelle_video_VideoCapture_nInit(self) != 1) {
      std::fprintf(stderr, "capture_bench: nInit failed at %dx%d\n", w, h);
      return 1;
    }
    CaptureRecord* record = CaptureRecordOf(self);
    g_arrivals.clear();
    record->graph->SetCallback(TimedFrame, record);
    Sleep(500);  // past the start
    record->graph->SetCallback(nullptr, nullptr);
    g_arrivals.clear();
    RniIntArray* pixels = rnitest_newIntArray(w * h);
    int32_t* flag = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(self) + kCaptureFrameReadyField);
    __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
    const ULONGLONG until = GetTickCount64() + 5000;
    const double cpu0 = peer::OwnCpuMs();
    record->graph->SetCallback(TimedFrame, record);
    while (GetTickCount64() < until) {
      if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 1) {
        __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
        gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
      }
      Sleep(5);
    }
    const double cpu = peer::OwnCpuMs() - cpu0;
    record->graph->SetCallback(nullptr, nullptr);
    const size_t frames = g_arrivals.size();
    gvortelle_video_VideoCapture_nShutDown(self);
    const double ours = frames > 0 ? cpu / frames : 0;

    // The bound: the camera's drawing (as the virtual camera draws its bottom-up rows), the
    // conversion into Java's pixels and one copy of the frame.
    const int pitch = (w * 3 + 3) & ~3;
    std::vector<unsigned char> frame(static_cast<size_t>(pitch) * h), copy(frame.size());
    std::vector<int32_t> argb(static_cast<size_t>(w) * h);
    std::vector<double> bounds;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    for (int n = 0; n < 20; ++n) {
      LARGE_INTEGER a, b;
      QueryPerformanceCounter(&a);
      for (int yy = 0; yy < h; ++yy) {
        unsigned char* row = frame.data() + static_cast<size_t>(h - 1 - yy) * pitch;
        for (int xx = 0; xx < w; ++xx) {
          const vcam::Rgb c = vcam::VcamPixel(n, xx, yy);
          row[xx * 3] = c.b;
          row[xx * 3 + 1] = c.g;
          row[xx * 3 + 2] = c.r;
        }
      }
      std::memcpy(copy.data(), frame.data(), frame.size());
      ConvertFrameToArgb(copy.data(), w, h, pitch, argb.data());
      QueryPerformanceCounter(&b);
      bounds.push_back(1000.0 * (b.QuadPart - a.QuadPart) / f.QuadPart);
    }
    const double bound = Median(bounds);
    char peerText[64] = "dshow not measured";
    if (!peer::FfmpegPath().empty()) {
      const std::string videoSize = std::to_string(w) + "x" + std::to_string(h);
      const DshowRun few = Dshow(2, videoSize), many = Dshow(7, videoSize);
      if (few.run.ok && many.run.ok && many.frames > few.frames)
        std::snprintf(peerText, sizeof peerText, "dshow %.2f ms",
                      (many.run.cpuMs - few.run.cpuMs) / (many.frames - few.frames));
    }
    std::printf("camera %dx%d: ours %.2f ms, %s, bound %.2f ms, ours/bound %.2f  (%zu frames in 5 s)\n", w, h, ours,
                peerText, bound, bound > 0 ? ours / bound : 0.0, frames);
    std::fflush(stdout);
  }
  vcam::UnregisterAll(false);
  CoUninitialize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--sizes") return SizesMain();
  CoInitialize(nullptr);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path);
  dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"vcam.dll";
  vcam::Settings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.fps = kFps;
  if (vcam::WriteSettings(settings) != ERROR_SUCCESS ||
      vcam::RegisterDevices(dll, {{L"1", L"Orvane Virtual Camera"}}, false) != ERROR_SUCCESS) {
    std::fprintf(stderr, "capture_bench: cannot register the virtual camera\n");
    return 1;
  }
  g_arrivals.reserve(kFps * kSeconds * 2);
  RniObject* self = rnitest_newObject(32);
  if (gvortelle_video_VideoCapture_nInit(self) != 1) {
    std::fprintf(stderr, "capture_bench: nInit failed\n");
    return 1;
  }
  CaptureRecord* record = CaptureRecordOf(self);
  record->graph->SetCallback(TimedFrame, record);
  using FrameTimeFn = LONGLONG(__cdecl*)(int);
  auto frameTime = reinterpret_cast<FrameTimeFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"vcam.dll"), "VcamFrameTime")));

  LARGE_INTEGER frequency, t0, t1;
  QueryPerformanceFrequency(&frequency);
  Sleep(500);  // past the start
  record->graph->SetCallback(nullptr, nullptr);
  g_arrivals.clear();
  QueryPerformanceCounter(&t0);
  record->graph->SetCallback(TimedFrame, record);
  // The Java side's poll: the flag every 5 ms, the frame when it is up.
  RniIntArray* taken_pixels = rnitest_newIntArray(kWidth * kHeight);
  int32_t* flag = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(self) + kCaptureFrameReadyField);
  int taken = 0;
  __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
  const double cpu0 = peer::OwnCpuMs();
  for (;;) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (now.QuadPart - t0.QuadPart >= kSeconds * frequency.QuadPart) break;
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 1) {
      __atomic_store_n(flag, 0, __ATOMIC_RELEASE);
      gvortelle_video_VideoCapture_nGetFrameData(self, taken_pixels);
      ++taken;
    }
    Sleep(5);
  }
  const double cpu = peer::OwnCpuMs() - cpu0;
  record->graph->SetCallback(nullptr, nullptr);
  QueryPerformanceCounter(&t1);
  const double seconds = static_cast<double>(t1.QuadPart - t0.QuadPart) / frequency.QuadPart;

  int gaps = 0, lost = 0;
  std::vector<double> delays;
  for (size_t i = 0; i < g_arrivals.size(); ++i) {
    if (i > 0 && g_arrivals[i].number != g_arrivals[i - 1].number + 1) {
      ++gaps;
      lost += g_arrivals[i].number - g_arrivals[i - 1].number - 1;
    }
    if (frameTime) {
      delays.push_back(1000.0 * (g_arrivals[i].at - frameTime(g_arrivals[i].number)) / frequency.QuadPart);
    }
  }
  std::printf("capture_bench: virtual camera %d x %d at %d fps, %.1f s under Wine\n", kWidth, kHeight,
              kFps, seconds);
  std::printf("  frames delivered      %zu (%.2f per second; goal %d)\n", g_arrivals.size(),
              g_arrivals.size() / seconds, kFps);
  std::printf("  gaps in numbering     %d (%d frames lost)\n", gaps, lost);
  std::printf("  frames taken by the poller %d; CPU time of this process %.0f ms, %.3f ms per frame delivered\n",
              taken, cpu, g_arrivals.empty() ? 0.0 : cpu / g_arrivals.size());
  std::printf("  camera -> flag delay  median %.3f ms, 95th percentile %.3f ms, max %.3f ms\n",
              Percentile(delays, 0.5), Percentile(delays, 0.95), Percentile(delays, 1.0));

  RniIntArray* pixels = rnitest_newIntArray(kWidth * kHeight);
  std::vector<double> costs;
  for (int i = 0; i < 200; ++i) {
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
    QueryPerformanceCounter(&b);
    costs.push_back(1000.0 * (b.QuadPart - a.QuadPart) / frequency.QuadPart);
  }
  std::printf("  nGetFrameData         median %.3f ms, 95th percentile %.3f ms (200 calls, log lines included)\n",
              Percentile(costs, 0.5), Percentile(costs, 0.95));
  gvortelle_video_VideoCapture_nShutDown(self);

  if (peer::FfmpegPath().empty()) {
    std::printf("dshow: ffmpeg's Windows build is not installed (tools/ffmpeg-peer.sh install)\n");
  } else {
    std::printf("ffmpeg -f dshow, the same camera, RGB24, into a null output (12 s run minus 2 s run)\n");
    for (int round = 1; round <= 2; ++round) {
      const DshowRun few = Dshow(2), many = Dshow(12);
      if (!few.run.ok || !many.run.ok || few.frames < 0 || many.frames <= few.frames) {
        std::printf("  round %d: dshow failed (frames %d and %d)\n", round, few.frames, many.frames);
        continue;
      }
      const int frames = many.frames - few.frames;
      std::printf("  round %d: %d frames in 10 s (%d lost against %d), CPU %.0f ms, %.3f ms per frame\n", round,
                  frames, kFps * kSeconds - frames > 0 ? kFps * kSeconds - frames : 0, kFps * kSeconds,
                  many.run.cpuMs - few.run.cpuMs, (many.run.cpuMs - few.run.cpuMs) / frames);
    }
  }
  vcam::UnregisterAll(false);
  CoUninitialize();
  return 0;
}
