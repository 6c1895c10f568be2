// libFuzzer target: arbitrary callback-and-read sequences on the input queue, including
// undefined status bytes, stray data bytes, empty buffers and restarts. Besides what the
// sanitizers catch, every byte read must be the next byte that was queued (the queue neither
// loses, reorders nor invents bytes), a read never exceeds its length, and the count never
// goes below zero.
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "input_queue.h"

using namespace keyrail;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t ring[kRingSize];
  static std::atomic<int32_t> stamps[kStampCount];
  SilentConsole console;
  InputQueue queue(console);
  queue.attach(ring, stamps);
  queue.restart();
  std::deque<uint8_t> shadow;  // bytes queued and not yet read, in order

  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  int32_t clock = 0;
  while (at < size) {
    const uint8_t op = next();
    ++clock;
    const int32_t before = queue.bytesQueued();
    switch (op % 4) {
      case 0: {  // short message
        const uint32_t packed = next() | next() << 8 | next() << 16 | next() << 24;
        queue.onShortMessage(packed, clock);
        const int32_t added = queue.bytesQueued() - before;
        check(added == 0 || added == ShortMessageLength(static_cast<uint8_t>(packed)));
        for (int32_t i = 0; i < added; ++i) shadow.push_back(static_cast<uint8_t>(packed >> (8 * i)));
        break;
      }
      case 1: {  // long buffer: up to 256 bytes of the input
        uint8_t buffer[kSysexBufferSize];
        const uint32_t length = next() % (kSysexBufferSize + 1);
        for (uint32_t i = 0; i < length; ++i) buffer[i] = next();
        const bool handBack = queue.onLongBuffer(buffer, length, clock);
        check(handBack == (length > 0));
        const int32_t added = queue.bytesQueued() - before;
        check(added == 0 || added == static_cast<int32_t>(length));
        for (int32_t i = 0; i < added; ++i) shadow.push_back(buffer[i]);
        break;
      }
      case 2: {  // read
        uint8_t out[1024];
        const int32_t maxLength = 1 + (next() | next() << 8) % 1024;
        int32_t stamp = 0;
        const int32_t n = queue.read(&stamp, out, maxLength);
        check(n >= 0 && n <= maxLength && static_cast<size_t>(n) <= shadow.size());
        for (int32_t i = 0; i < n; ++i) {
          check(out[i] == shadow.front());
          shadow.pop_front();
        }
        break;
      }
      case 3:  // input reset and start
        if (next() % 8 == 0) {
          queue.clearCount();
          queue.restart();
          queue.clearOverflow();
          shadow.clear();
        }
        break;
    }
    check(queue.messageCount() >= 0);
    check(queue.bytesQueued() == static_cast<int32_t>(shadow.size()));
    check(queue.bytesQueued() <= kRingSize - 1);
  }
  return 0;
}
