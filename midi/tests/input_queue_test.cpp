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
  const Bytes tail = {0x10, 0x20, 0xF7};
  longBuffer(tail, 1);  // the tail of a message that began before the start
  EXPECT_EQ(queue.messagesWaiting(), 0);
  EXPECT_EQ(queue.bytesQueued(), 0);
  EXPECT_TRUE(queue.awaitingFirst());
  queue.onShortMessage(0xFA, 2);
  longBuffer(tail, 3);  // after a queued message such a buffer is queued
  EXPECT_EQ(queue.bytesQueued(), 4);
  EXPECT_EQ(queue.messagesWaiting(), 2);
  // An empty buffer (reset, close) is not handed back.
  EXPECT_FALSE(queue.onLongBuffer(tail.data(), 0, 4));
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

TEST_F(Queue, StatusWithoutLengthLatches) {
  for (uint32_t status : {0xF4u, 0xF0u, 0x3Cu}) {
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
// messages arriving between them, a sysex whose F7 never comes, restarts) interleaved with reads
// of random lengths, checked against a model: a list of messages, accepted while they fit,
// dropped after the first refusal until a restart. Real time arriving while a sysex is open is
// held and joins the list after the sysex ends; any other message ends an open sysex.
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
  std::vector<std::pair<uint8_t, int32_t>> held;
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
  const auto shortMessage = [&](const Bytes& bytes, int32_t stamp) {
    if (latched) return;
    if (open && bytes[0] >= 0xF8) {
      held.emplace_back(bytes[0], stamp);
      return;
    }
    if (open) endOpen();
    if (latched || !fits(bytes.size())) return;
    modelBytes += bytes.size();
    model.push_back({bytes, stamp, true});
  };
  const auto longPart = [&](const Bytes& part, int32_t stamp) {
    if (latched) return;
    const bool continues = open && ((part[0] & 0x80) == 0 || part[0] == kSysexEnd);
    if (open && !continues) endOpen();
    if (latched || !fits(part.size())) return;
    modelBytes += part.size();
    if (continues) {
      model.back().bytes.insert(model.back().bytes.end(), part.begin(), part.end());
    } else {
      model.push_back({part, stamp, false});
    }
    open = part.back() != kSysexEnd;
    if (!open) {
      model.back().complete = true;
      releaseHeld();
    }
  };

  Bytes sending;  // the sysex whose buffers are on their way, and how far they have come
  size_t sent = 0;
  int32_t now = 0;
  int reads = 0, heldSeen = 0;
  for (int step = 0; step < 300000; ++step) {
    ++now;
    const int what = static_cast<int>(rng() % 12);
    if (sent < sending.size() && what < 4) {
      const size_t size = std::min<size_t>(sending.size() - sent, 1 + rng() % kSysexBufferSize);
      const Bytes part(sending.begin() + sent, sending.begin() + sent + size);
      sent += size;
      EXPECT_TRUE(q.onLongBuffer(part.data(), static_cast<uint32_t>(part.size()), now));
      longPart(part, now);
    } else if (what < 6) {
      static const uint8_t kStatuses[] = {0x90, 0x80, 0xB3, 0xC1, 0xD2, 0xE0, 0xF1, 0xF2,
                                          0xF3, 0xF6, 0xFA, 0xFB, 0xFC, 0xFF, 0xFA, 0xFC};
      const uint8_t status = kStatuses[rng() % sizeof kStatuses];
      const Bytes bytes = {status, static_cast<uint8_t>(rng() & 0x7F), static_cast<uint8_t>(rng() & 0x7F)};
      q.onShortMessage(bytes[0] | bytes[1] << 8 | bytes[2] << 16, now);
      shortMessage(Bytes(bytes.begin(), bytes.begin() + ShortMessageLength(status)), now);
      // A status other than real time ends a sysex under way, and sometimes its end is lost:
      // the rest of its buffers never comes.
      if (status < 0xF8 || rng() % 40 == 0) sending.clear(), sent = 0;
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
      sending.clear();
      sent = 0;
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
}

}  // namespace
}  // namespace keyrail
