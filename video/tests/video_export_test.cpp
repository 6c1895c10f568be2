// The window export under Wine: the window source's pin on its own (types, checks, times), the
// screen grab, the compressor catalogue with its message boxes, and whole recordings made through
// the natives and the handshake, with the AVI files checked by ffprobe and decoded by ffmpeg.
#include <windows.h>
#include <winternl.h>
#include <io.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base_filter.h"
#include "compressors_win32.h"
#include "fault/fault_layer.h"
#include "file_writer_win32.h"
#include "push_source_window_win32.h"
#include "rni_standin.h"
#include "screen_grab_win32.h"
#include "kit_fakes.h"
#include "source_fakes.h"
#include "video_log.h"
#include "window_export_win32.h"
#include "win/box_watcher.h"
#include "win/gdi_count.h"
#include "../../util/tests/test_files.h"

namespace {

// ---- the library's natives, through the DLL as the runtime calls them ----

struct ExportNatives {
  using InitFn = void(__cdecl*)(RniObject*, RniString*, int32_t);
  using VoidFn = void(__cdecl*)(RniObject*);
  using CountFn = int32_t(__cdecl*)(RniObject*);
  using NameFn = RniString*(__cdecl*)(RniObject*, int32_t);
  // The names are looked up in the body, after the module handle is set, because get() reads it. A
  // failed load or lookup is not reported here; Export::SetUp asserts the module and init before a
  // test calls anything.
  ExportNatives() : module(LoadLibraryA("gvortelleVideo.dll")) {
    init = get<InitFn>("VideoExport_nInit");
    run = get<VoidFn>("VideoExport_nRun");
    stop = get<VoidFn>("VideoExport_nStop");
    shutdown = get<VoidFn>("VideoExport_nShutdown");
    infoInit = get<VoidFn>("VideoExportInfo_nInit");
    count = get<CountFn>("VideoExportInfo_nGetCompressorsCount");
    name = get<NameFn>("VideoExportInfo_nGetCompressorName");
  }
  template <typename F>
  F get(const char* method) {
    // "VideoExport_nRun" becomes "gvortelle_video_VideoExport_nRun", the name under which the DLL
    // exports it.
    const std::string full = "gvortelle_video_" + std::string(method);
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, full.c_str())));
  }
  HMODULE module;
  InitFn init = nullptr;
  VoidFn run = nullptr, stop = nullptr, shutdown = nullptr, infoInit = nullptr;
  CountFn count = nullptr;
  NameFn name = nullptr;
};

// The DLL is loaded on the first call and is not unloaded again, so the function pointers stay
// good for the whole process and can be called from several threads.
ExportNatives& lib() {
  static ExportNatives natives;
  return natives;
}

// VideoExport's fields.
constexpr int kRecord = 4, kReady = 8, kTaken = 12, kCounter = 20, kIncrement = 24, kCompressor = 40;
// The constants above are byte offsets, so the object must reach past the last field: the 4-byte
// compressor index at 40 ends at 44, and the increment, a double, fills 24 to 31.
constexpr int kExportObjectBytes = 48;

// The fields are shared with the library's threads while a recording runs. The acquire load pairs
// with a release store, so whatever was written before the flag or counter is visible once its new
// value is.
int32_t load(RniObject* o, int position) {
  return __atomic_load_n(reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + position), __ATOMIC_ACQUIRE);
}
void store(RniObject* o, int position, int32_t v) {
  __atomic_store_n(reinterpret_cast<int32_t*>(reinterpret_cast<char*>(o) + position), v, __ATOMIC_RELEASE);
}
// Plain, not atomic: it is used while the object is being built, before a native has seen it.
void storeDouble(RniObject* o, int position, double v) {
  std::memcpy(reinterpret_cast<char*>(o) + position, &v, sizeof v);
}

RniObject* newExport(double frameIncrement, int32_t compressorIndex) {
  RniObject* o = rnitest_newObject(kExportObjectBytes);
  storeDouble(o, kIncrement, frameIncrement);
  store(o, kCompressor, compressorIndex);
  return o;
}

// ---- a window that shows one colour per frame number ----

// Frame K's colour: each channel one of 0, 85, 170, 255, so 64 numbers survive a lossy or
// palette recording and read back by rounding.
COLORREF colourOf(int k) {
  // The number is split into base-4 digits, lowest in red, then green, then blue. For k = 27 the
  // digits are 3, 2, 1, which gives RGB(255, 170, 85). From 64 on the colours repeat, so a test
  // must not tell more than 64 frames apart.
  return RGB((k % 4) * 85, ((k / 4) % 4) * 85, ((k / 16) % 4) * 85);
}
// The inverse of colourOf. Rounding to the nearest level forgives an error of up to 42 in each
// channel: (250, 168, 90) still reads as 3, 2, 1 and gives 3 + 8 + 16 = 27.
int numberOf(int r, int g, int b) {
  auto level = [](int v) { return std::lround(v / 85.0); };
  return static_cast<int>(level(r) + 4 * level(g) + 16 * level(b));
}

// Empties the calling thread's message queue without blocking. Messages belong to the thread that
// created the window, so it must run on that one.
void pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

class ColourWindow {
 public:
  ColourWindow(int x, int y, int w, int h) : rect_{x, y, x + w, y + h} {
    static const bool registered = [] {
      WNDCLASSA wc = {};
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "OrvaneExportTestWindow";
      return RegisterClassA(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    hwnd_ = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "OrvaneExportTestWindow", "export", WS_POPUP | WS_VISIBLE,
                            x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd_, nullptr);
    pump();
  }
  ~ColourWindow() {
    DestroyWindow(hwnd_);
    pump();
  }
  int32_t handle() const { return static_cast<int32_t>(reinterpret_cast<intptr_t>(hwnd_)); }
  HWND hwnd() const { return hwnd_; }

  // Paints the whole window and waits until the screen shows it (the X server draws
  // asynchronously; on a loaded machine, or with the 32-bit side emulated, that can take long).
  // False when it did not show within 10 s.
  bool show(COLORREF colour) {
    HDC dc = GetDC(hwnd_);
    HBRUSH brush = CreateSolidBrush(colour);
    RECT all = {0, 0, rect_.right - rect_.left, rect_.bottom - rect_.top};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    ReleaseDC(hwnd_, dc);
    GdiFlush();
    HDC screen = GetDC(nullptr);
    const int px = std::max<int>(rect_.left, 0) + 1, py = std::max<int>(rect_.top, 0) + 1;
    const int qx = std::min<int>(rect_.right, 1024) - 2, qy = std::min<int>(rect_.bottom, 768) - 2;
    bool shown = false;
    for (const ULONGLONG until = GetTickCount64() + 10000; !shown && GetTickCount64() < until;) {
      pump();
      shown = GetPixel(screen, px, py) == colour && GetPixel(screen, qx, qy) == colour;
      if (!shown) Sleep(2);
    }
    ReleaseDC(nullptr, screen);
    return shown;
  }

 private:
  RECT rect_;
  HWND hwnd_ = nullptr;
};

// ---- the host's tools on a recording ----

struct Probe {
  // The -1 stays when the probe yields no count, so a failed probe differs from a recording of no
  // frames.
  int frames = -1, width = 0, height = 0;
  double duration = 0;
  std::string codec;
};

// The host's tools need a Unix path, while the tests carry Windows paths. The single quotes keep
// the shell from interpreting blanks and other special characters.
std::string quoted(const std::string& windowsPath) { return "'" + utiltest::unixPath(windowsPath) + "'"; }

Probe probe(const utiltest::TempFolder& folder, const std::string& file) {
  const std::string out = folder / "probe.txt", marker = folder / "probe.done";
  // The marker has the same name for each probe in a folder, so one left by an earlier call has to
  // go before the command starts.
  DeleteFileA(marker.c_str());
  // With -count_frames ffprobe reads the whole stream and counts, so the number does not come from
  // the file's header.
  utiltest::runHostCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                           "stream=nb_read_frames,width,height,codec_name:format=duration -of default=nw=1 " +
                               quoted(file) + " > " + quoted(out) + " 2>&1",
                           marker);
  Probe p;
  std::istringstream lines(utiltest::readFile(out));
  // Each result is a line such as "nb_read_frames=40". Error text goes to the same file, and a
  // line without '=' is skipped. A key that does not occur leaves its default in the Probe.
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "width") p.width = std::atoi(value.c_str());
    if (key == "height") p.height = std::atoi(value.c_str());
    if (key == "nb_read_frames") p.frames = std::atoi(value.c_str());
    if (key == "duration") p.duration = std::atof(value.c_str());
  }
  return p;
}

// The frame numbers ffmpeg decodes, one per stored frame, read from each frame's centre.
// SCALED decodes each frame at 16 x 12 pixels (every test frame is one colour), for long files.
std::vector<int> decodedNumbers(const utiltest::TempFolder& folder, const std::string& file, int w, int h,
                                bool scaled = false) {
  const std::string out = folder / "frames.rgb", marker = folder / "decode.done";
  DeleteFileA(marker.c_str());
  if (scaled) w = 16, h = 12;
  utiltest::runHostCommand("ffmpeg -v error -y -i " + quoted(file) + " -fps_mode passthrough " +
                               (scaled ? "-vf scale=16:12 " : "") + "-f rawvideo -pix_fmt rgb24 " + quoted(out),
                           marker, 300000);
  const std::string bytes = utiltest::readFile(out);
  const size_t frameBytes = static_cast<size_t>(w) * h * 3;
  std::vector<int> numbers;
  for (size_t at = 0; frameBytes > 0 && at + frameBytes <= bytes.size(); at += frameBytes) {
    const size_t p = at + (static_cast<size_t>(h / 2) * w + w / 2) * 3;
    numbers.push_back(numberOf(static_cast<uint8_t>(bytes[p]), static_cast<uint8_t>(bytes[p + 1]),
                               static_cast<uint8_t>(bytes[p + 2])));
  }
  return numbers;
}

// Standard output of this process (and the library's: both write through msvcrt) while alive.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    // Text printed earlier may still sit in the buffer; flushing first sends it to the old output
    // and keeps it out of the captured file.
    std::fflush(stdout);
    saved_ = _dup(1);
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
    // Descriptor 1 becomes a duplicate of the file's, so fd itself can be closed while output goes
    // on to the file.
    _dup2(fd, 1);
    _close(fd);
  }
  std::string finish() {
    // A saved_ of -1 marks the output as already restored. A second call, such as the
    // destructor's, then only reads the file again. The flush has to come before the switch back,
    // or the last captured text would land on the real output.
    if (saved_ >= 0) {
      std::fflush(stdout);
      _dup2(saved_, 1);
      _close(saved_);
      saved_ = -1;
    }
    return utiltest::readFile(path_);
  }
  ~StdoutCapture() { finish(); }

 private:
  std::string path_;
  int saved_ = -1;
};

std::string logText() { return utiltest::readFile(kVideoLogPath); }

// Each write made to standard output while alive, one by one: standard output is an unbuffered
// stream into a message pipe, whose every message is one write (as on a console or the null
// device, where the C runtime keeps no buffer either).
class StdoutWrites {
 public:
  StdoutWrites() {
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\orvane-stdout-%lu", GetCurrentProcessId());
    server_ = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0,
                               1 << 16, 0, nullptr);
    HANDLE client = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::fflush(stdout);
    saved_ = _dup(1);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(client), _O_WRONLY | _O_BINARY);
    _dup2(fd, 1);
    _close(fd);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  // The writes so far, each as one string; standard output is the old one again.
  std::vector<std::string> finish() {
    if (saved_ >= 0) {
      _dup2(saved_, 1);
      _close(saved_);
      saved_ = -1;
      std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    }
    DWORD waiting = 0;
    while (PeekNamedPipe(server_, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
      std::string message(1 << 16, '\0');
      DWORD got = 0;
      if (!ReadFile(server_, &message[0], static_cast<DWORD>(message.size()), &got, nullptr)) break;
      message.resize(got);
      writes_.push_back(message);
    }
    return writes_;
  }
  ~StdoutWrites() {
    finish();
    CloseHandle(server_);
  }

 private:
  HANDLE server_ = INVALID_HANDLE_VALUE;
  int saved_ = -1;
  std::vector<std::string> writes_;
};


// ---- the Java side of the handshake ----

// Shows frame K's colour, reports it ready, and waits until the native has taken it, for frames
// FIRST to FIRST + COUNT - 1; draws the next picture as soon as the counter says the last is taken.
// False when a frame was not taken within 10 s.
bool driveFrames(RniObject* o, ColourWindow& window, int first, int count) {
  for (int k = first; k < first + count; ++k) {
    if (!window.show(colourOf(k))) return false;
    const int32_t before = load(o, kCounter);
    store(o, kReady, 1);
    const ULONGLONG until = GetTickCount64() + 10000;
    while (load(o, kCounter) == before) {
      if (GetTickCount64() > until) return false;
      Sleep(1);
    }
  }
  return true;
}

