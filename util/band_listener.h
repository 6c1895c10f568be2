// The spectrum listener: a thread of its own with the hidden window "vortelleWinampListener",
// which receives the player plug-in's packets and clear messages and feeds them to the bridge.
#pragma once

#include "band_bridge.h"

namespace gvortelle::util {

// The library's one bridge record, static for the life of the process.
SpectrumBridge& spectrumBridge();

// Starts the listener thread once per process; later calls do nothing. Does not wait for it.
// Pins the module first: the listener runs its code until the process ends.
void startSpectrumListener();

// Stops the listener and ends the whole process with exit code 0.
[[noreturn]] void stopListenerAndExit();

}  // namespace gvortelle::util
