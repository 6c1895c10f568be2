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
bool headerQueued(MIDIHDR* header) {
  return header && (__atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE) != 0;
}

// How long a close waits for a driver that hands a buffer or header back after its reset has
// returned, before it leaves that memory to the driver.
constexpr DWORD kLateReturnGraceMs = 250;

template <typename Held>
bool stillHeldAfterGrace(Held held) {
  const ULONGLONG start = GetTickCount64();
  while (held()) {
    if (GetTickCount64() - start >= kLateReturnGraceMs) return true;
    Sleep(1);
  }
  return false;
}

bool anyInputQueued(const PortState& p) {
  for (MIDIHDR* header : p.inputHeaders)
    if (headerQueued(header)) return true;
  return false;
}

bool anyOutputQueued(const PortState& p) {
  if (headerQueued(p.outputHeader)) return true;
  for (MIDIHDR* h = p.keptOutput; h; h = reinterpret_cast<MIDIHDR*>(h->dwUser))
    if (headerQueued(h)) return true;
  return false;
}

// The instance value the open input device was given. The driver passes it to every callback;
// a callback with another one comes from a device that could not be closed and is ignored, so
// it neither writes into the queue of a later port nor queues that device's buffer on it.
std::atomic<DWORD_PTR> g_inputInstance{0};
DWORD_PTR g_lastInstance = 0;

// A reference on this module from the input device's open until its close: the driver calls
// MidiInCallback from a thread of its own while the device is open, and a runtime that frees the
// library meanwhile (a Java class loader going) must leave the code in place. It is taken and
// given back inside the natives, while the runtime holds a reference of its own, so giving it
// back never unmaps the code under the thread doing it. A device that could not be closed may
// still call back at any time: the module then stays loaded for the life of the process.
HMODULE g_moduleReference = nullptr;

bool referenceModule() {
  if (g_moduleReference != nullptr) return true;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&MidiInCallback), &g_moduleReference) != 0;
}

void releaseModule(bool deviceLeftOpen) {
  if (g_moduleReference == nullptr) return;
  if (deviceLeftOpen) {
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&MidiInCallback), &pinned);
  }
  FreeLibrary(g_moduleReference);
  g_moduleReference = nullptr;
}