// Objects from make() are shut down in TearDown, so a test that stops halfway leaves no recording
// running. Most tests have shut theirs down by then, which makes a repeated shutdown part of what
// is tested.
class Export : public winbench::WithBoxWatcher {
 protected:
  // COM is set up per thread. This covers the thread the tests run on; the race test does the same
  // for the thread it starts.
  static void SetUpTestSuite() { CoInitialize(nullptr); }
  void SetUp() override {
    ASSERT_NE(lib().module, nullptr);
    ASSERT_NE(lib().init, nullptr);
    // With the old log gone, logText() gives only what the current test caused.
    DeleteFileA(kVideoLogPath);
    // Taken before the test creates anything, so TearDown can tell whether each handle the natives
    // took was given back.
    handlesBefore = rnitest_liveHandles();
  }
  void TearDown() override {
    // The shutdowns come before the handle count is compared, since a recording may hold a handle
    // until then.
    for (RniObject* o : objects) lib().shutdown(o);
    EXPECT_EQ(rnitest_liveHandles(), handlesBefore);
    EXPECT_EQ(rnitest_badHandleFrees(), 0);
    WithBoxWatcher::TearDown();
  }
  // TearDown uses the address stored here. A test that moves its object must replace
  // objects.back(), as the collector test does.
  RniObject* make(double frameIncrement, int32_t compressorIndex) {
    objects.push_back(newExport(frameIncrement, compressorIndex));
    return objects.back();
  }
  // Records COUNT frames of WINDOW into NAME; returns the file's path.
  std::string record(RniObject* o, ColourWindow& window, const std::string& name, int count) {
    // A nonzero record field shows that init built something, and shutdown sets it back to 0.
    // Frames are driven from number 0, so picture K is frame K. The path is returned after
    // shutdown, when the file is complete and can be probed.
    const std::string file = folder / name;
    lib().init(o, rnitest_newString(file.c_str()), window.handle());
    EXPECT_NE(load(o, kRecord), 0);
    lib().run(o);
    EXPECT_TRUE(driveFrames(o, window, 0, count));
    lib().stop(o);
    lib().shutdown(o);
    EXPECT_EQ(load(o, kRecord), 0);
    return file;
  }
  void expectFrames(const std::string& file, int w, int h, int count, double frameIncrement) {
    const Probe p = probe(folder, file);
    EXPECT_EQ(p.frames, count) << file;
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    // The length follows from count and increment: 40 frames of 40 ms last 1.6 s. The margin of 2
    // ms leaves room for an increment such as 33.33 ms that the file can only store rounded.
    EXPECT_NEAR(p.duration, count * frameIncrement / 1000.0, 0.002) << file;
    const std::vector<int> numbers = decodedNumbers(folder, file, w, h);
    std::vector<int> expected;
    for (int k = 0; k < count; ++k) expected.push_back(k);
    // Comparing the whole list finds lost, repeated and swapped frames, which the count alone
    // would miss. It needs a count of at most 64, where colourOf starts over.
    EXPECT_EQ(numbers, expected) << file;
  }
  std::vector<RniObject*> objects;
  int handlesBefore = 0;
  utiltest::TempFolder folder{"orvane-export"};
};

// ---- recordings through the handshake ----

TEST_F(Export, UncompressedRecordingHoldsEveryFrameInOrderAtItsRate) {
  ColourWindow window(100, 100, 64, 48);
  // The second increment is not a whole number of milliseconds, so rounding each frame to one
  // would show in the duration: 40 frames would last 1.320 s instead of 1.333 s.
  for (double increment : {40.0, 1000.0 / 30}) {
    RniObject* o = make(increment, -1);
    const std::string name = "raw" + std::to_string(static_cast<int>(increment)) + ".avi";
    const std::string file = record(o, window, name, 40);
    EXPECT_EQ(load(o, kCounter), 40);
    EXPECT_EQ(load(o, kTaken), 1);
    expectFrames(file, 64, 48, 40, increment);
  }
  const std::string log = logText();
  EXPECT_NE(log.find("VideoExport_nInit() \n       compressorIndex: -1\n       frameIncrement: 40.000000\n"),
            std::string::npos);
  EXPECT_NE(log.find(" Window2Avi() step 6\n"), std::string::npos);
}

TEST_F(Export, StopAndRunAgainContinuesTheTimeLine) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  const std::string file = folder / "twice.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  lib().run(o);
  ASSERT_TRUE(driveFrames(o, window, 0, 10));
  // Stopping while the pin waits in the handshake: at once, not after the 3 s wait.
  const ULONGLONG before = GetTickCount64();
  lib().stop(o);
  EXPECT_LT(GetTickCount64() - before, 1000u);
  lib().run(o);
  ASSERT_TRUE(driveFrames(o, window, 10, 10));
  lib().stop(o);
  lib().shutdown(o);
  // The second run rewrites the file, and says so; its frames carry times 10 to 19.
  EXPECT_NE(logText().find("VideoExport_nRun(): " + file +
                           " is written anew from its start: the 10 frames the earlier run stored are no longer in it\n"),
            std::string::npos)
      << logText();
  const Probe p = probe(folder, file);
  EXPECT_GE(p.frames, 10);
  const std::vector<int> numbers = decodedNumbers(folder, file, 64, 48);
  ASSERT_GE(numbers.size(), 10u);
  std::vector<int> tail(numbers.end() - 10, numbers.end()), expected;
  for (int k = 10; k < 20; ++k) expected.push_back(k);
  EXPECT_EQ(tail, expected);
  EXPECT_NEAR(p.duration, 20 * 0.040, 0.002);
}

TEST_F(Export, JavaSideThatNeverSignalsGetsAFrameAboutEveryThreeSeconds) {
  ColourWindow window(100, 100, 64, 48);
  ASSERT_TRUE(window.show(colourOf(5)));
  RniObject* o = make(40, -1);
  const std::string file = folder / "silent.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  const ULONGLONG start = GetTickCount64();
  lib().run(o);
  while (load(o, kCounter) < 2 && GetTickCount64() - start < 12000) Sleep(20);
  const ULONGLONG took = GetTickCount64() - start;
  lib().stop(o);
  lib().shutdown(o);
  EXPECT_EQ(load(o, kCounter), 2);
  EXPECT_GE(took, 5800u);  // two waits of 100 x 30 ms
  EXPECT_LT(took, 9000u);
  const Probe p = probe(folder, file);
  EXPECT_EQ(p.frames, 2);
  EXPECT_NEAR(p.duration, 0.080, 0.002);
  EXPECT_EQ(decodedNumbers(folder, file, 64, 48), (std::vector<int>{5, 5}));
}

TEST_F(Export, EachListedCompressorRecordsOrFallsBackToUncompressed) {
  RniObject* info = rnitest_newObject(8);
  lib().infoInit(info);
  const int count = lib().count(info);
  ASSERT_GT(count, 0);
  ColourWindow window(100, 100, 64, 48);
  // The loop includes count itself, one past the last compressor, to reach the branch where adding
  // it fails.
  for (int index = 0; index <= count; ++index) {
    // Cleared for each compressor, or the fallback message of an earlier one would be found again
    // below.
    DeleteFileA(kVideoLogPath);
    RniObject* o = make(40, index);
    StdoutCapture out(folder / "stdout.txt");
    const std::string file = record(o, window, "c" + std::to_string(index) + ".avi", 20);
    // Ends the capture before the checks, so that failure messages go to the real output.
    const std::string said = out.finish();
    const std::string name = index < count ? rnitest_stringUtf8(lib().name(info, index)) : "";
    SCOPED_TRACE(name.empty() ? "past the end" : name);
    const std::string log = logText();
    ASSERT_TRUE(utiltest::fileExists(file)) << log << said;
    if (index == count) {
      EXPECT_NE(said.find("adding compressorfail\n"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("using compressor: '" + name + "'\n"), std::string::npos) << said;
      EXPECT_NE(said.find("adding compressorsuccess\n"), std::string::npos) << said;
      const bool fellBack = log.find("the compressor cannot be connected") != std::string::npos;
      // Where the compressor connects, the file is its format; otherwise uncompressed.
      EXPECT_EQ(fellBack, said.find("with compressor\nfail\n") != std::string::npos) << said;
      if (!fellBack) {
        EXPECT_NE(probe(folder, file).codec, "rawvideo");
      }
      // Wine's run-length compressor takes the 8-bit type, the others take none (measured);
      // the 8-bit frames must show their colours, not the black of an empty palette.
      EXPECT_EQ(fellBack, name.find("RLE") == std::string::npos) << log;
    }
    // Holds for each way through the loop: compressed, fallen back or past the end, the recording
    // must have all 20 frames in order.
    expectFrames(file, 64, 48, 20, 40);
  }
}

// ---- the faults mended ----

TEST_F(Export, ObjectMovedByTheCollectorDuringTheWaitIsFollowed) {
  ColourWindow window(100, 100, 64, 48);
  ASSERT_TRUE(window.show(colourOf(3)));
  RniObject* o = make(40, -1);
  lib().init(o, rnitest_newString((folder / "moved.avi").c_str()), window.handle());
  lib().run(o);
  Sleep(300);  // the pin waits in the handshake
  RniObject* moved = rnitest_moveObject(o);
  objects.back() = moved;
  rnitest_collect();  // the old address faults from now on
  const ULONGLONG start = GetTickCount64();
  store(moved, kReady, 1);
  while (load(moved, kCounter) == 0 && GetTickCount64() - start < 5000) Sleep(5);
  EXPECT_LT(GetTickCount64() - start, 1000u);  // taken at the next poll, not when the wait ran out
  EXPECT_EQ(load(moved, kCounter), 1);
  EXPECT_EQ(load(moved, kReady), 0);
  lib().stop(moved);
  lib().shutdown(moved);
  EXPECT_EQ(probe(folder, folder / "moved.avi").frames, 1);
}

TEST_F(Export, RefusedSettingsBuildNothing) {
  ColourWindow window(100, 100, 64, 48);
  // Each comparison with NaN except != is false, so it can slip through a range check that rejects
  // what is too small or too large. It gets a row of its own for that.
  const double nan = std::nan("");
  std::string longPath = folder / std::string(300, 'x');
  const struct {
    double increment;
    std::string path;
  } cases[] = {{0, folder / "a.avi"},    {-40, folder / "a.avi"},      {nan, folder / "a.avi"},
               {2000.5, folder / "a.avi"}, {40, longPath}};
  for (const auto& c : cases) {
    RniObject* o = make(c.increment, -1);
    lib().init(o, rnitest_newString(c.path.c_str()), window.handle());
    // A refused init leaves the record field at 0, and run and stop on such an object must then do
    // nothing, not even create the file.
    EXPECT_EQ(load(o, kRecord), 0) << c.increment;
    lib().run(o);
    lib().stop(o);
    EXPECT_FALSE(utiltest::fileExists(folder / "a.avi"));
  }
  // 255 characters is the longest path that is taken, whole.
  const std::string dir = folder.path() + "\\";
  // Fills the name up to exactly 255 characters: a folder part of 30 leaves 255 - 30 - 4 = 221
  // letters before the extension.
  std::string path255 = dir + std::string(255 - dir.size() - 4, 'p') + ".avi";
  ASSERT_EQ(path255.size(), 255u);
  RniObject* o = make(40, -1);
  lib().init(o, rnitest_newString(path255.c_str()), window.handle());
  EXPECT_NE(load(o, kRecord), 0);
  EXPECT_NE(logText().find(" pRec->wszOutputFile: " + path255 + "\n"), std::string::npos);
}

// A disk that fills up during a recording (the export's writer told that the file may not grow
// past LIMIT bytes): the multiplexer's write is refused and the handshake goes on being answered,
// so the Java side's counter keeps rising; nStop says in the log which frame was refused, how many
// were answered after it and where the file ends, and the file plays up to that frame. The
// export's pieces are linked into this program, to reach its writer.
TEST_F(Export, ARecordingThatRunsOutOfSpaceSaysWhereTheFileEnds) {
  ColourWindow window(100, 100, 64, 48);
  for (ULONGLONG limit : {100000ull, 1000ull}) {
    SCOPED_TRACE(limit);
    DeleteFileA(kVideoLogPath);
    RniObject* o = make(40, -1);
    const std::string file = folder / ("full" + std::to_string(limit) + ".avi");
    ExportInit(o, rnitest_newString(file.c_str()), window.handle());
    ExportRecord* record = ExportRecordOf(o);
    ASSERT_TRUE(record != nullptr && record->graph != nullptr);
    ASSERT_NE(record->graph->ownWriter, nullptr) << "the platform's file writer is in use here";
    record->graph->ownWriter->LimitFileSize(limit);
    ExportRun(o);
    ASSERT_TRUE(driveFrames(o, window, 0, 20));
    EXPECT_EQ(load(o, kCounter), 20);
    ExportStop(o);
    ExportShutdown(o);
    const std::string log = logText();
    const size_t at = log.find("VideoExport_nStop(): the recording was refused at frame ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
    int refused = 0, stored = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "VideoExport_nStop(): the recording was refused at frame %d", &refused), 1);
    const size_t ends = line.find("the file ends at frame ");
    if (ends != std::string::npos) stored = std::atoi(line.c_str() + ends + 23);
    ASSERT_GE(refused, 1);
    ASSERT_LT(stored, refused);
    const std::string end = stored > 0 ? "the file ends at frame " + std::to_string(stored) : "the file holds no frame";
    EXPECT_EQ(line, "VideoExport_nStop(): the recording was refused at frame " + std::to_string(refused) +
                        " (0x80070070): " + end + ", and the " + std::to_string(20 - refused) +
                        " frames answered as taken after the refusal are not in it\n");
    EXPECT_EQ(log.find("answered as taken after the refusal", at + line.size()), std::string::npos);  // once
    EXPECT_NE(log.find("export file writer: the disk is full (error 112)"), std::string::npos);
    std::printf("file limit %llu bytes: %s", limit, line.c_str());
    if (stored == 0) continue;
    const Probe p = probe(folder, file);
    EXPECT_EQ(p.frames, stored);
    std::vector<int> expected;
    for (int k = 0; k < stored; ++k) expected.push_back(k);
    EXPECT_EQ(decodedNumbers(folder, file, 64, 48), expected);
  }
}

