// Control exports of the loopback MIDI driver (the test-only winmm.dll stand-in). Tests reach them
// through the winmm.dll module that Keyrail.dll loaded: LoopbackDriver resolves them.
//
// Input device i and output device i form a pair: what the open output sends comes back on the
// open input when both belong to the same pair and input has been started.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <stdexcept>
#include <string>

// How the driver finishes long output messages.
enum LoopbackLongOutput : LONG {
  kLongOutputAsync = 0,       // the driver thread finishes it (after the delay set, in ms)
  kLongOutputAtOnce = -1,     // finished inside midiOutLongMsg, before it returns
  kLongOutputNever = -2,      // finished only by midiOutReset
  kLongOutputBreakEvent = -3, // the driver closes the application's event handle: a wait on it fails
};

struct LoopbackStats {
  LONG shortOut;           // midiOutShortMsg calls accepted
  DWORD lastShortOut;      // the last packed value given to midiOutShortMsg
  LONG longOut;            // midiOutLongMsg calls accepted
  LONG longOutDone;        // long messages finished (by the driver or by a reset)
  LONG outPrepared;        // output headers prepared and not unprepared
  LONG outResets;          // midiOutReset calls
  LONG inResets;           // midiInReset calls
  LONG buffersQueued;      // input buffers waiting in the driver
  LONG shortIn;            // MIM_DATA callbacks made
  LONG longIn;             // MIM_LONGDATA callbacks made with bytes
  LONG bytesLost;          // long input bytes with no buffer queued to take them
  LONG inputOpen, outputOpen, inputStarted;
  LONG eventsPending;      // input and callbacks waiting for the driver thread (its backlog)
  LONG eventsPendingPeak;  // the most there have been
  // Faults of the application the driver saw: a header or buffer it holds given to it again
  // (prepared, sent or added anew), or changed (its data pointer or length) while it holds it.
  LONG heldHeaderReused;
  LONG heldHeaderChanged;
};

// How midiOutReset hands back the long output messages it finds under way.
enum LoopbackOutputReset : LONG {
  kResetReturnsAtOnce = 0,  // marked done and signalled before midiOutReset returns
  kResetKeeps = -1,         // kept: the driver never gives them back
  // any other value: given back by the driver thread that many ms after the reset
};

extern "C" {
typedef void(WINAPI* LoopbackSetDevicesFn)(LONG inputs, LONG outputs, const char* namePrefix);
// Short input: PACKED as a driver delivers it; STAMP ms since start, or -1 for the driver's clock.
typedef BOOL(WINAPI* LoopbackInjectShortFn)(DWORD packed, LONG stamp);
// Long input split over the queued buffers; buffer k gets STAMP + k * STAMPSTEP (or the clock).
typedef BOOL(WINAPI* LoopbackInjectLongFn)(const BYTE* data, DWORD length, LONG stamp, LONG stampStep);
// Any callback message, as a misbehaving driver might send it.
typedef BOOL(WINAPI* LoopbackInjectMessageFn)(UINT message, DWORD_PTR param1, DWORD_PTR param2);
typedef void(WINAPI* LoopbackSyncFn)(void);  // returns once the driver thread has nothing to do
typedef void(WINAPI* LoopbackSetLongOutputFn)(LONG mode);  // a LoopbackLongOutput or a delay in ms
// The next midiInReset finds a filled buffer's callback under way: the buffer is handed to the
// callback (which may queue it again) only after the reset took the other buffers.
typedef void(WINAPI* LoopbackRaceNextResetFn)(void);
// The COUNT-th next call (1 = the next) of FUNCTION, e.g. "midiInOpen", returns CODE; with a
// COUNT below 0 every call does, until a CODE of 0 clears it.
typedef void(WINAPI* LoopbackFailCallFn)(const char* function, UINT code, LONG count);
// midiInReset keeps COUNT of the input buffers queued (the oldest), as a driver that does not give
// them back; they stay queued in it, and midiInClose refuses while it holds them.
typedef void(WINAPI* LoopbackKeepInputOnResetFn)(LONG count);
// The driver gives every input buffer it holds back now, filled with DATA (at most each buffer's
// length), through MIM_LONGDATA: what a driver that kept them after a reset does later.
typedef void(WINAPI* LoopbackReturnInputFn)(const BYTE* data, DWORD length);
typedef void(WINAPI* LoopbackSetOutputResetFn)(LONG mode);  // a LoopbackOutputReset or a delay in ms
// The headers the driver holds (input buffers queued, or long output under way), up to CAPACITY
// into HEADERS; the number it holds.
typedef LONG(WINAPI* LoopbackHeldFn)(BOOL output, MIDIHDR** headers, LONG capacity);
// The device is unplugged: both devices are closed and everything held is dropped, with no
// callback. For tests whose port had to leave a device open, before the module unloads.
typedef void(WINAPI* LoopbackUnplugFn)(void);
// The device pair is pulled out while the port uses it: what was already sent arrives, the input
// buffers the driver holds come back empty (MIM_LONGDATA, as after a reset), long output under
// way ends unplayed, the device counts drop to 0, and every later call on the open handles
// answers CODE (MMSYSERR_NODRIVER for 0), except their close, which frees the handle. Input
// stops. Once both are closed, LoopbackSetDevices plugs devices in again.
typedef void(WINAPI* LoopbackRemoveFn)(UINT code);
typedef void(WINAPI* LoopbackGetStatsFn)(LoopbackStats* stats);
// The winmm calls made so far, "name,name,...", into BUFFER; the log is then cleared.
typedef void(WINAPI* LoopbackTakeCallLogFn)(char* buffer, DWORD size);
}

