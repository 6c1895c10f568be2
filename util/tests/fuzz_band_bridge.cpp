// libFuzzer target: any sequence of spectrum packets (any tag, any size, null or real bytes),
// clear messages, channel modes, injections and fetches with any array lengths, and statistics
// over any ranges. A plain model of the bridge runs beside it: every fold is checked against a
// band-by-band reference, the statistics against a scan and a sort, the boxes against the
// conditions that raise them, and no value ever leaves 0..255. Packet bytes live in a buffer of
// exactly the size the packet claims (at most its capacity), so AddressSanitizer sees any read
// past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "band_bridge.h"

using gvortelle::util::Notifier;
using gvortelle::util::SpectrumBridge;

namespace {

constexpr int kLength = SpectrumBridge::kSpectrumLength;
constexpr int kCapacity = SpectrumBridge::kPacketCapacity;

void check(bool ok) {
  if (!ok) std::abort();
}

struct CountingNotifier : Notifier {
  std::vector<std::string> boxes;
  std::vector<std::string> lines;
  void box(const char* text, const char* caption) override {
    boxes.push_back(std::string(caption) + "|" + text);
  }
  void console(const char* text) override { lines.push_back(text); }
};

// The bridge as plain data, written from the rules rather than from the code.
struct Model {
  uint8_t packet[kCapacity] = {};
  int32_t values[kLength] = {};
  bool dataUpdated = true;
  bool waveformUpdated = true;
  bool override = false;
  uint8_t inject[kLength] = {};
  int32_t mode = 0;
};

int32_t referenceFold(int32_t mode, int l, int r) {
  if (mode == 1) return r;
  if (mode == 2) return l < r ? l : r;
  if (mode == 3) return l > r ? l : r;
  if (mode == 4) return (l + r) >> 1;
  return l;
}

int32_t pickBound(FuzzedDataProvider& in) {
  // Mostly near the valid range, where the edges are; sometimes any int.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<int32_t>();
  return in.ConsumeIntegralInRange<int32_t>(-3, kLength + 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto bridge = std::make_unique<SpectrumBridge>();
  Model m;
  CountingNotifier notifier;

  while (in.remaining_bytes() > 0) {
    const size_t boxesBefore = notifier.boxes.size();
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {  // a packet
        const uint32_t tag = in.ConsumeBool() ? SpectrumBridge::kPacketTag : in.ConsumeIntegral<uint32_t>();
        uint32_t claimed;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
          case 0: claimed = kCapacity; break;
          case 1: claimed = in.ConsumeIntegral<uint32_t>(); break;
          default: claimed = in.ConsumeIntegralInRange<uint32_t>(0, kCapacity + 8); break;
        }
        const bool nullData = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        // A sender's block holds what it claims; the bridge reads at most its capacity of it.
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(std::min<uint32_t>(claimed, kCapacity));
        bytes.resize(std::min<uint32_t>(claimed, kCapacity));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);  // never zero-sized
        if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
        const intptr_t result =
            bridge->receivePacket(tag, nullData ? nullptr : exact.get(), claimed, notifier);
        check(result == 1);
        if (tag == SpectrumBridge::kPacketTag) {
          m.dataUpdated = m.waveformUpdated = true;
          if (!nullData) std::copy(bytes.begin(), bytes.end(), m.packet);
          if (claimed > static_cast<uint32_t>(kCapacity)) {
            const std::string text = "received size (" + std::to_string(claimed) +
                                     ") exceeds maximum allowed spectrum length\n";
            check(notifier.boxes.size() == boxesBefore + 1 && notifier.boxes.back() == "Error|" + text);
            check(!notifier.lines.empty() && notifier.lines.back() == text);
          }
        }
        break;
      }
      case 1:  // the clear message
        bridge->clearPacket();
        std::memset(m.packet, 0, sizeof m.packet);
        m.dataUpdated = m.waveformUpdated = true;
        break;
      case 2: {  // channel mode: the meaningful ones and any int
        const int32_t mode = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 5)
                                              : in.ConsumeIntegral<int32_t>();
        check(bridge->setChannelMode(mode) == mode);
        m.mode = mode;
        break;
      }
      case 3: {  // fetch the folded spectrum
        const int32_t length = in.ConsumeBool() ? kLength : pickBound(in);
        const int32_t* out = bridge->fetchSpectrum(length, notifier);
        if (!m.dataUpdated) {
          check(out == nullptr);
          break;
        }
        check(out != nullptr);
        if (!m.override) {
          for (int i = 0; i < kLength; ++i) m.values[i] = referenceFold(m.mode, m.packet[i], m.packet[kLength + i]);
          m.dataUpdated = false;
          check(notifier.boxes.size() == boxesBefore + (length < kLength ? 1 : 0));
        }
        check(std::equal(m.values, m.values + kLength, out));
        break;
      }
      case 4: {  // fetch the raw packet into a buffer of exactly its capacity
        const int32_t length = in.ConsumeBool() ? kCapacity : pickBound(in);
        std::vector<uint8_t> out(kCapacity, 0xAA);
        const bool fetched = bridge->fetchWaveform(length, out.data(), notifier);
        check(fetched == m.waveformUpdated);
        if (fetched) {
          check(std::equal(out.begin(), out.end(), m.packet));
          check(notifier.boxes.size() == boxesBefore + (length < kCapacity ? 1 : 0));
          m.waveformUpdated = false;
        }
        break;
      }
      case 5: {  // inject: the native copies injectCount(length) bytes, then injects that count
        const int32_t length = pickBound(in);
        const int32_t count = SpectrumBridge::injectCount(length);
        check(count == std::clamp(length, 0, kLength));
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(count);
        bytes.resize(count);
        if (!bytes.empty()) std::memcpy(bridge->injectBuffer(), bytes.data(), bytes.size());
        if (!bytes.empty()) std::memcpy(m.inject, bytes.data(), bytes.size());
        // The count handed on is normally the copied one; any int must be just as safe, and
        // counts only as far as the staging buffer reaches.
        const int32_t handed = in.ConsumeBool() ? count : in.ConsumeIntegral<int32_t>();
        bridge->inject(handed);
        const int32_t used = std::clamp(handed, 0, kLength);
        m.override = m.dataUpdated = true;
        for (int i = 0; i < kLength; ++i) m.values[i] = i < used ? m.inject[i] : 0;
        check(std::equal(m.values, m.values + kLength, bridge->spectrumValues()));
        break;
      }
      case 6:
        bridge->endInjection();
        m.override = false;
        break;
      case 7: {  // statistics against a scan and a sort of the model's values
        const int32_t start = pickBound(in), end = pickBound(in);
        const int32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, kLength + 2)
                                               : in.ConsumeIntegral<int32_t>();
        const bool rejected = start < 0 || end > kLength || start > end;
        // Widened only for a range that passed the checks (its end is at most kLength), as the
        // bridge does: start == end == INT_MAX must not overflow here either.
        const int32_t wideEnd = !rejected && start == end ? end + 1 : end;

