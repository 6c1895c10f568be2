#include "port_win32.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace keyrail {

namespace {

class StdoutConsole : public Console {
 public:
  void print(const char* text) override { std::fputs(text, stdout); }
};

StdoutConsole& console() {
  static StdoutConsole c;
  return c;
}

void say(const char* text) { console().print(text); }

template <typename T>
void freeAndClear(T*& p) {
  delete p;
  p = nullptr;
}
template <typename T>
void freeArrayAndClear(T*& p) {
  delete[] p;
  p = nullptr;
}

// The driver sets MHDR_DONE from its own thread while we look at the flags.
bool headerDone(MIDIHDR* header) {
  return (__atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE) & MHDR_DONE) != 0;
}

bool anythingOpen(const PortState& p) {
  return p.outputHandle || p.inputHandle || p.doneEvent || p.outputHeader || p.inputHeaders[0] ||
         p.inputHeaders[1] || p.sysexBuffers[0] || p.sysexBuffers[1] || p.ring || p.stamps;
}

// Closes, reports nothing and hands back the code: the failure path of OpenPort.
int32_t closeAndReturn(int32_t code) {
  ClosePort();
  return code;
}

}  // namespace

PortState& Port() {
  static PortState port;
  return port;
}

InputQueue& Queue() {
  static InputQueue queue(console());
  return queue;
}

int32_t NumDevices(bool input) {
  return static_cast<int32_t>(input ? midiInGetNumDevs() : midiOutGetNumDevs());
}

bool DeviceName(bool input, uint32_t device, char (&name)[32]) {
  MMRESULT r;
  if (input) {
    MIDIINCAPSA caps = {};
    r = midiInGetDevCapsA(device, &caps, sizeof caps);
    std::memcpy(name, caps.szPname, sizeof name);
  } else {
    MIDIOUTCAPSA caps = {};
    r = midiOutGetDevCapsA(device, &caps, sizeof caps);
    std::memcpy(name, caps.szPname, sizeof name);
  }
  name[sizeof name - 1] = '\0';  // a driver that fills all 32 bytes still gives a terminated name
  return r == MMSYSERR_NOERROR;
}

int32_t OpenPort(int32_t inputDevice, int32_t outputDevice) {
  PortState& p = Port();
  // One port per process: opening again replaces the port that is open.
  if (anythingOpen(p)) ClosePort();

  const UINT outputs = midiOutGetNumDevs();
  if (outputs == 0 || static_cast<UINT>(outputDevice) >= outputs) return closeAndReturn(-1);
  const UINT inputs = midiInGetNumDevs();
  if (inputs == 0 || static_cast<UINT>(inputDevice) >= inputs) return closeAndReturn(-1);

  p.outputHeader = new (std::nothrow) MIDIHDR{};
  if (!p.outputHeader) return closeAndReturn(-1);
  for (auto& buffer : p.sysexBuffers) {
    buffer = new (std::nothrow) uint8_t[kSysexBufferSize]();
    if (!buffer) return closeAndReturn(-1);
  }
  p.ring = new (std::nothrow) uint8_t[kRingSize]();
  if (!p.ring) return closeAndReturn(-1);
  p.stamps = new (std::nothrow) std::atomic<int32_t>[kStampCount]();
  if (!p.stamps) return closeAndReturn(-1);
  p.doneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!p.doneEvent) return closeAndReturn(-1);

  say("Opening output ...");
  MMRESULT r = midiOutOpen(&p.outputHandle, static_cast<UINT>(outputDevice),
                           reinterpret_cast<DWORD_PTR>(p.doneEvent), 0, CALLBACK_EVENT);
  if (r != MMSYSERR_NOERROR) {
    p.outputHandle = nullptr;
    return closeAndReturn(static_cast<int32_t>(r));
  }
  say("...OK\n");

  for (DWORD i = 0; i < 2; ++i) {
    p.inputHeaders[i] = new (std::nothrow) MIDIHDR{};
    if (!p.inputHeaders[i]) return closeAndReturn(-1);
    p.inputHeaders[i]->lpData = reinterpret_cast<LPSTR>(p.sysexBuffers[i]);
    p.inputHeaders[i]->dwBufferLength = kSysexBufferSize;
    p.inputHeaders[i]->dwUser = i;
  }
  Queue().attach(p.ring, p.stamps);

  say("Opening input ...");
  r = midiInOpen(&p.inputHandle, static_cast<UINT>(inputDevice),
                 reinterpret_cast<DWORD_PTR>(&MidiInCallback), 0, CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    p.inputHandle = nullptr;
    return closeAndReturn(static_cast<int32_t>(r));
  }
  say("...OK\n");

  say("Starting input ...");
  const int32_t started = StartInput();
  if (started != 0) return closeAndReturn(started);
  say("...OK\n");
  return 0;
}

void ClosePort() {
  PortState& p = Port();
  if (p.outputHandle) {
    midiOutReset(p.outputHandle);
    midiOutClose(p.outputHandle);
    p.outputHandle = nullptr;
  }
  if (p.inputHandle) {
    ResetInputDevice();
    midiInClose(p.inputHandle);
    p.inputHandle = nullptr;
  }
  if (p.doneEvent) {
    CloseHandle(p.doneEvent);
    p.doneEvent = nullptr;
  }
  Queue().detach();
  freeArrayAndClear(p.ring);
  freeArrayAndClear(p.stamps);
  for (auto& buffer : p.sysexBuffers) freeArrayAndClear(buffer);
  for (auto& header : p.inputHeaders) freeAndClear(header);
  freeAndClear(p.outputHeader);
}