// Runs BODY on a thread of its own; a body still running after SECONDS fails the test and ends
// the program there, since a native that hangs would otherwise hang the whole run.
template <typename Body>
void returnsWithin(int seconds, const std::string& what, Body body) {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    CoInitialize(nullptr);
    body();
    CoUninitialize();
    SetEvent(done);
  });
  if (WaitForSingleObject(done, seconds * 1000u) != WAIT_OBJECT_0) {
    ADD_FAILURE() << what << " still running after " << seconds << " s";
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  worker.join();
  CloseHandle(done);
}

// The output file cannot be made, for the reasons a user meets: its folder is missing, the path
// names a folder, a player holds the file open (sharing reads only), another recording writes
// it. The recording runs as a refused one: the handshake is answered, nStop says that the file
// was never made, and stop, shut-down and the next recording return at once; a file that
// someone else holds is left as it was.
TEST_F(Export, ARecordingWhoseFileCannotBeMadeIsRefusedAndEndsAtOnce) {
  ColourWindow window(100, 100, 64, 48);
  const std::string missing = folder / "missing\\out.avi", dir = folder / "adir.avi",
                    held = folder / "held.avi", busy = folder / "busy.avi";
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  utiltest::writeFile(held, "the previous recording");
  HANDLE player = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(player, INVALID_HANDLE_VALUE);
  // The first recording into busy.avi is under way while the second one starts.
  RniObject* first = make(40, -1);
  lib().init(first, rnitest_newString(busy.c_str()), window.handle());
  lib().run(first);
  ASSERT_TRUE(driveFrames(first, window, 0, 3));
  const struct {
    const char* why;
    std::string path;
    unsigned long error;
  } cases[] = {{"missing folder", missing, 3}, {"a folder", dir, 5}, {"held by a player", held, 32},
               {"written by another recording", busy, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DeleteFileA(kVideoLogPath);
    RniObject* o = make(40, -1);
    returnsWithin(20, std::string("a recording into ") + c.why, [&] {
      lib().init(o, rnitest_newString(c.path.c_str()), window.handle());
      lib().run(o);
      EXPECT_TRUE(driveFrames(o, window, 0, 4));
      EXPECT_EQ(load(o, kCounter), 4);
      lib().stop(o);
      lib().shutdown(o);
    });
    const std::string log = logText();
    char created[400];
    std::snprintf(created, sizeof created, "export file writer: cannot create %s (error %lu)", c.path.c_str(), c.error);
    EXPECT_NE(log.find(created), std::string::npos) << log;
    // The multiplexer holds a frame or two before its first write, so the refused frame is one
    // of the first; every frame answered is counted, as refused or as answered after it.
    const std::string prefix = "VideoExport_nStop(): the recording was refused at frame ";
    const size_t at = log.find(prefix);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
    const int frame = std::atoi(line.c_str() + prefix.size());
    char expected[300];
    std::snprintf(expected, sizeof expected,
                  "%s%d (0x%08lx): the file was never made, and the %d frames answered as taken after the refusal "
                  "are not in it\n",
                  prefix.c_str(), frame, 0x80070000ul | c.error, 4 - frame);
    EXPECT_EQ(line, expected);
    EXPECT_GE(frame, 1);
    EXPECT_LE(frame, 2);
  }
  EXPECT_EQ(utiltest::readFile(held), "the previous recording");
  CloseHandle(player);
  ASSERT_TRUE(driveFrames(first, window, 3, 2));
  returnsWithin(20, "the first recording's stop", [&] {
    lib().stop(first);
    lib().shutdown(first);
  });
  expectFrames(busy, 64, 48, 5, 40);
  // Nothing was left holding the library's export lock.
  RniObject* later = make(40, -1);
  returnsWithin(60, "a later recording", [&] { record(later, window, "later.avi", 3); });
  expectFrames(folder / "later.avi", 64, 48, 3, 40);
}

// Recordings the platform does not let run, in the shipped library: the multiplexer's writer
// cannot be connected, no thread can be made for the window source, no capture graph builder
// exists. nRun says why; the handshake is still answered though nothing is recorded, and nStop
// says how many frames went unrecorded; every native returns at once.
TEST_F(Export, ARecordingThePlatformDoesNotRunStillAnswersTheHandshake) {
  ColourWindow window(100, 100, 64, 48);
  ASSERT_GT(fault::attach(lib().module), 0);
  const struct {
    const char* what;
    const char* call;
    unsigned nth;  // 0: every call
    bool atInit;   // the call fails during nInit, else during nRun
    const char* said;
  } cases[] = {
      {"no writer connected", "IGraphBuilder::ConnectDirect", 0, true,
       "VideoExport_nRun(): the export graph is not connected: not run\n"},
      // The run's first thread is its bounded call's, the second the window source's worker.
      {"no thread for the source", "kernel32.dll!CreateThread", 2, false,
       "VideoExport_nRun(): the graph does not run (0x8007000e)\n"},
      {"no capture graph builder", "ole32.dll!CoCreateInstance(CaptureGraphBuilder2)", 0, true,
       "VideoExport_nRun(): the export graph was not built: not run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(kVideoLogPath);
    RniObject* o = make(40, -1);
    const std::string file = folder / "unrun.avi";
    size_t fired = 0;
    returnsWithin(20, c.what, [&] {
      const auto arm = [&] { c.nth == 0 ? fault::failEvery(c.call) : fault::failCall(c.call, c.nth); };
      if (c.atInit) arm();
      lib().init(o, rnitest_newString(file.c_str()), window.handle());
      if (!c.atInit) arm();
      const ULONGLONG t0 = GetTickCount64();
      lib().run(o);
      fired = fault::fired().size();
      fault::disarm();
      EXPECT_LT(GetTickCount64() - t0, 2000u);
      EXPECT_TRUE(driveFrames(o, window, 0, 3));
      const ULONGLONG t1 = GetTickCount64();
      lib().stop(o);
      lib().shutdown(o);
      EXPECT_LT(GetTickCount64() - t1, 2000u);
    });
    EXPECT_GE(fired, 1u);
    EXPECT_EQ(load(o, kCounter), 3);
    const std::string log = logText();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_NE(log.find("VideoExport_nStop(): the recording never ran: the 3 frames answered as taken are not in the "
                       "file\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("exception in"), std::string::npos);
  }
  fault::detachAll();
}

// A filter without pins whose stop waits until the test lets it go: a platform graph that never
// finishes its stop (as Wine's does behind a multiplexer that cannot complete its file).
class StuckFilter final : public vkit::BaseFilter {
 public:
  StuckFilter() : vkit::BaseFilter(nullptr, CLSID_NULL), letGo_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~StuckFilter() override { CloseHandle(letGo_); }
  STDMETHODIMP Stop() override {
    if (CurrentState() != State_Stopped) WaitForSingleObject(letGo_, 60000);
    const HRESULT hr = vkit::BaseFilter::Stop();
    stopped = true;
    return hr;
  }
  int PinCount() override { return 0; }
  IPin* PinAt(int) override { return nullptr; }
  void LetGo() { SetEvent(letGo_); }
  std::atomic<bool> stopped{false};

 private:
  HANDLE letGo_;
};

// The graph does not return from its stop: nStop gives up after its bound and says so, the graph
// is never touched again (run, stop and shut-down return at once), nothing takes frames any more,
// and the object's handle is given back.
TEST_F(Export, AGraphThatNeverStopsIsLeftToItAndTheNativesReturn) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  ExportInit(o, rnitest_newString((folder / "stuck.avi").c_str()), window.handle());
  ExportRecord* record = ExportRecordOf(o);
  ASSERT_TRUE(record != nullptr && record->graph != nullptr && record->graph->graph);
  auto* stuck = new StuckFilter;
  vkit::ComPtr<IBaseFilter> filter;
  stuck->NonDelegatingUnknown()->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
  ASSERT_EQ(record->graph->graph->AddFilter(filter.Get(), L"Stuck"), S_OK);
  ExportRun(o);
  ASSERT_TRUE(driveFrames(o, window, 0, 3));
  ULONGLONG t0 = GetTickCount64();
  ExportStop(o);
  const ULONGLONG took = GetTickCount64() - t0;
  EXPECT_GE(took + 100, kExportGraphWaitMs);
  EXPECT_LT(took, kExportGraphWaitMs + 6000);
  EXPECT_NE(logText().find("VideoExport_nStop(): the platform's graph did not return from its stop within 10 s: "
                           "the graph is left to it and never released\n"),
            std::string::npos)
      << logText();
  t0 = GetTickCount64();
  ExportRun(o);
  ExportStop(o);
  ExportShutdown(o);
  EXPECT_LT(GetTickCount64() - t0, 1000u);
  EXPECT_EQ(load(o, kRecord), 0);
  store(o, kReady, 1);
  Sleep(200);
  EXPECT_EQ(load(o, kReady), 1);  // nothing takes it
  EXPECT_EQ(load(o, kCounter), 3);
  // Let the platform's stop finish, then release what was left to it, as the process would not.
  stuck->LetGo();
  for (int i = 0; i < 500 && !stuck->stopped; ++i) Sleep(10);
  ASSERT_TRUE(stuck->stopped);
  Sleep(100);
  filter.Reset();
  delete record->graph;
  delete record;
}

// A whole-screen recording that grows past what the multiplexer can address (2 GiB, about 660
// uncompressed frames of 1024 x 768): it ends as a refused one at the last whole frame before the
// bound, the log says where and why, and ffmpeg reads every stored frame in order. Writes 2 GB,
// so it runs with the soaks (make soak), not with every test run.
TEST_F(Export, DISABLED_ARecordingPastTwoGiBEndsWholeAtItsLastFrame) {
  ColourWindow window(0, 0, 1024, 768);
  RniObject* o = make(40, -1);
  const std::string file = folder / "long.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  lib().run(o);
  int k = 0;
  for (; k < 4000; ++k) {
    ASSERT_TRUE(driveFrames(o, window, k, 1));
    if (k % 50 == 0 && logText().find("the largest size the multiplexer can address") != std::string::npos) break;
  }
  ASSERT_LT(k, 4000) << "the recording never reached the bound";
  ASSERT_TRUE(driveFrames(o, window, k + 1, 10));
  const int answered = k + 11;
  EXPECT_EQ(load(o, kCounter), answered);
  lib().stop(o);
  lib().shutdown(o);
  const std::string log = logText();
  EXPECT_NE(log.find("export file writer: the file reached the largest size the multiplexer can address (error 223): " +
                     file + " ends at byte "),
            std::string::npos);
  const std::string prefix = "VideoExport_nStop(): the recording was refused at frame ";
  const size_t at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) + 1 - at);
  int refused = 0, stored = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d (0x800700df): the file ends at frame %d", &refused, &stored),
            2)
      << line;
  EXPECT_EQ(line, prefix + std::to_string(refused) + " (0x800700df): the file ends at frame " +
                      std::to_string(stored) + ", and the " + std::to_string(answered - refused) +
                      " frames answered as taken after the refusal are not in it\n");
  EXPECT_GT(stored, 500);
  EXPECT_LT(stored, refused);
  std::printf("%s", line.c_str());
  const Probe p = probe(folder, file);
  EXPECT_EQ(p.frames, stored);
  std::vector<int> expected;
  for (int n = 0; n < stored; ++n) expected.push_back(n % 64);
  EXPECT_EQ(decodedNumbers(folder, file, 1024, 768, true), expected);
  DeleteFileA(file.c_str());
}

