// What the plug-ins say to the utility library's listener window and what they answer on the
// player's window. No Windows header: the portable core and its tests use these too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::plugins {

// The listener window's class name and title (one string for both).
constexpr const char* kListenerName = "vortelleWinampListener";

// A spectrum packet is a WM_COPYDATA whose dwData is kPacketTag and whose data is
// kBandsPerChannel left-channel band values, then as many right-channel ones, a byte each.
constexpr std::uintptr_t kPacketTag = 1;
constexpr std::size_t kBandsPerChannel = 576;
constexpr std::size_t kPacketBytes = 2 * kBandsPerChannel;

// WM_USER pairs (wParam, lParam). The clear message zeroes the listener's spectrum; the
// announcement is what a starting listener sends to the player's main window.
constexpr unsigned kUserWParam = 1;
constexpr long kClearLParam = 301;
constexpr long kAnnounceLParam = 300;
// The general-purpose plug-in's answer to the announcement. The player itself answers 0 to a
// WM_USER it does not know, so a sender that gets this value knows the plug-ins are installed.
constexpr long kAnnounceAnswer = 0x564F5254;  // "VORT"

// True for the announcement (MESSAGE is the WM_USER value of the platform, passed in).
constexpr bool isAnnouncement(unsigned message, unsigned wmUser, std::uintptr_t wParam,
                              std::intptr_t lParam) {
  return message == wmUser && wParam == kUserWParam && lParam == kAnnounceLParam;
}

}  // namespace orvane::plugins
