// Camera capture under Wine: the VideoCapture natives against the virtual camera (testing/vcam),
// registered in this build's prefix with zero, one or two devices, objects and arrays from the
// msjava.dll stand-in; and the frame path fed by hand.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_win32.h"
#include "fault/fault_layer.h"
#include "record_field.h"
#include "rni_standin.h"
#include "vcam_frame.h"
#include "vcam_registry.h"
#include "video_log.h"

extern "C" {
// Declared by hand: extern "C" names carry no parameter types, so the linker would not notice if
// these drifted from the definitions.
int32_t __cdecl gvortelle_video_VideoCapture_nInit(RniObject* self);
int32_t __cdecl gvortelle_video_VideoCapture_nShutDown(RniObject* self);
int32_t __cdecl gvortelle_video_VideoCapture_nGetFrameData(RniObject* self, RniIntArray* pixels);
int32_t __cdecl gvortelle_video_VideoCapture_nGetWidth(RniObject* self);
int32_t __cdecl gvortelle_video_VideoCapture_nGetHeight(RniObject* self);
}

namespace {

constexpr int kObjectBytes = 32;
// Compared with the log byte for byte, so the carriage returns and the final newline count.
const char kNoDevice[] =
    "No video capture device was detected on your system.\r\n\r\nThis sample requires a functional "
    "video capture device, such\r\nas a USB web camera.\n";

// The reference points into the object itself, so it must be taken afresh after the object moves.
int32_t& Field(RniObject* object, int position) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(object) + position);
}
// The flag is raised on another thread. The acquire load makes whatever that thread published with
// the flag's release store visible here.
int32_t Flag(RniObject* object) {
  return __atomic_load_n(&Field(object, kCaptureFrameReadyField), __ATOMIC_ACQUIRE);
}

// Binary mode keeps the "\r\n" pairs as written. A log that does not exist reads as an empty
// string, which is how a test can show that nothing was logged.
std::string ReadLog() {
  std::ifstream in(kVideoLogPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Builds the path of vcam.dll beside the test program. The cut keeps the last backslash, so
// C:\t\test.exe becomes C:\t\vcam.dll whatever the current directory is.
std::wstring CameraDll() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"vcam.dll";
}

// Polls every 5 ms and never clears the flag. A test that wants to see a new frame must set the
// field to 0 itself before waiting again.
bool WaitFlag(RniObject* object, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (GetTickCount64() < end) {
    if (Flag(object) == 1) return true;
    Sleep(5);
  }
  return false;
}

// The frame the camera drew for its number, as Java pixels, compared with what arrived.
void ExpectCameraFrame(const RniIntArray* pixels, int width, int height) {
  // A pixel is 0xAARRGGBB in a little-endian int, so its bytes lie as blue, green, red, alpha and
  // red is first[2]. The colour of pixel (0, 0) gives the frame number, from which all the other
  // expected pixels are computed.
  const uint8_t* first = reinterpret_cast<const uint8_t*>(&pixels->elements[0]);
  const int n = vcam::FrameNumberOf(vcam::Rgb{first[2], first[1], first[0]});
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t want = vcam::Argb(vcam::VcamPixel(n, x, y));
      // The counter goes up only on a mismatch, and for each one. The first three are printed and
      // the rest only counted, so a wholly wrong frame does not flood the output.
      if (static_cast<uint32_t>(pixels->elements[y * width + x]) != want && wrong++ < 3) {
        ADD_FAILURE() << "frame " << n << " pixel (" << x << ", " << y << "): " << std::hex
                      << static_cast<uint32_t>(pixels->elements[y * width + x]) << " != " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteFileA(kVideoLogPath);
    handles_before = rnitest_liveHandles();
    self = rnitest_newObject(kObjectBytes);
  }
  void TearDown() override {
    gvortelle_video_VideoCapture_nShutDown(self);
    EXPECT_EQ(rnitest_liveHandles(), handles_before);
    vcam::UnregisterAll(false);
  }
  void Register(std::vector<vcam::Device> devices, DWORD width = 320, DWORD height = 240,
                DWORD formats = vcam::kRgb32 | vcam::kRgb24) {
    vcam::Settings s;
    s.width = width;
    s.height = height;
    s.formats = formats;
    Register(std::move(devices), s);
  }
  void Register(std::vector<vcam::Device> devices, const vcam::Settings& s) {
    ASSERT_EQ(vcam::WriteSettings(s), ERROR_SUCCESS);
    ASSERT_EQ(vcam::RegisterDevices(CameraDll(), devices, false), ERROR_SUCCESS);
  }
  RniObject* self = nullptr;
  int handles_before = 0;
};

TEST_F(Capture, NoDevice) {
  // Clears devices that an earlier, interrupted run may have left in the registry.
  vcam::UnregisterAll(false);
  EXPECT_EQ(gvortelle_video_VideoCapture_nInit(self), 0);
  // The whole log is compared: a failed init writes its start line and the message, but no end
  // line.
  EXPECT_EQ(ReadLog(), std::string("gvortelle_video_VideoCapture_nInit(): start\n") + kNoDevice);
  EXPECT_NE(Field(self, kCaptureRecordField), 0);  // still bound to its record
  // Even a failed init holds one handle until nShutDown, so the caller must shut down in both
  // cases.
  EXPECT_EQ(rnitest_liveHandles(), handles_before + 1);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), 0);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetHeight(self), 0);
  EXPECT_EQ(gvortelle_video_VideoCapture_nShutDown(self), 0);
  EXPECT_EQ(rnitest_liveHandles(), handles_before);
  EXPECT_NE(ReadLog().find("gvortelle_video_VideoCapture_nShutDown(): start\n"
                           "gvortelle_video_VideoCapture_nShutDown(): end\n"),
            std::string::npos);
}

