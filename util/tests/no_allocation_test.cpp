// Every spectrum path works in the bridge's fixed buffers: none may allocate, since the listener
// runs one per packet and the Java side polls many times a second.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "recording_notifier.h"
#include "band_bridge.h"

namespace {
std::atomic<long> g_allocations{0};
}

// The replacement pair is malloc and free underneath; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace gvortelle::util {
namespace {

// A notifier that records nothing, so that only the bridge's own allocations are counted.
struct QuietNotifier : Notifier {
  int calls = 0;
  void box(const char*, const char*) override { ++calls; }
  void console(const char*) override { ++calls; }
};

TEST(SpectrumBridgeAllocation, NoPathAllocates) {
  auto bridge = std::make_unique<SpectrumBridge>();
  QuietNotifier notes;
  std::vector<uint8_t> packet(1200, 9);
  uint8_t wave[SpectrumBridge::kPacketCapacity];

  const long before = g_allocations.load();
  for (int mode = 0; mode < 6; ++mode) {
    bridge->setChannelMode(mode);
    bridge->receivePacket(1, packet.data(), 1152, notes);
    bridge->receivePacket(1, packet.data(), 1200, notes);  // reported: box and console line
    bridge->receivePacket(2, packet.data(), 1152, notes);
    bridge->clearPacket();
    bridge->fetchSpectrum(576, notes);
    bridge->receivePacket(1, packet.data(), 100, notes);
    bridge->fetchSpectrum(10, notes);  // reported: short array
    bridge->fetchWaveform(1152, wave, notes);
    bridge->inject(3);
    bridge->fetchSpectrum(576, notes);
    bridge->endInjection();
    bridge->getMax(0, 576);
    bridge->getSum(0, 576);
    bridge->getMaxAvg(0, 576, 576, notes);
    bridge->getMaxAvg(576, 576, 1, notes);  // reported: past the end
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(notes.calls, 6 * 4) << "the reports themselves were made";
}

}  // namespace
}  // namespace gvortelle::util
