// The MIDI input queue: a byte ring of raw MIDI messages with a ring of timestamps beside it,
// filled by the driver's callback thread and emptied by one reading Java thread.
//
// Messages are stored back to back as their raw bytes; boundaries are found again from the
// status bytes (bit 7 set). The ring holds at most kRingSize - 1 bytes, so a full ring never
// looks empty. Timestamps are the driver's milliseconds since input start, one per message.
//
// Threads: the callback is the only writer of the ring bytes, the write position, the timestamp
// entries and the write index; the reader is the only writer of the read position and the read
// index. Each side copies its bytes before it publishes its position (release store), and loads
// the other side's position with acquire, so a byte or timestamp is never read before it is
// written, nor overwritten before it has been read. The message count is changed by both sides
// with atomic read-modify-write operations. No lock, nothing allocated.
#pragma once

#include <atomic>
#include <cstdint>

namespace keyrail {

constexpr int32_t kRingSize = 1024;
constexpr int32_t kStampCount = 1024;
constexpr int32_t kSysexBufferSize = 256;

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr uint8_t kTimingClock = 0xF8;
constexpr uint8_t kActiveSensing = 0xFE;

// A system-exclusive message left open (its F7 never came: a device switched off during a dump)
// counts as cut off when any input (clock and sensing included) arrives this long after its last
// buffer, or when this many real-time messages have been held back behind it.
constexpr int32_t kSysexSilenceMs = 1000;
constexpr int32_t kHeldLimit = 8;

// Milliseconds from the driver time EARLIER to LATER. The driver's clock is a 32-bit count that
// wraps (and, read as signed, turns negative after 24.8 days): the difference is taken modulo
// 2^32, as a signed 32-bit value, so it holds across either turn.
constexpr int32_t StampsApart(int32_t later, int32_t earlier) {
  return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// Length in bytes of a short message with this status byte (1 to 3), or -1 when the byte is not
// the status of a short message (a data byte, F0, F4, F5, F7, F9, FD).
int32_t ShortMessageLength(uint8_t status);

// Where the queue's trace lines go: the library prints them to standard output.
class Console {
 public:
  virtual ~Console() = default;
  virtual void print(const char* text) = 0;
  // False when nothing is printed at all: the lines are then not even formatted.
  virtual bool enabled() const { return true; }
};

// Console that drops everything (benchmarks, the fuzzer, the stress test).
class SilentConsole : public Console {
 public:
  void print(const char*) override {}
  bool enabled() const override { return false; }
};

class InputQueue {
 public:
  explicit InputQueue(Console& console) : console_(&console) {}
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Storage: kRingSize bytes and kStampCount timestamps, owned by the caller, present while a
  // port is open. Without storage the queue is empty and refuses every message.
  void attach(uint8_t* ring, std::atomic<int32_t>* stamps);
  void detach();
  bool attached() const { return ring_ != nullptr; }

  // --- input start and reset; only while the device delivers nothing ---
  // Empty ring and timestamp ring; awaiting the first message.
  void restart();
  void clearOverflow() { overflow_.store(false, std::memory_order_relaxed); }
  void clearCount() { count_.store(0, std::memory_order_release); }

  // --- callback side ---
  // Queues LENGTH bytes and, when STAMPED, the timestamp. -1 (nothing changed) unless LENGTH,
  // taken as unsigned, is below the free space; 0 when queued.
  int32_t enqueue(int32_t stamp, const uint8_t* bytes, int32_t length, bool stamped = true);
  // A short message (status in the lowest byte of PACKED, then the data bytes).
  void onShortMessage(uint32_t packed, int32_t stamp);
  // A long buffer handed back by the driver with RECORDED bytes: system-exclusive data, taken
  // byte by byte as MIDI defines it (F0 begins a message, F7 ends it, any other status cuts it
  // off, real-time bytes may come anywhere). Returns whether the buffer is to be given back to
  // the driver (it held bytes; an empty one comes from a reset or close).
  bool onLongBuffer(const uint8_t* data, uint32_t recorded, int32_t stamp);

  // --- reader side ---
  // Copies the next message, or its next part, into OUT (at most MAXLENGTH bytes, at least one
  // byte is copied when anything is read; MAXLENGTH >= 1). Returns the number of bytes copied;
  // when it is above 0, *STAMP holds the message's timestamp. A message cut at MAXLENGTH stays
  // counted and keeps its timestamp until its last part has been read.
  int32_t read(int32_t* stamp, uint8_t* out, int32_t maxLength);
  // Complete messages waiting, or -1 after an overflow.
  int32_t messagesWaiting() const;

  // State, for tests and the natives.
  int32_t messageCount() const { return count_.load(std::memory_order_acquire); }
  // Real-time messages held back while a system-exclusive message is open (callback side).
  int32_t realTimeHeld() const { return heldCount_; }
  bool overflowed() const { return overflow_.load(std::memory_order_relaxed); }
  bool awaitingFirst() const { return awaitingFirst_.load(std::memory_order_relaxed); }
  int32_t bytesQueued() const;
  int32_t freeSpace() const;

 private:
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Console* console_;
  uint8_t* ring_ = nullptr;
  std::atomic<int32_t>* stamps_ = nullptr;
  std::atomic<uint32_t> write_{0};       // ring position, written by the callback
  std::atomic<uint32_t> read_{0};        // ring position, written by the reader
  std::atomic<uint32_t> stampWrite_{0};  // written by the callback
  std::atomic<uint32_t> stampRead_{0};   // written by the reader
  std::atomic<int32_t> count_{0};
  std::atomic<bool> overflow_{false};
  std::atomic<bool> awaitingFirst_{false};
  // Callback only: a system-exclusive message is open at the end of the ring (its F0 has been
  // queued, its F7 not yet), so data bytes and an F7 that arrive next continue it and take no
  // timestamp of their own. Data bytes or an F7 that continue no open message are dropped: queued,
  // they would read as a message of their own that was never counted.
  bool sysexOpen_ = false;
  int32_t sysexLastStamp_ = 0;  // the timestamp of the last buffer that added to the open message
  // Callback only: real-time messages (start, continue, stop, reset) that arrived while a
  // system-exclusive message was open, in order with their own timestamps. They may legally
  // come between its buffers; queued there, they would split its bytes into two messages, so
  // they are queued as messages of their own once it has ended. A message that never ends must
  // not hold them for ever: one that has had no byte for kSysexSilenceMs when the next input of
  // any kind arrives, or that has held kHeldLimit of them, counts as cut off at that point.
  uint8_t held_[kHeldLimit] = {};
  int32_t heldStamps_[kHeldLimit] = {};
  int32_t heldCount_ = 0;

  void latch();
  // Input arrived at STAMP: an open sysex that has had no byte for kSysexSilenceMs ends here.
  void endIfSilent(int32_t stamp);
  // A real-time status (FA, FB, FC, FF) at STAMP: held while a sysex is open, else queued.
  void onRealTime(uint8_t status, int32_t stamp);
  // The open system-exclusive message ends here (counted complete), then the held messages follow.
  void endOpenSysex();
  void releaseHeld();
  void counted() { count_.fetch_add(1, std::memory_order_release); }
};

}  // namespace keyrail