TEST_F(Capture, OneDevice) {
  struct Case {
    DWORD width, height;
    int pitch;
  } cases[] = {{320, 240, 960}, {161, 120, 484}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    DeleteFileA(kVideoLogPath);
    Register({{L"1", L"Orvane Virtual Camera"}}, c.width, c.height);
    ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
    const std::string log = ReadLog();
    EXPECT_EQ(Count(log, "capture device: Orvane Virtual Camera\n"), 1u);
    EXPECT_EQ(Count(log, "connecting pins: Success.\n"), 1u);
    EXPECT_NE(log.find("Previewing Live Video\ngvortelle_video_VideoCapture_nInit(): end\n"), std::string::npos);
    EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), static_cast<int>(c.width));
    EXPECT_EQ(gvortelle_video_VideoCapture_nGetHeight(self), static_cast<int>(c.height));
    EXPECT_EQ(CaptureRecordOf(self)->graph->pitch, c.pitch);
    // The graph runs without a reference clock: Wine's system clock, once its advise thread runs
    // (the null renderer starts it), can hang for ever in its last Release.
    IMediaFilter* timing = nullptr;
    ASSERT_EQ(CaptureRecordOf(self)->graph->graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing)),
              S_OK);
    IReferenceClock* clock = reinterpret_cast<IReferenceClock*>(1);
    EXPECT_EQ(timing->GetSyncSource(&clock), S_OK);
    EXPECT_EQ(clock, nullptr);
    if (clock != nullptr && clock != reinterpret_cast<IReferenceClock*>(1)) clock->Release();
    timing->Release();

    // The flag is raised through the handle: after the object moves, on its new place.
    ASSERT_TRUE(WaitFlag(self, 3000));
    self = rnitest_moveObject(self);
    rnitest_collect();  // the old place is gone: a write there would fault
    Field(self, kCaptureFrameReadyField) = 0;
    ASSERT_TRUE(WaitFlag(self, 3000));

    RniIntArray* pixels = rnitest_newIntArray(static_cast<int>(c.width * c.height));
    DeleteFileA(kVideoLogPath);
    EXPECT_EQ(gvortelle_video_VideoCapture_nGetFrameData(self, pixels), 0);
    EXPECT_EQ(ReadLog(), "gvortelle_video_VideoCapture_nGetFrameData (): start\n"
                         "gvortelle_video_VideoCapture_nGetFrameData (): end\n");
    ExpectCameraFrame(pixels, static_cast<int>(c.width), static_cast<int>(c.height));
    gvortelle_video_VideoCapture_nShutDown(self);
  }
}

// The device with the empty name leaves no log line, and the search ends at the second: a single
// "capture device: " line shows that the third was never tried.
TEST_F(Capture, TheFirstDeviceWithAReadableNameIsChosen) {
  Register({{L"1", L""}, {L"2", L"Second Camera"}, {L"3", L"Third Camera"}});
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  const std::string log = ReadLog();
  EXPECT_EQ(Count(log, "capture device: "), 1u);
  EXPECT_EQ(Count(log, "capture device: Second Camera\n"), 1u);
  EXPECT_TRUE(WaitFlag(self, 3000));
}