TEST_F(Export, ShutdownWhileRunningAndASecondInitLeaveNothingRunning) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  const std::string first = folder / "first.avi", second = folder / "second.avi";
  lib().init(o, rnitest_newString(first.c_str()), window.handle());
  lib().run(o);
  ASSERT_TRUE(driveFrames(o, window, 0, 5));
  // A second nInit over a running graph: the first recording is completed, the second starts.
  lib().init(o, rnitest_newString(second.c_str()), window.handle());
  // One handle for the one live recording. Two would mean that the second init had dropped the
  // first recording without giving its handle back.
  EXPECT_EQ(rnitest_liveHandles(), handlesBefore + 1);
  lib().run(o);
  ASSERT_TRUE(driveFrames(o, window, 0, 5));
  const ULONGLONG before = GetTickCount64();
  lib().shutdown(o);  // while running, the pin waiting in the handshake
  EXPECT_LT(GetTickCount64() - before, 1000u);
  EXPECT_EQ(load(o, kRecord), 0);
  // The object outlives its recording, so the test can still write to it. The flag staying at 1
  // shows that no worker thread is left polling.
  store(o, kReady, 1);  // nothing may take it now
  Sleep(100);
  EXPECT_EQ(load(o, kReady), 1);
  // The first file was not stopped by the test itself; its five frames show that the second init
  // finished it properly.
  EXPECT_EQ(probe(folder, first).frames, 5);
  EXPECT_EQ(probe(folder, second).frames, 5);
}

// One thread starts and shuts exports down in a loop (0 to 14 ms between run and shutdown) while
// another runs and stops the same object: neither may reach a record or a graph being deleted
// (a fault kills the process or is caught and logged).
TEST_F(Export, ShutdownAndInitOnOneThreadWhileAnotherRunsAndStops) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  std::atomic<bool> done{false};
  std::thread cycler([&] {
    // The new thread needs its own COM setup, because init and run are called from it.
    CoInitialize(nullptr);
    for (int round = 0; round < 8; ++round) {
      const std::string file = folder / ("race" + std::to_string(round) + ".avi");
      lib().init(o, rnitest_newString(file.c_str()), window.handle());
      lib().run(o);
      // The product modulo 15 gives 0, 7, 14, 6, 13, 5, 12 and 4 ms, a different delay each round,
      // so the shutdown meets the start of the graph at different points.
      Sleep(static_cast<DWORD>(round * 7 % 15));
      lib().shutdown(o);
    }
    CoUninitialize();
    // Set after the last shutdown, so the other thread keeps calling run and stop through all
    // eight rounds.
    done = true;
  });
  int calls = 0;
  for (; !done; ++calls) {
    lib().run(o);
    lib().stop(o);
  }
  cycler.join();
  // Without at least one call the two threads would not have overlapped and the test would prove
  // nothing.
  EXPECT_GT(calls, 0);
  EXPECT_EQ(load(o, kRecord), 0);
  // A fault that the library catches does not end the process, so the log is the only place where
  // it would show.
  EXPECT_EQ(logText().find("exception in"), std::string::npos);
}

// The window source keeps its GDI objects between frames; once a recording stops, none is left.
TEST_F(Export, StoppedRecordingsLeaveNoGdiObjectsBehind) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  record(o, window, "warm.avi", 3);  // the first use makes the system's own objects
  const long before = winbench::GdiObjectCount();
  // A count of 0 would mean that counting does not work here, and the comparisons below would then
  // pass whatever was leaked.
  ASSERT_GT(before, 0);
  const std::string file = folder / "gdi.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  for (int run = 0; run < 2; ++run) {
    lib().run(o);
    ASSERT_TRUE(driveFrames(o, window, 10 * run, 10));
    lib().stop(o);
    // Checked after each stop and not just after shutdown: the objects must go when the run ends,
    // and the second run must create its own again.
    EXPECT_EQ(winbench::GdiObjectCount(), before) << "after stop " << run;
  }
  lib().shutdown(o);
  EXPECT_EQ(winbench::GdiObjectCount(), before);
}

TEST_F(Export, NativesWithoutInitDoNothing) {
  RniObject* o = make(40, -1);
  lib().run(o);
  lib().stop(o);
  lib().shutdown(o);
  EXPECT_EQ(load(o, kRecord), 0);
  RniObject* info = rnitest_newObject(8);
  // infoInit was not called for this object, so its list is empty and each position gets the
  // fallback name.
  EXPECT_EQ(lib().count(info), 0);
  EXPECT_STREQ(rnitest_stringUtf8(lib().name(info, 0)), "unknown compressor");
  // SetUp deleted the log, so an empty text means that none of these calls wrote to it.
  EXPECT_EQ(logText(), "");
}

// ---- the export's construction and its graph failing, through the fault layer ----

class ExportFaults : public Export {
 protected:
  void SetUp() override {
    Export::SetUp();
    ASSERT_GT(fault::attach(lib().module), 0);
  }
  void TearDown() override {
    fault::disarm();
    fault::detachAll();
    Export::TearDown();
  }
  // An export whose build stopped: nRun says it is not run, the handshake is still answered,
  // nStop says that none of it is recorded, nShutdown gives everything back.
  void expectUnbuilt(RniObject* o, ColourWindow& window) {
    lib().run(o);
    EXPECT_TRUE(driveFrames(o, window, 0, 2));
    lib().stop(o);
    lib().shutdown(o);
    EXPECT_EQ(load(o, kRecord), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("VideoExport_nRun(): the export graph was not built: not run\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VideoExport_nStop(): the recording never ran: the 2 frames answered as taken are not in the "
                       "file\n"),
              std::string::npos)
        << log;
  }
};

// Each construction step that fails: the log's step lines stop at the step reached, nothing is
// recorded, and the object records again after its next nInit.
TEST_F(ExportFaults, AConstructionStepThatFailsRecordsNothing) {
  ColourWindow window(100, 100, 64, 48);
  // A first export sets up what the library's natives keep for the process (their guard's).
  RniObject* first = make(40, -1);
  lib().init(first, rnitest_newString((folder / "first.avi").c_str()), window.handle());
  lib().shutdown(first);
  const struct {
    const char* why;
    const char* call;
    unsigned nth;
    intptr_t how;
    const char* reached;  // the last line logged
    const char* notReached;
  } cases[] = {
      {"no capture graph builder", "ole32.dll!CoCreateInstance(CaptureGraphBuilder2)", 1, REGDB_E_CLASSNOTREG,
       " Window2Avi(): no capture graph builder (0x80040154)\n", " Window2Avi() step 2\n"},
      {"no filter graph", "ole32.dll!CoCreateInstance(FilterGraph)", 1, REGDB_E_CLASSNOTREG,
       " Window2Avi(): no filter graph\n", " Window2Avi() step 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DeleteFileA(kVideoLogPath);
    RniObject* o = make(40, -1);
    // The platform's SetOutputFileName refused (as Wine's is), so the graph is made here.
    fault::failEvery("ICaptureGraphBuilder2::SetOutputFileName");
    fault::failCall(c.call, c.nth, fault::Failure{c.how, {}});
    lib().init(o, rnitest_newString((folder / "step.avi").c_str()), window.handle());
    const std::string log = logText();
    fault::disarm();
    EXPECT_NE(log.find(c.reached), std::string::npos) << log;
    EXPECT_EQ(log.find(c.notReached), std::string::npos) << log;
    EXPECT_NE(load(o, kRecord), 0);
    expectUnbuilt(o, window);
  }
  // SetOutputFileName refused alone: the multiplexer and the writer are made here, and the
  // recording holds every frame.
  DeleteFileA(kVideoLogPath);
  fault::failEvery("ICaptureGraphBuilder2::SetOutputFileName");
  RniObject* o = make(40, -1);
  const std::string file = record(o, window, "byhand.avi", 3);
  EXPECT_GE(fault::fired().size(), 1u);
  fault::disarm();
  EXPECT_NE(logText().find(" Window2Avi(): SetOutputFileName failed (0x80004005): multiplexer and file writer built "
                           "by hand\n"),
            std::string::npos)
      << logText();
  expectFrames(file, 64, 48, 3, 40);
}

// The log's buffer cannot be allocated: that line is lost (the text is written nowhere), and
// the export is built and records as ever.
TEST_F(ExportFaults, ALogLineWhoseBufferCannotBeAllocatedIsLost) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  lib().init(o, rnitest_newString((folder / "first.avi").c_str()), window.handle());  // the guard's set-up
  lib().shutdown(o);
  DeleteFileA(kVideoLogPath);
  fault::failCall("msvcrt.dll!malloc", 1);
  const std::string file = folder / "nolog.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  EXPECT_EQ(fault::fired().size(), 1u);
  const std::string log = logText();
  EXPECT_EQ(log.rfind("       compressorIndex: -1\n       frameIncrement: 40.000000\n", 0), 0u) << log;
  EXPECT_EQ(log.find("VideoExport_nInit()"), std::string::npos);
  EXPECT_NE(log.find(" Window2Avi() step 6\n"), std::string::npos);
  lib().run(o);
  ASSERT_TRUE(driveFrames(o, window, 0, 3));
  lib().stop(o);
  lib().shutdown(o);
  expectFrames(file, 64, 48, 3, 40);
}

// Each allocation of nInit refused in turn (the library's own, counted in a clean nInit): nInit
// returns without a fault, and once nShutdown has run nothing is held: no object handle, no
// block of the library's heap. Without its record nothing is stored; without its graph the
// record answers as an unbuilt export. The first pass brings up what the C++ runtime keeps from
// its first exception; the second must hold no more after each case than before it.
TEST_F(ExportFaults, EachAllocationOfInitRefusedLeavesNothingHeld) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  const std::string file = folder / "alloc.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());  // what the platform makes once
  lib().shutdown(o);
  fault::resetCounts();
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  const unsigned allocations = fault::count("msvcrt.dll!malloc");
  lib().shutdown(o);
  ASSERT_GT(allocations, 3u);
  for (int pass = 0; pass < 2; ++pass) {
    const size_t blocks = fault::heapHeld().blocks;
    for (unsigned k = 1; k <= allocations; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + ", pass " + std::to_string(pass));
      DeleteFileA(kVideoLogPath);
      fault::failCall("msvcrt.dll!malloc", k);
      lib().init(o, rnitest_newString(file.c_str()), window.handle());
      const bool fired = !fault::fired().empty();
      fault::disarm();
      const bool stored = load(o, kRecord) != 0;
      lib().shutdown(o);
      const std::string log = logText();
      EXPECT_TRUE(fired);
      EXPECT_EQ(log.find("exception in"), std::string::npos) << log;
      if (!stored) {
        EXPECT_NE(log.find("nothing recorded\n"), std::string::npos) << log;
      }
      EXPECT_EQ(load(o, kRecord), 0);
      EXPECT_EQ(rnitest_liveHandles(), handlesBefore);
      if (pass == 1) {
        EXPECT_EQ(fault::heapHeld().blocks, blocks) << log;
      }
    }
  }
}

