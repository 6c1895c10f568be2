// The fault sweep of gvortelleVideo.dll: movie open, play, seek and close; camera open, frames and
// shut down against the virtual camera; window export with and without a compressor; the
// compressor catalogue. Every platform call each makes is failed in turn (testing/fault).
//   video_fault_sweep [--full] [--only SCENARIO] [--bound SECONDS]
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fault/fault_sweep.h"
#include "rni_standin.h"
#include "vcam_registry.h"

namespace {

// exportRun deletes this log before each run and searches it afterwards, so the text found there
// belongs to that run alone.
const char kLog[] = "c:\\orvane_video.log";

// Looks an export up by its composed name: "Video" and "nInit" give gvortelle_video_Video_nInit. A
// name the module does not export yields null, and callers use the pointer without a check, so the
// spelling must match the export exactly. F must state the export's true signature and calling
// convention, as the cast verifies neither.
template <typename F>
F native(const char* javaClass, const char* method) {
  const std::string name = "gvortelle_video_" + std::string(javaClass) + "_" + method;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(fault::sweepModule(), name.c_str())));
}

// The position is a byte offset from the start of the object, not an index of fields.
int32_t& field(RniObject* o, int position) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + position);
}
// The slot may be written by another thread while this one polls. The acquire load keeps the
// compiler from caching the value, and makes what was written before a matching release store
// visible.
int32_t load(RniObject* o, int position) { return __atomic_load_n(&field(o, position), __ATOMIC_ACQUIRE); }

// Polls about every 2 ms until the slot holds exactly 1; any other value counts as not set. With
// ms at 0 the slot is not looked at and the answer is false.
bool waitFlag(RniObject* o, int position, DWORD ms) {
  for (const ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(2))
    if (load(o, position) == 1) return true;
  return false;
}

// A file that cannot be opened reads as an empty string, which aviFrames answers with -1 and
// exportReportedFailure with false. Binary mode keeps the bytes of an AVI unchanged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wine maps Z: to the root of the Unix file system. With the variable unset, raw.avi becomes
// Z:\tmp\raw.avi.
std::string moviePath(const char* name) {
  const char* dir = std::getenv("ORVANE_TEST_MOVIES");
  std::string path = std::string("Z:") + (dir ? dir : "/tmp") + "/" + name;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// GetTempPathA ends its answer with a backslash, so the name is appended directly.
std::string scratch(const char* name) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  return std::string(temp) + name;
}

bool opaque(const RniIntArray* pixels, int count) {
  // The alpha byte is the top one. The cast to unsigned matters: 0xFF000000 shifted as a signed
  // number would give -1 instead of 0xFF, and an opaque pixel would fail.
  for (int i = 0; i < count; ++i)
    if ((static_cast<uint32_t>(pixels->elements[i]) >> 24) != 0xFF) return false;
  return true;
}

// ---- movies ----

constexpr int kVideoFrameReady = 16, kVideoGraphActive = 24, kVideoBytes = 32;

// The exports are looked up when a Movie is constructed. movieRun keeps one in a static, so the
// module must be loaded before the first run and stay at the same address afterwards.
struct Movie {
  using IntFn = int32_t(__cdecl*)(RniObject*);
  using VoidFn = void(__cdecl*)(RniObject*);
  using DoubleFn = double(__cdecl*)(RniObject*);
  using SetDoubleFn = void(__cdecl*)(RniObject*, double);
  int32_t(__cdecl* init)(RniObject*, RniString*) = native<decltype(init)>("Video", "nInit");
  IntFn shutDown = native<IntFn>("Video", "nShutDown");
  IntFn width = native<IntFn>("Video", "nGetWidth");
  IntFn height = native<IntFn>("Video", "nGetHeight");
  IntFn ended = native<IntFn>("Video", "nIsMovieEnded");
  VoidFn run = native<VoidFn>("Video", "nRun");
  VoidFn stop = native<VoidFn>("Video", "nStop");
  DoubleFn duration = native<DoubleFn>("Video", "nGetDuration");
  DoubleFn position = native<DoubleFn>("Video", "nGetCurrentPosition");
  SetDoubleFn setPosition = native<SetDoubleFn>("Video", "nSetCurrentPosition");
  void(__cdecl* frameData)(RniObject*, RniIntArray*) = native<decltype(frameData)>("Video", "nGetFrameData");
};

// kOpen only opens and shuts down; kPlay adds run, one frame and stop; kSeek also sets the
// position before running and queries the movie afterwards.
enum class MovieSteps { kOpen, kPlay, kSeek };

