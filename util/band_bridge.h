// The spectrum bridge's data: the last spectrum packet received from the player's plug-in, the
// spectrum folded into one channel, injected values, and the statistics over the folded values.
//
// Two kinds of thread meet here without a lock: the listener thread writes the packet and
// raises the two "updated" flags; the Java threads read the packet, fold it and clear the flags.
// Every flag and every packet byte is read and written whole (relaxed atomics), so a packet that
// lands during a fold may give bands of two packets, and a flag raised just before a native
// clears it may be lost; both are accepted. Nothing here allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "notifier.h"

namespace gvortelle::util {

class SpectrumBridge {
public:
  static constexpr int kSpectrumLength = 576;     // bands per channel
  static constexpr int kChannels = 2;
  static constexpr int kPacketCapacity = 1152;    // bytes of a full packet, left then right
  static constexpr uint32_t kPacketTag = 1;       // dwData of a spectrum packet
  // Every value in spectrumValues() is a band value 0..kMaxBandValue: folds of unsigned bytes,
  // or injected bytes read as unsigned.
  static constexpr int32_t kMaxBandValue = 255;

  // Channel modes; any other value folds like kLeft (the mode is stored unchecked).
  enum ChannelMode : int32_t { kLeft = 0, kRight = 1, kMin = 2, kMax = 3, kMean = 4 };

  // Every field starts at zero but the two flags: the library's one record is made at load, before
  // any code runs, with no guard and nothing allocated.
  constexpr SpectrumBridge() = default;
  SpectrumBridge(const SpectrumBridge&) = delete;
  SpectrumBridge& operator=(const SpectrumBridge&) = delete;

  // --- listener side (window procedure) ---
  // A WM_COPYDATA packet. Packets with another tag are ignored. A packet over capacity is
  // reported and cut to its first kPacketCapacity bytes. Flags are raised before the bytes
  // are copied. Returns the window procedure's result (always 1).
  intptr_t receivePacket(uint32_t tag, const void* data, uint32_t size, Notifier& notifier);
  // The clear message: zeroes the whole packet and raises both flags.
  void clearPacket();

  // --- Java side ---
  int32_t setChannelMode(int32_t mode);
  int32_t channelMode() const { return channelMode_.load(std::memory_order_relaxed); }
  bool dataUpdated() const { return dataUpdated_.load(std::memory_order_relaxed) != 0; }
  bool waveformUpdated() const { return waveformUpdated_.load(std::memory_order_relaxed) != 0; }
  bool overrideActive() const { return overrideActive_.load(std::memory_order_relaxed) != 0; }

  // The values to hand to a Java int array of `arrayLength` elements, always kSpectrumLength
  // of them, or nullptr when the array is to be left untouched (nothing new). Folds the packet
  // by the channel mode and clears dataUpdated unless injected values are active. An array
  // shorter than kSpectrumLength is reported; the values are still produced (the runtime's
  // region check then refuses the copy).
  const int32_t* fetchSpectrum(int32_t arrayLength, Notifier& notifier);

  // Copies the packet into `out` (kPacketCapacity bytes) for a Java byte array of
  // `arrayLength` elements and clears waveformUpdated; false when nothing is new. A short
  // array is reported and the bytes are still produced.
  bool fetchWaveform(int32_t arrayLength, uint8_t* out, Notifier& notifier);

  // Injection: the staging buffer that the caller fills with the first `count` bytes of the
  // Java array (count = min(length, kSpectrumLength)), then inject(count). endInjection()
  // returns to folding the packet.
  static int32_t injectCount(int32_t arrayLength);
  int8_t* injectBuffer() { return injectBuffer_; }
  void inject(int32_t count);
  void endInjection();

  // Statistics over the last folded or injected values; ranges are [start, end).
  int32_t getMax(int32_t start, int32_t end) const;
  double getMaxAvg(int32_t start, int32_t end, int32_t count, Notifier& notifier);
  int32_t getSum(int32_t start, int32_t end) const;

  static int32_t fold(int32_t mode, uint8_t left, uint8_t right);
  const int32_t* spectrumValues() const { return spectrumValues_; }

private:
  std::atomic<uint8_t> packet_[kPacketCapacity]{};
  int32_t spectrumValues_[kSpectrumLength]{};
  std::atomic<int32_t> dataUpdated_{1};
  std::atomic<int32_t> waveformUpdated_{1};
  std::atomic<int32_t> channelMode_{0};
  std::atomic<int32_t> overrideActive_{0};
  int8_t injectBuffer_[kSpectrumLength]{};
  // Scratch of getMaxAvg: how often each band value occurs in the range.
  int32_t valueCounts_[kMaxBandValue + 1]{};
};

}  // namespace gvortelle::util
