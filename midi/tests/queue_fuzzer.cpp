// libFuzzer target: arbitrary callback-and-read sequences on the input queue, including
// undefined status bytes, stray data bytes, empty buffers and restarts. Besides what the
// sanitizers catch, every byte read must be the next byte that was queued (the queue neither
// loses, reorders nor invents bytes), a read never exceeds its length, and the count never
// goes below zero. Real-time messages held while a system-exclusive message is open enter the
// ring when it ends: after the buffer that ends it with F7, or before the message that cuts it
// off; what a callback adds is always a prefix of that order.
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
  std::deque<uint8_t> held;    // real-time status bytes the queue holds back, in order
  // The bytes a callback added to the ring must be the start of EXPECTED.
  const auto appended = [&](int32_t added, const std::deque<uint8_t>& expected) {
    check(added >= 0 && static_cast<size_t>(added) <= expected.size());
    for (int32_t i = 0; i < added; ++i) shadow.push_back(expected[static_cast<size_t>(i)]);
  };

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
        const uint8_t status = static_cast<uint8_t>(packed);
        const size_t heldBefore = held.size();
        queue.onShortMessage(packed, clock);
        const int32_t added = queue.bytesQueued() - before;
        if (queue.realTimeHeld() == static_cast<int32_t>(heldBefore) + 1) {
          check(added == 0 && ShortMessageLength(status) == 1 && status > kTimingClock);
          held.push_back(status);
          break;
        }
        // Held messages released by a status that cuts the sysex off come first.
        std::deque<uint8_t> expected;
        if (queue.realTimeHeld() == 0) expected.swap(held);
        check(held.size() == static_cast<size_t>(queue.realTimeHeld()));
        const int32_t length = ShortMessageLength(status);
        for (int32_t i = 0; i < length; ++i) expected.push_back(static_cast<uint8_t>(packed >> (8 * i)));
        appended(added, expected);
        check(added <= static_cast<int32_t>(heldBefore) || added == static_cast<int32_t>(heldBefore) + length);
        break;
      }
      case 1: {  // long buffer: up to 256 bytes of the input
        uint8_t buffer[kSysexBufferSize];
        const uint32_t length = next() % (kSysexBufferSize + 1);
        for (uint32_t i = 0; i < length; ++i) buffer[i] = next();
        const size_t heldBefore = held.size();
        const bool handBack = queue.onLongBuffer(buffer, length, clock);
        check(handBack == (length > 0));
        const int32_t added = queue.bytesQueued() - before;
        check(queue.realTimeHeld() == 0 || queue.realTimeHeld() == static_cast<int32_t>(heldBefore));
        std::deque<uint8_t> released;
        if (queue.realTimeHeld() == 0) released.swap(held);
        // A buffer that begins a new message (a status byte other than F7) comes after the held
        // messages it releases; any other buffer comes before them.
        const bool cutsOff = length > 0 && (buffer[0] & 0x80) != 0 && buffer[0] != kSysexEnd;
        std::deque<uint8_t> expected(buffer, buffer + length);
        if (cutsOff) expected.insert(expected.begin(), released.begin(), released.end());
        else expected.insert(expected.end(), released.begin(), released.end());
        appended(added, expected);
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
          held.clear();
        }
        break;
    }
    check(queue.messageCount() >= 0);
    check(queue.realTimeHeld() == static_cast<int32_t>(held.size()));
    check(queue.bytesQueued() == static_cast<int32_t>(shadow.size()));
    check(queue.bytesQueued() <= kRingSize - 1);
  }
  return 0;
}