// The graph refuses to run: nRun says so, the frames answered are not recorded and nStop says
// so; a later nRun records. The graph refuses to stop: nStop returns without a word, the frames
// taken are in the file.
TEST_F(ExportFaults, AGraphThatRefusesToRunOrToStop) {
  ColourWindow window(100, 100, 64, 48);
  RniObject* o = make(40, -1);
  const std::string file = folder / "refused.avi";
  lib().init(o, rnitest_newString(file.c_str()), window.handle());
  fault::failEvery("IMediaControl::Run");
  lib().run(o);
  EXPECT_GE(fault::fired().size(), 1u);
  fault::disarm();
  EXPECT_NE(logText().find("VideoExport_nRun(): the graph does not run (0x80004005)\n"), std::string::npos)
      << logText();
  ASSERT_TRUE(driveFrames(o, window, 0, 2));  // answered, not recorded
  lib().stop(o);
  EXPECT_NE(logText().find("VideoExport_nStop(): the recording never ran: the 2 frames answered as taken are not in "
                           "the file\n"),
            std::string::npos)
      << logText();
  lib().run(o);
  ASSERT_TRUE(driveFrames(o, window, 0, 4));
  DeleteFileA(kVideoLogPath);
  fault::failCall("IMediaControl::Stop", 1);
  returnsWithin(20, "a stop the graph refuses", [&] { lib().stop(o); });
  EXPECT_EQ(fault::fired().size(), 1u);
  fault::disarm();
  EXPECT_EQ(logText(), "");
  returnsWithin(20, "the shut-down after it", [&] { lib().shutdown(o); });
  expectFrames(file, 64, 48, 4, 40);
}

struct Held {
  long handles;
  long threads;
  size_t heapBytes;
};
// What the process holds once the platform's threads of an ended recording are gone (up to 4 s).
Held heldOnceSettled(long threadsAtMost) {
  for (const ULONGLONG end = GetTickCount64() + 4000; winbench::ThreadCount() > threadsAtMost && GetTickCount64() < end;)
    Sleep(50);
  return Held{winbench::HandleCount(), winbench::ThreadCount(), fault::heapHeld().bytes};
}

// A build that loses a piece on the way: the multiplexer cannot be made, a media type's format
// block cannot be allocated, the multiplexer's writer cannot be connected (so a compressor's
// fallback builds them again), the window's rectangle cannot be read. Every native returns at
// once, the handshake is answered, and the recording gives back all it took: the process holds
// no more after it than after the same recording without the failure. A format block that
// cannot be made leaves that type out, and the recording is made in the next one.
TEST_F(ExportFaults, ABuildMissingAPieceGivesBackAllItTook) {
  ColourWindow window(100, 100, 64, 48);
  const struct {
    const char* what;
    const char* call;
    unsigned nth;  // 0: every call of the build
    int32_t compressor;
    bool records;  // the frames reach the file
  } cases[] = {
      {"no multiplexer", "ole32.dll!CoCreateInstance(AviDest)", 0, -1, false},
      {"no multiplexer, with a compressor", "ole32.dll!CoCreateInstance(AviDest)", 0, 0, false},
      {"no format block", "ole32.dll!CoTaskMemAlloc", 1, -1, true},
      {"no format block, with a compressor", "ole32.dll!CoTaskMemAlloc", 1, 0, true},
      {"the writer not connected, with a compressor", "IGraphBuilder::ConnectDirect", 1, 0, false},
      {"no window rectangle", "user32.dll!GetWindowRect", 0, -1, false},
  };
  const std::string file = folder / "piece.avi";
  // One recording of two frames, with the case's failure or without; what the process holds
  // more afterwards, once the platform's threads have ended.
  const auto recording = [&](const auto& c, bool failing) {
    const Held before = heldOnceSettled(LONG_MAX);
    DeleteFileA(kVideoLogPath);
    DeleteFileA(file.c_str());
    RniObject* o = make(40, c.compressor);
    size_t fired = 0;
    returnsWithin(40, c.what, [&] {
      if (failing) c.nth == 0 ? fault::failEvery(c.call) : fault::failCall(c.call, c.nth);
      ULONGLONG t0 = GetTickCount64();
      lib().init(o, rnitest_newString(file.c_str()), window.handle());
      fired = fault::fired().size();
      fault::disarm();
      for (const auto& [native, body] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
               {"nInit", [] {}},
               {"nRun", [&] { lib().run(o); }},
               {"the handshake", [&] { EXPECT_TRUE(driveFrames(o, window, 0, 2)); }},
               {"nStop", [&] { lib().stop(o); }},
               {"nShutdown", [&] { lib().shutdown(o); }}}) {
        body();
        EXPECT_LT(GetTickCount64() - t0, 4000u) << native << (failing ? " with the failure" : " without it");
        t0 = GetTickCount64();
      }
    });
    EXPECT_EQ(fired >= 1, failing);
    EXPECT_EQ(load(o, kRecord), 0);
    const std::string log = logText();
    EXPECT_EQ(log.find("exception in"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not return"), std::string::npos) << log;
    const Held after = heldOnceSettled(before.threads);
    return Held{after.handles - before.handles, after.threads - before.threads,
                after.heapBytes - before.heapBytes};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recording(c, true);  // brings up what the platform makes once
    const Held clean = recording(c, false);
    const Held failed = recording(c, true);
    EXPECT_LE(failed.handles, clean.handles + 2);
    EXPECT_LE(failed.threads, clean.threads);
    EXPECT_LE(static_cast<long long>(failed.heapBytes), static_cast<long long>(clean.heapBytes) + 64);
    if (c.records) {
      EXPECT_EQ(probe(folder, file).frames, 2) << file;
    } else {
      const std::string log = logText();
      EXPECT_NE(log.find("the graph will not run\n"), std::string::npos) << log;
      EXPECT_NE(log.find("VideoExport_nStop(): the recording never ran: the 2 frames answered as taken are not in "
                         "the file\n"),
                std::string::npos)
          << log;
    }
  }
}

// ---- the compressor catalogue ----

// The names of the machine's video compressors in the system enumerator's order, read here
// without the library. Wine 8 lists three, Wine 10 one more; the catalogue must follow whatever
// the machine has.
std::vector<std::string> systemCompressorNames() {
  std::vector<std::string> names;
  ICreateDevEnum* devices = nullptr;
  if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                       reinterpret_cast<void**>(&devices)) != S_OK)
    return names;
  IEnumMoniker* monikers = nullptr;
  // For a category without entries this call returns S_FALSE and a null enumerator. Comparing with
  // S_OK keeps the loop from using it, which a test for success alone would not.
  if (devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, &monikers, 0) == S_OK) {
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)) == S_OK) {
        VARIANT value;
        // VariantClear runs even when Read fails, so the variant has to be in a defined state
        // beforehand.
        VariantInit(&value);
        if (bag->Read(L"FriendlyName", &value, nullptr) == S_OK && value.vt == VT_BSTR) {
          char name[512] = {};
          WideCharToMultiByte(CP_ACP, 0, value.bstrVal, -1, name, sizeof name, nullptr, nullptr);
          // A device whose name cannot be read is left out, so a position in this list counts the
          // named devices only.
          names.push_back(name);
        }
        VariantClear(&value);
        bag->Release();
      }
      moniker->Release();
    }
    monikers->Release();
  }
  devices->Release();
  return names;
}

