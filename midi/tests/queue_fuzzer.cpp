// libFuzzer target: arbitrary callback-and-read sequences on the input queue, including
// undefined status bytes, stray data bytes, long buffers holding any bytes, empty buffers, pauses
// and restarts. Besides what the sanitizers catch, the queue is held to an oracle that takes
// every byte as MIDI defines it:
//  - the bytes a callback adds to the ring are the start of what the oracle expects (all of it
//    unless the queue latched), so the queue neither loses, reorders nor invents bytes, and data
//    bytes or an F7 that continue no open system-exclusive message never enter the ring;
//  - real-time messages held while a sysex is open follow it when it ends (F7, a status that cuts
//    it off, input of any kind kSysexSilenceMs after its last byte, or kHeldLimit held), in order;
//  - the count is the number of complete messages in the ring, and every read gives the bytes and
//    the timestamp of the message at the front, never more than its length;
//  - all of it with the driver's 32-bit clock near 0, its turn to negative or its wrap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "input_queue.h"

using namespace keyrail;

namespace {

[[noreturn]] void fail(int line, const char* what) {
  std::fprintf(stderr, "queue_fuzzer.cpp:%d: %s\n", line, what);
  std::abort();
}
#define check(ok) ((ok) ? void() : fail(__LINE__, #ok))

struct Entry {
  uint8_t byte;
  bool starts;    // the first byte of a message
  int32_t stamp;  // the message's timestamp, on its first byte
};

// What the queue should do with each callback, message by message.
struct Oracle {
  std::deque<Entry> ring;     // queued and not yet read
  std::deque<Entry> held;     // real time held behind the open sysex
  std::deque<Entry> expected; // what the current callback should add
  bool open = false;          // the ring ends in a sysex without its F7
  int32_t openSince = 0;
  bool awaitingFirst = true;
  bool latched = false;
  bool frontStarted = false;  // the front message has been read in part
  int32_t frontStamp = 0;

