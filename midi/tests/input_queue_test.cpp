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
TEST_F(Queue, SysexCutOffByTheNextMessageCountsAsComplete) {
  longBuffer({0xF0, 1, 2}, 10);
  queue.onShortMessage(0xFA, 11);  // real time inside a sysex does not end it
  longBuffer({3, 4}, 12);
  EXPECT_EQ(queue.messagesWaiting(), 1);
  queue.onShortMessage(0x403C90, 13);
  EXPECT_EQ(queue.messagesWaiting(), 3);
  longBuffer({0xF0, 5}, 14);
  longBuffer({0xF0, 6, 0xF7}, 15);
  EXPECT_EQ(queue.messagesWaiting(), 5);
  int32_t stamp = 0;
  EXPECT_EQ(read(64, &stamp), (Bytes{0xF0, 1, 2}));
  EXPECT_EQ(stamp, 10);
  EXPECT_EQ(read(64, &stamp), (Bytes{0xFA, 3, 4}));
  EXPECT_EQ(stamp, 11);
  EXPECT_EQ(read(64, &stamp), (Bytes{0x90, 0x3C, 0x40}));
  EXPECT_EQ(stamp, 13);
  EXPECT_EQ(read(64, &stamp), (Bytes{0xF0, 5}));
  EXPECT_EQ(stamp, 14);
  EXPECT_EQ(read(64, &stamp), (Bytes{0xF0, 6, 0xF7}));
  EXPECT_EQ(stamp, 15);
  EXPECT_EQ(queue.messagesWaiting(), 0);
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

// Random well-formed input (short messages, sysex in one or several buffers, restarts between
// messages) interleaved with reads of random lengths, checked against a model: a list of
// messages, accepted while they fit, dropped after the first refusal until a restart.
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
  bool modelLatched = false;
  int32_t now = 0;
  const auto accept = [&](const Bytes& bytes, bool startsMessage, bool ends) {
    if (modelLatched) return;
    if (modelBytes + bytes.size() > 1023) {
      modelLatched = true;
      return;
    }
    modelBytes += bytes.size();
    if (startsMessage) {
      model.push_back({bytes, now, ends});
    } else {
      auto& m = model.back();
      m.bytes.insert(m.bytes.end(), bytes.begin(), bytes.end());
      m.complete = ends;
    }
  };
  int reads = 0;
  for (int step = 0; step < 200000; ++step) {
    ++now;
    const int what = static_cast<int>(rng() % 10);
    if (what < 4) {
      static const uint8_t kStatuses[] = {0x90, 0x80, 0xB3, 0xC1, 0xD2, 0xE0, 0xF1, 0xF2, 0xF3, 0xF6, 0xFA, 0xFF};
      const uint8_t status = kStatuses[rng() % sizeof kStatuses];
      const Bytes bytes = {status, static_cast<uint8_t>(rng() & 0x7F), static_cast<uint8_t>(rng() & 0x7F)};
      const int32_t length = ShortMessageLength(status);
      q.onShortMessage(bytes[0] | bytes[1] << 8 | bytes[2] << 16, now);
      accept(Bytes(bytes.begin(), bytes.begin() + length), true, true);
    } else if (what == 4) {
      const Bytes sx = sysex(2 + rng() % 700);
      for (size_t at = 0; at < sx.size(); at += kSysexBufferSize) {
        const Bytes part(sx.begin() + at, sx.begin() + std::min(sx.size(), at + kSysexBufferSize));
        q.onLongBuffer(part.data(), static_cast<uint32_t>(part.size()), now + static_cast<int32_t>(at));
        accept(part, at == 0, at + part.size() == sx.size());
      }
    } else if (what == 5 && rng() % 50 == 0) {
      q.clearCount();
      q.restart();
      q.clearOverflow();
      model.clear();
      modelBytes = 0;
      modelLatched = false;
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
    ASSERT_EQ(q.messagesWaiting(), modelLatched ? -1 : completeInModel) << "step " << step;
    ASSERT_EQ(q.bytesQueued(), static_cast<int32_t>(modelBytes)) << "step " << step;
  }
  EXPECT_GT(reads, 10000);
}

}  // namespace
}  // namespace keyrail