TEST_F(Export, CatalogueListsTheMachinesCompressorsInOrder) {
  const std::vector<std::string> expected = systemCompressorNames();
  // Wine's own three are always among them.
  for (const char* name : {"Cinepak Video codec", "Wine MS-RLE video codec", "Wine Video 1 video codec"})
    EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << name;
  RniObject* info = rnitest_newObject(8);
  lib().infoInit(info);
  const int count = static_cast<int>(expected.size());
  ASSERT_EQ(lib().count(info), count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(rnitest_stringUtf8(lib().name(info, i)), expected[i]) << i;
  // One before the start, one past the end and one far beyond get the fallback name instead of a
  // failure.
  for (int i : {-1, count, 1000}) EXPECT_STREQ(rnitest_stringUtf8(lib().name(info, i)), "unknown compressor") << i;
}

TEST_F(Export, GetCompressorBindsByPositionAndBoxesAMissingPointer) {
  GetCompressor(0, nullptr);
  ASSERT_TRUE(boxes.waitFor(1, 5000));
  EXPECT_EQ(boxes.take(), (std::vector<winbench::Box>{{"", "GetCompressor received invalid pointer"}}));
  const int count = static_cast<int>(systemCompressorNames().size());
  ASSERT_GE(count, 3);
  for (int index = 0; index < count; ++index) {
    IBaseFilter* filter = reinterpret_cast<IBaseFilter*>(1);
    GetCompressor(index, &filter);
    ASSERT_NE(filter, nullptr) << index;
    // GetCompressor hands its caller one reference, which has to be released here.
    filter->Release();
  }
  // A junk value instead of null: the check below then proves that GetCompressor itself clears the
  // pointer for a position past the end.
  IBaseFilter* past = reinterpret_cast<IBaseFilter*>(1);
  GetCompressor(count, &past);
  EXPECT_EQ(past, nullptr);
}

// ---- the catalogue and the lookup when the platform fails them ----

// The fault layer in the shipped library, loaded as the runtime loads it: the system enumerator,
// the category, a compressor's name and its binding fail as a codec missing or broken makes them.
class CompressorFaults : public Export {
 protected:
  void SetUp() override {
    Export::SetUp();
    all = systemCompressorNames();
    ASSERT_GE(all.size(), 3u);
    ASSERT_GT(fault::attach(lib().module), 0);
  }
  void TearDown() override {
    fault::disarm();
    fault::detachAll();
    Export::TearDown();
  }
  // The catalogue a fresh VideoExportInfo lists, read through its natives.
  std::vector<std::string> listed() {
    RniObject* info = rnitest_newObject(8);
    lib().infoInit(info);
    std::vector<std::string> names;
    for (int i = 0; i < lib().count(info); ++i) names.push_back(rnitest_stringUtf8(lib().name(info, i)));
    EXPECT_STREQ(rnitest_stringUtf8(lib().name(info, lib().count(info))), "unknown compressor");
    return names;
  }
  // What an export with the compressor at POSITION says on standard output while it is built.
  std::string lookUp(int position) {
    RniObject* o = make(40, position);
    StdoutCapture out(folder / "lookup.txt");
    lib().init(o, rnitest_newString((folder / "lookup.avi").c_str()), window.handle());
    const std::string said = out.finish();
    lib().shutdown(o);
    return said;
  }
  std::vector<std::string> without(size_t k) const {
    std::vector<std::string> names = all;
    names.erase(names.begin() + static_cast<long>(k));
    return names;
  }
  std::vector<std::string> emptyAt(size_t k) const {
    std::vector<std::string> names = all;
    names[k] = "unknown compressor";
    return names;
  }
  std::vector<winbench::Box> boxOf(const char* text) {
    if (text == nullptr) return {};
    EXPECT_TRUE(boxes.waitFor(1, 5000)) << text;
    return {{"", text}};
  }
  std::vector<std::string> all;  // the machine's compressors, read without the library
  ColourWindow window{100, 100, 64, 48};
};

TEST_F(CompressorFaults, TheCatalogueWhenTheEnumerationOrANameFails) {
  // The catalogue's own allocations (once the library's first native has set its guard up): the
  // list, then one copy per name.
  EXPECT_EQ(listed(), all);
  fault::resetCounts();
  EXPECT_EQ(listed(), all);
  EXPECT_EQ(fault::count("msvcrt.dll!malloc"), 1 + all.size());
  const struct {
    const char* why;
    const char* call;
    unsigned nth;
    intptr_t how;
    const char* box;
    std::vector<std::string> names;
  } cases[] = {
      {"no system enumerator", "ole32.dll!CoCreateInstance(SystemDeviceEnum)", 1, REGDB_E_CLASSNOTREG,
       "Failed to create system enumerator", {}},
      {"no class enumerator", "ICreateDevEnum::CreateClassEnumerator", 1, E_OUTOFMEMORY,
       "Failed to create class enumerator", {}},
      {"an empty category", "ICreateDevEnum::CreateClassEnumerator", 1, S_FALSE, nullptr, {}},
      {"the second's property bag unreadable", "IMoniker::BindToStorage", 2, E_FAIL, nullptr, without(1)},
      {"the second's name unreadable", "IPropertyBag::Read", 2, E_FAIL, nullptr, without(1)},
      {"the third's name a null string", "IPropertyBag::Read", 3, S_OK, nullptr, emptyAt(2)},
      {"no memory for the list", "msvcrt.dll!malloc", 1, 0, nullptr, {}},
      {"no memory for the second name", "msvcrt.dll!malloc", 3, 0, nullptr, emptyAt(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fault::failCall(c.call, c.nth, fault::Failure{c.how, {}});
    EXPECT_EQ(listed(), c.names);
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
    EXPECT_EQ(boxes.take(), boxOf(c.box));
  }
  EXPECT_EQ(listed(), all);
}

TEST_F(CompressorFaults, TheLookupWhenTheEnumerationOrTheBindingFails) {
  const struct {
    const char* why;
    const char* call;
    intptr_t how;
    const char* box;
  } cases[] = {
      {"no system enumerator", "ole32.dll!CoCreateInstance(SystemDeviceEnum)", REGDB_E_CLASSNOTREG,
       "Failed to create system enumerator"},
      {"no class enumerator", "ICreateDevEnum::CreateClassEnumerator", E_OUTOFMEMORY,
       "Failed to create class enumerator"},
      {"an empty category", "ICreateDevEnum::CreateClassEnumerator", S_FALSE, nullptr},
      {"the compressor does not bind", "IMoniker::BindToObject", REGDB_E_CLASSNOTREG, "Failed to bind to object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DeleteFileA(kVideoLogPath);
    fault::failCall(c.call, 1, fault::Failure{c.how, {}});
    const std::string said = lookUp(0);
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
    EXPECT_EQ(boxes.take(), boxOf(c.box));
    // No compressor: the export is built without one.
    EXPECT_NE(said.find("adding compressorfail\n"), std::string::npos) << said;
    const bool bound = std::string(c.call) == "IMoniker::BindToObject";
    EXPECT_EQ(said.find("using compressor: '" + all[0] + "'\n") != std::string::npos, bound) << said;
    EXPECT_NE(logText().find(" Window2Avi() step 6\n"), std::string::npos);
  }
}

// A compressor whose name cannot be read is not in the catalogue; the lookup counts positions as
// the catalogue does, so the position the user chose binds the compressor shown there. A name
// that comes back as a null string has its place in both.
TEST_F(CompressorFaults, APositionOfTheCatalogueBindsTheCompressorItShows) {
  const struct {
    const char* why;
    const char* call;
    unsigned nth;
    intptr_t how;
    std::vector<std::string> names;
  } cases[] = {
      {"the second's property bag unreadable", "IMoniker::BindToStorage", 2, E_FAIL, without(1)},
      {"the second's name unreadable", "IPropertyBag::Read", 2, E_FAIL, without(1)},
      {"the second's name a null string", "IPropertyBag::Read", 2, S_OK, emptyAt(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fault::failCall(c.call, c.nth, fault::Failure{c.how, {}});
    const std::vector<std::string> names = listed();
    ASSERT_EQ(names, c.names);
    for (int position = 0; position < static_cast<int>(names.size()); ++position) {
      SCOPED_TRACE(position);
      // The same compressor's name fails again in the lookup's walk.
      fault::failCall(c.call, c.nth, fault::Failure{c.how, {}});
      const std::string said = lookUp(position);
      const std::string shown = names[static_cast<size_t>(position)] == "unknown compressor" ? "" : names[static_cast<size_t>(position)];
      EXPECT_NE(said.find("using compressor: '" + shown + "'\n"), std::string::npos) << said;
      EXPECT_NE(said.find("adding compressorsuccess\n"), std::string::npos) << said;
    }
    fault::disarm();
  }
}

// ---- the window source's pin ----

struct GrabSample : IMediaSample {
  // The fill byte marks what has not been written, so a test can tell whether a grab touched the
  // buffer.
  explicit GrabSample(size_t bytes) : data(bytes, 0xAB) {}
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are constants and nothing is ever deleted through them, which lets a test keep the
  // sample on its stack.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetPointer(BYTE** p) override {
    *p = data.data();
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(data.size()); }
  STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    start = *s;
    stop = *e;
    return S_OK;
  }
  STDMETHODIMP IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
  STDMETHODIMP SetSyncPoint(BOOL b) override {
    sync = b;
    return S_OK;
  }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return GetSize(); }
  STDMETHODIMP SetActualDataLength(LONG) override { return S_OK; }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  std::vector<BYTE> data;
  REFERENCE_TIME start = -1, stop = -1;
  BOOL sync = FALSE;
};

// The pin's FillBuffer is protected: the tests reach it as the kit's worker does.
struct PinAccess : CPushPinWindow {
  // Protected access is allowed when the member is named through the derived class. The resulting
  // pointer has the base's type, so it can be applied to an ordinary CPushPinWindow; no PinAccess
  // object is ever made.
  static HRESULT Fill(CPushPinWindow* pin, IMediaSample* s) { return (pin->*(&PinAccess::FillBuffer))(s); }
};

class Source : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitialize(nullptr); }
  void make(uint32_t window, double increment = 40) {
    // Without callbacks there is no handshake, and FillBuffer can be called directly with nobody
    // drawing. The parameters are passed by address; as a member they outlive the filter that
    // TearDown releases.
    params = WindowGrabParams{window, nullptr, nullptr, increment, -1, nullptr};
    HRESULT hr = E_FAIL;
    filter = CPushSourceWindow::CreateInstance(nullptr, &hr, &params);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(filter, nullptr);
    // The fixture's own reference, given back in TearDown. The pin belongs to the filter and may
    // not be used after that.
    filter->NonDelegatingUnknown()->AddRef();
    pin = filter->Pin();
  }
  void TearDown() override {
    // The pointer is still set afterwards. A test that calls TearDown itself to build a second
    // filter must null it, or the same reference would be released twice.
    if (filter) filter->NonDelegatingUnknown()->Release();
  }
  // The pin's type at POSITION, agreed as a connection would.
  void agree(int position) {
    // GetMediaType allocates the format block for its caller, which is why it is freed at the end.
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(pin->GetMediaType(position, &mt), S_OK);
    ASSERT_EQ(pin->CheckMediaType(&mt), S_OK);
    ASSERT_EQ(pin->SetMediaType(&mt), S_OK);
    CoTaskMemFree(mt.pbFormat);
  }
  WindowGrabParams params{};
  CPushSourceWindow* filter = nullptr;
  CPushPinWindow* pin = nullptr;
};

TEST_F(Source, OffersFiveRgbTypesWithTheFrameLengthInAvgTimePerFrame) {
  // The odd width makes row padding visible, since rows are rounded up to 4 bytes: 321 * 3 = 963
  // becomes 964, 321 * 2 = 642 becomes 644, and 321 becomes 324. With a width of 320 a missing
  // round-up would pass.
  ColourWindow window(100, 100, 321, 240);
  make(window.handle());
  struct Row {
    GUID subtype;
    WORD bits;
    DWORD compression, rowBytes, green, clrUsed;
  } rows[] = {{MEDIASUBTYPE_RGB32, 32, BI_RGB, 1284, 0, 0},       {MEDIASUBTYPE_RGB24, 24, BI_RGB, 964, 0, 0},
              {MEDIASUBTYPE_RGB565, 16, BI_BITFIELDS, 644, 0x07E0, 0}, {MEDIASUBTYPE_RGB555, 16, BI_BITFIELDS, 644, 0x03E0, 0},
              {MEDIASUBTYPE_RGB8, 8, BI_RGB, 324, 0, 256}};
  for (int i = 0; i < 5; ++i) {
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(pin->GetMediaType(i, &mt), S_OK) << i;
    EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(mt.subtype, rows[i].subtype)) << i;
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_VideoInfo));
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    // The whole VIDEOINFO for each type, with or without a palette: 88 bytes of header and 1036
    // for masks and colours make 1124, rounded up to a multiple of 8.
    ASSERT_EQ(mt.cbFormat, 1128u);
    const auto* vi = reinterpret_cast<const VIDEOINFO*>(mt.pbFormat);
    EXPECT_EQ(vi->bmiHeader.biSize, 40u);
    EXPECT_EQ(vi->bmiHeader.biWidth, 321);
    EXPECT_EQ(vi->bmiHeader.biHeight, 240);
    EXPECT_EQ(vi->bmiHeader.biBitCount, rows[i].bits);
    EXPECT_EQ(vi->bmiHeader.biCompression, rows[i].compression);
    EXPECT_EQ(vi->bmiHeader.biSizeImage, rows[i].rowBytes * 240) << i;
    EXPECT_EQ(mt.lSampleSize, rows[i].rowBytes * 240) << i;
    EXPECT_EQ(vi->bmiHeader.biClrUsed, rows[i].clrUsed);
    if (rows[i].bits == 16) {
      // The green mask tells the two 16-bit types apart: six bits in 0x07E0, five in 0x03E0.
      EXPECT_EQ(vi->dwBitMasks[1], rows[i].green) << i;
    }
    // In units of 100 ns: 40 ms * 10000 = 400000.
    EXPECT_EQ(vi->AvgTimePerFrame, 400000);
    if (rows[i].bits == 8) {
      // The screen's palette, not black: at least the white entry GDI maps white to.
      bool white = false;
      for (const RGBQUAD& q : vi->bmiColors) white |= q.rgbRed == 255 && q.rgbGreen == 255 && q.rgbBlue == 255;
      EXPECT_TRUE(white);
    }
    CoTaskMemFree(mt.pbFormat);
  }
  AM_MEDIA_TYPE mt = {};
  // Past the end is the normal finish of an enumeration and has a success code of its own; a
  // negative position is an error.
  EXPECT_EQ(pin->GetMediaType(5, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(pin->GetMediaType(0, nullptr), E_POINTER);
}

// A type whose format block cannot be allocated: GetMediaType answers E_OUTOFMEMORY and leaves
// the type without a block, and the pin's list passes over it: its enumerator gives the next
// type in its place instead of ending the list there.
TEST_F(Source, ATypeWhoseFormatBlockCannotBeAllocatedIsPassedOver) {
  ColourWindow window(100, 100, 64, 48);
  make(window.handle());
  ASSERT_GT(fault::attach(GetModuleHandleA(nullptr), {"ole32.dll!CoTaskMemAlloc"}), 0);
  fault::failCall("ole32.dll!CoTaskMemAlloc", 1);
  AM_MEDIA_TYPE mt = {};
  EXPECT_EQ(pin->GetMediaType(0, &mt), E_OUTOFMEMORY);
  EXPECT_EQ(mt.pbFormat, nullptr);
  EXPECT_EQ(mt.cbFormat, 0u);
  vkit::ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(pin->EnumMediaTypes(types.ReleaseAndGetAddressOf()), S_OK);
  fault::failCall("ole32.dll!CoTaskMemAlloc", 1);
  AM_MEDIA_TYPE* listed[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(types->Next(2, listed, &fetched), S_OK);
  EXPECT_EQ(fault::fired().size(), 2u);  // both refused calls
  fault::disarm();
  fault::detachAll();
  ASSERT_EQ(fetched, 2u);
  EXPECT_TRUE(IsEqualGUID(listed[0]->subtype, MEDIASUBTYPE_RGB24));
  EXPECT_TRUE(IsEqualGUID(listed[1]->subtype, MEDIASUBTYPE_RGB565));
  for (AM_MEDIA_TYPE* t : listed) vkit::DeleteMediaType(t);
}

TEST_F(Source, ChecksTypesAgainstTheImage) {
  ColourWindow window(100, 100, 320, 240);
  make(window.handle());
  AM_MEDIA_TYPE good = {};
  // Position 1 is the 24-bit type, so the row that sets 32 bits in the header contradicts the
  // subtype, while the rest of its block stays correct.
  ASSERT_EQ(pin->GetMediaType(1, &good), S_OK);
  auto* vi = reinterpret_cast<VIDEOINFO*>(good.pbFormat);
  EXPECT_EQ(pin->CheckMediaType(&good), S_OK);
  EXPECT_EQ(pin->CheckMediaType(nullptr), E_POINTER);
  struct Case {
    const char* what;
    void (*change)(AM_MEDIA_TYPE&, VIDEOINFO&);
  } cases[] = {
      {"top-down", [](AM_MEDIA_TYPE&, VIDEOINFO& v) { v.bmiHeader.biHeight = -240; }},
      {"width one off", [](AM_MEDIA_TYPE&, VIDEOINFO& v) { v.bmiHeader.biWidth = 321; }},
      {"height one off", [](AM_MEDIA_TYPE&, VIDEOINFO& v) { v.bmiHeader.biHeight = 241; }},
      {"audio", [](AM_MEDIA_TYPE& m, VIDEOINFO&) { m.majortype = MEDIATYPE_Audio; }},
      {"variable size", [](AM_MEDIA_TYPE& m, VIDEOINFO&) { m.bFixedSizeSamples = FALSE; }},
      {"YUV", [](AM_MEDIA_TYPE& m, VIDEOINFO&) { m.subtype = MEDIASUBTYPE_YUY2; }},
      {"no format", [](AM_MEDIA_TYPE& m, VIDEOINFO&) { m.cbFormat = 0; }},
      {"header says 32 bits", [](AM_MEDIA_TYPE&, VIDEOINFO& v) { v.bmiHeader.biBitCount = 32; }},
  };
  for (const Case& c : cases) {
    AM_MEDIA_TYPE copy = good;
    // Each case gets its own copy of the structure and its format block, so one change cannot
    // carry over into the next case.
    std::vector<BYTE> block(good.pbFormat, good.pbFormat + good.cbFormat);
    copy.pbFormat = block.data();
    c.change(copy, *reinterpret_cast<VIDEOINFO*>(block.data()));
    if (copy.cbFormat == 0) copy.pbFormat = nullptr;
    EXPECT_EQ(pin->CheckMediaType(&copy), E_INVALIDARG) << c.what;
  }
  (void)vi;
  CoTaskMemFree(good.pbFormat);
  // A bit-fields type from a peer whose block ends before its masks, at the end of readable
  // memory: refused without reading past it.
  kittest::BlockAtPageEnd memory;
  ASSERT_TRUE(memory.ok());
  // The two sizes differ by 12 bytes, the three 4-byte colour masks that follow the header. The
  // first block stops just before them, the second just after.
  const AM_MEDIA_TYPE cut = memory.Type(sizeof(VIDEOINFOHEADER), 320, 240);
  EXPECT_EQ(pin->CheckMediaType(&cut), E_INVALIDARG);
  const AM_MEDIA_TYPE whole = memory.Type(sizeof(VIDEOINFOHEADER) + 12, 320, 240);
  EXPECT_EQ(pin->CheckMediaType(&whole), S_OK);
  ALLOCATOR_PROPERTIES props = {};
  EXPECT_EQ(pin->DecideBufferSize(nullptr, &props), E_POINTER);
  EXPECT_EQ(pin->Notify(nullptr, Quality{}), E_FAIL);
}

// The handshake's other side: a picture is ready a few milliseconds after each request, until
// the recording stops.
struct Drawer {
  std::atomic<int> requests{0}, taken{0};
  std::atomic<bool> stopping{false};
  static int32_t request(void* user) {
    auto* d = static_cast<Drawer*>(user);
    ++d->requests;
    // Stands for the time taken to draw. Since stopping is read after it, a request already under
    // way when the flag is set is still abandoned, within a few milliseconds.
    Sleep(5);
    return d->stopping ? kFrameAbandoned : 1;
  }
  static int32_t markTaken(void* user) { return ++static_cast<Drawer*>(user)->taken; }
};

TEST_F(Source, ARefusedFrameAbortsTheRecordingAndLeavesNothingWaiting) {
  DeleteFileA(kVideoLogPath);
  ColourWindow window(100, 100, 64, 48);
  Drawer drawer;
  // make() passes no callbacks, so the filter is built by hand here to include both sides of the
  // handshake.
  params = WindowGrabParams{static_cast<uint32_t>(window.handle()), Drawer::request, &drawer, 40, -1, Drawer::markTaken};
  HRESULT hr = E_FAIL;
  filter = CPushSourceWindow::CreateInstance(nullptr, &hr, &params);
  ASSERT_NE(filter, nullptr);
  filter->NonDelegatingUnknown()->AddRef();
  pin = filter->Pin();
  vkit::ComPtr<kittest::FakeGraph> graph;
  graph.Attach(new kittest::FakeGraph());
  graph->AddRef();
  ASSERT_EQ(filter->JoinFilterGraph(graph.Get(), L"source"), S_OK);
  // A receiver that refuses every sample, as the multiplexer does once its disk is full.
  AM_MEDIA_TYPE rgb32 = {};
  ASSERT_EQ(pin->GetMediaType(0, &rgb32), S_OK);
  vkit::ComPtr<kittest::FakeInputPin> receiver;
  receiver.Attach(new kittest::FakeInputPin());
  receiver->AddRef();
  receiver->accepted.push_back(&rgb32);
  receiver->receive_result = E_FAIL;
  ASSERT_EQ(pin->Connect(receiver.Get(), nullptr), S_OK);
  ASSERT_EQ(filter->Run(0), S_OK);
  // Looks for the receiver's own E_FAIL in the event, so an abort for some other reason does not
  // count.
  auto aborted = [&] {
    for (const auto& e : graph->Events())
      if (e.code == EC_ERRORABORT && static_cast<HRESULT>(e.param1) == E_FAIL) return true;
    return false;
  };
  const ULONGLONG until = GetTickCount64() + 5000;
  while (!aborted() && GetTickCount64() < until) Sleep(5);
  EXPECT_TRUE(aborted());
  // The drawing side goes on being answered; nothing more is grabbed or delivered.
  const int takenAtAbort = drawer.taken;
  while (drawer.taken < takenAtAbort + 3 && GetTickCount64() < until + 5000) Sleep(5);
  // Three more pictures are acknowledged after the abort, while the receiver still has one sample
  // and the frame number stays at 1. Without those answers the drawing side would be left waiting.
  EXPECT_GE(drawer.taken, takenAtAbort + 3);
  EXPECT_EQ(receiver->Received(), 1);
  EXPECT_EQ(pin->FrameNumber(), 1);
  // The stop as the export does it returns at once.
  const ULONGLONG before = GetTickCount64();
  // The flag comes first, so the pin's current request returns as abandoned and the halt below has
  // nothing long to wait for.
  drawer.stopping = true;
  pin->HaltAfterCurrentFrame(5000);
  filter->HaltDelivery();
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_LT(GetTickCount64() - before, 1000u);
  EXPECT_NE(logText().find("CPushPinWindow: downstream refused frame 1 (0x80004005): nothing more is recorded"),
            std::string::npos);
  pin->Disconnect();
  receiver->Disconnect();
  // The filter leaves the graph before the test's pointer to it goes away; the filter itself lives
  // on until TearDown.
  filter->JoinFilterGraph(nullptr, nullptr);
  CoTaskMemFree(rgb32.pbFormat);
}

TEST_F(Source, GrabRectangleComesFromTheWindowOrTheScreen) {
  utiltest::TempFolder folder("orvane-source");
  StdoutCapture traces(folder / "stdout.txt");
  {
    ColourWindow offLeft(-10, 20, 320, 240);
    make(offLeft.handle());
    EXPECT_EQ(pin->ImageWidth(), 320);
    EXPECT_EQ(pin->ImageHeight(), 240);
    const RECT r = pin->GrabRect();
    EXPECT_EQ(r.left, -10);
    EXPECT_EQ(r.bottom, 260);
  }
  // Releases the first filter by hand so that make() can build another. Nulling the pointer keeps
  // the fixture's own TearDown from releasing it again if make() fails.
  TearDown();
  filter = nullptr;
  make(0);
  EXPECT_EQ(pin->ImageWidth(), 1024);
  EXPECT_EQ(pin->ImageHeight(), 768);
  // The left edge is traced in hexadecimal, so -10 appears as fffffff6; the other three values are
  // decimal, with 310 = -10 + 320.
  EXPECT_EQ(traces.finish(), "window to grab: [fffffff6, 20, 310, 260]\nwindow to grab: [0, 0, 1024, 768]\n");
  TearDown();
  filter = nullptr;
  // A handle that names no window gives nothing to record: no type connects.
  make(0x7FFFFFF0u);
  AM_MEDIA_TYPE mt = {};
  // Creating the filter succeeds even for such a handle, as make() asserts. The failure shows only
  // when a type is asked for, which is what stops a connection.
  EXPECT_NE(pin->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(pin->ImageWidth(), 0);
}

TEST_F(Source, FillBufferStampsFrameTimesAndCopiesTheWindow) {
  ColourWindow window(100, 100, 64, 48);
  ASSERT_TRUE(window.show(RGB(10, 200, 30)));
  make(window.handle(), 40);
  agree(0);
  utiltest::TempFolder folder("orvane-source");
  StdoutCapture traces(folder / "stdout.txt");
  const REFERENCE_TIME expected[][2] = {{0, 400000}, {400000, 800000}, {800000, 1200000}};
  for (const auto& times : expected) {
    GrabSample sample(64 * 48 * 4);
    ASSERT_EQ(PinAccess::Fill(pin, &sample), S_OK);
    EXPECT_EQ(sample.start, times[0]);
    EXPECT_EQ(sample.stop, times[1]);
    EXPECT_TRUE(sample.sync);
    const BYTE* centre = &sample.data[(24 * 64 + 32) * 4];
    EXPECT_EQ(centre[2], 10);
    EXPECT_EQ(centre[1], 200);
    EXPECT_EQ(centre[0], 30);
  }
  EXPECT_EQ(pin->FrameNumber(), 3);
  EXPECT_EQ(traces.finish(), "\rframe 1\rframe 2\rframe 3");
  // On an unbuffered standard output each trace line goes out in one write, not a character at a
  // time.
  {
    StdoutWrites writes;
    GrabSample sample(64 * 48 * 4);
    ASSERT_EQ(PinAccess::Fill(pin, &sample), S_OK);
    ASSERT_EQ(PinAccess::Fill(pin, &sample), S_OK);
    EXPECT_EQ(writes.finish(), (std::vector<std::string>{"\rframe 4", "\rframe 5"}));
  }
  // A buffer smaller than the image keeps its bytes (and still gets its times).
  GrabSample small(100);
  ASSERT_EQ(PinAccess::Fill(pin, &small), S_OK);
  EXPECT_EQ(small.data, std::vector<BYTE>(100, 0xAB));
  EXPECT_EQ(small.start, 2000000);
}

// ---- the screen grab ----

long gdiObjects() { return winbench::GdiObjectCount(); }

struct Bits32 {
  Bits32(int w, int h) : pixels(static_cast<size_t>(w) * h, 0x12345678u) {
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
  }
  struct {
    BITMAPINFOHEADER bmiHeader;
    // BITMAPINFO declares one colour entry only. This layout matches it and adds space for a full
    // palette of 256.
    RGBQUAD colors[256];
  } info = {};
  BITMAPINFO* header() { return reinterpret_cast<BITMAPINFO*>(&info); }
  std::vector<uint32_t> pixels;
};

// The writer never lets the file pass what the multiplexer can address (its file positions are
// signed 32-bit integers): the write that would cross the bound is refused once, the file keeps
// everything written before, and what the multiplexer writes afterwards past the end (its index
// when it stops) is taken and dropped, while its headers inside the file still reach the disk.
// The file is sparse: only its two ends are written.
TEST(ExportWriter, RefusesToGrowPastWhatTheMultiplexerCanAddress) {
  utiltest::TempFolder folder{"orvane-writer"};
  const std::string file = folder / "big.avi";
  DeleteFileA(kVideoLogPath);
  const std::wstring wide(file.begin(), file.end());
  vkit::ComPtr<IBaseFilter> writer;
  (new ExportFileWriter(wide.c_str()))
      ->NonDelegatingUnknown()
      ->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(writer.ReleaseAndGetAddressOf()));
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->Pause(), S_OK);
  vkit::ComPtr<IPin> pin;
  ASSERT_EQ(writer->FindPin(L"in", pin.ReleaseAndGetAddressOf()), S_OK);
  vkit::ComPtr<IStream> stream;
  ASSERT_EQ(pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf())), S_OK);
  const ULONGLONG bound = ExportFileWriter::kMuxAddressableBytes;
  EXPECT_LT(bound, 0x80000000ull);
  const char tail[100] = {'x'};
  ULONG done = 0;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(bound - sizeof tail);
  ASSERT_EQ(stream->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(stream->Write(tail, sizeof tail, &done), S_OK);
  EXPECT_EQ(done, sizeof tail);
  EXPECT_EQ(stream->Write("y", 1, &done), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(done, 0u);
  std::vector<char> index(4096, 'i');
  EXPECT_EQ(stream->Write(index.data(), static_cast<ULONG>(index.size()), &done), S_OK);  // dropped
  EXPECT_EQ(done, index.size());
  ULARGE_INTEGER position = {};
  LARGE_INTEGER zero = {};
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(position.QuadPart, bound + index.size());
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(stream->Write("RIFF", 4, &done), S_OK);
  EXPECT_EQ(writer->Stop(), S_OK);
  stream.Reset();
  pin.Reset();
  writer.Reset();
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size = {};
  GetFileSizeEx(h, &size);
  char head[4] = {};
  DWORD read = 0;
  ReadFile(h, head, 4, &read, nullptr);
  CloseHandle(h);
  EXPECT_EQ(static_cast<ULONGLONG>(size.QuadPart), bound);
  EXPECT_EQ(std::string(head, 4), "RIFF");
  EXPECT_NE(logText().find("export file writer: the file reached the largest size the multiplexer can address "
                           "(error 223): " + file + " ends at byte " + std::to_string(bound) +
                           ", and what is written past it is dropped\n"),
            std::string::npos)
      << logText();
  DeleteFileA(file.c_str());
}

// The multiplexer's pieces reach the file in few large writes, and the file is byte for byte what
// a write per piece makes: the pieces of two frames, asking the position between them, headers
// patched behind them, a read of bytes still held, a piece past a gap, a size change and a seek
// from the end, each checked against the same operations on a model.
TEST(ExportWriter, HoldsConsecutivePiecesForOneWriteAndKeepsTheFileExact) {
  utiltest::TempFolder folder{"orvane-writer"};
  const std::string file = folder / "pieces.avi";
  const std::wstring wide(file.begin(), file.end());
  auto* own = new ExportFileWriter(wide.c_str());
  vkit::ComPtr<IBaseFilter> writer;
  own->NonDelegatingUnknown()->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(writer.ReleaseAndGetAddressOf()));
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->Pause(), S_OK);
  vkit::ComPtr<IPin> pin;
  ASSERT_EQ(writer->FindPin(L"in", pin.ReleaseAndGetAddressOf()), S_OK);
  vkit::ComPtr<IStream> stream;
  ASSERT_EQ(pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.ReleaseAndGetAddressOf())), S_OK);
  std::string model;
  ULONGLONG at = 0;
  auto piece = [](size_t n, char seed) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + i * 7);
    return p;
  };
  auto write = [&](const std::string& bytes) {
    ULONG done = 0;
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &done), S_OK);
    ASSERT_EQ(done, bytes.size());
    if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
    model.replace(at, bytes.size(), bytes);
    at += bytes.size();
  };
  auto seek = [&](LONGLONG move, DWORD origin) {
    LARGE_INTEGER m;
    m.QuadPart = move;
    ULARGE_INTEGER now = {};
    ASSERT_EQ(stream->Seek(m, origin, &now), S_OK);
    at = static_cast<ULONGLONG>((origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(at)
                                                                                          : static_cast<LONGLONG>(model.size())) + move);
    ASSERT_EQ(now.QuadPart, at);
  };
  write(piece(2048, 'h'));  // the headers' room
  const ULONGLONG callsBefore = own->WriteCalls();
  for (int frame = 0; frame < 2; ++frame) {
    for (int k = 0; k < 19; ++k) write(piece(65536, static_cast<char>(frame * 19 + k)));
    seek(0, STREAM_SEEK_CUR);  // where the frame ended, without moving anything
  }
  // 38 pieces and the headers' room (2.4 MiB): held and written in pieces of at most 1 MiB, two
  // writes so far instead of 38.
  EXPECT_LE(own->WriteCalls() - callsBefore, 2u);
  seek(8, STREAM_SEEK_SET);
  write("LIST");
  // Bytes still held read back as written.
  seek(2048 + 65536 - 2, STREAM_SEEK_SET);
  char back[4] = {};
  ULONG read = 0;
  ASSERT_EQ(stream->Read(back, 4, &read), S_OK);
  EXPECT_EQ(std::string(back, 4), model.substr(2048 + 65536 - 2, 4));
  at += 4;
  seek(0, STREAM_SEEK_END);
  write(piece(100, 'i'));
  // Past a gap (the file grows by zeros there).
  seek(50, STREAM_SEEK_END);
  write(piece(300, 'g'));
  ULARGE_INTEGER size;
  size.QuadPart = model.size() - 20;
  write(piece(10, 'j'));
  ASSERT_EQ(stream->SetSize(size), S_OK);
  model.resize(static_cast<size_t>(size.QuadPart));
  seek(-4, STREAM_SEEK_END);
  write("idx1");
  STATSTG stat = {};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, model.size());
  EXPECT_EQ(writer->Stop(), S_OK);
  stream.Reset();
  pin.Reset();
  writer.Reset();
  const std::string bytes = utiltest::readFile(file);
  EXPECT_EQ(bytes.size(), model.size());
  EXPECT_TRUE(bytes == model) << "the file differs from the writes";
  DeleteFileA(file.c_str());
}

