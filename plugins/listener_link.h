// How the visualisation plug-in reaches the listener window without ever stalling the player:
// the window is looked up by name, remembered, checked before each use and looked up again at
// most every kLookupIntervalMs while it is missing (the player renders dozens of frames a second;
// a desktop-wide search per frame would cost more than the frame). Every send is bounded by
// kSendTimeoutMs; after a send that timed out the link stays quiet for kQuietAfterTimeoutMs, so a
// listener that stops answering costs the sending thread one bounded wait per quiet period, not
// one per frame. The bound is generous for a listener that is only slow (a loaded machine
// schedules the other process late: sends of 25 ms and more were measured), and still keeps the
// plug-in's Quit short. No Windows header: the platform comes in through LinkPlatform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::plugins {

constexpr std::uint32_t kLookupIntervalMs = 200;
constexpr std::uint32_t kSendTimeoutMs = 100;
constexpr std::uint32_t kQuietAfterTimeoutMs = 200;

// One message for the listener: a spectrum packet (DATA, SIZE bytes) or the clear message.
struct ListenerMessage {
  enum class Kind { Packet, Clear } kind = Kind::Packet;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

enum class SendResult { Delivered, TimedOut, Gone };

// The platform operations the link needs. A window is an opaque non-zero number.
class LinkPlatform {
 public:
  virtual ~LinkPlatform() = default;
  // The listener window by class and title, or 0.
  virtual std::uintptr_t findListener() = 0;
  // Whether WINDOW still exists.
  virtual bool isWindow(std::uintptr_t window) = 0;
  // Sends MESSAGE to WINDOW, waiting at most kSendTimeoutMs for the answer.
  virtual SendResult send(std::uintptr_t window, const ListenerMessage& message) = 0;
  // A millisecond tick that wraps at 2^32.
  virtual std::uint32_t nowMs() = 0;
};

enum class Delivery {
  Sent,        // the listener took the message
  NoListener,  // none known and none found (or the last search was too recent)
  Quiet,       // skipped: the listener timed out a moment ago
  TimedOut,    // the send ran into its bound; the link goes quiet
  Gone,        // the window went away during the send; it is looked up again later
};

class ListenerLink {
 public:
  explicit ListenerLink(LinkPlatform& platform) : platform_(platform) {}

  // Forgets the window and every pause: the next delivery searches at once.
  void reset();
  // Delivers MESSAGE if a listener is known or found now. FORCE ignores the quiet period after a
  // timeout (the last message before the plug-in stops: still one bounded wait at most).
  Delivery deliver(const ListenerMessage& message, bool force = false);

  std::uintptr_t window() const { return window_; }
  std::uint64_t lookups() const { return lookups_; }
  std::uint64_t timeouts() const { return timeouts_; }

 private:
  LinkPlatform& platform_;
  std::uintptr_t window_ = 0;
  bool searched_ = false;
  std::uint32_t lastSearchMs_ = 0;
  bool quiet_ = false;
  std::uint32_t quietUntilMs_ = 0;
  std::uint64_t lookups_ = 0;
  std::uint64_t timeouts_ = 0;
};

}  // namespace orvane::plugins
