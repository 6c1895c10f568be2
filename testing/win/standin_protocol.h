// What the player stand-in and its peers say to each other: window names, the WM_COPYDATA tags and
// the clear/announce WM_USER pairs. Shared by winamp_standin.exe, its client and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winbench {

// The media player's main window class; its title is free.
constexpr const char* kPlayerClass = "Winamp v1.x";
// Our utility DLL's hidden listener window: class and title are the same string.
constexpr const char* kListenerName = "vortelleWinampListener";

// WM_COPYDATA dwData of a spectrum packet: 576 left-channel bands, then 576 right-channel bands.
constexpr std::uintptr_t kSpectrumTag = 1;
constexpr std::size_t kBandsPerChannel = 576;
constexpr std::size_t kSpectrumPacketSize = 2 * kBandsPerChannel;

// WM_USER pairs (wParam, lParam): the player's plug-in clears the display; the listener announces itself.
constexpr unsigned kPlayerUserWParam = 1;
constexpr long kClearLParam = 301;
constexpr long kAnnounceLParam = 300;

// WM_COPYDATA dwData ("ORVN") of a control command to the stand-in; lpData holds ASCII text bounded
// by cbData. The command's result is the message's LRESULT.
constexpr std::uintptr_t kControlTag = 0x4F52564E;
// Results a control command can give besides its own.
constexpr long kNoListener = -1;   // packet/clear: no listener window exists
constexpr long kBadCommand = -2;   // unknown command or malformed arguments

// Exit code of the stand-in when the process named by --parent ended before it.
constexpr int kParentGoneExitCode = 3;

}  // namespace winbench