TEST(ScreenGrab, ClipsToTheScreenAndKeepsTheDestinationWhenNothingShows) {
  ColourWindow window(-10, 20, 320, 240);
  ASSERT_TRUE(window.show(RGB(0, 0, 255)));
  Bits32 bits(320, 240);
  ASSERT_TRUE(GrabScreenRect(RECT{-10, 20, 310, 260}, bits.pixels.data(), bits.header()));
  // The visible 310 columns land at the start of each row; bottom row first.
  EXPECT_EQ(bits.pixels[0] & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(bits.pixels[309] & 0xFFFFFF, 0x0000FFu);
  Bits32 off(50, 50);
  EXPECT_FALSE(GrabScreenRect(RECT{-100, -100, -50, -50}, off.pixels.data(), off.header()));
  EXPECT_FALSE(GrabScreenRect(RECT{10, 10, 10, 60}, off.pixels.data(), off.header()));
  EXPECT_EQ(off.pixels, std::vector<uint32_t>(2500, 0x12345678u));
}

// A window whose every row has its own colour, painted until the screen shows rows of it at the
// top and the bottom of its visible part. Under Wine 10 a window larger than the screen is shown
// from the screen's corner whatever its place, so the screen, not the window's place, says what
// each row of a grab must hold.
COLORREF rowColour(int row) { return RGB(row & 255, (row * 7) & 255, 40 + row / 256 * 60); }

bool isRowColour(COLORREF c) {
  const int row = GetRValue(c) + 256 * ((GetBValue(c) - 40) / 60);
  return GetBValue(c) >= 40 && rowColour(row) == c;
}

bool showRows(const ColourWindow& window, const RECT& rect) {
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const SIZE screen = ScreenSize();
  const int x = std::max<int>(rect.left, 0) + 1;
  const int top = std::max<int>(rect.top, 0), bottom = std::min<int>(rect.bottom, screen.cy) - 1;
  HDC screenDc = GetDC(nullptr);
  bool shown = false;
  for (const ULONGLONG until = GetTickCount64() + 10000; !shown && GetTickCount64() < until;) {
    HDC dc = GetDC(window.hwnd());
    for (int row = 0; row < h; ++row) {
      HBRUSH brush = CreateSolidBrush(rowColour(row));
      RECT line = {0, row, w, row + 1};
      FillRect(dc, &line, brush);
      DeleteObject(brush);
    }
    ReleaseDC(window.hwnd(), dc);
    GdiFlush();
    for (int tries = 0; !shown && tries < 50; ++tries) {
      pump();
      shown = isRowColour(GetPixel(screenDc, x, top)) && isRowColour(GetPixel(screenDc, x, bottom));
      if (!shown) Sleep(2);
    }
  }
  ReleaseDC(nullptr, screenDc);
  return shown;
}

// Rows of a grab of RECT that are not where they belong: a row the screen shows must hold what
// the screen shows at both ends of its visible columns (which start each row), a row outside the
// screen must keep what the destination held. Rows counted from the top; memory holds the bottom
// row first.
int misplacedRows(const Bits32& bits, const RECT& rect) {
  const SIZE screen = ScreenSize();
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const int left = std::max<int>(rect.left, 0), right = std::min<int>(rect.right, screen.cx) - 1;
  HDC screenDc = GetDC(nullptr);
  auto pixel = [](COLORREF c) { return static_cast<uint32_t>(GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c)); };
  int wrong = 0;
  for (int row = 0; row < h; ++row) {
    const uint32_t* line = &bits.pixels[static_cast<size_t>(h - 1 - row) * w];
    const int y = rect.top + row;
    if (y < 0 || y >= screen.cy) {
      wrong += line[0] != 0x12345678u;
      continue;
    }
    wrong += (line[0] & 0xFFFFFF) != pixel(GetPixel(screenDc, left, y)) ||
             (line[right - left] & 0xFFFFFF) != pixel(GetPixel(screenDc, right, y));
  }
  ReleaseDC(nullptr, screenDc);
  return wrong;
}