int32_t QueueInputBuffer(MIDIHDR* header) {
  HMIDIIN in = Port().inputHandle;
  header->dwFlags = 0;
  say(" midiInPrepareHeader...");
  if (midiInPrepareHeader(in, header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 1;
  say("OK\n");
  say(" midiInAddBuffer...");
  if (midiInAddBuffer(in, header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 1;
  say("OK\n");
  return 0;
}

int32_t StartInput() {
  PortState& p = Port();
  Queue().restart();
  for (MIDIHDR* header : p.inputHeaders) {
    if (!header) return 1;
    if (const int32_t r = QueueInputBuffer(header)) return r;
  }
  const MMRESULT r = midiInStart(p.inputHandle);
  if (r == MMSYSERR_NOERROR) Queue().clearOverflow();
  return static_cast<int32_t>(r);
}

MMRESULT ResetInputDevice() {
  PortState& p = Port();
  MMRESULT r = midiInReset(p.inputHandle);
  // A callback that was handing a filled buffer back while the reset ran can queue it again after
  // the reset took the others. Reset until both buffers are back, so that the driver holds none
  // when they are queued anew or freed (a bounded number of times: a driver that keeps one is
  // left to the close, which ignores its failure).
  const auto anyQueued = [&p] {
    for (MIDIHDR* header : p.inputHeaders)
      if (header && (__atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE)) return true;
    return false;
  };
  for (int again = 0; r == MMSYSERR_NOERROR && again < 4 && anyQueued(); ++again) r = midiInReset(p.inputHandle);
  if (r == MMSYSERR_NOERROR) Queue().clearCount();
  return r;
}

int32_t ResetInput() {
  const MMRESULT r = ResetInputDevice();
  if (r != MMSYSERR_NOERROR) return static_cast<int32_t>(r);
  return StartInput();
}

void CALLBACK MidiInCallback(HMIDIIN, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2) {
  switch (message) {
    case MIM_OPEN:
      say("CALLBACK says Opened!\n");
      break;
    case MIM_CLOSE:
      say("CALLBACK says Closed!\n");
      break;
    case MIM_DATA:
    case MIM_MOREDATA:
      Queue().onShortMessage(static_cast<uint32_t>(param1), static_cast<int32_t>(param2));
      break;
    case MIM_LONGDATA: {
      MIDIHDR* header = reinterpret_cast<MIDIHDR*>(param1);
      // Never trust a recorded length beyond the buffer the header carries.
      DWORD recorded = header->dwBytesRecorded;
      if (recorded > header->dwBufferLength) recorded = header->dwBufferLength;
      if (Queue().onLongBuffer(reinterpret_cast<const uint8_t*>(header->lpData), recorded,
                               static_cast<int32_t>(param2))) {
        if (const int32_t r = QueueInputBuffer(header)) {
          char text[64];
          std::snprintf(text, sizeof text, "CALLBACK: error requeueing header = %i\n", static_cast<int>(r));
          say(text);
        }
      }
      break;
    }
    case MIM_ERROR:
    case MIM_LONGERROR:
      break;
    default:
      say("Error in callback: received a message that isn't coded for.\n");
      break;
  }
}

int32_t WriteShortMessage(int32_t status, int32_t data1, int32_t data2) {
  const DWORD s = static_cast<DWORD>(status) & 0xFF;
  const DWORD d1 = static_cast<DWORD>(data1) & 0xFF;
  const DWORD d2 = static_cast<DWORD>(data2) & 0xFF;
  // Without a status byte of its own the message uses the previous status (running status).
  const DWORD packed = (s & 0x80) ? (s | d1 << 8 | d2 << 16) : (d1 | d2 << 8);
  return static_cast<int32_t>(midiOutShortMsg(Port().outputHandle, packed));
}

int32_t WriteLongMessage(void* data, int32_t length, int32_t timeoutMs) {
  PortState& p = Port();
  MIDIHDR* header = p.outputHeader;
  if (!header) return -1;
  header->lpData = static_cast<LPSTR>(data);
  header->dwBufferLength = static_cast<DWORD>(length);
  header->dwBytesRecorded = static_cast<DWORD>(length);
  header->dwFlags = 0;
  MMRESULT r = midiOutPrepareHeader(p.outputHandle, header, sizeof(MIDIHDR));
  if (r != MMSYSERR_NOERROR) return static_cast<int32_t>(r);
  if (!ResetEvent(p.doneEvent)) {
    midiOutUnprepareHeader(p.outputHandle, header, sizeof(MIDIHDR));
    return -1;
  }
  r = midiOutLongMsg(p.outputHandle, header, sizeof(MIDIHDR));
  if (r != MMSYSERR_NOERROR) {
    midiOutUnprepareHeader(p.outputHandle, header, sizeof(MIDIHDR));
    return static_cast<int32_t>(r);
  }
  if (!headerDone(header)) {
    const DWORD waited = WaitForSingleObject(p.doneEvent, static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_FAILED) {
      // The driver may still be reading the caller's bytes: take the message back before the
      // caller releases them, and leave the header unprepared for the next message.
      midiOutReset(p.outputHandle);
      midiOutUnprepareHeader(p.outputHandle, header, sizeof(MIDIHDR));
      return -1;
    }
    if (waited == WAIT_TIMEOUT) {
      say("Debugging: wait timed out.");
      midiOutReset(p.outputHandle);
    }
  }
  return static_cast<int32_t>(midiOutUnprepareHeader(p.outputHandle, header, sizeof(MIDIHDR)));
}

}  // namespace keyrail
