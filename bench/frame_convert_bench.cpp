// Cost of turning a stored frame into Java pixels, beside two yardsticks measured in the same
// run: libyuv's RGB24ToARGB with a negative height (the same flip and conversion) and memcpy of
// the output's size, the bandwidth limit. Each path this processor runs is measured on its own,
// the vector ones with ordinary and with streaming stores, plus ConvertFrameToArgb itself (the
// path chosen at run time, streaming when frame and output exceed 3/4 of the last-level
// cache).
// Buffers are made once per size; nothing is allocated inside the timed loops.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame_convert.h"

namespace {

using gvortelle::video::ConvertPath;
using gvortelle::video::ConvertStores;

struct Frame {
  int width, height, pitch;
  std::vector<unsigned char> pixels;  // bottom-up rows of 3-byte pixels, pitch bytes each
  std::vector<int32_t> out;           // width * height Java pixels
  std::vector<int32_t> copy_source;   // memcpy's source, as large as the output

  Frame(int w, int h) : width(w), height(h), pitch(FramePitch(w)) {
    pixels.resize(static_cast<size_t>(pitch) * h);
    std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
    for (auto& b : pixels) b = static_cast<unsigned char>(rng());
    out.assign(static_cast<size_t>(w) * h, 0);
    copy_source.assign(out.size(), 0x01020304);
  }
  size_t OutBytes() const { return out.size() * sizeof(int32_t); }
};

void SetCounters(benchmark::State& state, const Frame& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.OutBytes()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Convert(benchmark::State& state, Frame* f, ConvertPath path, ConvertStores stores) {
  for (auto _ : state) {
    gvortelle::video::ConvertFrameToArgbWith(path, f->pixels.data(), f->width, f->height,
                                             f->pitch, f->out.data(), stores);
    benchmark::ClobberMemory();
  }
  SetCounters(state, *f);
}

void ConvertChosen(benchmark::State& state, Frame* f) {
  for (auto _ : state) {
    ConvertFrameToArgb(f->pixels.data(), f->width, f->height, f->pitch, f->out.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, *f);
}

void Libyuv(benchmark::State& state, Frame* f) {
  for (auto _ : state) {
    libyuv::RGB24ToARGB(f->pixels.data(), f->pitch, reinterpret_cast<uint8_t*>(f->out.data()),
                        f->width * 4, f->width, -f->height);
    benchmark::ClobberMemory();
  }
  SetCounters(state, *f);
}

void Memcpy(benchmark::State& state, Frame* f) {
  for (auto _ : state) {
    std::memcpy(f->out.data(), f->copy_source.data(), f->OutBytes());
    benchmark::ClobberMemory();
  }
  SetCounters(state, *f);
}

// libyuv must give the same pixels as ours, or the comparison would mean nothing.
bool SameAsLibyuv(Frame& f) {
  std::vector<int32_t> ours(f.out.size());
  ConvertFrameToArgb(f.pixels.data(), f.width, f.height, f.pitch, ours.data());
  libyuv::RGB24ToARGB(f.pixels.data(), f.pitch, reinterpret_cast<uint8_t*>(f.out.data()),
                      f.width * 4, f.width, -f.height);
  return ours == f.out;
}

}  // namespace

int main(int argc, char** argv) {
  static Frame frames[] = {{320, 240}, {1280, 720}, {1920, 1080}};
  // Sizes between, where ordinary and streaming stores trade places: they show where the
  // automatic choice should switch.
  static Frame between[] = {{640, 480}, {800, 600}, {1024, 768}};
  std::printf("ConvertFrameToArgb path chosen on this processor: %s\n",
              gvortelle::video::ConvertPathName(gvortelle::video::ChosenConvertPath()));
  std::printf("streaming stores when frame + output exceed %lld bytes\n",
              gvortelle::video::StreamingThresholdBytes());
  for (Frame& f : frames) {
    if (!SameAsLibyuv(f)) {
      std::fprintf(stderr, "libyuv's output differs from ours at %dx%d\n", f.width, f.height);
      return 1;
    }
    const std::string size = std::to_string(f.width) + "x" + std::to_string(f.height);
    benchmark::RegisterBenchmark(("convert_scalar/" + size).c_str(), Convert, &f,
                                 ConvertPath::kScalar, ConvertStores::kCached);
    for (ConvertPath path : {ConvertPath::kSsse3, ConvertPath::kAvx2}) {
      if (!gvortelle::video::ConvertPathSupported(path)) continue;
      const std::string name = gvortelle::video::ConvertPathName(path);
      benchmark::RegisterBenchmark(("convert_" + name + "_cached/" + size).c_str(), Convert, &f,
                                   path, ConvertStores::kCached);
      benchmark::RegisterBenchmark(("convert_" + name + "_streaming/" + size).c_str(), Convert,
                                   &f, path, ConvertStores::kStreaming);
    }
    benchmark::RegisterBenchmark(("convert_chosen/" + size).c_str(), ConvertChosen, &f);
    benchmark::RegisterBenchmark(("libyuv_RGB24ToARGB/" + size).c_str(), Libyuv, &f);
    benchmark::RegisterBenchmark(("memcpy_output/" + size).c_str(), Memcpy, &f);
  }
  for (Frame& f : between) {
    const std::string size = std::to_string(f.width) + "x" + std::to_string(f.height);
    const ConvertPath path = gvortelle::video::ChosenConvertPath();
    if (path == ConvertPath::kScalar) break;
    const std::string name = gvortelle::video::ConvertPathName(path);
    benchmark::RegisterBenchmark(("convert_" + name + "_cached/" + size).c_str(), Convert, &f,
                                 path, ConvertStores::kCached);
    benchmark::RegisterBenchmark(("convert_" + name + "_streaming/" + size).c_str(), Convert, &f,
                                 path, ConvertStores::kStreaming);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