TEST_F(Capture, ADeviceThatCannotBeBoundIsSkipped) {
  // A class with no InprocServer32: the name reads, the binding fails (REGDB_E_CLASSNOTREG).
  Register({{L"1", L"Unbound Camera", L"{6E3A1D42-5B7C-4C1E-9D2F-0A8B7C6D5E4F}"}, {L"2", L"Camera"}});
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  const std::string log = ReadLog();
  const size_t unbound = log.find("capture device: Unbound Camera\n");
  const size_t chosen = log.find("capture device: Camera\n");
  ASSERT_NE(unbound, std::string::npos);
  ASSERT_NE(chosen, std::string::npos);
  EXPECT_LT(unbound, chosen);
  EXPECT_TRUE(WaitFlag(self, 3000));
}

TEST_F(Capture, AfterShutDownTheLastFrameStaysAndNoFlagIsRaised) {
  Register({{L"1", L"Camera"}}, 64, 48);
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  ASSERT_TRUE(WaitFlag(self, 3000));
  // The flag is up from the first frame on; the pause lets later frames replace it, so the one
  // kept is not simply the first.
  Sleep(100);
  EXPECT_EQ(gvortelle_video_VideoCapture_nShutDown(self), 0);
  EXPECT_EQ(rnitest_liveHandles(), handles_before);
  // Cleared after the shutdown, so the flag would read 1 at the end if a late frame still raised
  // it.
  Field(self, kCaptureFrameReadyField) = 0;
  RniIntArray* first = rnitest_newIntArray(64 * 48);
  RniIntArray* later = rnitest_newIntArray(64 * 48);
  gvortelle_video_VideoCapture_nGetFrameData(self, first);
  ExpectCameraFrame(first, 64, 48);
  Sleep(200);  // six frame times of the camera
  gvortelle_video_VideoCapture_nGetFrameData(self, later);
  EXPECT_EQ(std::memcmp(first->elements, later->elements, 64 * 48 * 4), 0);
  EXPECT_EQ(Flag(self), 0);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), 64);
}

TEST_F(Capture, InitTwiceStopsTheFirstGraph) {
  Register({{L"1", L"Camera"}}, 64, 48);
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  // Fetched before the second nInit, which points the object's field at a new record. The old
  // record stays readable after that, so its released parts can be checked.
  CaptureRecord* first = CaptureRecordOf(self);
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  CaptureRecord* second = CaptureRecordOf(self);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->graph->graph, nullptr);  // stopped and released
  EXPECT_EQ(first->objectHandle, nullptr);
  // One handle more, not two: the second nInit gave back the first one's handle before the object
  // got its new one.
  EXPECT_EQ(rnitest_liveHandles(), handles_before + 1);
  EXPECT_TRUE(WaitFlag(self, 3000));
}

// The Java side opens and closes the camera on one object again and again: each nInit makes a new
// record, and the one it replaces can never be asked for its frame again, so that frame is freed
// (a plain nShutDown keeps it readable).
TEST_F(Capture, InitFreesTheFrameOfTheRecordItReplaces) {
  Register({{L"1", L"Camera"}}, 64, 48);
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  ASSERT_TRUE(WaitFlag(self, 3000));
  CaptureRecord* first = CaptureRecordOf(self);
  gvortelle_video_VideoCapture_nShutDown(self);
  ASSERT_NE(first->graph->frame, nullptr);  // still readable after the shutdown
  Field(self, kCaptureFrameReadyField) = 0;
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  EXPECT_EQ(first->graph->frame, nullptr);
  EXPECT_EQ(first->graph->capacity, 0);
  // A frame that reaches the replaced graph late is dropped, not stored in a new buffer.
  BYTE late[64 * 48 * 3] = {};
  first->graph->BufferCB(0, late, sizeof late);
  EXPECT_EQ(first->graph->frame, nullptr);
  // The new record has frames of its own.
  ASSERT_TRUE(WaitFlag(self, 3000));
  RniIntArray* pixels = rnitest_newIntArray(64 * 48);
  gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
  ExpectCameraFrame(pixels, 64, 48);
}

// The same cycle at 1920 x 1080, where each frame buffer is 6 MB: the process's committed private
// memory stays where it was after the first cycles (it grew by one buffer per cycle).
TEST_F(Capture, OpenCloseCyclesAt1080pKeepMemoryFlat) {
  Register({{L"1", L"Camera"}}, 1920, 1080);
  auto committedPrivate = [] {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info && info.RegionSize != 0;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
      if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    }
    return total;
  };
  SIZE_T afterTwo = 0;
  for (int cycle = 1; cycle <= 10; ++cycle) {
    Field(self, kCaptureFrameReadyField) = 0;
    ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1) << cycle;
    ASSERT_TRUE(WaitFlag(self, 5000)) << cycle;
    gvortelle_video_VideoCapture_nShutDown(self);
    if (cycle == 2) afterTwo = committedPrivate();
  }
  const double grownMiB = (static_cast<double>(committedPrivate()) - afterTwo) / 1048576.0;
  std::printf("committed private memory from cycle 2 to cycle 10: %+.1f MiB\n", grownMiB);
  EXPECT_LT(grownMiB, 12.0);  // eight leaked buffers would be 47 MiB
}