// The control functions of the stand-in that this process loaded.
struct LoopbackDriver {
  LoopbackDriver() {
    HMODULE m = GetModuleHandleA("winmm.dll");
    if (!m) throw std::runtime_error("winmm.dll is not loaded");
    setDevices = get<LoopbackSetDevicesFn>(m, "LoopbackSetDevices");
    injectShort = get<LoopbackInjectShortFn>(m, "LoopbackInjectShort");
    injectLong = get<LoopbackInjectLongFn>(m, "LoopbackInjectLong");
    injectMessage = get<LoopbackInjectMessageFn>(m, "LoopbackInjectMessage");
    sync = get<LoopbackSyncFn>(m, "LoopbackSync");
    setLongOutput = get<LoopbackSetLongOutputFn>(m, "LoopbackSetLongOutput");
    raceNextReset = get<LoopbackRaceNextResetFn>(m, "LoopbackRaceNextReset");
    failCall = get<LoopbackFailCallFn>(m, "LoopbackFailCall");
    keepInputOnReset = get<LoopbackKeepInputOnResetFn>(m, "LoopbackKeepInputOnReset");
    returnInput = get<LoopbackReturnInputFn>(m, "LoopbackReturnInput");
    setOutputReset = get<LoopbackSetOutputResetFn>(m, "LoopbackSetOutputReset");
    held = get<LoopbackHeldFn>(m, "LoopbackHeld");
    unplug = get<LoopbackUnplugFn>(m, "LoopbackUnplug");
    remove = get<LoopbackRemoveFn>(m, "LoopbackRemove");
    getStats = get<LoopbackGetStatsFn>(m, "LoopbackGetStats");
    takeCallLog = get<LoopbackTakeCallLogFn>(m, "LoopbackTakeCallLog");
  }
  LoopbackStats stats() const {
    LoopbackStats s{};
    getStats(&s);
    return s;
  }
  std::string calls() const {
    char buffer[4096] = {};
    takeCallLog(buffer, sizeof buffer);
    return buffer;
  }

  LoopbackSetDevicesFn setDevices;
  LoopbackInjectShortFn injectShort;
  LoopbackInjectLongFn injectLong;
  LoopbackInjectMessageFn injectMessage;
  LoopbackSyncFn sync;
  LoopbackSetLongOutputFn setLongOutput;
  LoopbackRaceNextResetFn raceNextReset;
  LoopbackFailCallFn failCall;
  LoopbackKeepInputOnResetFn keepInputOnReset;
  LoopbackReturnInputFn returnInput;
  LoopbackSetOutputResetFn setOutputReset;
  LoopbackHeldFn held;
  LoopbackUnplugFn unplug;
  LoopbackRemoveFn remove;
  LoopbackGetStatsFn getStats;
  LoopbackTakeCallLogFn takeCallLog;

 private:
  template <typename Fn>
  static Fn get(HMODULE m, const char* name) {
    FARPROC p = GetProcAddress(m, name);
    if (!p) throw std::runtime_error(std::string("winmm.dll is not the loopback driver: no ") + name);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  }
};