// raw.avi: 160 x 120, 3 s. A movie the library says it opened has that size; a frame it says is
// ready holds opaque pixels.
std::string movieRun(MovieSteps steps) {
  static Movie m;
  // One object for the process, as a Java page keeps its player: records live as long as the
  // process, so a fresh object per run would grow by one record each time.
  static RniObject* v = rnitest_newObject(kVideoBytes);
  RniIntArray* pixels = rnitest_newIntArray(160 * 120);
  std::string reason;
  const int32_t opened = m.init(v, rnitest_newString(moviePath("raw.avi").c_str()));
  // The object is shared by all runs, so a 1 left by an earlier one would end the wait below at
  // once, before this movie delivered anything.
  field(v, kVideoFrameReady) = 0;  // the Java side clears the flag it saw
  // A refused open is no error here, since a failed platform call may well cause it. The later
  // calls are still made, so they are also exercised on an object that did not open.
  if (opened == 1) {
    field(v, kVideoGraphActive) = 1;
    if (m.width(v) != 160 || m.height(v) != 120)
      reason = "nInit answered 1 but the size is " + std::to_string(m.width(v)) + " x " + std::to_string(m.height(v));
  }
  if (steps != MovieSteps::kOpen) {
    if (steps == MovieSteps::kSeek) m.setPosition(v, 2.0);
    m.run(v);
    // The wait is skipped when the open failed, which spares such runs the 3 s. Running out of
    // time gives no reason either: only a frame announced as ready and then found not opaque does.
    if (opened == 1 && waitFlag(v, kVideoFrameReady, 3000)) {
      m.frameData(v, pixels);
      if (!opaque(pixels, 160 * 120) && reason.empty())
        reason = "the frame-ready flag was set but the frame is not the movie's";
    }
    if (steps == MovieSteps::kSeek) {
      // The answers are dropped; the calls are made so that the platform calls inside them are
      // part of the scenario.
      m.position(v);
      m.duration(v);
      m.ended(v);
    }
    m.stop(v);
  }
  // Set again because a failed open skipped the assignment above; nShutDown thus finds the slot at
  // 1 in every run.
  field(v, kVideoGraphActive) = 1;
  m.shutDown(v);
  rnitest_freeObject(reinterpret_cast<RniObject*>(pixels));
  return reason;
}

// ---- camera ----

constexpr int kCaptureBytes = 32;

std::wstring cameraDll() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  // Keeps everything up to and including the last backslash, so the camera library is expected
  // beside the test program. Without a backslash, npos + 1 wraps to 0 and the bare file name
  // remains.
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"vcam.dll";
}

// The 64 x 48 set here must agree with the size and the pixel array in cameraRun. The registration
// outlasts this function; main removes it.
void registerCamera() {
  vcam::Settings s;
  s.width = 64;
  s.height = 48;
  vcam::WriteSettings(s);
  vcam::RegisterDevices(cameraDll(), {{L"1", L"Orvane Virtual Camera"}}, false);
}

std::string cameraRun() {
  using IntFn = int32_t(__cdecl*)(RniObject*);
  static const IntFn init = native<IntFn>("VideoCapture", "nInit");
  static const IntFn shutDown = native<IntFn>("VideoCapture", "nShutDown");
  static const IntFn width = native<IntFn>("VideoCapture", "nGetWidth");
  static const IntFn height = native<IntFn>("VideoCapture", "nGetHeight");
  static const auto frame = native<int32_t(__cdecl*)(RniObject*, RniIntArray*)>("VideoCapture", "nGetFrameData");
  static RniObject* c = rnitest_newObject(kCaptureBytes);
  RniIntArray* pixels = rnitest_newIntArray(64 * 48);
  std::string reason;
  if (init(c) == 1) {
    if (width(c) != 64 || height(c) != 48)
      reason = "nInit answered 1 but the size is " + std::to_string(width(c)) + " x " + std::to_string(height(c));
    // Asks every 5 ms until a frame is answered, and judges only that first one. No frame within 3
    // s is accepted, as a failed platform call may stop delivery.
    for (const ULONGLONG end = GetTickCount64() + 3000; GetTickCount64() < end; Sleep(5)) {
      if (frame(c, pixels) == 1) {
        if (!opaque(pixels, 64 * 48) && reason.empty()) reason = "nGetFrameData answered 1 with no picture";
        break;
      }
    }
  }
  // Called whether or not nInit succeeded, so a camera that opened halfway is shut down too.
  shutDown(c);
  rnitest_freeObject(reinterpret_cast<RniObject*>(pixels));
  return reason;
}

// ---- window export ----

constexpr int kExportRecord = 4, kExportReady = 8, kExportCounter = 20, kExportIncrement = 24,
              kExportCompressor = 40, kExportBytes = 48;
constexpr int kExportFrames = 5;

HWND g_window = nullptr;