// One thread opens and closes the camera in a loop while another closes it and reads frames: a
// graph is never released twice or while it is being built (either would fault), and every
// handle comes back.
TEST_F(Capture, ShutDownOnOneThreadWhileAnotherOpensAndClosesTheCamera) {
  Register({{L"1", L"Camera"}}, 64, 48);
  std::atomic<bool> done{false};
  int opened = 0;
  std::thread cycler([&] {
    // COM is initialised per thread, so the CoInitialize in main does not cover this one.
    CoInitialize(nullptr);
    for (int round = 0; round < 10; ++round) {
      opened += gvortelle_video_VideoCapture_nInit(self);
      // Waits of 0, 5, 10 and 15 ms in turn, so the shutdown meets the camera at different stages
      // of starting.
      Sleep(static_cast<DWORD>(round % 4) * 5);
      gvortelle_video_VideoCapture_nShutDown(self);
    }
    CoUninitialize();
    done = true;
  });
  RniIntArray* pixels = rnitest_newIntArray(64 * 48);
  int calls = 0;
  while (!done) {
    gvortelle_video_VideoCapture_nShutDown(self);
    gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
    gvortelle_video_VideoCapture_nGetWidth(self);
    ++calls;
    Sleep(1);
  }
  cycler.join();
  // Each nInit must succeed even while the other thread shuts down. The plain int is enough
  // because only the cycler writes it and it is read here after the join.
  EXPECT_EQ(opened, 10);
  EXPECT_GT(calls, 0);
  // The guard turns a fault in nInit into a log line and a 0, so the log is searched as well.
  EXPECT_EQ(Count(ReadLog(), "exception in"), 0u);
}

TEST_F(Capture, NativesWithoutInit) {
  RniIntArray* pixels = rnitest_newIntArray(4);
  // A marker value: it must still be there after nGetFrameData, which has no record to copy from.
  pixels->elements[0] = 77;
  EXPECT_EQ(gvortelle_video_VideoCapture_nShutDown(self), 0);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetFrameData(self, pixels), 0);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), 0);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetHeight(self), 0);
  EXPECT_EQ(pixels->elements[0], 77);
  EXPECT_EQ(ReadLog(), "");
}

TEST_F(Capture, NullRendererMissingFailsTheInitCleanly) {
  Register({{L"1", L"Camera"}}, 64, 48);
  const CLSID saved = g_captureClasses.nullRenderer;
  g_captureClasses.nullRenderer = vcam::kVcamClsid;  // not a renderer: no IBaseFilter input
  // Flipping the lowest bit gives an id that differs from the camera's own, so creating the null
  // renderer fails. The table of classes is global, so the saved id goes back right after the
  // call, before later tests need it.
  g_captureClasses.nullRenderer.Data1 ^= 1;          // and no such class
  EXPECT_EQ(gvortelle_video_VideoCapture_nInit(self), 0);
  g_captureClasses.nullRenderer = saved;
  EXPECT_EQ(Count(ReadLog(), "Could not create NullRenderer\n"), 1u);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), 0);
  Sleep(200);
  EXPECT_EQ(Flag(self), 0);  // no graph runs
  EXPECT_EQ(CaptureRecordOf(self)->graph->frame, nullptr);
}

TEST_F(Capture, AFaultInInitIsCaughtAndLogged) {
  // An object whose fields cannot be written: the guard catches the fault.
  RniObject* gone = rnitest_newObject(kObjectBytes);
  // The object is released on purpose before the call. The fixture's own self stays without a
  // record, and TearDown can still shut it down.
  rnitest_freeObject(gone);
  EXPECT_EQ(gvortelle_video_VideoCapture_nInit(gone), 0);
  EXPECT_EQ(Count(ReadLog(), "exception in gvortelle_video_VideoCapture_nInit\n"), 1u);
}

// ---- Cameras that fail ------------------------------------------------------------------------

constexpr char kInitStart[] = "gvortelle_video_VideoCapture_nInit(): start\n";
constexpr char kBusyAtConnect[] =
    "Could not connect capture pin #0 to grabber.\r\nIs the capture device being used by another application?\n";


