// Capture showcase: registers the virtual camera (testing/vcam) in the showcase's prefix and
// captures two seconds of frames through gvortelleVideo's VideoCapture natives the way the Java
// class does (poll the frame-ready flag, copy with nGetFrameData, clear the flag), with the
// msjava.dll stand-in as the runtime. Saves two frames as raw BGRA (the run step makes PNGs) and
// writes its report section with the frame rate seen and the device name.
//
//   showcase_capture.exe --dist DIR --out DIR
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"
#include "rni_standin.h"
#include "showcase_main.h"
#include "vcam_frame.h"
#include "vcam_registry.h"

namespace {

// Byte offset from the start of the object, not an index of fields; field() adds it to a char
// pointer.
constexpr int kFrameReady = 16;
const wchar_t kDeviceName[] = L"Orvane Virtual Camera";

// The reference is volatile so that a polling loop reads memory again on each pass instead of
// reusing a value the compiler kept. The position must be a multiple of 4.
volatile int32_t& field(RniObject* object, int position) {
  return *reinterpret_cast<volatile int32_t*>(reinterpret_cast<char*>(object) + position);
}

// The cast checks nothing: F has to match the export's parameters and its __cdecl convention
// exactly.
template <typename F>
F native(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring besideThisProgram(const wchar_t* file) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + file;
}

// The frame as raw pixels, and the label `make run` prints under its picture (the frame number
// is in one pixel, too small to see).
void saveFrame(const std::string& out, const char* name, const RniIntArray* pixels, int w, int h, int number) {
  char file[512];
  std::snprintf(file, sizeof file, "%s\\%s-%dx%d.bgra", out.c_str(), name, w, h);
  if (FILE* f = std::fopen(file, "wb")) {
    std::fwrite(pixels->elements, 4, static_cast<size_t>(w) * h, f);
    std::fclose(f);
  }
  std::snprintf(file, sizeof file, "%s\\%s.label", out.c_str(), name);
  if (FILE* f = std::fopen(file, "wb")) {
    std::fprintf(f, "camera frame %d", number);
    std::fclose(f);
  }
}

int run(const showcase::Options& options) {
  vcam::Settings settings;  // 320 x 240, 30 frames per second
  if (vcam::WriteSettings(settings) != ERROR_SUCCESS ||
      vcam::RegisterDevices(besideThisProgram(L"vcam.dll"), {{L"1", kDeviceName}}, false) != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot register the virtual camera\n");
    return 2;
  }
  const std::string dll = options.dist + "\\gvortelleVideo.dll";
  HMODULE module = LoadLibraryA(dll.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", dll.c_str());
    vcam::UnregisterAll(false);
    return 2;
  }
  using IntFn = int32_t(__cdecl*)(RniObject*);
  auto init = native<IntFn>(module, "gvortelle_video_VideoCapture_nInit");
  auto shutDown = native<IntFn>(module, "gvortelle_video_VideoCapture_nShutDown");
  auto width = native<IntFn>(module, "gvortelle_video_VideoCapture_nGetWidth");
  auto height = native<IntFn>(module, "gvortelle_video_VideoCapture_nGetHeight");
  auto frameData = native<int32_t(__cdecl*)(RniObject*, RniIntArray*)>(module, "gvortelle_video_VideoCapture_nGetFrameData");

  CoInitialize(nullptr);
  std::printf("== camera capture (%s)\n", dll.c_str());
  RniObject* camera = rnitest_newObject(32);
  if (init(camera) != 1) {
    std::fprintf(stderr, "nInit found no camera\n");
    shutDown(camera);
    vcam::UnregisterAll(false);
    return 3;
  }
  const int w = width(camera), h = height(camera);
  std::printf("nInit 1, %d x %d\n", w, h);
  RniIntArray* pixels = rnitest_newIntArray(w * h);

  // Two seconds of the Java class's loop: poll the flag, copy the frame, clear the flag.
  int copied = 0, firstNumber = -1, lastNumber = -1;
  const ULONGLONG t0 = GetTickCount64();
  while (GetTickCount64() - t0 < 2000) {
    if (field(camera, kFrameReady) != 1) {
      Sleep(5);
      continue;
    }
    field(camera, kFrameReady) = 0;
    frameData(camera, pixels);
    const auto* first = reinterpret_cast<const uint8_t*>(&pixels->elements[0]);
    const int number = vcam::FrameNumberOf(vcam::Rgb{first[2], first[1], first[0]});
    if (firstNumber < 0) {
      firstNumber = number;
      saveFrame(options.out, "capture-first", pixels, w, h, number);
    }
    lastNumber = number;
    ++copied;
  }
  const double seconds = (GetTickCount64() - t0) / 1000.0;
  saveFrame(options.out, "capture-last", pixels, w, h, lastNumber);
  shutDown(camera);
  vcam::UnregisterAll(false);
  const int made = lastNumber - firstNumber + 1;
  std::printf("copied %d frames in %.2f s (%.1f per second); camera frames %d to %d\n", copied, seconds,
              copied / seconds, firstNumber, lastNumber);

  showcase::ReportSection report("25", "capture", "gvortelleVideo: camera capture");
  report.text("A virtual camera of the test bench (a source filter registered as a video input "
              "device) captured through the VideoCapture natives, polled the way the Java class does. "
              "Each frame carries its number in its top-left pixel over a moving gradient; the number "
              "read back from the copied pixels is printed in the strip under each picture. Frames copied equal to "
              "the camera's frames in that time means none was lost or copied twice.");
  report.image("capture-first.png", "first frame copied (camera frame " + std::to_string(firstNumber) + ")");
  report.image("capture-last.png", "last frame copied (camera frame " + std::to_string(lastNumber) + ")");
  char text[64];
  report.figure("device", "Orvane Virtual Camera");
  report.figure("size", std::to_string(w) + " x " + std::to_string(h));
  std::snprintf(text, sizeof text, "%.1f per second (%d in %.2f s)", copied / seconds, copied, seconds);
  report.figure("frames copied", text);
  report.figure("camera frames in that time", std::to_string(made));
  const bool passed = copied > 0 && made == copied && w == 320 && h == 240 && copied / seconds > 25;
  report.files("gvortelleVideo.dll");
  report.summary("the virtual camera found, 2 s captured at 320 x 240 / 30 fps, every camera frame copied once",
                 passed, std::string(text));
  if (!report.write(options.out)) std::fprintf(stderr, "cannot write the report section\n");
  CoUninitialize();
  return copied > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return showcase::runMain("showcase_capture", argc, argv, run); }
