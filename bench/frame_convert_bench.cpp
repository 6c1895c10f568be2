// Cost of turning a stored frame into Java pixels, beside two yardsticks measured in the same
// run: libyuv's RGB24ToARGB with a negative height (the same flip and conversion) and memcpy of
// the output's size, the bandwidth limit. Each candidate ConvertFrameToArgb chooses among (each
// vector path this processor runs, with ordinary and with streaming stores) is measured on its
// own, plus the scalar path and ConvertFrameToArgb itself (the candidate it measured fastest for
// the size). At the end a table puts ours, libyuv and memcpy side by side per size (medians when
// run with --benchmark_repetitions), with the choice made for each size.
// Buffers are made once per size; nothing is allocated inside the timed loops.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame_convert.h"
#include "frame_convert_choice.h"

namespace {

using gvortelle::video::ConvertChoice;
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
    gvortelle::video::ConvertFrameToArgbWith(path, f->pixels.data(), f->width, f->height, f->pitch,
                                             f->out.data(), stores);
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

std::string SizeName(const Frame& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height);
}

// The console output as usual, and the times of ours, libyuv and memcpy kept per size (the
// median where there are repetitions, else the single run) for the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string what = name.substr(0, slash);
      std::string size = name.substr(slash + 1);
      size = size.substr(0, size.find('_'));
      const double to_us = benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                           benchmark::GetTimeUnitMultiplier(run.time_unit);
      // A median replaces single runs; single runs are kept only where no median comes.
      if (median || !has_median_[size + what])
        times_[size][what] = {run.GetAdjustedRealTime() * to_us, run.GetAdjustedCPUTime() * to_us};
      if (median) has_median_[size + what] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintTable(const std::vector<Frame*>& frames) const {
    std::printf("\nmicroseconds per frame, wall clock (CPU time of the process in brackets)\n");
    std::printf("%-10s %18s %18s %18s %8s  %s\n", "size", "ours", "libyuv", "memcpy", "ours/yuv",
                "choice; its trial: fastest run at this size (us), median cost against each "
                "round's cheapest");
    for (const Frame* f : frames) {
      const std::string size = SizeName(*f);
      const auto found = times_.find(size);
      if (found == times_.end()) continue;
      const auto& t = found->second;
      const auto get = [&](const char* what) {
        const auto it = t.find(what);
        return it == t.end() ? Times{} : it->second;
      };
      const Times ours = get("convert_chosen"), yuv = get("libyuv_RGB24ToARGB"),
                  copy = get("memcpy_output");
      ConvertChoice choice;
      const bool settled = gvortelle::video::SettledConvertChoice(f->width, f->height, &choice);
      std::printf("%-10s %8.1f (%7.1f) %8.1f (%7.1f) %8.1f (%7.1f) %8.3f  %-16s", size.c_str(),
                  ours.real, ours.cpu, yuv.real, yuv.cpu, copy.real, copy.cpu,
                  yuv.real > 0 ? ours.real / yuv.real : 0.0,
                  settled ? gvortelle::video::ConvertChoiceName(choice) : "(measuring)");
      // What the trial measured: each candidate's fastest run.
      const auto* trial = gvortelle::video::ConvertTrialFor(f->width, f->height);
      if (trial != nullptr && trial->Settled() >= 0) {
        ConvertChoice candidates[gvortelle::video::ConvertTrial::kMaxCandidates];
        const int count = gvortelle::video::ConvertCandidates(candidates);
        for (int i = 0; i < count; ++i)
          std::printf(" %s %.1f x%.2f", gvortelle::video::ConvertChoiceName(candidates[i]),
                      trial->LowestCost(i) * 1e-6 * f->width * f->height,
                      trial->MedianRelativeCost(i) / 1024.0);
      }
      std::printf("\n");
    }
  }

 private:
  struct Times {
    double real = 0, cpu = 0;
  };
  std::map<std::string, std::map<std::string, Times>> times_;
  std::map<std::string, bool> has_median_;
};

}  // namespace

int main(int argc, char** argv) {
  static Frame frames[] = {{320, 240},  {640, 480},  {800, 600},
                           {1024, 768}, {1280, 720}, {1920, 1080}};
  ConvertChoice candidates[gvortelle::video::ConvertTrial::kMaxCandidates];
  const int count = gvortelle::video::ConvertCandidates(candidates);
  const char* forced = std::getenv("ORVANE_FRAME_CONVERT");
  std::printf("ORVANE_FRAME_CONVERT: %s\nConvertFrameToArgb chooses among:",
              forced ? forced : "(not set)");
  for (int i = 0; i < count; ++i)
    std::printf(" %s", gvortelle::video::ConvertChoiceName(candidates[i]));
  std::printf("\n");
  std::vector<Frame*> sizes;
  for (Frame& f : frames) {
    if (!SameAsLibyuv(f)) {
      std::fprintf(stderr, "libyuv's output differs from ours at %dx%d\n", f.width, f.height);
      return 1;
    }
    sizes.push_back(&f);
    const std::string size = SizeName(f);
    benchmark::RegisterBenchmark(("convert_scalar/" + size).c_str(), Convert, &f,
                                 ConvertPath::kScalar, ConvertStores::kCached);
    for (ConvertPath path : {ConvertPath::kSsse3, ConvertPath::kAvx2}) {
      if (!gvortelle::video::ConvertPathSupported(path)) continue;
      const std::string name = gvortelle::video::ConvertPathName(path);
      benchmark::RegisterBenchmark(("convert_" + name + "_cached/" + size).c_str(), Convert, &f,
                                   path, ConvertStores::kCached);
      benchmark::RegisterBenchmark(("convert_" + name + "_streaming/" + size).c_str(), Convert, &f,
                                   path, ConvertStores::kStreaming);
    }
    benchmark::RegisterBenchmark(("convert_chosen/" + size).c_str(), ConvertChosen, &f);
    benchmark::RegisterBenchmark(("libyuv_RGB24ToARGB/" + size).c_str(), Libyuv, &f);
    benchmark::RegisterBenchmark(("memcpy_output/" + size).c_str(), Memcpy, &f);
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable(sizes);
  benchmark::Shutdown();
  return 0;
}
