#include "input_queue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace keyrail {

namespace {

constexpr uint32_t wrapRing(uint32_t position) { return position % kRingSize; }
constexpr uint32_t wrapStamp(uint32_t index) { return index % kStampCount; }

// Free bytes between the write and the read position; an empty ring has kRingSize free.
int32_t freeBetween(uint32_t write, uint32_t read) {
  int32_t space = static_cast<int32_t>(read) - static_cast<int32_t>(write);
  if (space <= 0) space += kRingSize;
  return space;
}

}  // namespace

int32_t ShortMessageLength(uint8_t status) {
  if ((status & 0x80) == 0) return -1;
  if (status < 0xF0) {
    switch (status >> 4) {
      case 0xC:  // program change
      case 0xD:  // channel pressure
        return 2;
      default:  // note off, note on, key pressure, control change, pitch bend
        return 3;
    }
  }
  switch (status) {
    case 0xF1: return 2;  // time code quarter frame
    case 0xF2: return 3;  // song position
    case 0xF3: return 2;  // song select
    case 0xF6: return 1;  // tune request
    case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF:
      return 1;           // real time
    default: return -1;   // F0, F4, F5, F7, F9, FD
  }
}

void InputQueue::printf(const char* format, ...) {
  if (!console_->enabled()) return;
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  console_->print(text);
}

void InputQueue::attach(uint8_t* ring, std::atomic<int32_t>* stamps) {
  ring_ = ring;
  stamps_ = stamps;
}

void InputQueue::detach() {
  ring_ = nullptr;
  stamps_ = nullptr;
}

void InputQueue::restart() {
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  stampWrite_.store(0, std::memory_order_relaxed);
  stampRead_.store(0, std::memory_order_relaxed);
  awaitingFirst_.store(true, std::memory_order_relaxed);
  sysexOpen_ = false;
  heldCount_ = 0;
}

int32_t InputQueue::bytesQueued() const { return kRingSize - freeSpace(); }

int32_t InputQueue::freeSpace() const {
  return freeBetween(write_.load(std::memory_order_acquire), read_.load(std::memory_order_acquire));
}

int32_t InputQueue::enqueue(int32_t stamp, const uint8_t* bytes, int32_t length, bool stamped) {
  if (ring_ == nullptr) return -1;
  const uint32_t write = write_.load(std::memory_order_relaxed);
  // The reader's position with acquire: every byte before it has been copied out already.
  const uint32_t read = read_.load(std::memory_order_acquire);
  const uint32_t size = static_cast<uint32_t>(length);
  if (size >= static_cast<uint32_t>(freeBetween(write, read))) return -1;

  const uint32_t first = size < kRingSize - write ? size : kRingSize - write;
  std::memcpy(ring_ + write, bytes, first);
  std::memcpy(ring_, bytes + first, size - first);

  uint32_t stampWrite = stampWrite_.load(std::memory_order_relaxed);
  if (stamped) {
    stamps_[stampWrite].store(stamp, std::memory_order_relaxed);
    stampWrite = wrapStamp(stampWrite + 1);
    stampWrite_.store(stampWrite, std::memory_order_relaxed);
  }
  // Publish the bytes and the timestamp together.
  write_.store(wrapRing(write + size), std::memory_order_release);
  printf("Timestamp: new (rd, wr) = (%i, %i)\n",
         static_cast<int>(stampRead_.load(std::memory_order_relaxed)), static_cast<int>(stampWrite));
  return 0;
}

void InputQueue::latch() {
  overflow_.store(true, std::memory_order_relaxed);
  heldCount_ = 0;  // dropped like all input while latched
}

void InputQueue::hold(uint8_t status, int32_t stamp) {
  if (heldCount_ == kHeldCapacity) {
    latch();
    return;
  }
  held_[heldCount_] = status;
  heldStamps_[heldCount_] = stamp;
  ++heldCount_;
}

void InputQueue::endOpenSysex() {
  sysexOpen_ = false;
  count_.fetch_add(1, std::memory_order_release);
  releaseHeld();
}

void InputQueue::releaseHeld() {
  const int32_t n = heldCount_;
  heldCount_ = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (enqueue(heldStamps_[i], &held_[i], 1) != 0) {
      latch();
      return;
    }
    count_.fetch_add(1, std::memory_order_release);
  }
}

