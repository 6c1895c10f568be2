// The input queue's logic: message lengths, the callback's decisions, reads, the free-space
// boundaries and the latch, the trace lines, and random sequences against a simple model.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "input_queue.h"

namespace keyrail {
namespace {

class RecordingConsole : public Console {
 public:
  void print(const char* text) override { out += text; }
  std::string take() { return std::exchange(out, std::string()); }
  std::string out;
};

using Bytes = std::vector<uint8_t>;

class Queue : public ::testing::Test {
 protected:
  Queue() {
    queue.attach(ring, stamps);
    queue.restart();
  }
  // One read with MAXLENGTH into a fresh buffer of 1024 0xEE bytes; the bytes read.
  Bytes read(int32_t maxLength, int32_t* stamp = nullptr) {
    uint8_t out[1024];
    std::fill(std::begin(out), std::end(out), 0xEE);
    int32_t given = -12345;
    const int32_t n = queue.read(&given, out, maxLength);
    if (stamp) *stamp = given;
    return Bytes(out, out + n);
  }
  void longBuffer(const Bytes& bytes, int32_t stamp) {
    EXPECT_TRUE(queue.onLongBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), stamp));
  }
  // A sysex of N bytes: F0, N-2 data bytes, F7.
  static Bytes sysex(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 0x7F);
    b.front() = kSysexStart;
    b.back() = kSysexEnd;
    return b;
  }
  // Fills the ring with N bytes as complete one-byte-status messages of 3 bytes (and a rest).
  void fillWith(int32_t n) {
    while (n >= 3) {
      queue.onShortMessage(0x403C90, 1);
      n -= 3;
    }
    if (n == 2) queue.onShortMessage(0x05C0, 1);
    if (n == 1) queue.onShortMessage(0xFA, 1);
  }

  RecordingConsole console;
  InputQueue queue{console};
  uint8_t ring[kRingSize] = {};
  std::atomic<int32_t> stamps[kStampCount] = {};
};

TEST(ShortMessageLength, EveryStatusByte) {
  for (int b = 0; b < 256; ++b) {
    int32_t expected = -1;
    if (b >= 0x80 && b < 0xF0) expected = (b >> 4) == 0xC || (b >> 4) == 0xD ? 2 : 3;
    if (b == 0xF1 || b == 0xF3) expected = 2;
    if (b == 0xF2) expected = 3;
    if (b == 0xF6 || b == 0xF8 || b == 0xFA || b == 0xFB || b == 0xFC || b == 0xFE || b == 0xFF)
      expected = 1;
    EXPECT_EQ(ShortMessageLength(static_cast<uint8_t>(b)), expected) << std::hex << b;
  }
}

TEST_F(Queue, NoteOnReadBackWithItsTimestampAndTraceLines) {
  queue.onShortMessage(0x643C90, 1500);
  EXPECT_EQ(console.take(), "CALLBACK says timestamp is 1500\nTimestamp: new (rd, wr) = (0, 1)\n");
  EXPECT_EQ(queue.messagesWaiting(), 1);
  EXPECT_FALSE(queue.awaitingFirst());
  int32_t stamp = 0;
  EXPECT_EQ(read(16, &stamp), (Bytes{0x90, 0x3C, 0x64}));
  EXPECT_EQ(stamp, 1500);
  EXPECT_EQ(console.take(), "Timestamp: last = 1500\nTimestamp: new (rd, wr) = (1, 1)\n");
  EXPECT_EQ(queue.messagesWaiting(), 0);
  // Empty: nothing read, nothing printed, the output untouched.
  uint8_t out[4] = {1, 2, 3, 4};
  stamp = 77;
  EXPECT_EQ(queue.read(&stamp, out, 4), 0);
  EXPECT_EQ(stamp, 77);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(console.take(), "");
}

TEST_F(Queue, ClockAndSensingDroppedOtherRealTimeQueuedAsOneByte) {
  for (uint32_t status : {0xF8u, 0xFEu}) queue.onShortMessage(status, 5);
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_TRUE(queue.awaitingFirst());
  EXPECT_EQ(console.take(), "");
  for (uint32_t status : {0xFAu, 0xFBu, 0xFCu, 0xFFu}) queue.onShortMessage(0x7F7F00 | status, 9);
  EXPECT_EQ(queue.messagesWaiting(), 4);
  for (uint8_t status : {0xFA, 0xFB, 0xFC, 0xFF}) EXPECT_EQ(read(16), Bytes{status});
  EXPECT_EQ(queue.messagesWaiting(), 0);
}

