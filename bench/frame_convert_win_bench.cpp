// The frame conversion as the shipped library runs it on Windows: every path and kind of stores
// this processor runs, ConvertFrameToArgb itself (the candidate it measured fastest for each
// size) and memcpy of the output's size, at the sizes of the host benchmark. Built by the win32
// and win64 presets; the 32-bit build runs as a WoW64 process (natively or with its 32-bit side
// emulated).
//
// On 32-bit builds every call enters the conversion with the stack at 4 mod 16, as a thread of
// the Java runtime may: the vector entry points realign it themselves, and a path that did not
// would fault here.
//
// Each figure is the median (and the fastest) of `--rounds` samples (default 15); a round
// measures every candidate once, in a shuffled order, and a sample repeats one conversion for
// about 2 ms. On a loaded machine the fastest sample is the steadier figure.
// Prints figures; asserts nothing about time.
// Usage: frame_convert_win_bench.exe [--rounds=N] [--size=WxH]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame_convert.h"
#include "frame_convert_choice.h"

namespace {

using gvortelle::video::ConvertChoice;
using gvortelle::video::ConvertPath;
using gvortelle::video::ConvertStores;
using Clock = std::chrono::steady_clock;

// Calls fn(arg). On i686 the stack pointer is at 4 mod 16 at the call instead of the 0 that GCC
// keeps, so a callee that assumed 16-byte alignment would spill vectors to misaligned slots.
void CallWithJavaThreadStack(void (*fn)(void*), void* arg) {
#if defined(__i386__)
  __asm__ volatile(
      "mov %%esp, %%edi\n\t"
      "and $-16, %%esp\n\t"
      "sub $8, %%esp\n\t"
      "push %%edx\n\t"  // the argument: the stack is now at 4 mod 16
      "call *%%eax\n\t"
      "mov %%edi, %%esp\n\t"
      : "+a"(fn), "+d"(arg)
      :
      : "ecx", "edi", "memory", "cc");
#else
  fn(arg);
#endif
}

struct Frame {
  int width, height, pitch;
  std::vector<unsigned char> pixels;
  std::vector<int32_t> out, copy_source;

