// The library's one MIDI port on the Windows multimedia MIDI functions: device listing, the
// open and close sequences, input start and reset with the driver's callback feeding the input
// queue, and short and long output. One module-wide port state; the natives call in here.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdint>

#include "input_queue.h"

namespace keyrail {

struct PortState {
  HMIDIOUT outputHandle = nullptr;
  HMIDIIN inputHandle = nullptr;
  HANDLE doneEvent = nullptr;          // manual reset; the output driver signals a finished long message
  MIDIHDR* outputHeader = nullptr;     // used for every long output message
  MIDIHDR* inputHeaders[2] = {};       // header i carries sysexBuffers[i], dwUser i
  uint8_t* sysexBuffers[2] = {};       // kSysexBufferSize bytes each
  uint8_t* ring = nullptr;             // kRingSize bytes
  std::atomic<int32_t>* stamps = nullptr;  // kStampCount timestamps
  // Output headers a driver still held after a time-out and a reset, chained through dwUser:
  // they and the bytes they carry stay allocated until the driver has given them back.
  MIDIHDR* keptOutput = nullptr;
};

PortState& Port();
InputQueue& Queue();

// Devices: -1 from NumDevices and false from DeviceName are left to the caller's selector check.
int32_t NumDevices(bool input);
// The device's name from its capabilities (at most 31 characters); false when the query fails.
bool DeviceName(bool input, uint32_t device, char (&name)[32]);

// Opens the pair (closing a port that is still open first); 0, winmm's code, -1 for a refusal of
// our own, or 1 when an input buffer could not be queued. Any failure leaves the port closed.
int32_t OpenPort(int32_t inputDevice, int32_t outputDevice);
// Closes both devices and frees what the port allocated, except what a driver still holds after
// its reset (a buffer or header it keeps, a reset or close that fails): that is left allocated,
// since the driver may still write into it or call back with it, and the port closes all the same.
void ClosePort();

int32_t StartInput();
MMRESULT ResetInputDevice();
int32_t QueueInputBuffer(MIDIHDR* header);
// Empties the queue and restarts the input device (after an overflow, for instance).
int32_t ResetInput();

int32_t WriteShortMessage(int32_t status, int32_t data1, int32_t data2);
// Sends LENGTH bytes at DATA (the caller's memory, used in place) and waits up to TIMEOUT ms for
// the driver to finish with them. When this returns the driver no longer uses DATA, unless
// *DRIVERKEEPSDATA is set: the driver still held the message after the time-out and the reset
// (the result is then its refusal to unprepare), and DATA must stay valid for good.
int32_t WriteLongMessage(void* data, int32_t length, int32_t timeoutMs, bool* driverKeepsData);

void CALLBACK MidiInCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);

}  // namespace keyrail
