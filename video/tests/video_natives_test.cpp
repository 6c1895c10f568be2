// gvortelleVideo's natives as the runtime calls them, under Wine: Video objects, strings and int
// arrays from the msjava.dll stand-in, real movie files (made by make_movies.sh) played through
// Wine's filter graph into the library's renderer.
#include <windows.h>
#include <objbase.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_layer.h"
#include "rni_standin.h"
#include "video_log.h"

namespace {

// Byte positions of the Video object's fields, and the object's size in the runtime.
constexpr int kRecordField = 12, kFrameReady = 16, kGraphActive = 24, kVideoObjectBytes = 32;

struct VideoLibrary {
  using IntFn = int32_t(__cdecl*)(RniObject*);
  using VoidFn = void(__cdecl*)(RniObject*);
  using DoubleFn = double(__cdecl*)(RniObject*);
  using SetDoubleFn = void(__cdecl*)(RniObject*, double);
  using InitFn = int32_t(__cdecl*)(RniObject*, RniString*);
  using FrameFn = void(__cdecl*)(RniObject*, RniIntArray*);

  VideoLibrary() : module(LoadLibraryA("gvortelleVideo.dll")) {
    if (module == nullptr) return;
    version = reinterpret_cast<int32_t(__cdecl*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "RNIGetCompatibleVersion")));
    init = get<InitFn>("nInit");
    shutDown = get<IntFn>("nShutDown");
    finalize = get<VoidFn>("nFinalize");
    run = get<VoidFn>("nRun");
    pause = get<VoidFn>("nPause");
    stop = get<VoidFn>("nStop");
    duration = get<DoubleFn>("nGetDuration");
    rate = get<DoubleFn>("nGetRate");
    setRate = get<SetDoubleFn>("nSetRate");
    canSeekForward = get<IntFn>("nCanSeekForward");
    canSeekBackward = get<IntFn>("nCanSeekBackward");
    setPosition = get<SetDoubleFn>("nSetCurrentPosition");
    position = get<DoubleFn>("nGetCurrentPosition");
    width = get<IntFn>("nGetWidth");
    height = get<IntFn>("nGetHeight");
    ended = get<IntFn>("nIsMovieEnded");
    frameData = get<FrameFn>("nGetFrameData");
    recordPointer = get<IntFn>("nGrabFrameDataPoiner");
  }
  template <typename F>
  F get(const char* method) {
    const std::string name = "gvortelle_video_Video_" + std::string(method);
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name.c_str())));
  }

  HMODULE module;
  int32_t(__cdecl* version)() = nullptr;
  InitFn init = nullptr;
  IntFn shutDown, canSeekForward, canSeekBackward, width, height, ended, recordPointer;
  VoidFn finalize, run, pause, stop;
  DoubleFn duration, rate, position;
  SetDoubleFn setRate, setPosition;
  FrameFn frameData;
};

VideoLibrary& lib() {
  static VideoLibrary library;
  return library;
}

int32_t& field(RniObject* object, int position) {
  return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(object) + position);
}

std::string moviePath(const char* name) {
  const char* dir = getenv("ORVANE_TEST_MOVIES");
  std::string path = std::string("Z:") + (dir ? dir : "/tmp") + "/" + name;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the object's frame-ready flag (read through its current address) is set.
bool waitFrameReady(RniObject* object, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < end) {
    if (__atomic_load_n(&field(object, kFrameReady), __ATOMIC_ACQUIRE) == 1) return true;
    Sleep(5);
  }
  return false;
}

bool waitEnded(RniObject* object, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < end) {
    if (lib().ended(object) == 1) return true;
    Sleep(10);
  }
  return false;
}

// How many thread slots TlsAlloc can still hand out (all taken, counted, given back).
int freeThreadSlots() {
  std::vector<DWORD> taken;
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
  for (DWORD slot : taken) TlsFree(slot);
  return static_cast<int>(taken.size());
}

