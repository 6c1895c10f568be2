#include "listener_link.h"

namespace orvane::plugins {

namespace {

// Milliseconds from A to B on a wrapping tick (negative when B is before A).
std::int32_t elapsed(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(b - a); }

}  // namespace

void ListenerLink::reset() {
  window_ = 0;
  searched_ = false;
  quiet_ = false;
}

Delivery ListenerLink::deliver(const ListenerMessage& message, bool force) {
  std::uint32_t now = platform_.nowMs();
  if (quiet_) {
    if (!force && elapsed(now, quietUntilMs_) > 0) return Delivery::Quiet;
    quiet_ = false;
  }
  if (window_ != 0 && !platform_.isWindow(window_)) window_ = 0;
  if (window_ == 0) {
    if (searched_ && !force && elapsed(lastSearchMs_, now) < static_cast<std::int32_t>(kLookupIntervalMs))
      return Delivery::NoListener;
    searched_ = true;
    lastSearchMs_ = now;
    ++lookups_;
    window_ = platform_.findListener();
    if (window_ == 0) return Delivery::NoListener;
  }
  switch (platform_.send(window_, message)) {
    case SendResult::Delivered:
      return Delivery::Sent;
    case SendResult::Gone:
      // Looked up again on a later frame, within the search interval counted from now.
      window_ = 0;
      lastSearchMs_ = platform_.nowMs();
      return Delivery::Gone;
    case SendResult::TimedOut:
      break;
  }
  ++timeouts_;
  quiet_ = true;
  quietUntilMs_ = platform_.nowMs() + kQuietAfterTimeoutMs;
  return Delivery::TimedOut;
}

}  // namespace orvane::plugins