TEST_F(Queue, SysexInOneBufferIsOneMessage) {
  const Bytes sx = sysex(100);
  longBuffer(sx, 40);
  EXPECT_EQ(queue.messagesWaiting(), 1);
  int32_t stamp = 0;
  EXPECT_EQ(read(256, &stamp), sx);
  EXPECT_EQ(stamp, 40);
  EXPECT_EQ(queue.messagesWaiting(), 0);
}

// One timestamp per message: the first buffer's. Surplus entries would otherwise shift every
// later message onto an earlier buffer's time.
TEST_F(Queue, SysexOverSeveralBuffersCountsOnceWithTheFirstBuffersTimestamp) {
  const Bytes sx = sysex(600);
  longBuffer(Bytes(sx.begin(), sx.begin() + 256), 100);
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_EQ(read(1024), Bytes{});  // not complete yet: nothing to read
  longBuffer(Bytes(sx.begin() + 256, sx.begin() + 512), 101);
  EXPECT_EQ(queue.messagesWaiting(), 0);
  longBuffer(Bytes(sx.begin() + 512, sx.end()), 102);
  EXPECT_EQ(queue.messagesWaiting(), 1);
  queue.onShortMessage(0x403C90, 200);
  int32_t stamp = 0;
  EXPECT_EQ(read(1024, &stamp), sx);
  EXPECT_EQ(stamp, 100);
  EXPECT_EQ(read(1024, &stamp), (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(stamp, 200);
}

// A sysex whose F7 never arrives is ended by the next message that is not real time: both are
// counted, so neither that message nor any later one waits for yet another message to arrive.
// Real time that came while it was open follows it, before the message that ended it.
TEST_F(Queue, SysexCutOffByTheNextMessageCountsAsComplete) {
  longBuffer({0xF0, 1, 2}, 10);
  queue.onShortMessage(0xFA, 11);  // real time inside a sysex does not end it
  longBuffer({3, 4}, 12);
  EXPECT_EQ(queue.messagesWaiting(), 0);
  queue.onShortMessage(0x403C90, 13);
  EXPECT_EQ(queue.messagesWaiting(), 3);
  longBuffer({0xF0, 5}, 14);
  queue.onShortMessage(0xFC, 15);
  longBuffer({0xF0, 6, 0xF7}, 16);
  EXPECT_EQ(queue.messagesWaiting(), 6);
  const struct {
    Bytes bytes;
    int32_t stamp;
  } want[] = {{{0xF0, 1, 2, 3, 4}, 10}, {{0xFA}, 11},        {{0x90, 0x3C, 0x40}, 13},
              {{0xF0, 5}, 14},          {{0xFC}, 15},        {{0xF0, 6, 0xF7}, 16}};
  for (const auto& w : want) {
    int32_t stamp = 0;
    EXPECT_EQ(read(64, &stamp), w.bytes);
    EXPECT_EQ(stamp, w.stamp);
  }
  EXPECT_EQ(queue.messagesWaiting(), 0);
}

// Start, continue, stop and reset may come between the buffers of one sysex: the sysex stays one
// message with its first buffer's time, and each of them follows it with its own time.
TEST_F(Queue, RealTimeBetweenSysexBuffersFollowsTheSysex) {
  const Bytes sx = sysex(300);
  longBuffer(Bytes(sx.begin(), sx.begin() + 256), 100);
  for (uint32_t status : {0xFAu, 0xF8u, 0xFBu, 0xFEu, 0xFCu, 0xFFu}) queue.onShortMessage(status, 100 + status);
  EXPECT_EQ(queue.realTimeHeld(), 4);  // clock and sensing are still dropped
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_EQ(read(1024), Bytes{});
  longBuffer(Bytes(sx.begin() + 256, sx.end()), 300);
  EXPECT_EQ(queue.realTimeHeld(), 0);
  EXPECT_EQ(queue.messagesWaiting(), 5);
  int32_t stamp = 0;
  EXPECT_EQ(read(1024, &stamp), sx);
  EXPECT_EQ(stamp, 100);
  for (uint8_t status : {0xFA, 0xFB, 0xFC, 0xFF}) {
    EXPECT_EQ(read(1024, &stamp), Bytes{status});
    EXPECT_EQ(stamp, 100 + status);
  }
  EXPECT_EQ(queue.messagesWaiting(), 0);
  // Outside a sysex real time is queued at once, as before.
  queue.onShortMessage(0xFA, 7);
  EXPECT_EQ(queue.realTimeHeld(), 0);
  EXPECT_EQ(queue.messagesWaiting(), 1);
}

// Held messages take their place in the ring only when the sysex ends: one that no longer fits
// then sets the latch; a latch or a restart drops those still held.
TEST_F(Queue, HeldRealTimeMeetsTheLatchAndTheRestart) {
  fillWith(765);
  longBuffer({0xF0, 1, 2}, 1);
  for (int i = 0; i < 3; ++i) queue.onShortMessage(0xFA, 2 + i);
  longBuffer(Bytes(252, 3), 5);  // 1020 bytes queued
  EXPECT_EQ(queue.realTimeHeld(), 3);
  longBuffer({0xF7}, 6);  // the F7 and two of the three fit
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(queue.bytesQueued(), 1023);
  EXPECT_EQ(queue.realTimeHeld(), 0);

  queue.clearCount();
  queue.restart();
  queue.clearOverflow();
  longBuffer({0xF0, 1}, 1);
  queue.onShortMessage(0xFF, 2);
  queue.clearCount();
  queue.restart();
  EXPECT_EQ(queue.realTimeHeld(), 0);
  longBuffer({0xF0, 2}, 3);
  longBuffer({0xF7}, 4);
  EXPECT_EQ(queue.messagesWaiting(), 1);
  EXPECT_EQ(read(64), (Bytes{0xF0, 2, 0xF7}));
}

TEST_F(Queue, PartialReadsKeepTheCountAndTheTimestamp) {
  queue.onShortMessage(0x643C90, 7);
  queue.onShortMessage(0x05C0, 8);
  console.take();
  int32_t stamp = 0;
  EXPECT_EQ(read(2, &stamp), (Bytes{0x90, 0x3C}));
  EXPECT_EQ(stamp, 7);
  EXPECT_EQ(queue.messagesWaiting(), 2);
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(read(2, &stamp), Bytes{0x64});
  EXPECT_EQ(stamp, 7);
  EXPECT_EQ(queue.messagesWaiting(), 1);
  EXPECT_EQ(read(2, &stamp), (Bytes{0xC0, 0x05}));
  EXPECT_EQ(stamp, 8);
}

// The data bytes fill MAXLENGTH exactly and the closing F7 is left behind: the message stays
// counted; the next read gives the F7 alone, completes it, and the count drops by one in all.
TEST_F(Queue, ClosingF7LeftBehindAtMaxLengthCompletesOnTheNextRead) {
  const Bytes sx = {0xF0, 1, 2, 3, 0xF7};
  longBuffer(sx, 30);
  queue.onShortMessage(0x403C90, 31);
  EXPECT_EQ(queue.messagesWaiting(), 2);
  int32_t stamp = 0;
  EXPECT_EQ(read(4, &stamp), (Bytes{0xF0, 1, 2, 3}));
  EXPECT_EQ(queue.messagesWaiting(), 2);
  EXPECT_EQ(read(4, &stamp), Bytes{0xF7});
  EXPECT_EQ(stamp, 30);
  EXPECT_EQ(queue.messagesWaiting(), 1);
  EXPECT_EQ(read(4, &stamp), (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(stamp, 31);
  EXPECT_EQ(queue.messagesWaiting(), 0);
}

TEST_F(Queue, FirstLongBufferAfterStartMustBeginWithStatus) {
  longBuffer({0x10, 0x20, 0xF7}, 1);  // the tail of a message that began before the start
  longBuffer({0x30, 0xF0, 0x40, 0xF7}, 2);  // dropped whole, though a message begins in it
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_EQ(queue.bytesQueued(), 0);
  EXPECT_TRUE(queue.awaitingFirst());
  // An empty buffer (reset, close) is not handed back.
  const uint8_t any = 0xF0;
  EXPECT_FALSE(queue.onLongBuffer(&any, 0, 4));
}

// The tail of a sysex that began before the start, arriving after a message was queued: its
// bytes continue nothing, so they are neither a message nor part of the one before them, take no
// timestamp and are not counted; every message keeps its own time.
TEST_F(Queue, TailOfASysexBeganBeforeTheStartNeverBecomesAMessage) {
  longBuffer({1, 2, 3, 4}, 10);
  queue.onShortMessage(0xFA, 20);
  longBuffer({5, 6, 0xF7}, 30);
  queue.onShortMessage(0x643C90, 40);
  queue.onShortMessage(0x003C80, 50);
  EXPECT_EQ(queue.messagesWaiting(), 3);
  const struct {
    Bytes bytes;
    int32_t stamp;
  } want[] = {{{0xFA}, 20}, {{0x90, 0x3C, 0x64}, 40}, {{0x80, 0x3C, 0x00}, 50}};
  for (const auto& w : want) {
    int32_t stamp = 0;
    EXPECT_EQ(read(16, &stamp), w.bytes);
    EXPECT_EQ(stamp, w.stamp);
  }
  EXPECT_EQ(read(16), Bytes{});
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_EQ(queue.bytesQueued(), 0);
}

// Long buffers with bytes outside a well-formed sysex, each after a queued note: what is queued
// reads back as exactly the messages counted, each with its buffer's time.
TEST_F(Queue, LongBuffersAreTakenByteByByte) {
  const struct {
    const char* what;
    Bytes buffer;
    std::vector<Bytes> messages;
  } cases[] = {
      {"an F7 alone", {0xF7}, {}},
      {"data and F7", {0x10, 0x20, 0xF7}, {}},
      {"a tail, then a sysex", {0x10, 0xF7, 0xF0, 1, 0xF7}, {{0xF0, 1, 0xF7}}},
      {"data after the F7", {0xF0, 1, 0xF7, 5, 6}, {{0xF0, 1, 0xF7}}},
      {"two sysex", {0xF0, 1, 0xF7, 0xF0, 2, 0xF7}, {{0xF0, 1, 0xF7}, {0xF0, 2, 0xF7}}},
      {"a sysex cut off by F0", {0xF0, 1, 0xF0, 2, 0xF7}, {{0xF0, 1}, {0xF0, 2, 0xF7}}},
      {"a sysex cut off by a note", {0xF0, 1, 0x90, 0x3C, 0x40}, {{0xF0, 1}, {0x90, 0x3C, 0x40}}},
      {"a note alone", {0x90, 0x3C, 0x40}, {{0x90, 0x3C, 0x40}}},
      {"start inside a sysex", {0xF0, 1, 0xFA, 2, 0xF7}, {{0xF0, 1, 2, 0xF7}, {0xFA}}},
      {"start, then data", {0xFA, 5, 6}, {{0xFA}}},
      {"clock, sensing, F9, FD", {0xF0, 0xF8, 1, 0xFE, 0xF9, 0xFD, 2, 0xF7}, {{0xF0, 1, 2, 0xF7}}},
  };
  for (const auto& c : cases) {
    queue.clearCount();
    queue.restart();
    queue.onShortMessage(0x403C90, 1);
    longBuffer(c.buffer, 2);
    queue.onShortMessage(0x05C0, 3);
    EXPECT_EQ(queue.messagesWaiting(), static_cast<int32_t>(c.messages.size()) + 2) << c.what;
    int32_t stamp = 0;
    EXPECT_EQ(read(64, &stamp), (Bytes{0x90, 0x3C, 0x40})) << c.what;
    for (const Bytes& m : c.messages) {
      EXPECT_EQ(read(64, &stamp), m) << c.what;
      EXPECT_EQ(stamp, 2) << c.what;
    }
    EXPECT_EQ(read(64, &stamp), (Bytes{0xC0, 0x05})) << c.what;
    EXPECT_EQ(stamp, 3) << c.what;
    EXPECT_EQ(queue.messagesWaiting(), 0) << c.what;
    EXPECT_EQ(queue.bytesQueued(), 0) << c.what;
  }
}

// A sysex that never ends (the device was switched off during a dump) holds real time back only
// so long: after kSysexSilenceMs without a byte, or once kHeldLimit are held, it counts as cut
// off where it stopped, and what it held follows in order, each with its own time. The rest of
// its bytes, should they come after all, continue nothing.
TEST_F(Queue, RealTimeIsHeldOnlySoLongBehindASysexThatNeverEnds) {
  Bytes dump(kSysexBufferSize, 0x11);
  dump[0] = kSysexStart;
  longBuffer(dump, 100);
  for (int32_t i = 0; i < kHeldLimit - 1; ++i) queue.onShortMessage(i % 2 ? 0xFC : 0xFA, 110 + i);
  EXPECT_EQ(queue.realTimeHeld(), kHeldLimit - 1);
  EXPECT_EQ(queue.messagesWaiting(), 0);
  queue.onShortMessage(0xFB, 200);
  EXPECT_EQ(queue.realTimeHeld(), 0);
  EXPECT_EQ(queue.messagesWaiting(), 1 + kHeldLimit);
  int32_t stamp = 0;
  EXPECT_EQ(read(1024, &stamp), dump);
  EXPECT_EQ(stamp, 100);
  for (int32_t i = 0; i < kHeldLimit - 1; ++i) {
    EXPECT_EQ(read(16, &stamp), Bytes{static_cast<uint8_t>(i % 2 ? 0xFC : 0xFA)});
    EXPECT_EQ(stamp, 110 + i);
  }
  EXPECT_EQ(read(16, &stamp), Bytes{0xFB});
  EXPECT_EQ(stamp, 200);
  longBuffer({0x11, 0x12, 0xF7}, 210);  // too late: it belongs to no message any more
  EXPECT_EQ(queue.bytesQueued(), 0);

  // Silence: a start a second after the last buffer is not held at all.
  longBuffer({0xF0, 1, 2}, 1000);
  longBuffer({3, 4}, 1500);
  queue.onShortMessage(0xFA, 1500 + kSysexSilenceMs - 1);
  EXPECT_EQ(queue.realTimeHeld(), 1);
  queue.onShortMessage(0xFC, 1500 + kSysexSilenceMs);
  EXPECT_EQ(queue.realTimeHeld(), 0);
  EXPECT_EQ(queue.messagesWaiting(), 3);
  EXPECT_EQ(read(64, &stamp), (Bytes{0xF0, 1, 2, 3, 4}));
  EXPECT_EQ(read(64, &stamp), Bytes{0xFA});
  EXPECT_EQ(stamp, 1500 + kSysexSilenceMs - 1);
  EXPECT_EQ(read(64, &stamp), Bytes{0xFC});
  EXPECT_EQ(stamp, 1500 + kSysexSilenceMs);

  // Transport alone after such a dump never fills the queue: a reader that keeps up reads all.
  longBuffer(dump, 5000);
  for (int32_t i = 0; i < 1100; ++i) {
    queue.onShortMessage(i % 2 ? 0xFC : 0xFA, 5001 + i);
    while (!read(1024).empty()) {}
  }
  queue.onShortMessage(0x403C90, 7000);
  EXPECT_FALSE(queue.overflowed());
  EXPECT_EQ(read(16, &stamp), (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(stamp, 7000);
}

// After a start a sequencer sends only clock (and a device may send only active sensing): their
// times alone must end a sysex that has gone silent, though they never enter the queue, whether
// they come as short messages or inside long buffers. So must the rest of a dump that comes
// after such a pause: it no longer continues the message.
TEST_F(Queue, ClockAndSensingAloneEndASysexThatHasGoneSilent) {
  const struct {
    const char* what;
    bool asLongBuffer;
    Bytes tick;
  } cases[] = {
      {"clock", false, {kTimingClock}},
      {"sensing", false, {kActiveSensing}},
      {"clock in a buffer", true, {kTimingClock}},
      {"sensing in a buffer", true, {kActiveSensing, kActiveSensing}},
  };
  for (const auto& c : cases) {
    queue.clearCount();
    queue.restart();
    // The Java side's view: the sysex opened at 110 ms, a start at 120, a stop at 130, then a
    // tick every 20 ms up to 2,140 ms.
    longBuffer({kSysexStart, 1, 2}, 110);
    queue.onShortMessage(0xFA, 120);
    queue.onShortMessage(0xFC, 130);
    for (int32_t t = 140; t <= 2140; t += 20) {
      if (c.asLongBuffer) longBuffer(c.tick, t);
      else queue.onShortMessage(c.tick[0], t);
      if (queue.realTimeHeld() != (t < 110 + kSysexSilenceMs ? 2 : 0)) {
        ADD_FAILURE() << c.what << " at " << t << ": " << queue.realTimeHeld() << " held";
        break;
      }
    }
    EXPECT_EQ(queue.messagesWaiting(), 3) << c.what;
    EXPECT_EQ(queue.bytesQueued(), 5) << c.what;  // no clock, sensing or late data byte
    const struct {
      Bytes bytes;
      int32_t stamp;
    } want[] = {{{kSysexStart, 1, 2}, 110}, {{0xFA}, 120}, {{0xFC}, 130}};
    for (const auto& w : want) {
      int32_t stamp = 0;
      EXPECT_EQ(read(64, &stamp), w.bytes) << c.what;
      EXPECT_EQ(stamp, w.stamp) << c.what;
    }
    EXPECT_EQ(queue.messagesWaiting(), 0) << c.what;
  }

  // The rest of a dump after such a pause ends it too, and continues nothing.
  longBuffer({kSysexStart, 1, 2}, 3000);
  queue.onShortMessage(0xFA, 3010);
  longBuffer({3, 4, kSysexEnd}, 3000 + kSysexSilenceMs);
  EXPECT_EQ(queue.messagesWaiting(), 2);
  EXPECT_EQ(read(64), (Bytes{kSysexStart, 1, 2}));
  EXPECT_EQ(read(64), Bytes{0xFA});
  EXPECT_EQ(queue.bytesQueued(), 0);
}

// The driver's clock is a 32-bit count of milliseconds: a dead sysex with a start and a stop
// behind it, then clock ticks, ends after the same second whether the clock stands near 0,
// turns negative (2^31, 24.8 days) or wraps (2^32) in between.
TEST_F(Queue, SilenceIsMeasuredAcrossTheClocksTurns) {
  for (const uint32_t origin : {0u, 0x7FFFFF00u, 0xFFFFFF00u}) {
    SCOPED_TRACE(origin);
    queue.clearCount();
    queue.restart();
    const auto at = [origin](uint32_t ms) { return static_cast<int32_t>(origin + ms); };
    longBuffer({kSysexStart, 1, 2}, at(0));
    queue.onShortMessage(0xFA, at(10));
    queue.onShortMessage(0xFC, at(20));
    for (uint32_t t = 40; t <= 3000; t += 20) {
      queue.onShortMessage(kTimingClock, at(t));
      if (queue.realTimeHeld() != (t < kSysexSilenceMs ? 2 : 0)) {
        ADD_FAILURE() << "at +" << t << " ms: " << queue.realTimeHeld() << " held";
        break;
      }
    }
    EXPECT_EQ(queue.messagesWaiting(), 3);
    const uint32_t stamps[] = {0, 10, 20};
    for (const uint32_t t : stamps) {
      int32_t stamp = 0;
      EXPECT_FALSE(read(64, &stamp).empty());
      EXPECT_EQ(stamp, at(t));
    }
  }
}

TEST_F(Queue, OverflowLatchesUntilRestart) {
  fillWith(768);
  EXPECT_EQ(queue.bytesQueued(), 768);
  const int32_t waiting = queue.messagesWaiting();
  longBuffer(sysex(256), 5);  // would leave no byte free
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(queue.messagesWaiting(), -1);
  queue.onShortMessage(0xFA, 6);  // dropped while latched
  EXPECT_EQ(queue.bytesQueued(), 768);
  EXPECT_EQ(read(3), (Bytes{0x90, 0x3C, 0x40}));  // what was queued before is still read
  EXPECT_EQ(queue.messageCount(), waiting - 1);
  queue.clearCount();
  queue.restart();
  queue.clearOverflow();
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_EQ(queue.bytesQueued(), 0);
}

TEST_F(Queue, FreeSpaceBoundaryAt1021Bytes) {
  fillWith(1021);
  EXPECT_EQ(queue.freeSpace(), 3);
  queue.onShortMessage(0x05C0, 1);  // two bytes fit
  EXPECT_FALSE(queue.overflowed());
  EXPECT_EQ(queue.bytesQueued(), 1023);
  queue.restart();
  fillWith(1021);
  queue.onShortMessage(0x403C90, 1);  // three do not
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(queue.bytesQueued(), 1021);
}

// A status without a length, and a message whose data byte has bit 7 set (it would read as a
// message of its own that was never counted), are refused.
TEST_F(Queue, MalformedShortMessagesLatch) {
  for (uint32_t status : {0xF4u, 0xF0u, 0x3Cu, 0x9E3C90u, 0x80C0u}) {
    queue.restart();
    queue.clearOverflow();
    queue.onShortMessage(status, 1);
    EXPECT_TRUE(queue.overflowed()) << status;
    EXPECT_EQ(queue.bytesQueued(), 0);
  }
}

TEST_F(Queue, WithoutStorageNothingIsQueuedOrRead) {
  queue.detach();
  queue.onShortMessage(0x403C90, 1);
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(read(16), Bytes{});
}

// Random well-formed input (short messages, sysex split over buffers of random sizes with other
// messages arriving between them, a sysex whose F7 never comes or whose rest comes after it was
// cut off, pauses, restarts) interleaved with reads of random lengths, checked against a model: a
// list of messages, accepted while they fit, dropped after the first refusal until a restart.
// Input of any kind, clock and sensing included, that comes kSysexSilenceMs after an open sysex's
// last buffer ends it first. Real time arriving while a sysex is open is held and joins the list
// after the sysex ends, or ends it once kHeldLimit are held. Any other message ends an open
// sysex; buffers that continue no open sysex are dropped; clock and sensing are dropped.
TEST_F(Queue, RandomSequencesAgreeWithAModel) {
  struct Message {
    Bytes bytes;
    int32_t stamp;
    bool complete;
    size_t readSoFar = 0;
  };
  std::mt19937 rng(20261216);
  SilentConsole silent;
  InputQueue q(silent);
  q.attach(ring, stamps);
  q.restart();

  std::deque<Message> model;
  size_t modelBytes = 0;
  bool latched = false;
  bool open = false;  // the last message is a sysex still open
  int32_t openSince = 0;  // the time of the last buffer that added to it
  std::vector<std::pair<uint8_t, int32_t>> held;
  int orphans = 0, cutOffByRealTime = 0, cutOffBySilence = 0;
  const auto latch = [&] {
    latched = true;
    held.clear();
  };
  const auto fits = [&](size_t n) {
    if (modelBytes + n <= 1023) return true;
    latch();
    return false;
  };
  const auto releaseHeld = [&] {
    const auto waiting = std::exchange(held, {});
    for (const auto& [status, stamp] : waiting) {
      if (!fits(1)) return;
      modelBytes += 1;
      model.push_back({{status}, stamp, true});
    }
  };
  const auto endOpen = [&] {
    model.back().complete = true;
    open = false;
    releaseHeld();
  };
  const auto endIfSilent = [&](int32_t stamp) {
    if (!open || static_cast<int32_t>(static_cast<uint32_t>(stamp) - static_cast<uint32_t>(openSince)) < kSysexSilenceMs)
      return;
    ++cutOffBySilence;
    endOpen();
  };
  const auto shortMessage = [&](const Bytes& bytes, int32_t stamp) {
    if (latched) return;
    endIfSilent(stamp);
    if (latched || bytes[0] == kTimingClock || bytes[0] == kActiveSensing) return;
    if (open && bytes[0] > kTimingClock) {
      held.emplace_back(bytes[0], stamp);
      if (held.size() < static_cast<size_t>(kHeldLimit)) return;
      ++cutOffByRealTime;
      return endOpen();
    }
    if (open) endOpen();
    if (latched || !fits(bytes.size())) return;
    modelBytes += bytes.size();
    model.push_back({bytes, stamp, true});
  };
  const auto longPart = [&](const Bytes& part, int32_t stamp) {
    if (latched) return;
    endIfSilent(stamp);
    if (latched) return;
    const bool begins = part[0] == kSysexStart;
    if (!begins && !open) {
      ++orphans;
      return;
    }
    if (open && begins) endOpen();
    if (latched || !fits(part.size())) return;
    modelBytes += part.size();
    if (begins) {
      model.push_back({part, stamp, false});
    } else {
      model.back().bytes.insert(model.back().bytes.end(), part.begin(), part.end());
    }
    open = part.back() != kSysexEnd;
    openSince = stamp;
    if (!open) {
      model.back().complete = true;
      releaseHeld();
    }
  };

  Bytes sending;  // the sysex whose buffers are on their way, and how far they have come
  size_t sent = 0;
  // The driver's clock turns negative (2^31 ms) part of the way through.
  uint32_t clock = 0x7FFFFFFFu - 400000;
  int32_t now = 0;
  int reads = 0, heldSeen = 0, transportOnly = 0;
  for (int step = 0; step < 300000; ++step) {
    clock += rng() % 500 == 0 ? kSysexSilenceMs : 1;  // now and then a pause
    now = static_cast<int32_t>(clock);
    const int what = static_cast<int>(rng() % 12);
    if (sent < sending.size() && what < 4) {
      const size_t size = std::min<size_t>(sending.size() - sent, 1 + rng() % kSysexBufferSize);
      const Bytes part(sending.begin() + sent, sending.begin() + sent + size);
      sent += size;
      EXPECT_TRUE(q.onLongBuffer(part.data(), static_cast<uint32_t>(part.size()), now));
      longPart(part, now);
    } else if (what < 6) {
      static const uint8_t kStatuses[] = {0x90, 0x80, 0xB3, 0xC1, 0xD2, 0xE0, 0xF1, 0xF2, 0xF3,
                                          0xF6, 0xFA, 0xFB, 0xFC, 0xFF, 0xF8, 0xFE, 0xFA, 0xFC};
      // After a sysex lost its end, for a while only transport, clock and sensing come (the
      // dump's device is off).
      const uint8_t status = transportOnly > 0 ? kStatuses[10 + rng() % 6] : kStatuses[rng() % sizeof kStatuses];
      transportOnly -= transportOnly > 0;
      const Bytes bytes = {status, static_cast<uint8_t>(rng() & 0x7F), static_cast<uint8_t>(rng() & 0x7F)};
      q.onShortMessage(bytes[0] | bytes[1] << 8 | bytes[2] << 16, now);
      shortMessage(Bytes(bytes.begin(), bytes.begin() + ShortMessageLength(status)), now);
      // A status other than real time ends a sysex under way; the rest of its buffers then
      // mostly never comes, and sometimes its end is lost without one.
      if (status < 0xF8 && rng() % 4 != 0) sending.clear(), sent = 0;
      if (rng() % 15 == 0) sending.clear(), sent = 0, transportOnly = 12;
    } else if (what == 6 && sent == sending.size()) {
      sending = sysex(2 + rng() % 700);
      sent = 0;
    } else if (what == 7 && rng() % 40 == 0) {
      q.clearCount();
      q.restart();
      q.clearOverflow();
      model.clear();
      modelBytes = 0;
      latched = open = false;
      held.clear();
      if (rng() % 2) sending.clear(), sent = 0;  // else its rest arrives after the start
    } else {
      const int32_t maxLength = 1 + static_cast<int32_t>(rng() % (rng() % 2 ? 4 : 800));
      uint8_t out[1024];
      int32_t stamp = 0;
      const int32_t n = q.read(&stamp, out, maxLength);
      const bool ready = !model.empty() && model.front().complete;
      if (!ready) {
        ASSERT_EQ(n, 0) << "step " << step;
        continue;
      }
      Message& m = model.front();
      const size_t expected = std::min<size_t>(maxLength, m.bytes.size() - m.readSoFar);
      ASSERT_EQ(n, static_cast<int32_t>(expected)) << "step " << step;
      ASSERT_TRUE(std::equal(out, out + n, m.bytes.begin() + m.readSoFar)) << "step " << step;
      ASSERT_EQ(stamp, m.stamp) << "step " << step;
      m.readSoFar += expected;
      modelBytes -= expected;
      if (m.readSoFar == m.bytes.size()) model.pop_front();
      ++reads;
    }
    int32_t completeInModel = 0;
    for (const auto& m : model) completeInModel += m.complete;
    ASSERT_EQ(q.messagesWaiting(), latched ? -1 : completeInModel) << "step " << step;
    ASSERT_EQ(q.bytesQueued(), static_cast<int32_t>(modelBytes)) << "step " << step;
    ASSERT_EQ(q.realTimeHeld(), static_cast<int32_t>(held.size())) << "step " << step;
    heldSeen += !held.empty();
  }
  EXPECT_GT(reads, 10000);
  EXPECT_GT(heldSeen, 1000) << "real time between sysex buffers was rarely tried";
  EXPECT_GT(orphans, 500) << "buffers continuing no sysex were rarely tried";
  EXPECT_GT(cutOffByRealTime, 50) << "a sysex left open was rarely cut off by real time";
  EXPECT_GT(cutOffBySilence, 50) << "a sysex left open was rarely cut off by silence";
}

}  // namespace
}  // namespace keyrail
