// Cost of the MIDI input queue's hot paths on the host, per message: the callback's enqueue of a
// 3-byte note-on and of a 256-byte system-exclusive buffer, and a read of each. Trace lines go to
// a silent console, so the figures are the queue's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "input_queue.h"

namespace {

using namespace keyrail;
using Clock = std::chrono::steady_clock;

// Formats every trace line and drops it: the share of the lines that the library prints.
struct FormattingConsole : Console {
  void print(const char* text) override { benchmark::DoNotOptimize(text); }
};

template <typename ConsoleT = SilentConsole>
struct Fixture {
  Fixture() {
    queue.attach(ring, stamps);
    queue.restart();
  }
  void restart() {
    queue.clearCount();
    queue.restart();
    queue.clearOverflow();
  }
  ConsoleT console;
  InputQueue queue{console};
  uint8_t ring[kRingSize] = {};
  std::atomic<int32_t> stamps[kStampCount] = {};
};

std::vector<uint8_t> sysex256() {
  std::vector<uint8_t> b(256, 0x11);
  b.front() = kSysexStart;
  b.back() = kSysexEnd;
  return b;
}

// Each iteration fills the ring with a batch of messages (timed), then empties it (not timed).
void BM_EnqueueNoteOn(benchmark::State& state) {
  Fixture<> f;
  constexpr int kBatch = 340;  // 1020 bytes
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) f.queue.onShortMessage(0x403C90, i);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    f.restart();
  }
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(kBatch * state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnqueueNoteOn)->UseManualTime();

void BM_ReadNoteOn(benchmark::State& state) {
  Fixture<> f;
  constexpr int kBatch = 340;
  uint8_t out[16];
  int32_t stamp = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) f.queue.onShortMessage(0x403C90, i);
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(f.queue.read(&stamp, out, 16));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (f.queue.messagesWaiting() != 0) state.SkipWithError("messages left");
  }
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(kBatch * state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadNoteOn)->UseManualTime();

void BM_EnqueueSysex256(benchmark::State& state) {
  Fixture<> f;
  const auto sx = sysex256();
  constexpr int kBatch = 3;  // 768 bytes
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) f.queue.onLongBuffer(sx.data(), 256, i);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    f.restart();
  }
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(kBatch * state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnqueueSysex256)->UseManualTime();

void BM_ReadSysex256(benchmark::State& state) {
  Fixture<> f;
  const auto sx = sysex256();
  constexpr int kBatch = 3;
  uint8_t out[1024];
  int32_t stamp = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) f.queue.onLongBuffer(sx.data(), 256, i);
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(f.queue.read(&stamp, out, 1024));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (f.queue.messagesWaiting() != 0) state.SkipWithError("messages left");
  }
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(kBatch * state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadSysex256)->UseManualTime();

// The callback's enqueue and a read together, with the trace lines formatted as in the library.
void BM_NoteOnRoundTripWithTraceLines(benchmark::State& state) {
  Fixture<FormattingConsole> f;
  uint8_t out[16];
  int32_t stamp = 0;
  for (auto _ : state) {
    f.queue.onShortMessage(0x403C90, 1);
    benchmark::DoNotOptimize(f.queue.read(&stamp, out, 16));
  }
}
BENCHMARK(BM_NoteOnRoundTripWithTraceLines);

}  // namespace

BENCHMARK_MAIN();