class VideoNatives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitialize(nullptr); }
  void SetUp() override {
    ASSERT_NE(lib().module, nullptr) << "gvortelleVideo.dll did not load";
    DeleteFileA(kVideoLogPath);
    handlesBefore = rnitest_liveHandles();
  }
  void TearDown() override {
    // Every object a test made is shut down with its graph released.
    for (RniObject* object : objects) {
      field(object, kGraphActive) = 1;
      lib().shutDown(object);
    }
    EXPECT_EQ(rnitest_liveHandles(), handlesBefore);
    EXPECT_EQ(rnitest_badHandleFrees(), 0);
  }
  RniObject* newVideo() {
    RniObject* object = rnitest_newObject(kVideoObjectBytes);
    objects.push_back(object);
    return object;
  }
  RniObject* openMovie(const char* name) {
    RniObject* video = newVideo();
    EXPECT_EQ(lib().init(video, rnitest_newString(moviePath(name).c_str())), 1) << name;
    field(video, kGraphActive) = 1;  // the Java side marks a built graph active
    return video;
  }
  std::vector<RniObject*> objects;
  int handlesBefore = 0;
};

TEST_F(VideoNatives, AnnouncesTheRuntimeVersion) {
  ASSERT_NE(lib().version, nullptr);
  EXPECT_EQ(lib().version(), 0x00020000);
  EXPECT_EQ(lib().version(), 0x00020000);
}

TEST_F(VideoNatives, ObjectWithoutRecordGetsNeutralAnswers) {
  RniObject* video = newVideo();
  RniIntArray* pixels = rnitest_newIntArray(4);
  pixels->elements[0] = 77;
  EXPECT_EQ(lib().shutDown(video), 0);
  EXPECT_EQ(lib().duration(video), 0.0);
  EXPECT_EQ(lib().position(video), 0.0);
  EXPECT_EQ(lib().rate(video), 0.0);
  EXPECT_EQ(lib().canSeekForward(video), 0);
  EXPECT_EQ(lib().canSeekBackward(video), 0);
  EXPECT_EQ(lib().width(video), 0);
  EXPECT_EQ(lib().height(video), 0);
  EXPECT_EQ(lib().ended(video), 0);
  EXPECT_EQ(lib().recordPointer(video), 0);
  lib().run(video);
  lib().pause(video);
  lib().stop(video);
  lib().setRate(video, 2.0);
  lib().setPosition(video, 1.0);
  lib().frameData(video, pixels);
  lib().finalize(video);
  EXPECT_EQ(pixels->elements[0], 77);
  EXPECT_EQ(field(video, kRecordField), 0);
  EXPECT_EQ(readFile(kVideoLogPath), "");
}

TEST_F(VideoNatives, FilesThatDoNotPlayAnswerZeroAndKeepTheRecord) {
  std::string longPath = moviePath("raw.avi");
  longPath.insert(2, "\\" + std::string(290, 'd') + "\\..");  // names raw.avi, but 300+ bytes
  const struct { std::string path; } cases[] = {
      {moviePath("missing.avi")}, {moviePath("audio.avi")}, {moviePath("mpeg1.mpg")}, {longPath}};
  for (const auto& c : cases) {
    RniObject* video = newVideo();
    EXPECT_EQ(lib().init(video, rnitest_newString(c.path.c_str())), 0) << c.path;
    EXPECT_NE(lib().recordPointer(video), 0);
    EXPECT_EQ(lib().recordPointer(video), field(video, kRecordField));
    EXPECT_EQ(lib().width(video), 0);
    lib().run(video);
    EXPECT_EQ(field(video, kFrameReady), 0);
  }
  // A null string is refused the same way.
  RniObject* video = newVideo();
  EXPECT_EQ(lib().init(video, nullptr), 0);
  EXPECT_EQ(readFile(kVideoLogPath), "");
}

std::wstring widen(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  wide.resize(static_cast<size_t>(
      MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size())) - 1));
  return wide;
}