// Waits until the driver marks HEADER done, up to TIMEOUTMS (INFINITE: without limit). The
// event is also signalled when a header kept after an earlier time-out comes back late: a signal
// that leaves HEADER not done is not its completion, and the wait goes on in short slices, since
// its own signal may have come just before the event was reset.
DWORD waitUntilDone(HANDLE event, MIDIHDR* header, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  bool foreignSignal = false;
  for (;;) {
    if (headerDone(header)) return WAIT_OBJECT_0;
    DWORD wait = timeoutMs;
    if (timeoutMs != INFINITE) {
      const ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= timeoutMs) return WAIT_TIMEOUT;
      wait = static_cast<DWORD>(timeoutMs - elapsed);
    }
    if (foreignSignal && wait > 10) wait = 10;
    const DWORD waited = WaitForSingleObject(event, wait);
    if (waited == WAIT_FAILED) return WAIT_FAILED;
    if (waited == WAIT_OBJECT_0 && !headerDone(header)) {
      foreignSignal = true;
      ResetEvent(event);
    }
  }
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
  if (!referenceModule()) return closeAndReturn(-1);
  const DWORD_PTR instance = ++g_lastInstance;
  g_inputInstance.store(instance, std::memory_order_release);
  r = midiInOpen(&p.inputHandle, static_cast<UINT>(inputDevice),
                 reinterpret_cast<DWORD_PTR>(&MidiInCallback), instance, CALLBACK_FUNCTION);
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
  // Output: after the reset the driver should hold no header. One it keeps (even past a short
  // grace for one handing it back late), or a device that refuses to close and may still signal
  // the event, keeps the headers and the event: they are left allocated, not freed.
  bool outputHeld = false;
  if (p.outputHandle) {
    midiOutReset(p.outputHandle);
    outputHeld = stillHeldAfterGrace([&p] { return anyOutputQueued(p); });
    if (midiOutClose(p.outputHandle) != MMSYSERR_NOERROR) outputHeld = true;
    p.outputHandle = nullptr;
  }
  if (p.doneEvent) {
    if (!outputHeld) CloseHandle(p.doneEvent);
    p.doneEvent = nullptr;
  }
  if (outputHeld) {
    p.outputHeader = nullptr;
    p.keptOutput = nullptr;
  }
  while (MIDIHDR* kept = p.keptOutput) {
    p.keptOutput = reinterpret_cast<MIDIHDR*>(kept->dwUser);
    delete kept;
  }
  freeAndClear(p.outputHeader);

  // Input: the same for the buffers, and for the queue's storage, which the callback of a device
  // that could not be closed may still reach.
  bool inputHeld = false;
  if (p.inputHandle) {
    inputHeld = ResetInputDevice() != MMSYSERR_NOERROR;
    if (stillHeldAfterGrace([&p] { return anyInputQueued(p); })) inputHeld = true;
    if (midiInClose(p.inputHandle) != MMSYSERR_NOERROR) inputHeld = true;
    p.inputHandle = nullptr;
  }
  releaseModule(inputHeld);
  g_inputInstance.store(0, std::memory_order_release);
  Queue().detach();
  Queue().clearCount();  // nothing can be read any more, even where the reset failed
  if (inputHeld) {
    p.ring = nullptr;
    p.stamps = nullptr;
    for (auto& buffer : p.sysexBuffers) buffer = nullptr;
    for (auto& header : p.inputHeaders) header = nullptr;
  }
  freeArrayAndClear(p.ring);
  freeArrayAndClear(p.stamps);
  for (auto& buffer : p.sysexBuffers) freeArrayAndClear(buffer);
  for (auto& header : p.inputHeaders) freeAndClear(header);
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
  // when they are queued anew or freed (a bounded number of times: a buffer a driver keeps is
  // never queued again, and the close leaves it to the driver).
  for (int again = 0; r == MMSYSERR_NOERROR && again < 4 && anyInputQueued(p); ++again)
    r = midiInReset(p.inputHandle);
  if (r == MMSYSERR_NOERROR) Queue().clearCount();
  return r;
}

int32_t ResetInput() {
  const MMRESULT r = ResetInputDevice();
  if (r != MMSYSERR_NOERROR) return static_cast<int32_t>(r);
  // A buffer the driver kept through its reset is still its own: preparing and queueing it again
  // would rewrite a header it holds.
  if (anyInputQueued(Port())) return MIDIERR_STILLPLAYING;
  return StartInput();
}

void CALLBACK MidiInCallback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
  if ((message == MIM_DATA || message == MIM_MOREDATA || message == MIM_LONGDATA) &&
      instance != g_inputInstance.load(std::memory_order_acquire))
    return;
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

int32_t WriteLongMessage(void* data, int32_t length, int32_t timeoutMs, bool* driverKeepsData) {
  *driverKeepsData = false;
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
  const DWORD waited = waitUntilDone(p.doneEvent, header, static_cast<DWORD>(timeoutMs));
  if (waited == WAIT_OBJECT_0) return static_cast<int32_t>(midiOutUnprepareHeader(p.outputHandle, header, sizeof(MIDIHDR)));

  // Timed out, or the wait failed: the driver may still be reading the caller's bytes. The reset
  // takes the message back, and the header is unprepared for the next message.
  if (waited == WAIT_TIMEOUT) say("Debugging: wait timed out.");
  midiOutReset(p.outputHandle);
  r = midiOutUnprepareHeader(p.outputHandle, header, sizeof(MIDIHDR));
  if (r == MIDIERR_STILLPLAYING || headerQueued(header)) {
    // The driver kept the header past its reset: it may still read the bytes and will write the
    // header when it gives it back. Both stay as they are; the next message gets a header of
    // its own.
    header->dwUser = reinterpret_cast<DWORD_PTR>(p.keptOutput);
    p.keptOutput = header;
    p.outputHeader = new (std::nothrow) MIDIHDR{};
    *driverKeepsData = true;
    return r == MMSYSERR_NOERROR ? MIDIERR_STILLPLAYING : static_cast<int32_t>(r);
  }
  return waited == WAIT_FAILED ? -1 : static_cast<int32_t>(r);
}

}  // namespace keyrail