// Handles what is already queued and returns without waiting. Messages go to the thread that
// created the window, so this must run on the thread that called makeWindow.
void pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// A popup has no frame, so the whole 64 x 48 is client area, and topmost keeps ordinary windows
// from covering it. DefWindowProc erases it with the gray brush whenever exportRun invalidates it.
void makeWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
  wc.lpszClassName = "OrvaneFaultSweepWindow";
  RegisterClassA(&wc);
  g_window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, "fault sweep", WS_POPUP | WS_VISIBLE,
                             40, 40, 64, 48, nullptr, nullptr, nullptr, nullptr);
  pump();
}

// Video frames stored in an AVI file (chunks "##db"/"##dc" of its movi list), -1 when it is no
// AVI file.
int aviFrames(const std::string& path) {
  const std::string bytes = readFile(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "AVI ") != 0) return -1;
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  int frames = 0;
  bool movi = false;
  // Walks the chunks, entering LIST chunks.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (id == "LIST") {
      if (at + 12 > bytes.size()) break;
      // The list's type decides whether the chunks that follow count as frames, until the next
      // LIST header changes it. Advancing 12 bytes passes the id, size and type and lands on the
      // list's first child.
      movi = bytes.compare(at + 8, 4, "movi") == 0;
      at += 12;
      continue;
    }
    if (movi && (id.compare(2, 2, "db") == 0 || id.compare(2, 2, "dc") == 0)) ++frames;
    // RIFF pads chunks to an even length, and the size field leaves the pad out: a chunk of 5
    // bytes advances 8 + 5 + 1 = 14. Without the pad, every later header would be read one byte
    // off.
    at += 8 + size + (size & 1);
  }
  return frames;
}

// A failure the export reported in its log (the only report it makes besides the handshake).
bool exportReportedFailure(const std::string& log) {
  // A case-sensitive search for any of these words anywhere in the log. They are tied to the
  // library's wording: if a message there changes, a reported failure would count as a silent one.
  for (const char* word : {"refused", "not run", "does not run", "not connected", "cannot", "failed", "no filter graph",
                           "no capture graph", "no platform file writer", "nothing recorded"})
    if (log.find(word) != std::string::npos) return true;
  return false;
}

// Drives one export by playing the other side of the frame handshake: set the ready flag, then
// wait for the counter to move. A negative compressor selects the raw file name, others the codec
// one.
std::string exportRun(int32_t compressor) {
  using VoidFn = void(__cdecl*)(RniObject*);
  static const auto init = native<void(__cdecl*)(RniObject*, RniString*, int32_t)>("VideoExport", "nInit");
  static const VoidFn run = native<VoidFn>("VideoExport", "nRun");
  static const VoidFn stop = native<VoidFn>("VideoExport", "nStop");
  static const VoidFn shutdown = native<VoidFn>("VideoExport", "nShutdown");
  const std::string file = scratch(compressor < 0 ? "fault_sweep_raw.avi" : "fault_sweep_codec.avi");
  // A file left over from an earlier run would otherwise be counted as this run's frames.
  DeleteFileA(file.c_str());
  DeleteFileA(kLog);
  static RniObject* o = rnitest_newObject(kExportBytes);
  const double increment = 40.0;
  // The increment is a double at byte 24, filling bytes 24 to 31; memcpy stores it without relying
  // on alignment or aliasing.
  std::memcpy(reinterpret_cast<char*>(o) + kExportIncrement, &increment, sizeof increment);
  field(o, kExportCompressor) = compressor;
  const bool trace = std::getenv("ORVANE_FAULT_TRACE") != nullptr;
  const ULONGLONG t0 = GetTickCount64();
  const auto step = [&](const char* what) {
    if (trace) std::fprintf(stderr, "  export %s at %llu ms\n", what, GetTickCount64() - t0);
  };
  // Window handles carry only 32 significant bits, even in a 64-bit process, so the handle
  // survives the narrowing.
  init(o, rnitest_newString(file.c_str()), static_cast<int32_t>(reinterpret_cast<intptr_t>(g_window)));
  // A zero record means nothing was built. The frame loop is then skipped, which avoids its
  // timeout, but run, stop and shutdown are still called.
  const bool built = load(o, kExportRecord) != 0;
  step("initialised");
  run(o);
  step("running");
  int taken = 0;
  for (int k = 0; k < kExportFrames && built; ++k) {
    InvalidateRect(g_window, nullptr, TRUE);
    pump();
    // Read before the flag is raised. Read afterwards, it could already include this frame, and
    // the wait would see no change and time out.
    const int32_t before = load(o, kExportCounter);
    __atomic_store_n(&field(o, kExportReady), 1, __ATOMIC_RELEASE);
    bool moved = false;
    for (const ULONGLONG end = GetTickCount64() + 1500; !moved && GetTickCount64() < end; Sleep(1))
      moved = load(o, kExportCounter) != before;
    // One frame not taken within 1.5 s ends the driving. With fewer than five taken, the check at
    // the end does not apply.
    if (!moved) break;
    ++taken;
  }
  step("frames driven");
  stop(o);
  step("stopped");
  shutdown(o);
  step("shut down");
  std::string reason;
  // Counted only after shutdown, when the export has been told to finish with the file.
  const int stored = aviFrames(file);
  // Only silent loss is an error: five frames taken, 3 stored and no failure word in the log gives
  // a reason, as does -1 for no AVI. With a failure logged, the same loss is accepted.
  if (taken == kExportFrames && stored < kExportFrames && !exportReportedFailure(readFile(kLog)))
    reason = "all " + std::to_string(kExportFrames) + " frames answered as taken, the file holds " +
             (stored < 0 ? std::string("no AVI") : std::to_string(stored)) + ", and the log reports no failure";
  DeleteFileA(file.c_str());
  return reason;
}

