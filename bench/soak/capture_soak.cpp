// Soak of camera capture: rounds of nInit, the first frame taken as the Java side takes it, and
// nShutDown, all on one Java object, against the virtual camera at 1920 x 1080 (each frame buffer
// is 6 MB), with the library's handles, GDI objects, threads and memory printed at rounds 1, 10,
// 100 and the last. The camera DLL (vcam.dll, test code) is registered in the prefix for the run.
//   capture_soak [ROUNDS] [WIDTH HEIGHT]
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_figures.h"
#include "rni_fields.h"
#include "rni_standin.h"
#include "vcam_registry.h"

namespace {

// Byte positions of the VideoCapture object's fields, and the object's size in the runtime.
constexpr int kFrameReady = 16, kCaptureObjectBytes = 32;

struct Natives {
  using IntFn = int32_t(__cdecl*)(RniObject*);
  using FrameFn = int32_t(__cdecl*)(RniObject*, RniIntArray*);

  explicit Natives(HMODULE m) : module(m) {
    init = get<IntFn>("nInit");
    shutDown = get<IntFn>("nShutDown");
    width = get<IntFn>("nGetWidth");
    height = get<IntFn>("nGetHeight");
    frameData = get<FrameFn>("nGetFrameData");
  }
  template <typename F>
  F get(const char* method) { return soak::Native<F>(module, "VideoCapture", method); }
  bool complete() const { return init && shutDown && width && height && frameData; }

  HMODULE module;
  IntFn init, shutDown, width, height;
  FrameFn frameData;
};

using soak::Field;

bool WaitFrame(RniObject* object, DWORD timeoutMs) { return soak::WaitFlag(object, kFrameReady, timeoutMs); }

// One round: the camera opened, its first frame copied out, the camera closed. The first step
// that did not do its part, or null.
const char* Round(const Natives& n, RniObject* object, RniIntArray* pixels, int width, int height) {
  Field(object, kFrameReady) = 0;
  const char* failed = nullptr;
  if (n.init(object) != 1) failed = "nInit";
  if (!failed && (n.width(object) != width || n.height(object) != height)) failed = "size";
  if (!failed && !WaitFrame(object, 5000)) failed = "frame";
  if (!failed) {
    pixels->elements[0] = 0;
    n.frameData(object, pixels);
    if (static_cast<uint32_t>(pixels->elements[0]) >> 24 != 0xFF) failed = "pixels";
  }
  n.shutDown(object);
  return failed;
}

std::wstring CameraDll() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"vcam.dll";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int width = argc > 3 ? std::atoi(argv[2]) : 1920, height = argc > 3 ? std::atoi(argv[3]) : 1080;
  if (rounds < 10 || width <= 0 || height <= 0) {
    std::printf("usage: capture_soak [ROUNDS (at least 10)] [WIDTH HEIGHT]\n");
    return 2;
  }
  CoInitialize(nullptr);
  vcam::Settings settings;
  settings.width = static_cast<DWORD>(width);
  settings.height = static_cast<DWORD>(height);
  if (vcam::WriteSettings(settings) != ERROR_SUCCESS ||
      vcam::RegisterDevices(CameraDll(), {{L"1", L"Orvane Virtual Camera"}}, false) != ERROR_SUCCESS) {
    std::printf("capture_soak: cannot register the virtual camera\n");
    return 3;
  }
  HMODULE module = LoadLibraryA("gvortelleVideo.dll");
  if (!module) return 3;
  const Natives n(module);
  if (!n.complete()) return 3;

  std::printf("capture soak: %d rounds of nInit, first frame, nShutDown on one object, camera %d x %d "
              "(frame buffer %.1f MiB)\n",
              rounds, width, height, static_cast<double>((3 * width + 3) & ~3) * height / 1048576.0);
  soak::Print("start", soak::Measure());
  RniObject* object = rnitest_newObject(kCaptureObjectBytes);
  RniIntArray* pixels = rnitest_newIntArray(width * height);
  int failed = 0;
  soak::ProcessFigures at10{}, last{};
  const int handlesBefore = rnitest_liveHandles();
  for (int r = 1; r <= rounds; ++r) {
    if (const char* step = Round(n, object, pixels, width, height)) {
      if (++failed <= 10) std::printf("round %d: %s failed\n", r, step);
    }
    if (r == 1 || r == 10 || r == 100 || r == rounds) {
      last = soak::Measure();
      if (r == 10) at10 = last;
      char label[32];
      std::snprintf(label, sizeof label, "round %d", r);
      soak::Print(label, last);
    }
  }
  const int handlesLeft = rnitest_liveHandles() - handlesBefore;
  std::printf("rounds %d, failed rounds %d; runtime handles left %d, bad handle frees %d\n", rounds, failed,
              handlesLeft, rnitest_badHandleFrees());
  // Each round's record stays (the object may hold on to it), without its frame once the next
  // nInit replaces it: a few hundred bytes a round. Wine's filter graph leaves registry keys and an
  // event behind per graph (see movie_soak.cpp): reported, and the other handles must stay flat.
  const bool flat = soak::Flat(at10, last, 2 << 20, true);
  const double graphs = rounds - 10;
  std::printf("from round 10 to %d: private memory %+.1f MiB (%+.1f KiB per round); per graph %+.1f registry "
              "keys, %+.2f events, %+.2f other handles\n",
              rounds, (static_cast<double>(last.privateBytes) - at10.privateBytes) / 1048576.0,
              (static_cast<double>(last.privateBytes) - at10.privateBytes) / 1024.0 / graphs,
              (static_cast<double>(last.keyHandles) - at10.keyHandles) / graphs,
              (static_cast<double>(last.eventHandles) - at10.eventHandles) / graphs,
              ((static_cast<double>(last.handles) - last.keyHandles - last.eventHandles) -
               (static_cast<double>(at10.handles) - at10.keyHandles - at10.eventHandles)) / graphs);
  std::printf("figures flat from round 10 to round %d (handles other than keys and events; memory within "
              "2 MiB): %s\n", rounds, flat ? "yes" : "no");
  // The last frame stays readable after the last nShutDown.
  pixels->elements[0] = 0;
  n.frameData(object, pixels);
  const bool lastFrameKept = static_cast<uint32_t>(pixels->elements[0]) >> 24 == 0xFF;
  std::printf("last frame readable after the last nShutDown: %s\n", lastFrameKept ? "yes" : "no");
  vcam::UnregisterAll(false);
  const bool ok = failed == 0 && handlesLeft == 0 && rnitest_badHandleFrees() == 0 && flat && lastFrameKept;
  std::printf("capture soak: %s\n", ok ? "PASS" : "FAIL");
  CoUninitialize();
  return ok ? 0 : 1;
}