// A failing step of the build: its line is the last of the log, nInit answers 0, no graph runs
// and nShutDown gives everything back.
void ExpectFailedInit(RniObject* self, int handlesBefore, const char* line,
                      int32_t(__cdecl* init)(RniObject*) = gvortelle_video_VideoCapture_nInit,
                      int32_t(__cdecl* shutDown)(RniObject*) = gvortelle_video_VideoCapture_nShutDown) {
  DeleteFileA(kVideoLogPath);
  EXPECT_EQ(init(self), 0);
  const std::string log = ReadLog();
  EXPECT_EQ(log.find("gvortelle_video_VideoCapture_nInit(): start\n"), 0u) << log;
  const size_t at = log.rfind(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(at + std::strlen(line), log.size()) << log;  // the build went no further
  Sleep(150);
  EXPECT_EQ(Flag(self), 0);
  EXPECT_EQ(shutDown(self), 0);
  EXPECT_EQ(rnitest_liveHandles(), handlesBefore);
}

// A camera another program holds and refuses every connection, and a system without the sample
// grabber: the build answers the failing call's result.
TEST_F(Capture, BusyCameraAndMissingGrabberFailTheBuild) {
  const CLSID missing = {0x6e3a1d42, 0x5b7c, 0x4c1e, {0x9d, 0x2f, 0x0a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4e}};
  const struct {
    const char* what;
    DWORD busy;
    bool noGrabber;
    const char* line;
    HRESULT result;
  } cases[] = {
      {"busy at connect", vcam::kBusyAtConnect, false, kBusyAtConnect, VFW_E_NO_ACCEPTABLE_TYPES},
      {"no sample grabber", vcam::kNotBusy, true, "Could not create SampleGrabber (is qedit.dll registered?)\n",
       REGDB_E_CLASSNOTREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vcam::Settings settings;
    settings.width = 64;
    settings.height = 48;
    settings.busy = c.busy;
    Register({{L"1", L"Camera"}}, settings);
    const CLSID saved = g_captureClasses.sampleGrabber;
    if (c.noGrabber) g_captureClasses.sampleGrabber = missing;
    {
      DeleteFileA(kVideoLogPath);
      CaptureRecord record;
      const HRESULT hr = record.graph->BuildCaptureGraph();
      // Intelligent connect may answer in its own words; a failure all the same.
      if (c.busy) {
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
      } else {
        EXPECT_EQ(hr, c.result);
      }
      record.graph->ReleaseCaptureGraph();
    }
    ExpectFailedInit(self, handles_before, c.line);
    EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), 0);
    EXPECT_EQ(CaptureRecordOf(self)->graph->frame, nullptr);
    g_captureClasses.sampleGrabber = saved;
  }
  // Once the other program lets the camera go, the next nInit works.
  Register({{L"1", L"Camera"}}, 64, 48);
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  EXPECT_TRUE(WaitFlag(self, 3000));
}

// The steps whose platform calls only the fault layer can fail, in the shipped library loaded as
// the Java runtime loads it: the camera that connects but cannot start (another program holds
// it) among them.
TEST_F(Capture, PlatformFailuresInTheBuildOfTheShippedLibrary) {
  HMODULE video = LoadLibraryW(L"gvortelleVideo.dll");
  ASSERT_NE(video, nullptr);
  using Native = int32_t(__cdecl*)(RniObject*);
  const auto init = reinterpret_cast<Native>(reinterpret_cast<void*>(GetProcAddress(video, "gvortelle_video_VideoCapture_nInit")));
  const auto shutDown =
      reinterpret_cast<Native>(reinterpret_cast<void*>(GetProcAddress(video, "gvortelle_video_VideoCapture_nShutDown")));
  ASSERT_TRUE(init && shutDown);
  ASSERT_GT(fault::attach(video), 0);
  constexpr HRESULT kNoResources = static_cast<HRESULT>(0x800705AA);  // what a camera in use answers
  const struct {
    const char* call;
    unsigned nth;
    HRESULT how;
    const char* line;
  } cases[] = {
      {"ole32.dll!CoCreateInstance(FilterGraph)", 1, REGDB_E_CLASSNOTREG, "Could not create filter graph\n"},
      {"ole32.dll!CoCreateInstance(SystemDeviceEnum)", 1, REGDB_E_CLASSNOTREG, kNoDevice},
      {"IGraphBuilder::AddFilter", 1, E_OUTOFMEMORY, "Could not put capture device in graph\n"},
      {"ISampleGrabber::SetMediaType", 1, E_INVALIDARG, "Could not set media type\n"},
      {"IGraphBuilder::AddFilter", 2, E_OUTOFMEMORY, "Could not put sample grabber in graph\n"},
      {"IGraphBuilder::Connect", 1, VFW_E_CANNOT_CONNECT, kBusyAtConnect},
      {"IMediaControl::Run", 1, kNoResources, "Could not run graph\n"},
  };
  Register({{L"1", L"Camera"}}, 64, 48);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    fault::failCall(c.call, c.nth, fault::Failure{static_cast<intptr_t>(c.how), {}});
    ExpectFailedInit(self, handles_before, c.line, init, shutDown);
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
  }

  // The grabber cannot be connected to the null renderer: logged, the capture goes on.
  DeleteFileA(kVideoLogPath);
  fault::failCall("IGraphBuilder::Connect", 2, fault::Failure{static_cast<intptr_t>(VFW_E_CANNOT_CONNECT), {}});
  EXPECT_EQ(init(self), 1);
  fault::disarm();
  EXPECT_NE(ReadLog().find("connecting pins: No combination of intermediate filters could be found to make the "
                           "connection.\nPreviewing Live Video\n"),
            std::string::npos)
      << ReadLog();
  EXPECT_EQ(shutDown(self), 0);
  EXPECT_EQ(rnitest_liveHandles(), handles_before);
  fault::detachAll();
  Field(self, kCaptureRecordField) = 0;  // the record is the library's, not this program's
}