// The graph gets the path's own characters: a folder and a file named outside the ANSI code page
// play like any other, and so do Latin-1 names.
TEST_F(VideoNatives, PathsOutsideTheAnsiCodePagePlay) {
  const struct { const char* folder; const char* file; } cases[] = {
      {"日本", "日本.avi"}, {"dé", "é.avi"}, {"Ωμέγα", "κ.avi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string folder = moviePath(c.folder), path = folder + "\\" + c.file;
    CreateDirectoryW(widen(folder).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(widen(moviePath("raw250.avi")).c_str(), widen(path).c_str(), FALSE));
    RniObject* video = newVideo();
    EXPECT_EQ(lib().init(video, rnitest_newString(path.c_str())), 1) << "code page " << GetACP();
    field(video, kGraphActive) = 1;
    EXPECT_EQ(lib().width(video), 250);
    EXPECT_EQ(lib().height(video), 100);
  }
}

// raw.avi is top-down: Wine 8 flips its rows before they reach the renderer, Wine 10 hands the
// top-down type on; either way the Java side gets ffmpeg's upright picture.
TEST_F(VideoNatives, SizeIsKnownBeforeRunAndFramesMatchFfmpegPixelForPixel) {
  RniObject* video = openMovie("raw.avi");
  EXPECT_EQ(lib().width(video), 160);
  EXPECT_EQ(lib().height(video), 120);
  EXPECT_NEAR(lib().duration(video), 3.0, 0.01);
  EXPECT_EQ(lib().rate(video), 1.0);
  RniIntArray* pixels = rnitest_newIntArray(160 * 120);
  pixels->elements[0] = 12345;
  lib().frameData(video, pixels);
  EXPECT_EQ(pixels->elements[0], 12345) << "no frame yet: the array stays as it was";

  const std::string reference = readFile(moviePath("raw.bgra"));
  const size_t frameBytes = 160 * 120 * 4;
  ASSERT_EQ(reference.size(), 30 * frameBytes);
  lib().run(video);
  std::vector<int> matched;
  for (int round = 0; round < 5; ++round) {
    field(video, kFrameReady) = 0;
    ASSERT_TRUE(waitFrameReady(video, 3000)) << "round " << round;
    lib().frameData(video, pixels);
    int index = -1;
    for (int f = 0; f < 30 && index < 0; ++f)
      if (std::memcmp(pixels->elements, reference.data() + f * frameBytes, frameBytes) == 0) index = f;
    EXPECT_GE(index, 0) << "frame of round " << round << " is none of ffmpeg's frames";
    matched.push_back(index);
    Sleep(120);
  }
  // Later rounds show later frames.
  EXPECT_LT(matched.front(), matched.back());
  lib().stop(video);
}

TEST_F(VideoNatives, EveryCodecAndPitchReachesTheJavaSide) {
  const struct { const char* name; int width, height; } cases[] = {
      {"raw250.avi", 250, 100}, {"msvideo1.avi", 160, 120}, {"cinepak.avi", 160, 120},
      {"sound.avi", 160, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RniObject* video = openMovie(c.name);
    ASSERT_EQ(lib().width(video), c.width);
    ASSERT_EQ(lib().height(video), c.height);
    // One int past the picture shows that exactly width x height ints are written.
    RniIntArray* pixels = rnitest_newIntArray(c.width * c.height + 1);
    pixels->elements[c.width * c.height] = 0x1234;
    lib().run(video);
    ASSERT_TRUE(waitFrameReady(video, 5000));
    lib().frameData(video, pixels);
    EXPECT_EQ(pixels->elements[c.width * c.height], 0x1234);
    int opaque = 0;
    for (int i = 0; i < c.width * c.height; ++i) opaque += (static_cast<uint32_t>(pixels->elements[i]) >> 24) == 0xFF;
    EXPECT_EQ(opaque, c.width * c.height);
    EXPECT_TRUE(waitEnded(video, 8000));
  }
}

TEST_F(VideoNatives, FrameDataStopsAtTheArraysEnd) {
  RniObject* video = openMovie("raw.avi");
  // 1022 ints fill one page exactly with the two header words: a write past them would fault.
  RniIntArray* small = rnitest_newIntArray(1022);
  RniIntArray* full = rnitest_newIntArray(160 * 120);
  lib().pause(video);
  lib().run(video);
  ASSERT_TRUE(waitFrameReady(video, 3000));
  lib().pause(video);
  Sleep(200);
  lib().frameData(video, full);
  lib().frameData(video, small);
  // Whole rows from the top of the picture: 1022 / 160 = 6 rows.
  EXPECT_EQ(std::memcmp(small->elements, full->elements, 6 * 160 * 4), 0);
  EXPECT_EQ(small->elements[6 * 160], 0);
  lib().stop(video);
}

TEST_F(VideoNatives, PositionSeekingAndRatePassThroughTheGraph) {
  RniObject* video = openMovie("raw.avi");
  EXPECT_NEAR(lib().position(video), 0.0, 0.01);
  lib().setPosition(video, 1.5);
  EXPECT_NEAR(lib().position(video), 1.5, 0.05);
  EXPECT_EQ(lib().rate(video), 1.0);
  lib().setRate(video, 1.0);
  EXPECT_EQ(lib().rate(video), 1.0);
  // Playing from 1.5 s, the movie ends after about 1.5 s.
  const ULONGLONG start = GetTickCount64();
  lib().run(video);
  ASSERT_TRUE(waitEnded(video, 6000));
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_GT(took, 1000u);
  EXPECT_LT(took, 2800u);
  EXPECT_GT(lib().position(video), 2.5);
}

TEST_F(VideoNatives, EndOfMovieIsReportedExactlyOnce) {
  RniObject* video = openMovie("raw250.avi");
  lib().run(video);
  ASSERT_TRUE(waitEnded(video, 6000));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lib().ended(video), 0);
  // Rewound and played again: one more end.
  lib().stop(video);
  lib().setPosition(video, 0.0);
  lib().run(video);
  ASSERT_TRUE(waitEnded(video, 6000));
  EXPECT_EQ(lib().ended(video), 0);
}

TEST_F(VideoNatives, SecondInitWithGraphActiveReplacesTheMovie) {
  RniObject* video = openMovie("raw.avi");
  const int32_t record = field(video, kRecordField);
  lib().run(video);
  ASSERT_TRUE(waitFrameReady(video, 3000));
  field(video, kFrameReady) = 0;
  ASSERT_EQ(lib().init(video, rnitest_newString(moviePath("raw250.avi").c_str())), 1);
  EXPECT_EQ(field(video, kRecordField), record) << "the record is reused";
  EXPECT_EQ(lib().width(video), 250);
  EXPECT_EQ(lib().height(video), 100);
  Sleep(300);
  EXPECT_EQ(field(video, kFrameReady), 0) << "the first movie was stopped and released";
  RniIntArray* pixels = rnitest_newIntArray(250 * 100);
  lib().run(video);
  ASSERT_TRUE(waitFrameReady(video, 3000));
  lib().frameData(video, pixels);
  EXPECT_EQ(static_cast<uint32_t>(pixels->elements[250 * 100 - 1]) >> 24, 0xFFu);
}

TEST_F(VideoNatives, SecondInitWithGraphActiveClearStillNeverMixesMovies) {
  // The first graph keeps running when the Java side never set the active flag; the second build
  // must not let it write its frames into the new movie's buffer.
  RniObject* video = newVideo();
  ASSERT_EQ(lib().init(video, rnitest_newString(moviePath("raw.avi").c_str())), 1);
  lib().run(video);
  ASSERT_TRUE(waitFrameReady(video, 3000));
  ASSERT_EQ(lib().init(video, rnitest_newString(moviePath("raw250.avi").c_str())), 1);
  field(video, kFrameReady) = 0;
  Sleep(300);
  EXPECT_EQ(field(video, kFrameReady), 0);
  field(video, kGraphActive) = 1;
}

TEST_F(VideoNatives, ShutDownAndFinalizeWhileFramesArrive) {
  for (int round = 0; round < 5; ++round) {
    RniObject* video = newVideo();
    ASSERT_EQ(lib().init(video, rnitest_newString(moviePath("raw.avi").c_str())), 1);
    lib().run(video);
    ASSERT_TRUE(waitFrameReady(video, 3000));
    RniIntArray* pixels = rnitest_newIntArray(160 * 120);
    // Graph left running: the buffer goes and comes back at the next frame, never used freed.
    if (round % 2 == 0) {
      EXPECT_EQ(lib().shutDown(video), 1);
    } else {
      lib().finalize(video);
    }
    for (int i = 0; i < 20; ++i) {
      lib().frameData(video, pixels);
      Sleep(5);
    }
    field(video, kGraphActive) = 1;
    EXPECT_EQ(lib().shutDown(video), 1);
    EXPECT_EQ(lib().width(video), 0) << "released graph: no size";
  }
}

// One thread opens, runs and shuts the movie down in a loop (0 to 14 ms between run and shutdown)
// while another drives the same object: no call may reach a graph that is being released (a fault
// kills the process), and no round may hang behind a lock left held.
// One Java thread's loop over an object while another opens and shuts it down.
struct MovieRace {
  static constexpr int kRounds = 8;
  RniObject* video;
  RniString* path;
  int mode;  // what the driving thread calls
  volatile LONG done;
  LONG opened;
  LONG calls;

  // Runs, pauses, seeks or reads the object until the cycle is done.
  static DWORD WINAPI drive(void* arg) {
    auto* r = static_cast<MovieRace*>(arg);
    CoInitialize(nullptr);
    for (int i = 0; !r->done; ++i) {
      switch (r->mode) {
        case 0:
          if (i % 2 == 0) {
            lib().run(r->video);
          } else {
            lib().pause(r->video);
          }
          break;
        case 1:
          lib().setPosition(r->video, 0.5 * (i % 5));
          break;
        default:
          lib().width(r->video);
          lib().height(r->video);
          lib().position(r->video);
          lib().duration(r->video);
          lib().ended(r->video);
          break;
      }
      ++r->calls;
    }
    CoUninitialize();
    return 0;
  }
  // nInit, nRun, 0 to 14 ms, nShutDown, kRounds times.
  static DWORD WINAPI cycle(void* arg) {
    auto* r = static_cast<MovieRace*>(arg);
    CoInitialize(nullptr);
    for (int round = 0; round < kRounds; ++round) {
      if (lib().init(r->video, r->path) == 1) {
        ++r->opened;
        field(r->video, kGraphActive) = 1;
      }
      lib().run(r->video);
      Sleep(static_cast<DWORD>((round * 7) % 15));
      lib().shutDown(r->video);
    }
    CoUninitialize();
    InterlockedExchange(&r->done, 1);
    return 0;
  }
};

TEST_F(VideoNatives, ShutDownAndInitOnOneThreadWhileAnotherDrivesTheMovie) {
  constexpr int kRounds = MovieRace::kRounds;
  const struct { const char* name; int mode; } cases[] = {
      {"run and pause", 0}, {"seeks", 1}, {"reads of size, position and end", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MovieRace race{newVideo(), rnitest_newString(moviePath("raw.avi").c_str()), c.mode, 0, 0, 0};
    HANDLE driver = CreateThread(nullptr, 0, MovieRace::drive, &race, 0, nullptr);
    HANDLE cycler = CreateThread(nullptr, 0, MovieRace::cycle, &race, 0, nullptr);
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(cycler, nullptr);
    if (WaitForSingleObject(cycler, 60000) != WAIT_OBJECT_0 ||
        WaitForSingleObject(driver, 10000) != WAIT_OBJECT_0) {
      // A hang cannot be recovered from inside the process: report it and end the run.
      std::fprintf(stderr, "FAILED: %s: a thread hung (opened %ld of %d)\n", c.name, race.opened, kRounds);
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(driver);
    CloseHandle(cycler);
    EXPECT_EQ(race.opened, kRounds);
    EXPECT_GT(race.calls, 0);
    EXPECT_EQ(lib().width(race.video), 0) << "shut down last: no size";
  }
  EXPECT_EQ(readFile(kVideoLogPath), "") << "no fault was caught on the way";
}

TEST_F(VideoNatives, StreamingThreadFollowsTheObjectThroughItsHandle) {
  RniObject* video = openMovie("raw.avi");
  lib().run(video);
  ASSERT_TRUE(waitFrameReady(video, 3000));
  // The collector moves the object while frames arrive; the old copy becomes inaccessible.
  RniObject* moved = rnitest_moveObject(video);
  ASSERT_NE(moved, nullptr);
  objects.back() = moved;
  field(moved, kFrameReady) = 0;
  Sleep(50);
  rnitest_collect();
  field(moved, kFrameReady) = 0;
  EXPECT_TRUE(waitFrameReady(moved, 3000));
  EXPECT_EQ(lib().width(moved), 160);
}

TEST_F(VideoNatives, UnloadingTheLibraryGivesItsThreadSlotsBack) {
  // A copy under a name of its own, so each FreeLibrary really unloads it (the suite keeps the
  // original loaded). Rounds that run a guarded native which faults (so the guard sets itself up)
  // must lose no more thread slots than rounds that only load and unload: a slot per unload
  // would switch the guard off after about a thousand (a process has 1,088).
  char original[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(lib().module, original, MAX_PATH), 0u);
  std::string copy = original;
  copy.replace(copy.rfind('\\') + 1, std::string::npos, "gvortelleVideo_reload.dll");
  ASSERT_TRUE(CopyFileA(original, copy.c_str(), FALSE));
  RniObject* gone = rnitest_newObject(kVideoObjectBytes);
  rnitest_freeObject(gone);
  int answered = 0;
  auto slotsLost = [&](bool callGuarded) {
    const int before = freeThreadSlots();
    for (int round = 0; round < 100; ++round) {
      HMODULE module = LoadLibraryA(copy.c_str());
      if (module == nullptr) return -1;
      auto shutDown = reinterpret_cast<VideoLibrary::IntFn>(
          reinterpret_cast<void*>(GetProcAddress(module, "gvortelle_video_Video_nShutDown")));
      if (callGuarded) answered += shutDown(gone) == 0;
      FreeLibrary(module);
      if (GetModuleHandleA("gvortelleVideo_reload.dll") != nullptr) return -2;
    }
    return before - freeThreadSlots();
  };
  slotsLost(false);  // the first loads of a process may set up what later loads share
  const int alone = slotsLost(false);
  const int guarded = slotsLost(true);
  EXPECT_GE(alone, 0);
  EXPECT_EQ(guarded, alone) << "unloads after a guarded native kept thread slots";
  EXPECT_EQ(answered, 100);
  DeleteFileA(copy.c_str());
}

TEST_F(VideoNatives, GuardedNativesLogFaultsAndAnswerZero) {
  RniObject* video = openMovie("raw.avi");
  // An object whose memory is gone: every access to its fields faults inside the native.
  RniObject* gone = rnitest_newObject(kVideoObjectBytes);
  rnitest_freeObject(gone);
  EXPECT_EQ(lib().init(gone, rnitest_newString(moviePath("raw.avi").c_str())), 0);
  EXPECT_EQ(lib().shutDown(gone), 0);
  EXPECT_EQ(lib().ended(gone), 0);
  lib().setPosition(gone, 1.0);
  EXPECT_EQ(readFile(kVideoLogPath),
            "gvortelle_video_Video_nInit()\n"
            "exception in gvortelle_video_Video_nShutDown\n"
            "exception in gvortelle_video_Video_nIsMovieEnded\n"
            "exception in gvortelle_video_Video_nSetCurrentPosition\n");
  // The process carries on: the healthy object still plays.
  lib().run(video);
  EXPECT_TRUE(waitFrameReady(video, 3000));
}

// The debug log cannot be written: c:\ not writable (here a folder in the log's place), or the
// file held open by another program without sharing. Its texts are lost; every native answers
// as it otherwise does, and once the log can be written again the texts arrive.
TEST_F(VideoNatives, NativesAnswerAsEverWhenTheLogCannotBeWritten) {
  for (const char* how : {"folder in its place", "held without sharing"}) {
    SCOPED_TRACE(how);
    DeleteFileA(kVideoLogPath);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (std::string(how) == "folder in its place") {
      ASSERT_TRUE(CreateDirectoryA(kVideoLogPath, nullptr));
    } else {
      held = CreateFileA(kVideoLogPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    RniObject* video = openMovie("raw.avi");
    EXPECT_GT(lib().width(video), 0);
    lib().run(video);
    EXPECT_TRUE(waitFrameReady(video, 3000));
    RniIntArray* pixels = rnitest_newIntArray(lib().width(video) * lib().height(video));
    lib().frameData(video, pixels);
    EXPECT_EQ(static_cast<uint32_t>(pixels->elements[0]) >> 24, 0xFFu);
    RniObject* gone = rnitest_newObject(kVideoObjectBytes);
    rnitest_freeObject(gone);
    EXPECT_EQ(lib().ended(gone), 0);  // the guard's line is lost, the native answers 0
    lib().stop(video);
    EXPECT_EQ(lib().shutDown(video), 1);  // as with a writable log
    if (held != INVALID_HANDLE_VALUE) {
      DWORD size = 1;
      EXPECT_EQ(GetFileSize(held, &size), 0u);
      EXPECT_EQ(size, 0u);
      CloseHandle(held);
    } else {
      EXPECT_TRUE(RemoveDirectoryA(kVideoLogPath));  // still a folder: nothing was put in its place
    }
    EXPECT_EQ(lib().ended(gone), 0);
    EXPECT_EQ(readFile(kVideoLogPath), "exception in gvortelle_video_Video_nIsMovieEnded\n");
  }
}

// A thread on which COM is not initialised (one that existed before the library was loaded,
// which the library leaves alone; here a later thread that ends the initialisation the library
// gave it): the graph cannot be created, nInit answers 0 and keeps the record, and a thread with
// COM plays the same object afterwards.
TEST_F(VideoNatives, ThreadWithoutComCannotBuildAGraph) {
  RniObject* video = newVideo();
  int32_t built = -1, width = -1;
  HRESULT probe = S_OK;
  std::thread([&] {
    CoUninitialize();  // the library's initialisation of this thread, undone
    IUnknown* any = nullptr;
    probe = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&any));
    if (any) any->Release();
    built = lib().init(video, rnitest_newString(moviePath("raw.avi").c_str()));
    width = lib().width(video);
  }).join();
  EXPECT_EQ(probe, CO_E_NOTINITIALIZED);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(width, 0);
  EXPECT_NE(lib().recordPointer(video), 0);  // the record is kept
  EXPECT_EQ(lib().init(video, rnitest_newString(moviePath("raw.avi").c_str())), 1);
  field(video, kGraphActive) = 1;
  lib().run(video);
  EXPECT_TRUE(waitFrameReady(video, 3000));
}

// ---- the platform failing the movie, through the fault layer in the shipped library ----

class MovieFaults : public VideoNatives {
 protected:
  void SetUp() override {
    VideoNatives::SetUp();
    ASSERT_GT(fault::attach(lib().module), 0);
  }
  void TearDown() override {
    fault::disarm();
    fault::detachAll();
    VideoNatives::TearDown();
  }
  // nInit of raw.avi on VIDEO with NAME's NTH call failing as HOW: it answers 0, the call was
  // made and failed, and the record stays without a picture.
  void expectRefusedBuild(RniObject* video, const std::string& name, unsigned nth, intptr_t how) {
    fault::disarm();
    fault::failCall(name, nth, fault::Failure{how, {}});
    EXPECT_EQ(lib().init(video, rnitest_newString(moviePath("raw.avi").c_str())), 0);
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
    EXPECT_NE(lib().recordPointer(video), 0);
    EXPECT_EQ(lib().width(video), 0);
    lib().run(video);
    Sleep(200);
    EXPECT_EQ(field(video, kFrameReady), 0);
  }
};

// Each step of the build that the platform can refuse: nInit answers 0, logs nothing, keeps the
// record, and the next nInit of the same object plays.
TEST_F(MovieFaults, EveryRefusedBuildStepAnswersZeroAndKeepsTheRecord) {
  const struct {
    const char* why;
    const char* call;
    intptr_t how;
  } cases[] = {
      {"no filter graph", "ole32.dll!CoCreateInstance(FilterGraph)", REGDB_E_CLASSNOTREG},
      {"the renderer not added", "IGraphBuilder::AddFilter", E_OUTOFMEMORY},
      {"no source for the file", "IGraphBuilder::AddSourceFilter", VFW_E_CANNOT_LOAD_SOURCE_FILTER},
      {"the source's pin named otherwise", "IBaseFilter::FindPin", VFW_E_NOT_FOUND},
      {"no decoder chain to 24-bit RGB", "IGraphBuilder::Connect", VFW_E_CANNOT_CONNECT},
  };
  RniObject* video = newVideo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    field(video, kGraphActive) = 1;
    expectRefusedBuild(video, c.call, 1, c.how);
  }
  // The renderer cannot be allocated: the allocation after the ones a build makes before the
  // graph is created (the path's), counted on a build that stops at the graph.
  field(video, kGraphActive) = 1;
  fault::failCall("ole32.dll!CoCreateInstance(FilterGraph)", 1);
  fault::resetCounts();
  EXPECT_EQ(lib().init(video, rnitest_newString(moviePath("raw.avi").c_str())), 0);
  const unsigned before = fault::count("msvcrt.dll!malloc");
  field(video, kGraphActive) = 1;
  expectRefusedBuild(video, "msvcrt.dll!malloc", before + 1, 0);
  EXPECT_EQ(readFile(kVideoLogPath), "");
  field(video, kGraphActive) = 1;
  EXPECT_EQ(lib().init(video, rnitest_newString(moviePath("raw.avi").c_str())), 1);
  lib().run(video);
  EXPECT_TRUE(waitFrameReady(video, 3000));
}

// What the graph cannot report comes back as the preset: 0.0 for the duration and the
// position, 1.0 for the rate (the seeking abilities' preset, no, is what Wine's graph answers
// anyway).
TEST_F(MovieFaults, GettersTheGraphCannotAnswerGiveTheirPresets) {
  RniObject* video = openMovie("raw.avi");
  lib().setPosition(video, 1.0);
  ASSERT_NEAR(lib().duration(video), 3.0, 0.01);
  ASSERT_NEAR(lib().position(video), 1.0, 0.05);
  const struct {
    const char* call;
    std::function<double()> ask;
    double preset;
  } cases[] = {
      {"IMediaPosition::get_Duration", [&] { return lib().duration(video); }, 0.0},
      {"IMediaPosition::get_CurrentPosition", [&] { return lib().position(video); }, 0.0},
      {"IMediaPosition::get_Rate", [&] { return lib().rate(video); }, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fault::failEvery(c.call);
    EXPECT_EQ(c.ask(), c.preset);
    EXPECT_EQ(fault::fired().size(), 1u);
    fault::disarm();
  }
  EXPECT_EQ(readFile(kVideoLogPath), "");
}

// Run, pause, stop, rate and seek refused by the graph: the natives drop the result, nothing is
// logged, the movie stays where it was, and the next call that goes through works.
TEST_F(MovieFaults, ControlCallsTheGraphRefusesAreDropped) {
  RniObject* video = openMovie("raw.avi");
  fault::failEvery("IMediaControl::Run");
  lib().run(video);
  Sleep(400);
  EXPECT_EQ(field(video, kFrameReady), 0);
  fault::failEvery("IMediaPosition::put_CurrentPosition");
  lib().setPosition(video, 2.0);
  EXPECT_NEAR(lib().position(video), 0.0, 0.01);
  fault::failEvery("IMediaPosition::put_Rate");
  lib().setRate(video, 0.5);
  EXPECT_EQ(lib().rate(video), 1.0);
  fault::disarm();
  lib().run(video);
  ASSERT_TRUE(waitFrameReady(video, 3000));
  fault::failEvery("IMediaControl::Pause");
  lib().pause(video);
  fault::failEvery("IMediaControl::Stop");
  lib().stop(video);
  EXPECT_EQ(fault::fired().size(), 2u);
  fault::disarm();
  // Neither took: the movie still plays.
  field(video, kFrameReady) = 0;
  EXPECT_TRUE(waitFrameReady(video, 3000));
  EXPECT_EQ(readFile(kVideoLogPath), "");
}

// Wine's graph sorts its filters for a run and a stop through each one's pin enumerator and uses
// what EnumPins gives without looking at its result. With no memory for a new enumerator the
// renderer hands out the one it keeps: the run and the stop return (before, the process ended
// inside the graph's call), and once memory is back the movie plays.
TEST_F(MovieFaults, RunAndStopWithoutMemoryForAPinEnumeratorReturn) {
  RniObject* video = openMovie("raw.avi");
  // The graph's first call into the library in a run or a stop is that sort: the library's first
  // allocation there is the renderer's enumerator.
  for (int round = 0; round < 2; ++round) {
    fault::disarm();
    fault::failCall("msvcrt.dll!malloc", 1);
    lib().run(video);
    EXPECT_EQ(fault::fired().size(), 1u) << round;
    Sleep(200);
    fault::disarm();
    fault::failCall("msvcrt.dll!malloc", 1);
    lib().stop(video);
    EXPECT_EQ(fault::fired().size(), 1u) << round;
  }
  fault::disarm();
  field(video, kFrameReady) = 0;
  lib().run(video);
  EXPECT_TRUE(waitFrameReady(video, 3000));
  lib().stop(video);
  EXPECT_EQ(lib().shutDown(video), 1);
}

// The frame buffer cannot be allocated on the streaming thread: the frames are skipped, the
// allocation is tried again at each one, and once memory is there the frames arrive.
TEST_F(MovieFaults, AFrameBufferThatCannotBeAllocatedIsTriedAgainAtTheNextFrame) {
  // A first run shows the allocations a run makes: the streaming thread's own, then the frame
  // buffer at the first frame, then none.
  RniObject* first = openMovie("raw.avi");
  fault::resetCounts();
  lib().run(first);
  ASSERT_TRUE(waitFrameReady(first, 3000));
  const unsigned frameBuffer = fault::count("msvcrt.dll!malloc");
  Sleep(300);
  EXPECT_EQ(fault::count("msvcrt.dll!malloc"), frameBuffer);
  lib().stop(first);

  RniObject* video = openMovie("raw.avi");
  fault::failFrom("msvcrt.dll!malloc", frameBuffer);
  lib().run(video);
  Sleep(800);
  EXPECT_EQ(field(video, kFrameReady), 0);
  EXPECT_GE(fault::fired().size(), 3u);  // about 10 frames a second, one try each
  fault::disarm();
  EXPECT_TRUE(waitFrameReady(video, 3000));
  RniIntArray* pixels = rnitest_newIntArray(160 * 120);
  lib().frameData(video, pixels);
  EXPECT_EQ(static_cast<uint32_t>(pixels->elements[0]) >> 24, 0xFFu);
}

}  // namespace