  Frame(int w, int h) : width(w), height(h), pitch(FramePitch(w)) {
    pixels.resize(static_cast<size_t>(pitch) * h);
    std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
    for (auto& b : pixels) b = static_cast<unsigned char>(rng());
    out.assign(static_cast<size_t>(w) * h, 0);
    copy_source.assign(out.size(), 0x01020304);
  }
};

struct Candidate {
  std::string name;
  std::function<void(Frame&)> run;
  std::vector<double> samples;  // microseconds per frame
};

struct Call {
  Candidate* candidate;
  Frame* frame;
  int repeats;
};

void RunCall(void* arg) {
  Call* call = static_cast<Call*>(arg);
  for (int i = 0; i < call->repeats; ++i) call->candidate->run(*call->frame);
}

double TimeCall(Call& call) {
  const Clock::time_point start = Clock::now();
  CallWithJavaThreadStack(RunCall, &call);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

bool SameAsScalar(Frame& f, const ConvertChoice& choice) {
  std::vector<int32_t> scalar(f.out.size());
  gvortelle::video::ConvertFrameToArgbWith(ConvertPath::kScalar, f.pixels.data(), f.width, f.height,
                                           f.pitch, scalar.data());
  std::fill(f.out.begin(), f.out.end(), 0);
  gvortelle::video::ConvertFrameToArgbWith(choice.path, f.pixels.data(), f.width, f.height, f.pitch,
                                           f.out.data(), choice.stores);
  return f.out == scalar;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  int only_width = 0, only_height = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::sscanf(argv[i], "--size=%dx%d", &only_width, &only_height) != 2) {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--size=WxH]\n", argv[0]);
      return 2;
    }
  }

  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  std::printf("frame conversion, %d-bit build%s; calls enter with the stack at %s\n",
              static_cast<int>(sizeof(void*) * 8), wow64 ? ", a WoW64 process" : "",
              sizeof(void*) == 4 ? "4 mod 16 (realigned by the vector entry points)"
                                 : "the ABI's 16-byte alignment");
  const char* forced = std::getenv("ORVANE_FRAME_CONVERT");
  ConvertChoice candidates[gvortelle::video::ConvertTrial::kMaxCandidates];
  const int count = gvortelle::video::ConvertCandidates(candidates);
  std::printf("ORVANE_FRAME_CONVERT: %s; ConvertFrameToArgb chooses among:",
              forced ? forced : "(not set)");
  for (int i = 0; i < count; ++i)
    std::printf(" %s", gvortelle::video::ConvertChoiceName(candidates[i]));
  std::printf("\n\n");

  const int sizes[][2] = {{320, 240},  {640, 480},  {800, 600},
                          {1024, 768}, {1280, 720}, {1920, 1080}};
  std::mt19937 shuffle_rng(1);
  int status = 0;
  for (const auto& size : sizes) {
    if (only_width > 0 && (size[0] != only_width || size[1] != only_height)) continue;
    Frame f(size[0], size[1]);
    std::vector<Candidate> list;
    for (ConvertPath path : {ConvertPath::kScalar, ConvertPath::kSsse3, ConvertPath::kAvx2}) {
      if (!gvortelle::video::ConvertPathSupported(path)) continue;
      for (ConvertStores stores : {ConvertStores::kCached, ConvertStores::kStreaming}) {
        if (path == ConvertPath::kScalar && stores == ConvertStores::kStreaming) continue;
        const ConvertChoice choice{path, stores};
        if (!SameAsScalar(f, choice)) {
          std::printf("%s differs from the scalar path at %dx%d\n",
                      gvortelle::video::ConvertChoiceName(choice), f.width, f.height);
          status = 1;
        }
        list.push_back({gvortelle::video::ConvertChoiceName(choice),
                        [choice](Frame& fr) {
                          gvortelle::video::ConvertFrameToArgbWith(choice.path, fr.pixels.data(),
                                                                   fr.width, fr.height, fr.pitch,
                                                                   fr.out.data(), choice.stores);
                        },
                        {}});
      }
    }
    list.push_back({"ConvertFrameToArgb",
                    [](Frame& fr) {
                      ConvertFrameToArgb(fr.pixels.data(), fr.width, fr.height, fr.pitch,
                                         fr.out.data());
                    },
                    {}});
    list.push_back({"memcpy output",
                    [](Frame& fr) {
                      std::memcpy(fr.out.data(), fr.copy_source.data(),
                                  fr.out.size() * sizeof(int32_t));
                    },
                    {}});

    // ConvertFrameToArgb's trial for this size runs to its end first, so its figures are those
    // of the choice it settles on.
    ConvertChoice settled;
    for (int i = 0;
         i < 1000 && !gvortelle::video::SettledConvertChoice(f.width, f.height, &settled); ++i)
      ConvertFrameToArgb(f.pixels.data(), f.width, f.height, f.pitch, f.out.data());

    // Repeats per sample, from one warm-up call per candidate: about 2 ms a sample.
    std::vector<int> repeats(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      Call call{&list[i], &f, 1};
      TimeCall(call);
      const double once = std::max(1.0, TimeCall(call));
      repeats[i] = std::max(1, static_cast<int>(2000.0 / once));
    }
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int r = 0; r < rounds; ++r) {
      std::shuffle(order.begin(), order.end(), shuffle_rng);
      for (size_t i : order) {
        Call call{&list[i], &f, repeats[i]};
        list[i].samples.push_back(TimeCall(call) / repeats[i]);
      }
    }

    const bool done = gvortelle::video::SettledConvertChoice(f.width, f.height, &settled);
    std::printf("%dx%d (%d rounds, microseconds per frame; ConvertFrameToArgb chose %s)\n", f.width,
                f.height, rounds,
                done ? gvortelle::video::ConvertChoiceName(settled) : "nothing yet");
    std::printf("  %-20s %10s %10s\n", "", "median", "fastest");
    for (const Candidate& c : list)
      std::printf("  %-20s %10.1f %10.1f\n", c.name.c_str(), Median(c.samples),
                  *std::min_element(c.samples.begin(), c.samples.end()));
  }
  return status;
}
