// A stand-in for the Java runtime that frees gvortelleVideo.dll while one of its graphs runs, as
// a runtime does when the class loader that loaded it goes (a page left without nShutDown):
//   video_unload_probe movie PATH     a movie playing
//   video_unload_probe camera         the first camera capturing (the caller registers one)
//   video_unload_probe export PATH    an export waiting in its handshake for the next picture
//   video_unload_probe graph-call     a call of the export into the platform's graph left running
//                                     past its bound (video_graph_call.dll holds the export's code)
// Each marks in brackets what it sees: the unload and whether the module stayed mapped; whether
// the graph's callbacks went on after it; then, loaded again as a new class loader would, the
// same module, the graph shut down and the library freed, and whether the module went then.
// A module that goes while its graph runs takes this process down with the next callback.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "rni_standin.h"

namespace {

constexpr const char* kLibrary = "gvortelleVideo.dll";

void say(const char* format, int value) {
  std::printf(format, value);
  std::printf("\n");
  std::fflush(stdout);
}

int32_t load(RniObject* o, int position) {
  return __atomic_load_n(reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + position), __ATOMIC_ACQUIRE);
}
void store(RniObject* o, int position, int32_t v) {
  __atomic_store_n(reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + position), v, __ATOMIC_RELEASE);
}

void pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Waits (pumping this thread's messages) until the field at POSITION is VALUE.
bool waitField(RniObject* o, int position, int32_t value, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < end) {
    if (load(o, position) == value) return true;
    pump();
    Sleep(5);
  }
  return load(o, position) == value;
}

bool libraryMapped(const char* name = kLibrary) { return GetModuleHandleA(name) != nullptr; }

