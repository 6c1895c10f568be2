// Two threads on one input queue, as the driver's callback and a Java reader meet: the producer
// queues numbered note messages and system-exclusive messages split over buffers while the
// consumer reads them with random lengths. Every message must arrive whole, in order, with its
// own timestamp, none lost. Built with ThreadSanitizer on the host, so an access to the ring or
// the count that is not ordered between the threads fails the run.
//   midi_queue_stress [MESSAGES]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "input_queue.h"

using namespace keyrail;

namespace {

// Message number N: a note-on carrying N in its data bytes, or every 16th a sysex of
// 2 + N % 600 bytes whose data bytes are N's low 7 bits.
bool isSysex(uint32_t n) { return n % 16 == 15; }
std::vector<uint8_t> message(uint32_t n) {
  if (!isSysex(n)) return {0x90, static_cast<uint8_t>(n & 0x7F), static_cast<uint8_t>((n >> 7) & 0x7F)};
  std::vector<uint8_t> b(2 + n % 600, static_cast<uint8_t>(n & 0x7F));
  b.front() = kSysexStart;
  b.back() = kSysexEnd;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t total = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 200000;
  static uint8_t ring[kRingSize];
  static std::atomic<int32_t> stamps[kStampCount];
  SilentConsole console;
  InputQueue queue(console);
  queue.attach(ring, stamps);
  queue.restart();

  std::atomic<bool> failed{false};
  std::thread producer([&] {
    for (uint32_t n = 0; n < total && !failed; ++n) {
      const auto bytes = message(n);
      // Like a driver whose reader keeps up: wait for room rather than overflow.
      const size_t need = std::min<size_t>(bytes.size(), kSysexBufferSize);
      while (queue.freeSpace() <= static_cast<int32_t>(need) && !failed) std::this_thread::yield();
      if (!isSysex(n)) {
        queue.onShortMessage(bytes[0] | bytes[1] << 8 | bytes[2] << 16, static_cast<int32_t>(n));
        continue;
      }
      for (size_t at = 0; at < bytes.size(); at += kSysexBufferSize) {
        const size_t len = std::min<size_t>(kSysexBufferSize, bytes.size() - at);
        while (queue.freeSpace() <= static_cast<int32_t>(len) && !failed) std::this_thread::yield();
        queue.onLongBuffer(bytes.data() + at, static_cast<uint32_t>(len), static_cast<int32_t>(n));
      }
    }
  });

  std::mt19937 rng(7);
  uint32_t expected = 0;
  std::vector<uint8_t> got;
  int32_t gotStamp = -1;
  uint8_t out[1024];
  while (expected < total && !failed) {
    if (queue.overflowed()) {
      std::fprintf(stderr, "overflow at message %u\n", expected);
      failed = true;
      break;
    }
    int32_t stamp = 0;
    const int32_t maxLength = 1 + static_cast<int32_t>(rng() % 700);
    const int32_t n = queue.read(&stamp, out, maxLength);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    if (got.empty()) gotStamp = stamp;
    if (stamp != gotStamp) {
      std::fprintf(stderr, "message %u: timestamp changed within the message\n", expected);
      failed = true;
    }
    got.insert(got.end(), out, out + n);
    const auto want = message(expected);
    if (got.size() > want.size()) {
      std::fprintf(stderr, "message %u: too many bytes\n", expected);
      failed = true;
    } else if (got.size() == want.size()) {
      if (got != want || gotStamp != static_cast<int32_t>(expected)) {
        std::fprintf(stderr, "message %u: wrong bytes or timestamp %d\n", expected, gotStamp);
        failed = true;
      }
      got.clear();
      ++expected;
    }
  }
  producer.join();
  if (failed || queue.messagesWaiting() != 0) {
    std::fprintf(stderr, "FAILED after %u of %u messages\n", expected, total);
    return 1;
  }
  std::printf("%u messages through the queue in order, none lost\n", total);
  return 0;
}