// An area taller than one band of the screen read: every row lands in its place, bottom row
// first, whether read once or by a grabber's series.
TEST(ScreenGrab, EveryRowOfATallAreaLandsInItsPlace) {
  const RECT rect = {300, 40, 500, 740};
  ColourWindow window(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  ASSERT_TRUE(showRows(window, rect));
  Bits32 once(200, 700);
  ASSERT_TRUE(GrabScreenRect(rect, once.pixels.data(), once.header()));
  EXPECT_EQ(misplacedRows(once, rect), 0);
  ScreenGrabber grabber;
  Bits32 series(200, 700);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(grabber.Grab(rect, series.pixels.data(), series.header()));
  EXPECT_EQ(misplacedRows(series, rect), 0);
}

// A window partly off the screen, above, below or on every side: each row the screen shows is
// in the image at its own row; only the rows outside the screen keep what the image held.
TEST(ScreenGrab, RowsOfAWindowPartlyOffTheScreenLandInTheirPlace) {
  const SIZE screen = ScreenSize();
  const struct {
    const char* what;
    RECT rect;
  } cases[] = {
      {"dragged partly off the bottom", {100, screen.cy - 168, 300, screen.cy + 72}},
      {"partly above the top", {100, -60, 300, 180}},
      {"overhanging every edge", {-50, -50, screen.cx + 50, screen.cy + 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
    ColourWindow window(c.rect.left, c.rect.top, w, h);
    RECT placed = {};
    GetWindowRect(window.hwnd(), &placed);
    ASSERT_TRUE(EqualRect(&placed, &c.rect)) << "the window was not placed as asked";
    ASSERT_TRUE(showRows(window, c.rect));
    Bits32 bits(w, h);
    ASSERT_TRUE(GrabScreenRect(c.rect, bits.pixels.data(), bits.header()));
    EXPECT_EQ(misplacedRows(bits, c.rect), 0);
  }
}

TEST(ScreenGrab, ThousandGrabsLeaveTheGdiObjectCountWhereItWas) {
  Bits32 bits(64, 48);
  // The first grab may create objects that the system keeps, so the count is taken after it.
  ASSERT_TRUE(GrabScreenRect(RECT{100, 100, 164, 148}, bits.pixels.data(), bits.header()));
  const long before = gdiObjects();
  ASSERT_GT(before, 0);
  {
    HBITMAP b = CreateBitmap(4, 4, 1, 32, nullptr);
    EXPECT_EQ(gdiObjects(), before + 1);  // the count sees objects come and go
    DeleteObject(b);
  }
  for (int i = 0; i < 1000; ++i) {
    // Takes turns between an area wholly off the screen, one cut to 24 x 28 at the lower right
    // corner and one fully visible, so the early return and the clipped path are tested for leaks
    // too.
    const RECT r = i % 3 == 0 ? RECT{-200, -200, -100, -100} : i % 3 == 1 ? RECT{1000, 740, 1064, 788}
                                                                          : RECT{100, 100, 164, 148};
    GrabScreenRect(r, bits.pixels.data(), bits.header());
  }
  RGBQUAD palette[256];
  EXPECT_TRUE(ScreenPalette8(palette));
  EXPECT_EQ(gdiObjects(), before);
}

TEST(ScreenGrab, AGrabberKeepsItsObjectsForTheSeriesAndReleasesThem) {
  Bits32 bits(64, 48);
  ASSERT_TRUE(GrabScreenRect(RECT{100, 100, 164, 148}, bits.pixels.data(), bits.header()));
  const long before = gdiObjects();
  ScreenGrabber grabber;
  ASSERT_TRUE(grabber.Grab(RECT{100, 100, 164, 148}, bits.pixels.data(), bits.header()));
  const long during = gdiObjects();
  // More objects than before shows that the grabber really keeps some; the steady count further
  // down would mean little otherwise.
  EXPECT_GT(during, before);
  // Areas of other sizes (clipped at the screen's edge, or wholly off it) in between.
  for (int i = 0; i < 1000; ++i) {
    const RECT r = i % 3 == 0 ? RECT{-200, -200, -100, -100} : i % 3 == 1 ? RECT{1000, 740, 1064, 788}
                                                                          : RECT{100, 100, 164, 148};
    grabber.Grab(r, bits.pixels.data(), bits.header());
  }
  // The size of the visible area changes from grab to grab, so an object replaced for a new size
  // without freeing the old one would raise the count.
  EXPECT_EQ(gdiObjects(), during);
  // What the series grabs is what a single grab gives.
  Bits32 once(64, 48);
  ASSERT_TRUE(grabber.Grab(RECT{100, 100, 164, 148}, bits.pixels.data(), bits.header()));
  ASSERT_TRUE(GrabScreenRect(RECT{100, 100, 164, 148}, once.pixels.data(), once.header()));
  // The grabber has just handled other sizes, so equal pixels also show that nothing from those
  // areas is left in its result.
  EXPECT_EQ(bits.pixels, once.pixels);
  grabber.Release();
  EXPECT_EQ(gdiObjects(), before);
  grabber.Release();  // twice is harmless
  EXPECT_EQ(gdiObjects(), before);
}

}  // namespace
