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

void InputQueue::endOpenSysex() {
  sysexOpen_ = false;
  counted();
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
    counted();
  }
}

void InputQueue::endIfSilent(int32_t stamp) {
  if (!sysexOpen_) return;
  if (StampsApart(stamp, sysexLastStamp_) >= kSysexSilenceMs) endOpenSysex();
}

void InputQueue::onRealTime(uint8_t status, int32_t stamp) {
  // The caller has ended a sysex silent for too long: one still open here is under way.
  if (sysexOpen_) {
    held_[heldCount_] = status;
    heldStamps_[heldCount_] = stamp;
    if (++heldCount_ == kHeldLimit) endOpenSysex();
    return;
  }
  if (enqueue(stamp, &status, 1) != 0) {
    latch();
    return;
  }
  counted();
  awaitingFirst_.store(false, std::memory_order_relaxed);
}

void InputQueue::onShortMessage(uint32_t packed, int32_t stamp) {
  if (overflow_.load(std::memory_order_relaxed)) return;
  // Every message's time, clock and sensing included (after a start a sequencer sends nothing
  // else), tells whether an open sysex has gone silent, so what it holds is not held for ever.
  endIfSilent(stamp);
  if (overflow_.load(std::memory_order_relaxed)) return;
  const uint8_t bytes[3] = {static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8),
                            static_cast<uint8_t>(packed >> 16)};
  if (bytes[0] == kTimingClock || bytes[0] == kActiveSensing) return;
  int32_t length = ShortMessageLength(bytes[0]);
  // A data byte with bit 7 set would read as the start of another message that was never
  // counted: such a message is refused like a status without a length.
  for (int32_t i = 1; i < length; ++i)
    if ((bytes[i] & 0x80) != 0) length = -1;
  printf("CALLBACK says timestamp is %i\n", static_cast<int>(stamp));
  if (bytes[0] > kTimingClock && length == 1) {
    onRealTime(bytes[0], stamp);
    return;
  }
  // Any other status byte ends a system-exclusive message whose F7 never came: the reader ends
  // it there, so it counts as complete (else every later message would lag by one).
  if (sysexOpen_ && (bytes[0] & 0x80) != 0) {
    endOpenSysex();
    if (overflow_.load(std::memory_order_relaxed)) return;
  }
  // A status without a length is refused like a message that does not fit.
  if (enqueue(stamp, bytes, length) != 0) {
    latch();
    return;
  }
  counted();
  awaitingFirst_.store(false, std::memory_order_relaxed);
}

bool InputQueue::onLongBuffer(const uint8_t* data, uint32_t recorded, int32_t stamp) {
  if (recorded == 0) return false;
  // The first buffer after a start must begin a message: the tail of one that began before the
  // start is dropped whole.
  if (awaitingFirst_.load(std::memory_order_relaxed) && (data[0] & 0x80) == 0) return true;
  if (overflow_.load(std::memory_order_relaxed)) return true;
  // All bytes of a buffer share its time: an open sysex silent for too long by then ended before
  // the first of them, so data bytes in front continue nothing.
  endIfSilent(stamp);

  // Runs of the buffer: a byte and the data bytes after it. Each run is one of: data continuing
  // the open message (and its F7 when it follows at once), a new message beginning with F0 (and
  // its F7), another status with its data bytes (a message of its own), or bytes that continue
  // nothing (dropped). A real-time byte stands alone and ends a run.
  uint32_t at = 0;
  while (at < recorded && !overflow_.load(std::memory_order_relaxed)) {
    const uint8_t first = data[at];
    if (first >= kTimingClock) {
      // Clock and sensing are dropped as ever, F9 and FD are not messages.
      if (ShortMessageLength(first) == 1 && first != kTimingClock && first != kActiveSensing)
        onRealTime(first, stamp);
      ++at;
      continue;
    }
    uint32_t end = at + 1;
    while (end < recorded && (data[end] & 0x80) == 0) ++end;
    const bool status = (first & 0x80) != 0;
    if (first == kSysexEnd || (!status && !sysexOpen_)) {
      // An F7 ends the open message; what follows it in the run, like data bytes that continue
      // no open message, belongs to no message.
      if (first == kSysexEnd && sysexOpen_) {
        if (enqueue(stamp, &first, 1, false) != 0) {
          latch();
          break;
        }
        endOpenSysex();
      }
      at = end;
      continue;
    }
    if (status && sysexOpen_) {  // a new message cuts the open one off
      endOpenSysex();
      if (overflow_.load(std::memory_order_relaxed)) break;
    }
    const bool sysex = first == kSysexStart || !status;
    const bool closes = sysex && end < recorded && data[end] == kSysexEnd;
    const uint32_t take = end - at + (closes ? 1 : 0);
    // A run continuing the open message shares its timestamp.
    if (enqueue(stamp, data + at, static_cast<int32_t>(take), status) != 0) {
      latch();
      break;
    }
    awaitingFirst_.store(false, std::memory_order_relaxed);
    at += take;
    if (closes) {
      sysexOpen_ = true;  // ended at once, with what it held
      endOpenSysex();
    } else if (sysex) {
      sysexOpen_ = true;
      sysexLastStamp_ = stamp;
    } else {
      counted();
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
