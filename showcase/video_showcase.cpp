// Video showcase: plays a generated movie through gvortelleVideo's natives the way the Java
// application's Video class does (nInit, nRun, polling the frame-ready flag, nGetFrameData,
// nIsMovieEnded), with the msjava.dll stand-in as the runtime. Saves three delivered frames as
// raw BGRA files (the run step turns them into PNG) and writes its report section.
//
//   showcase_video.exe --dist DIR --out DIR --media DIR   (plays DIR\showcase-movie.avi)
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"
#include "showcase_main.h"
#include "rni_standin.h"

namespace {

constexpr int kRecordField = 12, kFrameReady = 16, kGraphActive = 24;

// POSITION counts bytes, not elements, so 12 is the fourth 32-bit value. Because of volatile, each
// poll reads memory again instead of reusing an earlier value.
volatile int32_t& field(RniObject* object, int position) {
  return *reinterpret_cast<volatile int32_t*>(reinterpret_cast<char*>(object) + position);
}

// F must match the export's real signature and calling convention, because the compiler cannot
// check it. GetProcAddress gives null for an unknown name.
template <typename F>
F native(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

int run(const std::string& dist, const std::string& out, const std::string& movie) {
  const std::string dll = dist + "\\gvortelleVideo.dll";
  HMODULE module = LoadLibraryA(dll.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", dll.c_str());
    return 2;
  }
  using IntFn = int32_t(__cdecl*)(RniObject*);
  using VoidFn = void(__cdecl*)(RniObject*);
  using DoubleFn = double(__cdecl*)(RniObject*);
  auto version = native<int32_t(__cdecl*)()>(module, "RNIGetCompatibleVersion");
  auto init = native<int32_t(__cdecl*)(RniObject*, RniString*)>(module, "gvortelle_video_Video_nInit");
  auto shutDown = native<IntFn>(module, "gvortelle_video_Video_nShutDown");
  auto runMovie = native<VoidFn>(module, "gvortelle_video_Video_nRun");
  auto width = native<IntFn>(module, "gvortelle_video_Video_nGetWidth");
  auto height = native<IntFn>(module, "gvortelle_video_Video_nGetHeight");
  auto duration = native<DoubleFn>(module, "gvortelle_video_Video_nGetDuration");
  auto position = native<DoubleFn>(module, "gvortelle_video_Video_nGetCurrentPosition");
  auto rate = native<DoubleFn>(module, "gvortelle_video_Video_nGetRate");
  auto ended = native<IntFn>(module, "gvortelle_video_Video_nIsMovieEnded");
  auto frameData = native<void(__cdecl*)(RniObject*, RniIntArray*)>(module, "gvortelle_video_Video_nGetFrameData");

  CoInitialize(nullptr);
  std::printf("== movie player (%s)\nruntime version 0x%08X\n", dll.c_str(), version());
  RniObject* video = rnitest_newObject(32);
  const ULONGLONG t0 = GetTickCount64();
  if (init(video, rnitest_newString(movie.c_str())) != 1) {
    std::fprintf(stderr, "nInit refused %s\n", movie.c_str());
    return 3;
  }
  field(video, kGraphActive) = 1;
  const ULONGLONG built = GetTickCount64() - t0;
  const int w = width(video), h = height(video);
  const double seconds = duration(video);
  std::printf("movie %s\n%d x %d, %.2f s, rate %.1f, graph built in %llu ms, record field 0x%08X\n",
              movie.c_str(), w, h, seconds, rate(video), built,
              static_cast<unsigned>(field(video, kRecordField)));

  RniIntArray* pixels = rnitest_newIntArray(w * h);
  const int saveAt[3] = {5, 40, 80};
  std::vector<std::string> saved;
  int seen = 0;
  const ULONGLONG start = GetTickCount64();
  ULONGLONG firstFrame = 0, endAt = 0;
  runMovie(video);
  while (GetTickCount64() - start < static_cast<ULONGLONG>(seconds * 1000) + 5000) {
    if (field(video, kFrameReady) == 1) {
      field(video, kFrameReady) = 0;  // the Java side clears the flag
      if (seen == 0) firstFrame = GetTickCount64() - start;
      frameData(video, pixels);
      for (int i = 0; i < 3; ++i) {
        if (seen != saveAt[i]) continue;
        char name[64];
        std::snprintf(name, sizeof name, "video-frame-%d-%dx%d.bgra", seen, w, h);
        FILE* f = std::fopen((out + "\\" + name).c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(pixels->elements, 4, static_cast<size_t>(w) * h, f);
          std::fclose(f);
          saved.push_back(name);
          std::printf("frame %d at %.2f s saved as %s\n", seen, position(video), name);
        }
      }
      ++seen;
    }
    if (ended(video) == 1) {
      endAt = GetTickCount64() - start;
      break;
    }
    Sleep(2);
  }
  std::printf("frames seen by the polling Java side: %d (movie holds about %.0f); first frame "
              "%llu ms after nRun; end of movie reported after %llu ms\n",
              seen, seconds * 25, firstFrame, endAt);
  shutDown(video);

  showcase::ReportSection report("20", "video", "gvortelleVideo: movie player");
  report.text("A 320x240 test movie (uncompressed, 25 fps, made by ffmpeg) played through Wine's "
              "filter graph into the library's texture renderer; the showcase polled the "
              "frame-ready flag and copied each frame with nGetFrameData, as the Java class does. "
              "Three of the frames it received:");
  for (const std::string& name : saved) {
    std::string png = name.substr(0, name.find('-', std::strlen("video-frame-"))) + ".png";
    report.image(png, "frame " + name.substr(std::strlen("video-frame-"),
                                             name.find('-', std::strlen("video-frame-")) -
                                                 std::strlen("video-frame-")) + " as the Java side received it (counted from 0)");
  }
  report.figure("size", std::to_string(w) + " x " + std::to_string(h));
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  report.figure("duration", text);
  report.figure("frames seen", std::to_string(seen));
  report.figure("first frame after nRun", std::to_string(firstFrame) + " ms");
  report.figure("end of movie reported after", std::to_string(endAt) + " ms");
  report.figure("graph built (nInit)", std::to_string(built) + " ms");
  const bool passed = seen > 0 && endAt > 0 && saved.size() == 3 && w == 320 && h == 240 && seen >= 90;
  report.text("Each picture shows the movie's own clock (top left, the time within the movie) and "
              "its frame number; the frame seen by the Java side is named below each.");
  report.files("gvortelleVideo.dll");
  report.summary("a 4 s movie at 25 fps played to its end: size, frames delivered, end reported", passed,
                 std::to_string(seen) + " of about 100 frames seen, end after " + std::to_string(endAt) + " ms");
  if (!report.write(out)) std::fprintf(stderr, "cannot write the report section\n");
  return seen > 0 && endAt > 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  return showcase::runMain("showcase_video", argc, argv,
                           [](const showcase::Options& o) { return run(o.dist, o.out, o.media + "\\showcase-movie.avi"); });
}
