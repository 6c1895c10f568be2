// Camera capture under Wine, against the virtual camera at 640 x 480 and 30 frames per second:
// frames delivered per second over 10 seconds and the gaps in the camera's numbering, the delay
// from the camera finishing a frame to the frame-ready flag being raised, and the cost of one
// nGetFrameData (its two log lines included).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "capture_win32.h"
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

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main() {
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
  Sleep(kSeconds * 1000);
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
  vcam::UnregisterAll(false);
  CoUninitialize();
  return 0;
}