  void restart() {
    ring.clear();
    held.clear();
    open = false;
    awaitingFirst = true;
    latched = false;
    frontStarted = false;
  }
  void endOpen() {
    open = false;
    for (const Entry& e : held) expected.push_back(e);
    held.clear();
  }
  // Any input, clock and sensing included, ends a sysex that has had no byte for so long.
  void endIfSilent(int32_t stamp) {
    // The driver's clock is a 32-bit count: times apart modulo 2^32.
    if (open && static_cast<int32_t>(static_cast<uint32_t>(stamp) - static_cast<uint32_t>(openSince)) >= kSysexSilenceMs)
      endOpen();
  }
  void realTime(uint8_t status, int32_t stamp) {
    if (open) {
      held.push_back({status, true, stamp});
      if (held.size() == static_cast<size_t>(kHeldLimit)) endOpen();
      return;
    }
    expected.push_back({status, true, stamp});
  }
  void shortMessage(uint32_t packed, int32_t stamp) {
    endIfSilent(stamp);
    const uint8_t status = static_cast<uint8_t>(packed);
    if (status == kTimingClock || status == kActiveSensing) return;
    const int32_t length = ShortMessageLength(status);
    if (status > kTimingClock && length == 1) return realTime(status, stamp);
    if (open && (status & 0x80) != 0) endOpen();
    for (int32_t i = 1; i < length; ++i)
      if ((packed >> (8 * i)) & 0x80) return;  // refused: the queue latches
    for (int32_t i = 0; i < length; ++i)
      expected.push_back({static_cast<uint8_t>(packed >> (8 * i)), i == 0, stamp});
  }
  void longBuffer(const uint8_t* data, uint32_t length, int32_t stamp) {
    if (length == 0 || (awaitingFirst && (data[0] & 0x80) == 0)) return;
    endIfSilent(stamp);
    bool inOther = false;  // data bytes belong to a non-sysex status of this buffer
    for (uint32_t i = 0; i < length; ++i) {
      const uint8_t b = data[i];
      if (b >= kTimingClock) {  // ends a non-sysex message; an open sysex goes on after it
        if (ShortMessageLength(b) == 1 && b != kTimingClock && b != kActiveSensing) realTime(b, stamp);
        inOther = false;
      } else if ((b & 0x80) == 0) {
        if (open) openSince = stamp;
        if (open || inOther) expected.push_back({b, false, stamp});
      } else if (b == kSysexEnd) {
        if (open) {
          expected.push_back({b, false, stamp});
          endOpen();
        }
        inOther = false;
      } else {
        if (open) endOpen();
        expected.push_back({b, true, stamp});
        open = b == kSysexStart;
        openSince = stamp;
        inOther = !open;
      }
    }
  }
  // The queue added ADDED bytes at AT in its ring: the start of what was expected.
  void appended(const uint8_t* queueRing, uint32_t at, int32_t added) {
    check(added >= 0 && static_cast<size_t>(added) <= expected.size());
    check(latched || static_cast<size_t>(added) == expected.size());
    for (int32_t i = 0; i < added; ++i) {
      const Entry& e = expected[static_cast<size_t>(i)];
      check(queueRing[(at + static_cast<uint32_t>(i)) % kRingSize] == e.byte);
      ring.push_back(e);
    }
    if (added > 0) awaitingFirst = false;
    expected.clear();
  }
  int32_t completeMessages() const {
    int32_t n = frontStarted ? 1 : 0;
    for (const Entry& e : ring) n += e.starts;
    return n - (open ? 1 : 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t ring[kRingSize];
  static std::atomic<int32_t> stamps[kStampCount];
  SilentConsole console;
  InputQueue queue(console);
  queue.attach(ring, stamps);
  queue.restart();
  Oracle oracle;
  uint32_t readAt = 0;  // where the reader is in the ring

  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  // The driver's clock starts, by the input's length, near 0, shortly before its turn to negative
  // (2^31 ms) or shortly before its wrap (2^32 ms).
  const uint32_t origins[] = {0u, 0x7FFFFFFFu - 3 * kSysexSilenceMs, 0xFFFFFFFFu - 3 * kSysexSilenceMs};
  uint32_t ticks = origins[size % 3];
  int32_t clock = 0;
  while (at < size) {
    const uint8_t op = next();
    clock = static_cast<int32_t>(++ticks);
    const int32_t before = queue.bytesQueued();
    const uint32_t writeAt = (readAt + static_cast<uint32_t>(before)) % kRingSize;
    switch (op % 4) {
      case 0: {  // short message
        const uint32_t packed = next() | next() << 8 | next() << 16 | next() << 24;
        queue.onShortMessage(packed, clock);
        if (!oracle.latched) oracle.shortMessage(packed, clock);
        break;
      }
      case 1: {  // long buffer: up to 256 bytes of the input
        uint8_t buffer[kSysexBufferSize];
        const uint32_t length = next() % (kSysexBufferSize + 1);
        for (uint32_t i = 0; i < length; ++i) buffer[i] = next();
        const bool handBack = queue.onLongBuffer(buffer, length, clock);
        check(handBack == (length > 0));
        if (!oracle.latched) oracle.longBuffer(buffer, length, clock);
        break;
      }
      case 2: {  // read
        uint8_t out[1024];
        const int32_t maxLength = 1 + (next() | next() << 8) % 1024;
        int32_t stamp = 0;
        const int32_t n = queue.read(&stamp, out, maxLength);
        check(n >= 0 && n <= maxLength && static_cast<size_t>(n) <= oracle.ring.size());
        if (n == 0) {  // with the queue latched the oracle no longer knows whether a sysex is open
          check(oracle.latched || oracle.completeMessages() == 0);
          break;
        }
        check(oracle.frontStarted || oracle.ring.front().starts);
        if (!oracle.frontStarted) oracle.frontStamp = oracle.ring.front().stamp;
        check(stamp == oracle.frontStamp);
        for (int32_t i = 0; i < n; ++i) {
          check(out[i] == oracle.ring.front().byte);
          check(i == 0 || !oracle.ring.front().starts);  // never two messages in one read
          oracle.ring.pop_front();
        }
        readAt = (readAt + static_cast<uint32_t>(n)) % kRingSize;
        oracle.frontStarted = out[n - 1] != kSysexEnd && !oracle.ring.empty() && !oracle.ring.front().starts;
        break;
      }
      case 3: {  // input reset and start, or a pause
        const uint8_t what = next() % 8;
        if (what == 0) {
          queue.clearCount();
          queue.restart();
          queue.clearOverflow();
          oracle.restart();
          readAt = 0;
        } else if (what == 1) {
          ticks += kSysexSilenceMs;
        }
        break;
      }
    }
    if (op % 4 < 2) {
      if (queue.overflowed()) {
        oracle.latched = true;
        oracle.held.clear();
      }
      oracle.appended(ring, writeAt, queue.bytesQueued() - before);
    }
    check(queue.messageCount() >= 0);
    check(queue.bytesQueued() == static_cast<int32_t>(oracle.ring.size()));
    check(queue.bytesQueued() <= kRingSize - 1);
    if (!oracle.latched) {
      check(queue.messagesWaiting() == oracle.completeMessages());
      check(queue.realTimeHeld() == static_cast<int32_t>(oracle.held.size()));
    } else {
      check(queue.messagesWaiting() == -1);
    }
  }
  return 0;
}
