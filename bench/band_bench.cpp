// Cost of the spectrum bridge's hot paths on the host: one packet intake plus fold of 576 bands,
// the intake alone, and the average of the largest values over the whole spectrum.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "band_bridge.h"

namespace {

using gvortelle::util::Notifier;
using gvortelle::util::SpectrumBridge;

struct SilentNotifier : Notifier {
  void box(const char*, const char*) override {}
  void console(const char*) override {}
};

std::vector<uint8_t> syntheticPacket() {
  std::vector<uint8_t> p(SpectrumBridge::kPacketCapacity);
  uint32_t x = 2463534242u;
  for (auto& b : p) { x ^= x << 13; x ^= x >> 17; x ^= x << 5; b = static_cast<uint8_t>(x); }
  return p;
}

void BM_Fold576(benchmark::State& state) {
  auto bridge = std::make_unique<SpectrumBridge>();
  SilentNotifier notes;
  const auto packet = syntheticPacket();
  bridge->setChannelMode(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    bridge->receivePacket(1, packet.data(), SpectrumBridge::kPacketCapacity, notes);
    benchmark::DoNotOptimize(bridge->fetchSpectrum(SpectrumBridge::kSpectrumLength, notes));
  }
}
BENCHMARK(BM_Fold576)->DenseRange(0, 4)->ArgName("mode");

// The packet intake alone, to tell the fold's own share in BM_Fold576 (which needs a new packet
// each time, since a fold clears the "updated" flag).
void BM_ReceivePacket(benchmark::State& state) {
  auto bridge = std::make_unique<SpectrumBridge>();
  SilentNotifier notes;
  const auto packet = syntheticPacket();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        bridge->receivePacket(1, packet.data(), SpectrumBridge::kPacketCapacity, notes));
}
BENCHMARK(BM_ReceivePacket);

void BM_MaxAvgWhole(benchmark::State& state) {
  auto bridge = std::make_unique<SpectrumBridge>();
  SilentNotifier notes;
  const auto packet = syntheticPacket();
  bridge->receivePacket(1, packet.data(), SpectrumBridge::kPacketCapacity, notes);
  bridge->fetchSpectrum(SpectrumBridge::kSpectrumLength, notes);
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(bridge->getMaxAvg(0, 576, count, notes));
}
BENCHMARK(BM_MaxAvgWhole)->Arg(1)->Arg(16)->Arg(576)->ArgName("count");

}  // namespace

BENCHMARK_MAIN();