// Has no check of its own and returns no reason, so only what the sweep itself observes, such as a
// leak, can count against it. Reading at most 16 names bounds the run whatever the count says.
std::string catalogueRun() {
  static const auto init = native<void(__cdecl*)(RniObject*)>("VideoExportInfo", "nInit");
  static const auto count = native<int32_t(__cdecl*)(RniObject*)>("VideoExportInfo", "nGetCompressorsCount");
  static const auto name = native<RniString*(__cdecl*)(RniObject*, int32_t)>("VideoExportInfo", "nGetCompressorName");
  static RniObject* o = rnitest_newObject(16);
  init(o);
  const int32_t n = count(o);
  for (int32_t i = 0; i < n && i < 16; ++i) name(o, i);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  CoInitialize(nullptr);  // the Java runtime's thread has COM
  fault::Sweep sweep{"video", "gvortelleVideo.dll", {}, {}};
  // The optional third entry prepares what a scenario relies on: cameraRun needs the registered
  // device, and exportRun needs g_window.
  sweep.scenarios = {
      {"movie-open-close", [] { return movieRun(MovieSteps::kOpen); }},
      {"movie-play", [] { return movieRun(MovieSteps::kPlay); }},
      {"movie-seek", [] { return movieRun(MovieSteps::kSeek); }},
      {"camera", cameraRun, registerCamera},
      {"export-raw", [] { return exportRun(-1); }, makeWindow},
      {"export-compressor", [] { return exportRun(0); }, makeWindow},
      {"compressor-catalogue", catalogueRun},
  };
  // Defects found by this sweep and not mended yet: listed here, so the sweep counts new ones only.
  const char* kAllocatorRefused = "Wine's, i686 build under Wine 10 only: with the renderer's memory allocator not "
                                  "created its pin offers none, the platform's pin upstream makes its own, and each "
                                  "movie graph keeps about 69 handles instead of the 35 that every movie graph keeps "
                                  "there, the platform's own filters alike; nothing of ours outlives the graph "
                                  "(MoviePlayer.AGraphWhoseRendererHasNoAllocatorIsReleasedWhole). The second "
                                  "CoTaskMemAlloc of a movie's build leaves the same, not traced further";
  const char* kWaitRefused = "as the export is built: a wait on its graph call that does not answer that the call "
                             "ended counts as a platform graph that never returned, which is left to it, never "
                             "released (seen once WaitForSingleObject joined the fault layer's table)";
  // Scenario names must match those above. The number separates calls of the same function: 2
  // stands for the second CoTaskMemAlloc described in the text.
  sweep.known = {
      {"export-raw", "kernel32.dll!WaitForSingleObject", 0, "leak", kWaitRefused},
      {"export-compressor", "kernel32.dll!WaitForSingleObject", 0, "leak", kWaitRefused},
      {"movie-open-close", "ole32.dll!CoCreateInstance(MemoryAllocator)", 0, "leak", kAllocatorRefused},
      {"movie-open-close", "ole32.dll!CoTaskMemAlloc", 2, "leak", kAllocatorRefused},
      {"movie-play", "ole32.dll!CoTaskMemAlloc", 2, "leak", kAllocatorRefused},
      {"movie-seek", "ole32.dll!CoTaskMemAlloc", 2, "leak", kAllocatorRefused},
      {"movie-play", "ole32.dll!CoCreateInstance(MemoryAllocator)", 0, "leak", kAllocatorRefused},
      {"movie-seek", "ole32.dll!CoCreateInstance(MemoryAllocator)", 0, "leak", kAllocatorRefused},
  };
  const int result = fault::sweepMain(argc, argv, sweep);
  // A process whose first argument starts with --child leaves the camera registered; any other
  // removes it when its sweep is over. The argc test comes first, so argv[1] is read only when it
  // exists.
  if (argc < 2 || std::strncmp(argv[1], "--child", 7) != 0) vcam::UnregisterAll(false);
  return result;
}