template <typename F>
F native(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The runtime's reference goes; the module must stay while the graph exists.
void unload(HMODULE module, const char* name = kLibrary) {
  const BOOL freed = FreeLibrary(module);
  std::printf("[unload %d, still mapped %d]\n", static_cast<int>(freed), static_cast<int>(libraryMapped(name)));
  std::fflush(stdout);
}

// A new class loader loads the library again; SHUTDOWN ends the graph through it, then it is
// freed once more.
template <typename Shutdown>
void reloadShutDownAndUnload(HMODULE before, Shutdown shutdown) {
  const HMODULE again = LoadLibraryA(kLibrary);
  say("[loaded again, same module %d]", again == before);
  if (again == nullptr) return;
  shutdown(again);
  FreeLibrary(again);
  say("[unloaded after the shutdown %d]", !libraryMapped());
}

using IntFn = int32_t(__cdecl*)(RniObject*);
using VoidFn = void(__cdecl*)(RniObject*);

int movie(const char* path) {
  constexpr int kFrameReady = 16, kGraphActive = 24, kObjectBytes = 32;
  const HMODULE module = LoadLibraryA(kLibrary);
  if (module == nullptr) return 10;
  auto init = native<int32_t(__cdecl*)(RniObject*, RniString*)>(module, "gvortelle_video_Video_nInit");
  auto run = native<VoidFn>(module, "gvortelle_video_Video_nRun");
  auto setRate = native<void(__cdecl*)(RniObject*, double)>(module, "gvortelle_video_Video_nSetRate");
  RniObject* video = rnitest_newObject(kObjectBytes);
  if (init(video, rnitest_newString(path)) != 1) return 11;
  store(video, kGraphActive, 1);
  setRate(video, 0.5);  // a 3 s movie plays for 6 s: frames go on well after the unload
  run(video);
  say("[first frame %d]", waitField(video, kFrameReady, 1, 10000));
  store(video, kFrameReady, 0);

  unload(module);
  int frames = 0;
  for (int i = 0; i < 3; ++i) {
    if (!waitField(video, kFrameReady, 1, 3000)) break;
    store(video, kFrameReady, 0);
    ++frames;
  }
  say("[frames after the unload %d]", frames);

  reloadShutDownAndUnload(module, [&](HMODULE again) {
    say("[shutdown %d]", native<IntFn>(again, "gvortelle_video_Video_nShutDown")(video));
  });
  return 0;
}

int camera() {
  constexpr int kFrameReady = 16, kObjectBytes = 32;
  const HMODULE module = LoadLibraryA(kLibrary);
  if (module == nullptr) return 10;
  RniObject* capture = rnitest_newObject(kObjectBytes);
  if (native<IntFn>(module, "gvortelle_video_VideoCapture_nInit")(capture) != 1) return 11;
  say("[first frame %d]", waitField(capture, kFrameReady, 1, 10000));
  store(capture, kFrameReady, 0);

  unload(module);
  int frames = 0;
  for (int i = 0; i < 3; ++i) {
    if (!waitField(capture, kFrameReady, 1, 3000)) break;
    store(capture, kFrameReady, 0);
    ++frames;
  }
  say("[frames after the unload %d]", frames);

  reloadShutDownAndUnload(module, [&](HMODULE again) {
    RniIntArray* pixels = rnitest_newIntArray(320 * 240);
    pixels->elements[0] = 0;
    native<int32_t(__cdecl*)(RniObject*, RniIntArray*)>(again, "gvortelle_video_VideoCapture_nGetFrameData")(
        capture, pixels);
    say("[frame read %d]", (static_cast<uint32_t>(pixels->elements[0]) >> 24) == 0xFF);
    native<IntFn>(again, "gvortelle_video_VideoCapture_nShutDown")(capture);
  });
  return 0;
}

int exportWindow(const char* path) {
  constexpr int kReady = 8, kTaken = 12, kCounter = 20, kIncrement = 24, kCompressor = 40, kObjectBytes = 48;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "OrvaneUnloadProbeWindow";
  RegisterClassA(&wc);
  const HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, wc.lpszClassName, "unload", WS_POPUP | WS_VISIBLE, 0, 0,
                                      64, 48, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) return 12;
  pump();

  const HMODULE module = LoadLibraryA(kLibrary);
  if (module == nullptr) return 10;
  RniObject* exporter = rnitest_newObject(kObjectBytes);
  const double increment = 100.0;
  std::memcpy(reinterpret_cast<char*>(exporter) + kIncrement, &increment, sizeof increment);
  store(exporter, kCompressor, -1);
  native<void(__cdecl*)(RniObject*, RniString*, int32_t)>(module, "gvortelle_video_VideoExport_nInit")(
      exporter, rnitest_newString(path), static_cast<int32_t>(reinterpret_cast<intptr_t>(window)));
  if (load(exporter, 4) == 0) return 11;
  native<VoidFn>(module, "gvortelle_video_VideoExport_nRun")(exporter);
  // The first picture, through the handshake.
  store(exporter, kReady, 1);
  say("[first frame taken %d]", waitField(exporter, kTaken, 1, 10000) && load(exporter, kCounter) == 1);
  store(exporter, kTaken, 0);

  // The worker now polls for the next picture inside the library.
  Sleep(100);
  unload(module);
  Sleep(300);  // about ten polls
  store(exporter, kReady, 1);
  say("[frame taken after the unload %d]", waitField(exporter, kTaken, 1, 10000) && load(exporter, kCounter) == 2);

  reloadShutDownAndUnload(module, [&](HMODULE again) {
    native<VoidFn>(again, "gvortelle_video_VideoExport_nStop")(exporter);
    native<VoidFn>(again, "gvortelle_video_VideoExport_nShutdown")(exporter);
  });
  DestroyWindow(window);
  return 0;
}

// The call waits until the library has been freed; when it then ends, its thread leaves the
// library's code and the library unloads.
int graphCall() {
  constexpr const char* kCalls = "video_graph_call.dll";
  const HMODULE module = LoadLibraryA(kCalls);
  if (module == nullptr) return 10;
  auto leaveRunning = native<int(__cdecl*)(HANDLE)>(module, "graphcall_leaveRunning");
  if (leaveRunning == nullptr) return 11;
  const HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  say("[returned in time %d]", leaveRunning(letGo));
  unload(module, kCalls);
  SetEvent(letGo);
  const ULONGLONG end = GetTickCount64() + 10000;
  while (libraryMapped(kCalls) && GetTickCount64() < end) Sleep(10);
  say("[unloaded when the call ended %d]", !libraryMapped(kCalls));
  Sleep(200);  // a thread faulting in unmapped code would do so by now
  CloseHandle(letGo);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  CoInitialize(nullptr);
  const std::string mode = argv[1];
  if (mode == "movie" && argc == 3) return movie(argv[2]);
  if (mode == "camera") return camera();
  if (mode == "export" && argc == 3) return exportWindow(argv[2]);
  if (mode == "graph-call") return graphCall();
  return 64;
}
