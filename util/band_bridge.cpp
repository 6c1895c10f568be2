#include "band_bridge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace gvortelle::util {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

// Statistics reject a range that starts below 0, ends past the values or runs backwards.
bool rangeRejected(int32_t start, int32_t end) {
  return start < 0 || end > SpectrumBridge::kSpectrumLength || start > end;
}
}  // namespace

intptr_t SpectrumBridge::receivePacket(uint32_t tag, const void* data, uint32_t size,
                                       Notifier& notifier) {
  if (tag != kPacketTag) return 1;
  if (size > static_cast<uint32_t>(kPacketCapacity)) {
    char text[160];
    std::snprintf(text, sizeof text, "received size (%" PRIu32 ") exceeds %s", size,
                  "maximum allowed spectrum length\n");
    notifier.box(text, "Error");
    notifier.console(text);
  }
  dataUpdated_.store(1, kRelaxed);
  waveformUpdated_.store(1, kRelaxed);
  const uint32_t n = std::min(size, static_cast<uint32_t>(kPacketCapacity));
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) return 1;  // a packet that claims bytes but carries none
  for (uint32_t i = 0; i < n; ++i) packet_[i].store(bytes[i], kRelaxed);
  return 1;
}

void SpectrumBridge::clearPacket() {
  for (auto& b : packet_) b.store(0, kRelaxed);
  dataUpdated_.store(1, kRelaxed);
  waveformUpdated_.store(1, kRelaxed);
}

int32_t SpectrumBridge::setChannelMode(int32_t mode) {
  channelMode_.store(mode, kRelaxed);
  return mode;
}

int32_t SpectrumBridge::fold(int32_t mode, uint8_t left, uint8_t right) {
  switch (mode) {
    case kRight: return right;
    case kMin: return std::min(left, right);
    case kMax: return std::max(left, right);
    case kMean: return (left + right) / 2;
    default: return left;  // kLeft, and every value without a meaning of its own
  }
}

const int32_t* SpectrumBridge::fetchSpectrum(int32_t arrayLength, Notifier& notifier) {
  if (!dataUpdated()) return nullptr;
  if (overrideActive()) return spectrumValues_;
  if (arrayLength < kSpectrumLength) {
    char text[96];
    std::snprintf(text, sizeof text, "Given array not big enough: needed %d, given %d",
                  kSpectrumLength, static_cast<int>(arrayLength));
    notifier.box(text, "error");
  }
  for (int i = 0; i < kSpectrumLength; ++i) {
    // The mode is read for every band, so a change during a fold takes effect at once.
    spectrumValues_[i] = fold(channelMode_.load(kRelaxed), packet_[i].load(kRelaxed),
                              packet_[kSpectrumLength + i].load(kRelaxed));
  }
  dataUpdated_.store(0, kRelaxed);
  return spectrumValues_;
}

bool SpectrumBridge::fetchWaveform(int32_t arrayLength, uint8_t* out, Notifier& notifier) {
  if (!waveformUpdated()) return false;
  if (arrayLength < kPacketCapacity) notifier.box("Allocated array not big enough for data", "blah");
  for (int i = 0; i < kPacketCapacity; ++i) out[i] = packet_[i].load(kRelaxed);
  waveformUpdated_.store(0, kRelaxed);
  return true;
}

int32_t SpectrumBridge::injectCount(int32_t arrayLength) {
  return std::clamp<int32_t>(arrayLength, 0, kSpectrumLength);
}

void SpectrumBridge::inject(int32_t count) {
  overrideActive_.store(1, kRelaxed);
  dataUpdated_.store(1, kRelaxed);
  count = injectCount(count);
  for (int i = 0; i < kSpectrumLength; ++i)
    spectrumValues_[i] = i < count ? static_cast<uint8_t>(injectBuffer_[i]) : 0;
}

void SpectrumBridge::endInjection() { overrideActive_.store(0, kRelaxed); }

int32_t SpectrumBridge::getMax(int32_t start, int32_t end) const {
  if (rangeRejected(start, end)) return -1;
  if (start == end) ++end;
  // An empty range at the very end widens past the last value: there is nothing to read.
  if (end > kSpectrumLength) return -1;
  int32_t best = -2;
  for (int32_t p = start; p < end; ++p) best = std::max(best, spectrumValues_[p]);
  return best;
}

int32_t SpectrumBridge::getSum(int32_t start, int32_t end) const {
  if (rangeRejected(start, end) || start == end) return -1;
  int32_t sum = 0;
  for (int32_t p = start; p < end; ++p) sum += spectrumValues_[p];
  return sum;
}

double SpectrumBridge::getMaxAvg(int32_t start, int32_t end, int32_t count, Notifier& notifier) {
  if (rangeRejected(start, end)) return -1.0;
  if (start == end) ++end;
  if (end > kSpectrumLength) {
    notifier.box("Bucket end exceeds spectrum length", "error");
    return 0.0;
  }
  const int32_t n = std::min(count, end - start);
  if (n == 0) return -1.0;
  // The mean of the n largest values of the range, zeros included when the range has fewer
  // than n values above 0. Every value is a band value 0..255, so a count per value finds the
  // largest ones in one pass over the range and one over the 256 values.
  int32_t sum = 0;
  if (n > 0) {
    std::memset(valueCounts_, 0, sizeof valueCounts_);
    for (int32_t p = start; p < end; ++p) ++valueCounts_[spectrumValues_[p]];
    int32_t left = n;
    for (int32_t v = kMaxBandValue; v > 0 && left > 0; --v) {
      const int32_t take = std::min(valueCounts_[v], left);
      sum += v * take;
      left -= take;
    }
  }
  return static_cast<double>(sum) / n;  // a negative count gives 0 / n, a negative zero
}

}  // namespace gvortelle::util
