// Soak of the movie player: 200 rounds of nInit, nRun, a few frames, a seek, nStop and nShutDown,
// each round once on the same Java object and once on a fresh one (finalized and freed after), with
// the library's handles, GDI objects, threads and memory printed at rounds 1, 10, 100 and 200.
// Objects, strings and arrays come from the msjava.dll stand-in.
//   movie_soak MOVIE [ROUNDS]      MOVIE: a Windows path to an AVI file that plays
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_figures.h"
#include "rni_fields.h"
#include "rni_standin.h"

namespace {

// Byte positions of the Video object's fields, and the object's size in the runtime.
constexpr int kFrameReady = 16, kGraphActive = 24, kVideoObjectBytes = 32;

struct Natives {
  using IntFn = int32_t(__cdecl*)(RniObject*);
  using VoidFn = void(__cdecl*)(RniObject*);
  using SetDoubleFn = void(__cdecl*)(RniObject*, double);
  using InitFn = int32_t(__cdecl*)(RniObject*, RniString*);
  using FrameFn = void(__cdecl*)(RniObject*, RniIntArray*);

  explicit Natives(HMODULE m) : module(m) {
    init = get<InitFn>("nInit");
    shutDown = get<IntFn>("nShutDown");
    finalize = get<VoidFn>("nFinalize");
    run = get<VoidFn>("nRun");
    stop = get<VoidFn>("nStop");
    setPosition = get<SetDoubleFn>("nSetCurrentPosition");
    width = get<IntFn>("nGetWidth");
    height = get<IntFn>("nGetHeight");
    frameData = get<FrameFn>("nGetFrameData");
  }
  template <typename F>
  F get(const char* method) { return soak::Native<F>(module, "Video", method); }
  bool complete() const {
    return init && shutDown && finalize && run && stop && setPosition && width && height && frameData;
  }

  HMODULE module;
  InitFn init;
  IntFn shutDown, width, height;
  VoidFn finalize, run, stop;
  SetDoubleFn setPosition;
  FrameFn frameData;
};

using soak::Field;

bool WaitFrame(RniObject* object, DWORD timeoutMs) { return soak::WaitFlag(object, kFrameReady, timeoutMs); }

// One round on OBJECT: the movie built, run, three frames taken as the Java side takes them, a
// seek and one more frame, stopped and shut down. The first step that did not do its part, or
// null.
const char* Round(const Natives& n, RniObject* object, RniString* path) {
  if (n.init(object, path) != 1) return "nInit";
  Field(object, kGraphActive) = 1;  // the Java side marks a built graph active
  // A frame of the previous movie that arrived after the flag was last cleared (when that round
  // timed out waiting) does not count for this one.
  Field(object, kFrameReady) = 0;
  const int w = n.width(object), h = n.height(object);
  RniIntArray* pixels = rnitest_newIntArray(w * h);
  n.run(object);
  const char* failed = w > 0 && h > 0 ? nullptr : "size";
  for (int frame = 0; frame < 4 && !failed; ++frame) {
    if (frame == 3) n.setPosition(object, 0.5);
    if (!WaitFrame(object, 5000)) failed = frame == 3 ? "frame after the seek" : "frame";
    n.frameData(object, pixels);
    if (!failed && static_cast<uint32_t>(pixels->elements[0]) >> 24 != 0xFF) failed = "pixels";
    Field(object, kFrameReady) = 0;
  }
  n.stop(object);
  if (n.shutDown(object) != 1 && !failed) failed = "nShutDown";
  rnitest_freeObject(reinterpret_cast<RniObject*>(pixels));
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: movie_soak MOVIE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  CoInitialize(nullptr);
  HMODULE module = LoadLibraryA("gvortelleVideo.dll");
  if (!module) return 3;
  const Natives n(module);
  if (!n.complete()) return 3;
  RniString* path = rnitest_newString(argv[1]);

  soak::Print("start", soak::Measure());
  RniObject* same = rnitest_newObject(kVideoObjectBytes);
  int failed = 0;
  soak::ProcessFigures at10{}, last{};
  const int handlesBefore = rnitest_liveHandles();
  for (int r = 1; r <= rounds; ++r) {
    for (RniObject* object : {same, static_cast<RniObject*>(nullptr)}) {
      const bool isFresh = object == nullptr;
      if (isFresh) object = rnitest_newObject(kVideoObjectBytes);
      if (const char* step = Round(n, object, path)) {
        if (++failed <= 10)
          std::printf("round %d, %s object: %s failed\n", r, isFresh ? "fresh" : "same", step);
      }
      if (!isFresh) continue;
      n.finalize(object);  // collected: the runtime finalizes, then frees the object
      rnitest_freeObject(object);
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
  std::printf("rounds %d, failed rounds %d; runtime handles left %d, bad handle frees %d\n", rounds,
              failed, handlesLeft, rnitest_badHandleFrees());
  // Each fresh object keeps its small native record for its whole life (the runtime never tells
  // the library an object is gone beyond finalizing it), so memory may grow by that much a round.
  // Wine 8's filter graph leaves about 33 registry keys (its filter mapper, on every intelligent
  // connect) and one event behind per graph: measured with Wine's own filters and no library at
  // all. Those are reported, and the other handles must stay flat.
  const bool flat = soak::Flat(at10, last, 2 << 20, true);
  const double graphs = 2.0 * (rounds - 10);
  std::printf("from round 10 to %d, per graph: %+.1f registry keys, %+.2f events, %+.2f other handles\n",
              rounds, (static_cast<double>(last.keyHandles) - at10.keyHandles) / graphs,
              (static_cast<double>(last.eventHandles) - at10.eventHandles) / graphs,
              ((static_cast<double>(last.handles) - last.keyHandles - last.eventHandles) -
               (static_cast<double>(at10.handles) - at10.keyHandles - at10.eventHandles)) / graphs);
  std::printf("figures flat from round 10 to round %d (handles other than keys and events; memory "
              "within 2 MiB): %s\n", rounds, flat ? "yes" : "no");
  const bool ok = failed == 0 && handlesLeft == 0 && rnitest_badHandleFrees() == 0 && flat;
  std::printf("movie soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
