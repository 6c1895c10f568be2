// Remote control of the media player from outside: its main window looked up afresh on every
// call, window messages passed through unchanged, its program path from the registry and a
// launcher thread that starts it.
#pragma once

#include <cstdint>
#include <string>

namespace gvortelle::util {

bool playerRunning();
// Sends MSG with the given parameters to the player's window; 0 when it is not running.
intptr_t sendToPlayer(unsigned msg, uintptr_t wParam, intptr_t lParam);
// Sends TEXT and its terminating zero byte (cbData = length + 1) as WM_COPYDATA tagged DATA.
intptr_t sendTextToPlayer(const char* text, uintptr_t data);

// The player's program path from the registry, cut at the first comma; empty when the value
// cannot be read (then, with REPORT, the two error lines go to standard output) or is not of
// the form path, comma, icon index.
std::string playerPath(bool report);

// Starts a thread that starts the player by its registry path in double quotes, and returns at
// once; without a usable path nothing is started.
void launchPlayer();

}  // namespace gvortelle::util