void InputQueue::onShortMessage(uint32_t packed, int32_t stamp) {
  if (overflow_.load(std::memory_order_relaxed)) return;
  const uint8_t bytes[3] = {static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8),
                            static_cast<uint8_t>(packed >> 16)};
  if (bytes[0] == kTimingClock || bytes[0] == kActiveSensing) return;
  const int32_t length = ShortMessageLength(bytes[0]);
  printf("CALLBACK says timestamp is %i\n", static_cast<int>(stamp));
  if (sysexOpen_) {
    // Real time inside a system-exclusive message waits until the message has ended.
    if (bytes[0] >= kTimingClock && length == 1) {
      hold(bytes[0], stamp);
      return;
    }
    // Any other status byte ends a system-exclusive message whose F7 never came: the reader
    // ends it there, so it counts as complete (else every later message would lag by one).
    if ((bytes[0] & 0x80) != 0) endOpenSysex();
    if (overflow_.load(std::memory_order_relaxed)) return;
  }
  // A status without a length is refused like a message that does not fit.
  if (enqueue(stamp, bytes, length) != 0) {
    latch();
    return;
  }
  count_.fetch_add(1, std::memory_order_release);
  awaitingFirst_.store(false, std::memory_order_relaxed);
}

bool InputQueue::onLongBuffer(const uint8_t* data, uint32_t recorded, int32_t stamp) {
  if (recorded == 0) return false;
  const bool startsWithStatus = (data[0] & 0x80) != 0;
  if (!overflow_.load(std::memory_order_relaxed) &&
      (!awaitingFirst_.load(std::memory_order_relaxed) || startsWithStatus)) {
    // A buffer continuing an open system-exclusive message (data bytes, or just its closing F7)
    // shares that message's timestamp. A new message beginning while one is open ends that one.
    const bool continues = sysexOpen_ && (!startsWithStatus || data[0] == kSysexEnd);
    if (sysexOpen_ && !continues) endOpenSysex();
    if (overflow_.load(std::memory_order_relaxed) ||
        enqueue(stamp, data, static_cast<int32_t>(recorded), !continues) != 0) {
      latch();
    } else {
      const bool ends = data[recorded - 1] == kSysexEnd;
      sysexOpen_ = !ends;
      awaitingFirst_.store(false, std::memory_order_relaxed);
      if (ends) {
        count_.fetch_add(1, std::memory_order_release);
        releaseHeld();
      }
    }
  }
  return true;
}

int32_t InputQueue::read(int32_t* stamp, uint8_t* out, int32_t maxLength) {
  if (ring_ == nullptr) return 0;
  // The count with acquire: the bytes and timestamps of every counted message are visible.
  if (count_.load(std::memory_order_acquire) <= 0) return 0;
  const uint32_t write = write_.load(std::memory_order_acquire);
  uint32_t read = read_.load(std::memory_order_relaxed);
  if (read == write) return 0;

  const uint32_t stampRead = stampRead_.load(std::memory_order_relaxed);
  const int32_t given = stamps_[stampRead].load(std::memory_order_relaxed);

  int32_t copied = 0;
  do {
    out[copied++] = ring_[read];
    read = wrapRing(read + 1);
  } while (read != write && (ring_[read] & 0x80) == 0 && copied < maxLength);
  // A system-exclusive message is given out with its closing F7.
  if (read != write && ring_[read] == kSysexEnd && copied < maxLength) {
    out[copied++] = kSysexEnd;
    read = wrapRing(read + 1);
  }
  // Complete at F7, at the end of what has arrived, or before the next status byte. A closing
  // F7 left behind because MAXLENGTH was reached still belongs to this message: the next read
  // gives it out alone and completes the message then.
  const bool complete = out[copied - 1] == kSysexEnd || read == write ||
                        ((ring_[read] & 0x80) != 0 && ring_[read] != kSysexEnd);
  // Hand the bytes (and the timestamp entry read above) back to the callback.
  read_.store(read, std::memory_order_release);
  *stamp = given;
  if (complete) {
    count_.fetch_sub(1, std::memory_order_acq_rel);
    printf("Timestamp: last = %i\n", static_cast<int>(given));
    const uint32_t next = wrapStamp(stampRead + 1);
    stampRead_.store(next, std::memory_order_relaxed);
    printf("Timestamp: new (rd, wr) = (%i, %i)\n", static_cast<int>(next),
           static_cast<int>(stampWrite_.load(std::memory_order_relaxed)));
  }
  return copied;
}

int32_t InputQueue::messagesWaiting() const {
  if (overflow_.load(std::memory_order_relaxed)) return -1;
  return count_.load(std::memory_order_acquire);
}

}  // namespace keyrail