        int32_t max = -1;
        if (!rejected && wideEnd <= kLength) max = *std::max_element(m.values + start, m.values + wideEnd);
        check(bridge->getMax(start, end) == max);

        int32_t sum = -1;
        if (!rejected && start != end) {
          sum = 0;
          for (int32_t p = start; p < end; ++p) sum += m.values[p];
        }
        check(bridge->getSum(start, end) == sum);

        const double avg = bridge->getMaxAvg(start, end, count, notifier);
        if (rejected) {
          check(avg == -1.0);
        } else if (wideEnd > kLength) {
          check(avg == 0.0 && notifier.boxes.size() == boxesBefore + 1 &&
                notifier.boxes.back() == "error|Bucket end exceeds spectrum length");
        } else {
          const int32_t n = std::min(count, wideEnd - start);
          std::vector<int32_t> sorted(m.values + start, m.values + wideEnd);
          std::sort(sorted.begin(), sorted.end(), std::greater<int32_t>());
          int32_t top = 0;
          for (int32_t i = 0; i < n; ++i) top += sorted[i];
          if (n == 0) {
            check(avg == -1.0);
          } else {
            check(avg == static_cast<double>(top) / n);
            if (n < 0) check(std::signbit(avg));
          }
        }
        break;
      }
    }
    check(bridge->dataUpdated() == m.dataUpdated);
    check(bridge->waveformUpdated() == m.waveformUpdated);
    check(bridge->channelMode() == m.mode);
    for (int i = 0; i < kLength; ++i) {
      const int32_t v = bridge->spectrumValues()[i];
      check(v >= 0 && v <= SpectrumBridge::kMaxBandValue);
    }
    check(bridge->overrideActive() == m.override);
    check(std::equal(m.values, m.values + kLength, bridge->spectrumValues()));
  }
  return 0;
}