// nInit on a thread where COM is not initialised (one older than the library's load): the graph
// cannot be created.
TEST_F(Capture, ThreadWithoutComCannotCreateTheGraph) {
  Register({{L"1", L"Camera"}}, 64, 48);
  int32_t result = -1;
  std::thread([&] {
    // A library loaded in this process (the shipped one, by another test) initialises COM on
    // every new thread: undone here, whatever it did.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (hr == S_FALSE) CoUninitialize();
    if (SUCCEEDED(hr)) CoUninitialize();
    result = gvortelle_video_VideoCapture_nInit(self);
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadLog(), std::string(kInitStart) + "Could not create filter graph\n");
  EXPECT_EQ(gvortelle_video_VideoCapture_nShutDown(self), 0);
  EXPECT_EQ(rnitest_liveHandles(), handles_before);
}

// A camera that stops delivering, or whose device is lost (unplugged), in the middle of a
// capture: the last frame stays readable, no flag is raised any more, the shut-down returns at
// once and gives everything back, a lost device is logged then, and a new nInit captures again.
TEST_F(Capture, CameraThatStopsOrIsLostWhileCapturing) {
  const struct {
    const char* what;
    DWORD stopAfter, lostAfter;
    std::vector<std::string> lines;  // logged between the shut-down's start and end lines
  } cases[] = {
      {"stops delivering", 4, 0, {}},
      {"device lost", 0, 4,
       {"VideoCapture: the capture device was lost while capturing\n",
        "VideoCapture: capturing stopped on error 0x8007048f\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vcam::Settings settings;
    settings.width = 64;
    settings.height = 48;
    settings.stopAfter = c.stopAfter;
    settings.lostAfter = c.lostAfter;
    Register({{L"1", L"Camera"}}, settings);
    Field(self, kCaptureFrameReadyField) = 0;
    ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
    ASSERT_TRUE(WaitFlag(self, 3000));
    Sleep(400);  // four frames are 133 ms at 30 a second
    Field(self, kCaptureFrameReadyField) = 0;
    Sleep(300);
    EXPECT_EQ(Flag(self), 0);
    RniIntArray* pixels = rnitest_newIntArray(64 * 48);
    EXPECT_EQ(gvortelle_video_VideoCapture_nGetFrameData(self, pixels), 0);
    ExpectCameraFrame(pixels, 64, 48);
    const uint8_t* first = reinterpret_cast<const uint8_t*>(&pixels->elements[0]);
    EXPECT_EQ(vcam::FrameNumberOf(vcam::Rgb{first[2], first[1], first[0]}), 3);  // the last one made

    DeleteFileA(kVideoLogPath);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(gvortelle_video_VideoCapture_nShutDown(self), 0);
    EXPECT_LT(GetTickCount64() - start, 3000u);
    EXPECT_EQ(rnitest_liveHandles(), handles_before);
    std::string want = "gvortelle_video_VideoCapture_nShutDown(): start\n";
    for (const std::string& line : c.lines) want += line;
    want += "gvortelle_video_VideoCapture_nShutDown(): end\n";
    EXPECT_EQ(ReadLog(), want);

    Register({{L"1", L"Camera"}}, 64, 48);  // plugged in again
    Field(self, kCaptureFrameReadyField) = 0;
    ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
    EXPECT_TRUE(WaitFlag(self, 3000));
    gvortelle_video_VideoCapture_nShutDown(self);
  }
}

// Cameras that send only YUY2 or only MJPG, as most USB cameras do: the graph's intelligent
// connect needs a converter of the system's to reach the grabber's RGB24. Where the system has
// one, frames arrive (the MJPG camera's grey picture as grey, the YUY2 one's close to its
// colours); where it has none (Wine 8), nInit fails with a log that names what the camera sends,
// nothing runs and the shut-down leaves nothing behind.
TEST_F(Capture, CamerasThatSendNoRgb) {
  struct Case {
    DWORD formats;
    const char* line;
  } cases[] = {
      {vcam::kYuy2, "The capture device sends YUY2, not RGB24, and no filter on this system converts it to RGB24 (error 0x80040217).\n"},
      {vcam::kMjpg, "The capture device sends MJPG, not RGB24, and no filter on this system converts it to RGB24 (error 0x80040217).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formats);
    DeleteFileA(kVideoLogPath);
    Register({{L"1", L"Camera"}}, 64, 48, c.formats);
    const int32_t ok = gvortelle_video_VideoCapture_nInit(self);
    const std::string log = ReadLog();
    // Both outcomes pass, so the output records which one this system gave.
    std::printf("camera sending %s: nInit %d\n%s", c.formats == vcam::kYuy2 ? "YUY2" : "MJPG", ok, log.c_str());
    if (ok == 0) {
      // The general message and the line naming the format must stand directly one after the
      // other, as they are searched for as one string.
      EXPECT_NE(log.find("Could not connect capture pin #0 to grabber.\r\nIs the capture device being used by "
                         "another application?\n" + std::string(c.line)),
                std::string::npos);
      EXPECT_EQ(gvortelle_video_VideoCapture_nGetWidth(self), 0);
      Sleep(200);
      EXPECT_EQ(Flag(self), 0);
      EXPECT_EQ(CaptureRecordOf(self)->graph->frame, nullptr);
    } else {
      EXPECT_EQ(Count(log, "The capture device sends"), 0u);
      ASSERT_TRUE(WaitFlag(self, 3000));
      RniIntArray* pixels = rnitest_newIntArray(64 * 48);
      gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
      // Row 20, column 30 of a picture 64 wide: element 20 * 64 + 30 = 1310.
      const uint32_t p = static_cast<uint32_t>(pixels->elements[20 * 64 + 30]);
      if (c.formats == vcam::kMjpg) {
        // Shifts 0, 8 and 16 pick blue, green and red. Each may lie from 125 to 131, because JPEG
        // decoding and colour conversion do not return exact values.
        for (int shift : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((p >> shift) & 0xFF), 128, 3) << std::hex << p;
      } else {
        // For YUY2 only the opaque alpha byte is checked.
        EXPECT_EQ(p >> 24, 0xFFu);
      }
    }
    EXPECT_EQ(gvortelle_video_VideoCapture_nShutDown(self), 0);
    EXPECT_EQ(rnitest_liveHandles(), handles_before);
  }
  // A camera that offers RGB24 among others connects as before, with no such line.
  DeleteFileA(kVideoLogPath);
  Register({{L"1", L"Camera"}}, 64, 48, vcam::kYuy2 | vcam::kRgb24);
  ASSERT_EQ(gvortelle_video_VideoCapture_nInit(self), 1);
  EXPECT_EQ(Count(ReadLog(), "The capture device sends"), 0u);
  EXPECT_TRUE(WaitFlag(self, 3000));
}

TEST(VirtualCamera, RegistersInThe32BitViewForA32BitProcess) {
  const wchar_t key[] = L"CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\OrvaneVcam1";
  // Opens the key in the registry view asked for, whatever the bitness of the test itself, and
  // closes it again at once.
  auto present = [&](REGSAM view) {
    HKEY k = nullptr;
    const LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ | view, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc == ERROR_SUCCESS;
  };
  // This test has no fixture, so it clears the ordinary registration itself; otherwise a key left
  // there could show up in the 64-bit view below.
  vcam::UnregisterAll(false);
  ASSERT_EQ(vcam::RegisterDevices(L"C:\\vcam32\\vcam.dll", {{L"1", L"Camera"}}, true), ERROR_SUCCESS);
  EXPECT_TRUE(present(KEY_WOW64_32KEY));
  EXPECT_FALSE(present(KEY_WOW64_64KEY));  // a 64-bit process sees no such device
  EXPECT_EQ(vcam::UnregisterAll(true), ERROR_SUCCESS);
  EXPECT_FALSE(present(KEY_WOW64_32KEY));
}

// ---- The frame path fed by hand -----------------------------------------------------------------

class FramePath : public ::testing::Test {
 protected:
  // Builds by hand the state that nInit would leave, with no camera and no handle. The 2 by 2
  // picture has 6 bytes of pixels per row, padded to a pitch of 8. The record is not deleted: in
  // the 64-bit build the table keeps its address for good, and the object's token would then name
  // freed memory.
  void SetUp() override {
    self = rnitest_newObject(kObjectBytes);
    record = new CaptureRecord;
    Field(self, kCaptureRecordField) = rni::recordToField(record);
    record->running = true;
    record->graph->width = 2;
    record->graph->height = 2;
    record->graph->pitch = 8;
  }
  RniObject* self = nullptr;
  CaptureRecord* record = nullptr;
};

TEST_F(FramePath, FramesLongerAndShorterThanTheFirst) {
  RniIntArray* pixels = rnitest_newIntArray(4);
  pixels->elements[0] = 77;
  DeleteFileA(kVideoLogPath);
  EXPECT_EQ(gvortelle_video_VideoCapture_nGetFrameData(self, pixels), 0);  // no frame yet
  EXPECT_EQ(pixels->elements[0], 77);
  EXPECT_EQ(ReadLog(), "gvortelle_video_VideoCapture_nGetFrameData (): start\n");  // the start line only

  BYTE frame[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  record->graph->BufferCB(0, frame, 16);
  gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
  const uint32_t want[] = {0xFF090807u, 0xFF0C0B0Au, 0xFF030201u, 0xFF060504u};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t>(pixels->elements[i]), want[i]);

  BYTE longer[24];
  std::memset(longer, 0x20, sizeof longer);
  record->graph->BufferCB(0, longer, 24);  // cut to the first frame's 16 bytes
  EXPECT_EQ(record->graph->capacity, 16);
  BYTE shorter[8];
  std::memset(shorter, 0x30, sizeof shorter);
  record->graph->BufferCB(0, shorter, 8);  // the bottom row only
  gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
  const uint32_t mixed[] = {0xFF202020u, 0xFF202020u, 0xFF303030u, 0xFF303030u};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t>(pixels->elements[i]), mixed[i]);
}

TEST_F(FramePath, AShortArrayGetsTheWholeTopRowsItHolds) {
  BYTE frame[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  record->graph->BufferCB(0, frame, 16);
  // Three elements hold one whole row of two pixels. The third would start a row that does not
  // fit, so it keeps its marker.
  RniIntArray* pixels = rnitest_newIntArray(3);
  pixels->elements[2] = 77;
  gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
  EXPECT_EQ(static_cast<uint32_t>(pixels->elements[0]), 0xFF090807u);
  EXPECT_EQ(static_cast<uint32_t>(pixels->elements[1]), 0xFF0C0B0Au);
  EXPECT_EQ(pixels->elements[2], 77);
}

TEST_F(FramePath, NoFrameIsReadHalfWritten) {
  // A large frame written alternately all 0x11 and all 0x22 while Java copies it.
  const int w = 640, h = 480, pitch = 1920;
  record->graph->width = w;
  record->graph->height = h;
  record->graph->pitch = pitch;
  std::vector<BYTE> a(pitch * h, 0x11), b(pitch * h, 0x22);
  // Delivered before the writer starts, so the first copy already finds a frame of full size.
  record->graph->BufferCB(0, a.data(), static_cast<long>(a.size()));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Starts with b, since a was just delivered, so each call changes every byte of the buffer.
      auto& f = (i & 1) ? a : b;
      record->graph->BufferCB(0, f.data(), static_cast<long>(f.size()));
    }
  });
  RniIntArray* pixels = rnitest_newIntArray(w * h);
  int mixed = 0;
  for (int round = 0; round < 200; ++round) {
    gvortelle_video_VideoCapture_nGetFrameData(self, pixels);
    const int32_t first = pixels->elements[0];
    // Every byte of a frame is equal, so every pixel of a whole copy is too. One that differs from
    // the first means the copy mixed two frames; the break counts such a round once.
    for (int i = 1; i < w * h; ++i) {
      if (pixels->elements[i] != first) {
        ++mixed;
        break;
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests call nInit on this thread, which needs COM for its graph. The result is kept so that
  // COM is closed before main returns.
  CoInitialize(nullptr);
  const int rc = RUN_ALL_TESTS();
  CoUninitialize();
  return rc;
}
