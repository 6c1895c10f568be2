// The player stand-in's plug-in host, as the player hosts its plug-ins:
//  - general-purpose plug-ins ("gen_*.dll" in the plug-in folder) are loaded at start, handed the
//    main window and instance, and their init called; their quit is called when the player
//    closes, while its main window still exists, in the reverse order; the DLLs are unloaded
//    after the message loop has ended (a plug-in's window procedure may still be on the stack
//    while the window closes);
//  - one visualisation plug-in is started on command: loaded on a thread of its own, header from
//    winampVisGetHeader(main window), module 0, hwndParent, hDllInstance, sRate and nCh filled in,
//    Init, then Render at a steady rate with the spectrum of the signals it "plays" (band layout
//    in testing/audio/band_analyser.h), and Quit at stop; a Render that asks to stop ends it too.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace winbench::standin {

using LogFn = std::function<void(const std::string&)>;

// General-purpose plug-ins of FOLDER. Log lines: "gen-init <file> <result>" (result -1: not a
// plug-in or no such export), "gen-quit <file>".
void loadGeneralPlugins(const std::string& folder, HWND player, const LogFn& log);
void quitGeneralPlugins(const LogFn& log);
void unloadGeneralPlugins();

struct VisRequest {
  std::string dll;
  std::string left, right;  // signal descriptions (band_analyser.h), one per channel
  double rate = 70;         // Render calls per second
  double seconds = 0;       // stop by itself after this long; 0: only on vis-stop
  // When set: the first 3 left-channel bands of frame n carry n (little-endian) and, at stop,
  // one line per frame "n <render start> <render end>" (QueryPerformanceCounter ticks) and a
  // last line "freq <ticks per second>" are written to this file.
  std::string framesFile;
};

// Starts the visualisation thread; false (and nothing started) when one runs or REQUEST is bad.
// Log lines: "vis-init <result>" (-1: no DLL, export or module 0), "vis-quit <frames rendered>",
// and "vis-render-stop <frame>" when Render asked to stop.
bool startVis(const VisRequest& request, HWND player, const LogFn& log);
// Stops it (Quit called on its thread) and waits; the number of frames rendered, -1 when none ran.
long stopVis();

}  // namespace winbench::standin
