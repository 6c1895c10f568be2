// The loopback MIDI driver: a test-only stand-in for winmm.dll's MIDI functions, loaded in place
// of the system's winmm.dll beside Keyrail.dll in the tests (WINEDLLOVERRIDES=winmm=n,b).
//
// It behaves like a driver: a thread of its own makes the input callbacks (MIM_OPEN, MIM_DATA,
// MIM_LONGDATA into the queued buffers, MIM_CLOSE), buffers are handed back empty on midiInReset,
// long output is finished by that thread and signalled through the CALLBACK_EVENT event, and what
// the output sends comes back on the input of the same device pair. Tests steer it through the
// Loopback* exports (loopback_control.h).
#define _WINMM_
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_control.h"

namespace {

// One unit of work for the driver thread. The kind decides which fields count: kData uses packed
// and stamp, kLong uses bytes, stamp and step, kMessage uses message and the two params, kReset
// uses returned and inFlight, and kReturnInput uses bytes. kOpen and kClose need none.
struct Event {
  enum Kind { kOpen, kClose, kData, kLong, kMessage, kReset, kReturnInput } kind;
  explicit Event(Kind k) : kind(k) {}
  DWORD packed = 0;
  // Below 0 the driver's clock is read when the thread handles the event, not when it was queued.
  LONG stamp = -1;
  LONG step = 0;
  std::vector<BYTE> bytes;
  UINT message = 0;
  DWORD_PTR param1 = 0, param2 = 0;
  // kReset: buffers already taken out of Driver::buffers by whoever queued the event, so the
  // thread can touch them without the lock.
  std::vector<MIDIHDR*> returned;
  MIDIHDR* inFlight = nullptr;  // kReset: a buffer whose callback was under way when the reset came
};

// A long message sent and not yet finished. The copied pointer and length let finishOutput notice
// that the application changed the header meanwhile.
struct PendingOutput {
  MIDIHDR* header;
  ULONGLONG due;    // tick count; ~0 waits for a reset
  LPSTR data;       // the header's data and length when it was sent
  DWORD length;
  bool cancelled;   // by a reset that gives it back late: not played
};

// All the state of the one input and one output device, guarded by mutex. The lock is let go
// around callbacks, so fields can change between two steps of process.
struct Driver {
  std::mutex mutex;
  std::condition_variable wake;  // to the driver thread
  std::condition_variable idle;  // from the driver thread
  std::thread thread;
  // Lets drain and stopThreadIfUnused recognise a call made from inside a callback, where waiting
  // for the thread would never end.
  DWORD threadId = 0;
  bool stop = false;
  // True from taking an event until its callbacks have returned. An empty queue alone does not
  // mean the work is done, so drain checks both.
  bool busy = false;
  std::deque<Event> events;

  LONG inputs = 0, outputs = 0;
  std::string namePrefix = "Loopback";
  // input
  bool inOpen = false, started = false;
  UINT inDevice = 0;
  // A callback of 0 (opened with CALLBACK_NULL) makes call do nothing; events are still handled
  // and counted.
  DWORD_PTR callback = 0, instance = 0;
  ULONGLONG startTick = 0;
  // Filled from the front, so the buffer added first is used first.
  std::deque<MIDIHDR*> buffers;
  std::map<MIDIHDR*, LPSTR> bufferData;  // each queued buffer's data pointer when it was added
  LONG keepInputOnReset = 0;
  // output
  bool outOpen = false;
  UINT outDevice = 0;
  HANDLE outEvent = nullptr;
  // The last channel status sent, 0 when there is none to carry on from.
  DWORD runningStatus = 0;
  std::vector<PendingOutput> pending;
  LONG longOutputMode = kLongOutputAsync;
  LONG outputReset = kResetReturnsAtOnce;

  // One shot: stays armed until a reset finds at least one buffer queued.
  bool raceNextReset = false;
  // The device pair was unplugged while open: every call on its handles answers this code (its
  // close still frees the handle), until both are closed.
  UINT removed = 0;
  // By function name: the code to return and the calls left until it is returned, or -1 for every
  // call.
  std::map<std::string, std::pair<UINT, LONG>> failures;
  std::string callLog;
  // buffersQueued is not kept up to date here; LoopbackGetStats works it out for its copy.
  LoopbackStats stats{};
};

// Built on first use. The thread must have ended before this object is destroyed, because
// destroying a joinable std::thread terminates the process.
Driver& driver() {
  static Driver d;
  return d;
}

// The addresses of these two bytes serve as the device handles. They are only compared, and one of
// each is enough because only one input and one output can be open.
char inTag, outTag;
HMIDIIN inHandle() { return reinterpret_cast<HMIDIIN>(&inTag); }
HMIDIOUT outHandle() { return reinterpret_cast<HMIDIOUT>(&outTag); }

// Logs the call and tells whether a test asked it to fail (the code, else 0). Lock held.
UINT enter(Driver& d, const char* function) {
  if (!d.callLog.empty()) d.callLog += ",";
  d.callLog += function;
  auto it = d.failures.find(function);
  if (it == d.failures.end()) return 0;
  if (it->second.second < 0) return it->second.first;  // fails every time
  // With a count of 3 the first call leaves 2 and the second leaves 1, both going on normally; the
  // third reaches 0, returns the code and removes the entry.
  if (--it->second.second > 0) return 0;
  const UINT code = it->second.first;
  d.failures.erase(it);
  return code;
}

// The code a call on an open handle answers once its device has been unplugged (0: none).
UINT gone(const Driver& d) { return d.removed; }

// Length in bytes of a short message, status included: 0x90 gives 3, 0xC5 gives 2, 0xF8 gives 1. 0
// means it cannot go as a short message, as for a data byte or 0xF0.
int messageLength(DWORD status) {
  if (status < 0x80) return 0;
  if (status < 0xF0) return (status >> 4) == 0xC || (status >> 4) == 0xD ? 2 : 3;
  switch (status) {
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF6: case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF: return 1;
    default: return 0;
  }
}

// Milliseconds since midiInStart, the time base of the stamps given to the input callback.
LONG clockNow(Driver& d) { return static_cast<LONG>(GetTickCount64() - d.startTick); }

// Call this without the lock: the application may call back into the functions below, which take
// the same mutex, and it is not recursive.
void call(Driver& d, UINT message, DWORD_PTR p1, DWORD_PTR p2) {
  using Callback = void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
  if (d.callback) reinterpret_cast<Callback>(d.callback)(inHandle(), message, d.instance, p1, p2);
}

// Asked when a short message is sent, but for a long one only when it finishes, so input started
// in between still receives it.
bool looped(Driver& d) { return d.inOpen && d.started && d.outOpen && d.inDevice == d.outDevice; }

// Compares addresses only and does not look at the header's flags, which the application could
// have altered.
bool holdsOutput(const Driver& d, const MIDIHDR* h) {
  for (const PendingOutput& p : d.pending)
    if (p.header == h) return true;
  return false;
}
bool holdsInput(const Driver& d, const MIDIHDR* h) {
  return std::find(d.buffers.begin(), d.buffers.end(), h) != d.buffers.end();
}

// A header the driver holds was given to it again. Lock held.
bool reused(Driver& d, const MIDIHDR* h) {
  if (!holdsOutput(d, h) && !holdsInput(d, h)) return false;
  ++d.stats.heldHeaderReused;
  return true;
}

// Takes buffer H out of the queue to fill it: it must still carry the data pointer it had when it
// was added. Lock held.
void takeInput(Driver& d, MIDIHDR* h) {
  auto it = d.bufferData.find(h);
  if (it != d.bufferData.end() && it->second != h->lpData) ++d.stats.heldHeaderChanged;
  // Only the recorded pointer is dropped here; the callers take H out of d.buffers themselves.
  d.bufferData.erase(h);
}

// Call after the queue changes. The event being handled is not part of the backlog, since run
// removes it first.
void countEvents(Driver& d) {
  d.stats.eventsPending = static_cast<LONG>(d.events.size());
  d.stats.eventsPendingPeak = std::max(d.stats.eventsPendingPeak, d.stats.eventsPending);
}

// Finishes a long output message. Lock held.
void finishOutput(Driver& d, const PendingOutput& p, bool loopBack) {
  MIDIHDR* h = p.header;
  if (h->lpData != p.data || h->dwBufferLength != p.length) ++d.stats.heldHeaderChanged;
  if (loopBack && looped(d)) {
    Event e(Event::kLong);
    // The bytes are copied before the header is marked done, because from then on the application
    // may reuse or free the data.
    e.bytes.assign(reinterpret_cast<BYTE*>(h->lpData), reinterpret_cast<BYTE*>(h->lpData) + h->dwBufferLength);
    // Nothing is woken here: run looks at the queue right after finishing due output, and
    // midiOutLongMsg notifies the thread itself.
    d.events.push_back(std::move(e));
  }
  // MHDR_INQUEUE goes before MHDR_DONE is set, so an application polling for done does not find
  // the header still queued.
  __atomic_fetch_and(&h->dwFlags, ~static_cast<DWORD>(MHDR_INQUEUE), __ATOMIC_RELEASE);
  __atomic_fetch_or(&h->dwFlags, static_cast<DWORD>(MHDR_DONE), __ATOMIC_RELEASE);
  ++d.stats.longOutDone;
  // Signalled last, so that a thread woken by the event finds the flags already set.
  if (d.outEvent) SetEvent(d.outEvent);
}

// Handles one event. It is entered with the lock held and may return with or without it, which run
// puts right. Whatever needs the lock is done before the unlock that precedes each callback.
void process(Driver& d, Event& e, std::unique_lock<std::mutex>& lock) {
  switch (e.kind) {
    case Event::kOpen:
      lock.unlock();
      call(d, MIM_OPEN, 0, 0);
      break;
    case Event::kClose:
      lock.unlock();
      call(d, MIM_CLOSE, 0, 0);
      break;
    case Event::kData: {
      // Input that was queued while started is still dropped if a stop or reset came before its
      // turn.
      if (!d.started) return;
      const LONG stamp = e.stamp < 0 ? clockNow(d) : e.stamp;
      ++d.stats.shortIn;
      lock.unlock();
      call(d, MIM_DATA, e.packed, static_cast<DWORD_PTR>(stamp));
      break;
    }
    case Event::kLong: {
      size_t at = 0;
      // K counts the buffers used. Ten bytes into buffers of 4 arrive as 4, 4 and 2; with a stamp
      // of 100 and a step of 5 they are stamped 100, 105 and 110.
      for (LONG k = 0; at < e.bytes.size(); ++k) {
        // The round before let go of the lock for its callback. Input may have been stopped
        // meanwhile, so started is checked again for every buffer.
        if (!lock.owns_lock()) lock.lock();
        if (!d.started) return;
        // The rest of the message is lost: ten bytes with a single buffer of 4 add 6 to bytesLost.
        // If the callback queued its buffer again, that buffer is found here and the message goes
        // on.
        if (d.buffers.empty()) {
          d.stats.bytesLost += static_cast<LONG>(e.bytes.size() - at);
          return;
        }
        MIDIHDR* h = d.buffers.front();
        d.buffers.pop_front();
        takeInput(d, h);
        const size_t n = std::min<size_t>(e.bytes.size() - at, h->dwBufferLength);
        std::memcpy(h->lpData, e.bytes.data() + at, n);
        h->dwBytesRecorded = static_cast<DWORD>(n);
        // Done before the callback, which may hand the buffer straight back: midiInAddBuffer
        // refuses a header still marked MHDR_INQUEUE.
        h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        at += n;
        const LONG stamp = e.stamp < 0 ? clockNow(d) : e.stamp + k * e.step;
        ++d.stats.longIn;
        lock.unlock();
        call(d, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h), static_cast<DWORD_PTR>(stamp));
      }
      break;
    }
    case Event::kMessage:
      lock.unlock();
      call(d, e.message, e.param1, e.param2);
      break;
    case Event::kReturnInput: {  // a driver giving back late what it kept, filled
      // Works on a copy of the queue, because the callbacks may add buffers again; each one held
      // now is given back once. Started is not checked, since this is meant to work after a reset.
      std::vector<MIDIHDR*> kept(d.buffers.begin(), d.buffers.end());
      d.buffers.clear();
      for (MIDIHDR* h : kept) {
        takeInput(d, h);
        // Each buffer gets the data from its start, not a further part of it as in kLong.
        const size_t n = std::min<size_t>(e.bytes.size(), h->dwBufferLength);
        std::memcpy(h->lpData, e.bytes.data(), n);
        h->dwBytesRecorded = static_cast<DWORD>(n);
        h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      }
      lock.unlock();
      for (MIDIHDR* h : kept) call(d, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h), 0);
      break;
    }
    case Event::kReset:
      lock.unlock();
      // The buffer needs room for the three bytes written here. It arrives with data, ahead of the
      // others, which come back empty.
      if (MIDIHDR* h = e.inFlight) {  // its callback ends after the reset took the other buffers
        static const BYTE kSysex[] = {0xF0, 0x7D, 0xF7};
        std::memcpy(h->lpData, kSysex, sizeof kSysex);
        h->dwBytesRecorded = sizeof kSysex;
        h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        call(d, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h), 0);
      }
      for (MIDIHDR* h : e.returned) {
        // Zero bytes recorded is how the application tells a returned buffer from one holding
        // input.
        h->dwBytesRecorded = 0;
        h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        call(d, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h), 0);
      }
      break;
  }
}

// The driver thread's loop: finish the output that is due, handle one event, then start over, so a
// long backlog of events does not hold up timed output. The lock is held except during callbacks
// and waits.
void run(Driver& d) {
  std::unique_lock<std::mutex> lock(d.mutex);
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    // Becomes the earliest due time still ahead; ~0 means nothing is timed.
    ULONGLONG next = ~0ull;
    for (size_t i = 0; i < d.pending.size();) {
      if (d.pending[i].due <= now) {
        // Copied before the erase, which invalidates the element. The index stays put because the
        // next message moves into this place.
        const PendingOutput p = d.pending[i];
        d.pending.erase(d.pending.begin() + static_cast<long>(i));
        // A cancelled message is still marked done and signalled, but its bytes are not looped
        // back.
        finishOutput(d, p, !p.cancelled);
      } else {
        next = std::min(next, d.pending[i].due);
        ++i;
      }
    }
    if (!d.events.empty()) {
      // Moved out of the queue first, because others may add events while process has let go of
      // the lock.
      Event e = std::move(d.events.front());
      d.events.pop_front();
      countEvents(d);
      d.busy = true;
      process(d, e, lock);
      if (!lock.owns_lock()) lock.lock();
      d.busy = false;
      d.idle.notify_all();
      continue;
    }
    // Looked at only once the queue is empty, so events queued before the stop are still
    // delivered.
    if (d.stop) break;
    d.idle.notify_all();
    if (next == ~0ull) {
      d.wake.wait(lock);
    } else {
      // Everything due by now was finished above, so the difference is above 0: at tick 1000 with
      // output due at 1050 it waits 50 ms, or less if notified.
      d.wake.wait_for(lock, std::chrono::milliseconds(next - now));
    }
  }
}

// Waits until the driver thread has nothing left to do. Lock held.
void drain(Driver& d, std::unique_lock<std::mutex>& lock) {
  // On the driver thread busy stays true until the current callback returns, so waiting here would
  // block for good. Without a thread nobody would empty the queue.
  if (GetCurrentThreadId() == d.threadId || !d.thread.joinable()) return;
  d.wake.notify_all();
  // Long output waiting for its due time or a reset does not count; this can return while such a
  // message is still pending.
  d.idle.wait(lock, [&] { return d.events.empty() && !d.busy; });
}

// One thread serves both devices, so the second open finds it running. Called with the lock held:
// the new thread gets no further than run's first line until the caller releases the lock or waits
// in drain.
void startThread(Driver& d) {
  if (d.thread.joinable()) return;
  d.stop = false;
  d.thread = std::thread([&d] {
    d.threadId = GetCurrentThreadId();
    run(d);
  });
}

// Ends the thread once neither device is open. Called without the lock.
void stopThreadIfUnused(Driver& d) {
  std::thread t;
  {
    std::unique_lock<std::mutex> lock(d.mutex);
    // A thread cannot join itself, so a close made from a callback leaves it running.
    if (d.inOpen || d.outOpen || !d.thread.joinable() || GetCurrentThreadId() == d.threadId) return;
    d.stop = true;
    d.wake.notify_all();
    // Moved out under the lock, so another caller finds nothing to join. The join comes after the
    // lock is released, because run needs the mutex to see stop and leave.
    t = std::move(d.thread);
  }
  t.join();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.threadId = 0;
}

// Queues an event and wakes the driver thread. Lock held; events run in the order they are pushed.
void push(Driver& d, Event e) {
  d.events.push_back(std::move(e));
  countEvents(d);
  d.wake.notify_all();
}

}  // namespace

extern "C" {

// ---- devices ------------------------------------------------------------------------------

UINT WINAPI midiInGetNumDevs(void) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Logged only: the result is a device count, so a code set by LoopbackFailCall is not returned.
  enter(d, "midiInGetNumDevs");
  return static_cast<UINT>(d.inputs);
}

UINT WINAPI midiOutGetNumDevs(void) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  enter(d, "midiOutGetNumDevs");
  return static_cast<UINT>(d.outputs);
}

// Shared by both caps functions. Nothing is written to the name until the size has been checked.
// With the default prefix input 0 is named "Loopback In 0", cut to MAXPNAMELEN with its
// terminator.
static MMRESULT fillName(Driver& d, const char* function, UINT_PTR id, bool input, char* name, UINT size,
                         UINT expected) {
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, function)) return code;
  if (id >= static_cast<UINT_PTR>(input ? d.inputs : d.outputs)) return MMSYSERR_BADDEVICEID;
  if (size < expected) return MMSYSERR_INVALPARAM;
  std::snprintf(name, MAXPNAMELEN, "%s %s %u", d.namePrefix.c_str(), input ? "In" : "Out", static_cast<unsigned>(id));
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInGetDevCapsA(UINT_PTR id, LPMIDIINCAPSA caps, UINT size) {
  // Clears no more than the caller says it has, as this happens before the size is checked.
  std::memset(caps, 0, std::min<UINT>(size, sizeof *caps));
  return fillName(driver(), "midiInGetDevCapsA", id, true, caps->szPname, size, sizeof *caps);
}

MMRESULT WINAPI midiOutGetDevCapsA(UINT_PTR id, LPMIDIOUTCAPSA caps, UINT size) {
  std::memset(caps, 0, std::min<UINT>(size, sizeof *caps));
  const MMRESULT r = fillName(driver(), "midiOutGetDevCapsA", id, false, caps->szPname, size, sizeof *caps);
  if (r == MMSYSERR_NOERROR) {
    // Set only after success, when the size is known to cover the whole structure.
    caps->wTechnology = MOD_MIDIPORT;
    caps->wChannelMask = 0xFFFF;
  }
  return r;
}

// ---- input --------------------------------------------------------------------------------

MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  Driver& d = driver();
  std::unique_lock<std::mutex> lock(d.mutex);
  // All checks come before the first change, so a refused open leaves the driver as it was.
  if (UINT code = enter(d, "midiInOpen")) return code;
  if (id >= static_cast<UINT>(d.inputs)) return MMSYSERR_BADDEVICEID;
  if (d.inOpen) return MMSYSERR_ALLOCATED;
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_FUNCTION && (flags & CALLBACK_TYPEMASK) != CALLBACK_NULL)
    return MMSYSERR_INVALFLAG;
  d.inOpen = true;
  d.started = false;
  d.inDevice = id;
  d.callback = (flags & CALLBACK_TYPEMASK) == CALLBACK_FUNCTION ? callback : 0;
  d.instance = instance;
  d.stats.inputOpen = 1;
  *handle = inHandle();
  // The thread must exist before the drain below, which returns at once without one and would
  // leave MIM_OPEN undelivered.
  startThread(d);
  push(d, Event(Event::kOpen));
  drain(d, lock);  // the open notification arrives while midiInOpen runs
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInClose(HMIDIIN h) {
  Driver& d = driver();
  {
    std::unique_lock<std::mutex> lock(d.mutex);
    if (UINT code = enter(d, "midiInClose")) return code;
    if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
    // The application has to get its buffers back with midiInReset first. After a removal the
    // close goes through regardless, since reset then only answers the removal code.
    if (!d.buffers.empty() && !d.removed) return MIDIERR_STILLPLAYING;
    d.buffers.clear();
    d.started = false;
    push(d, Event(Event::kClose));
    // MIM_CLOSE must have been delivered before the callback is cleared below, as call reads it
    // from there.
    drain(d, lock);
    d.inOpen = false;
    d.callback = 0;
    d.stats.inputOpen = 0;
    d.stats.inputStarted = 0;
    // The removal ends with the last close; until then the other device's calls keep answering its
    // code.
    if (!d.outOpen) d.removed = 0;
  }
  // Outside the block above, because it takes the mutex itself.
  stopThreadIfUnused(d);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInPrepareHeader(HMIDIIN h, LPMIDIHDR header, UINT size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiInPrepareHeader")) return code;
  // Comes after enter, so calls made after a removal are still logged and a failure set by a test
  // takes precedence.
  if (UINT code = gone(d)) return code;
  if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(MIDIHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
  if (reused(d, header)) return MIDIERR_STILLPLAYING;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInUnprepareHeader(HMIDIIN h, LPMIDIHDR header, UINT size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiInUnprepareHeader")) return code;
  if (UINT code = gone(d)) return code;
  if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInAddBuffer(HMIDIIN h, LPMIDIHDR header, UINT size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiInAddBuffer")) return code;
  if (UINT code = gone(d)) return code;
  if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  // Catches a header held by the driver even if the application cleared its flags; the flag check
  // below catches one marked as queued that the driver does not hold.
  if (reused(d, header)) return MIDIERR_STILLPLAYING;
  if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
  header->dwBytesRecorded = 0;
  d.buffers.push_back(header);
  // Remembered so that takeInput can tell whether the pointer was changed while queued.
  d.bufferData[header] = header->lpData;
  d.wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInStart(HMIDIIN h) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiInStart")) return code;
  if (UINT code = gone(d)) return code;
  if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
  // Starting again while started does not move the zero point of the stamps.
  if (!d.started) d.startTick = GetTickCount64();
  d.started = true;
  d.stats.inputStarted = 1;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInStop(HMIDIIN h) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiInStop")) return code;
  if (UINT code = gone(d)) return code;
  if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
  // The buffers stay queued, unlike after midiInReset.
  d.started = false;
  d.stats.inputStarted = 0;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInReset(HMIDIIN h) {
  Driver& d = driver();
  std::unique_lock<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiInReset")) return code;
  if (UINT code = gone(d)) return code;
  if (h != inHandle() || !d.inOpen) return MMSYSERR_INVALHANDLE;
  ++d.stats.inResets;
  d.started = false;
  d.stats.inputStarted = 0;
  Event e(Event::kReset);
  if (d.raceNextReset && !d.buffers.empty()) {
    d.raceNextReset = false;
    // Out of the queue before the rest is collected, so it is delivered once, as filled, and is
    // not among those returned empty.
    e.inFlight = d.buffers.front();
    d.buffers.pop_front();
    takeInput(d, e.inFlight);
  }
  // With four buffers queued and a count of 1 the oldest stays and three go back. A negative count
  // keeps none, and one above the queue's size keeps them all.
  const size_t keep = std::min<size_t>(d.buffers.size(), static_cast<size_t>(std::max<LONG>(0, d.keepInputOnReset)));
  e.returned.assign(d.buffers.begin() + static_cast<long>(keep), d.buffers.end());
  d.buffers.erase(d.buffers.begin() + static_cast<long>(keep), d.buffers.end());
  for (MIDIHDR* returned : e.returned) takeInput(d, returned);
  push(d, std::move(e));
  drain(d, lock);  // every buffer is back before the reset returns
  return MMSYSERR_NOERROR;
}

// ---- output -------------------------------------------------------------------------------

MMRESULT WINAPI midiOutOpen(LPHMIDIOUT handle, UINT id, DWORD_PTR callback, DWORD_PTR, DWORD flags) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiOutOpen")) return code;
  if (id >= static_cast<UINT>(d.outputs)) return MMSYSERR_BADDEVICEID;
  if (d.outOpen) return MMSYSERR_ALLOCATED;
  // Output reports through an event or not at all; a callback function is refused.
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_EVENT && (flags & CALLBACK_TYPEMASK) != CALLBACK_NULL)
    return MMSYSERR_INVALFLAG;
  d.outOpen = true;
  d.outDevice = id;
  d.outEvent = (flags & CALLBACK_TYPEMASK) == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(callback) : nullptr;
  d.runningStatus = 0;
  d.stats.outputOpen = 1;
  if (d.outEvent) SetEvent(d.outEvent);  // MOM_OPEN
  *handle = outHandle();
  // Needed even without input, since this thread finishes delayed long messages.
  startThread(d);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutClose(HMIDIOUT h) {
  Driver& d = driver();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (UINT code = enter(d, "midiOutClose")) return code;
    if (h != outHandle() || !d.outOpen) return MMSYSERR_INVALHANDLE;
    // Long output still under way must be finished or reset first, unless the device was removed.
    if (!d.pending.empty() && !d.removed) return MIDIERR_STILLPLAYING;
    d.pending.clear();
    if (d.outEvent) SetEvent(d.outEvent);  // MOM_CLOSE
    d.outOpen = false;
    d.outEvent = nullptr;
    d.stats.outputOpen = 0;
    if (!d.inOpen) d.removed = 0;
  }
  stopThreadIfUnused(d);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutShortMsg(HMIDIOUT h, DWORD packed) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiOutShortMsg")) return code;
  if (UINT code = gone(d)) return code;
  if (h != outHandle() || !d.outOpen) return MMSYSERR_INVALHANDLE;
  // Counted before the message is examined, so one that is then ignored still shows up.
  ++d.stats.shortOut;
  d.stats.lastShortOut = packed;
  DWORD message = packed;
  DWORD status = packed & 0xFF;
  if (status < 0x80) {  // running status: the data bytes follow the previous status
    if (!d.runningStatus) return MMSYSERR_NOERROR;
    status = d.runningStatus;
    // After 0x90 the packed value 0x403C becomes 0x403C90: the old status in the low byte, the two
    // data bytes moved up.
    message = status | (packed & 0xFFFF) << 8;
  } else if (status < 0xF0) {
    // Statuses from 0xF8 up match no branch here, so real-time messages leave running status
    // alone.
    d.runningStatus = status;
  } else if (status < 0xF8) {
    d.runningStatus = 0;  // system common cancels running status
  }
  const int length = messageLength(status);
  if (length == 0) return MMSYSERR_NOERROR;
  // Clears bytes that are not part of the message: 0x7F05C0, a two-byte program change, comes back
  // as 0x05C0.
  message &= length == 1 ? 0xFF : length == 2 ? 0xFFFF : 0xFFFFFF;
  if (looped(d)) {
    Event e(Event::kData);
    e.packed = message;
    push(d, std::move(e));
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT h, LPMIDIHDR header, UINT size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiOutPrepareHeader")) return code;
  if (UINT code = gone(d)) return code;
  if (h != outHandle() || !d.outOpen) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(MIDIHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
  if (reused(d, header)) return MIDIERR_STILLPLAYING;
  // Preparing a prepared header again does not count, which keeps the figure in step with the
  // decrement in midiOutUnprepareHeader.
  if (!(header->dwFlags & MHDR_PREPARED)) ++d.stats.outPrepared;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT h, LPMIDIHDR header, UINT size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiOutUnprepareHeader")) return code;
  if (UINT code = gone(d)) return code;
  if (h != outHandle() || !d.outOpen) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  // Pairs with the release in finishOutput.
  if (__atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  if (header->dwFlags & MHDR_PREPARED) --d.stats.outPrepared;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutLongMsg(HMIDIOUT h, LPMIDIHDR header, UINT size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiOutLongMsg")) return code;
  if (UINT code = gone(d)) return code;
  if (h != outHandle() || !d.outOpen) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if (reused(d, header)) return MIDIERR_STILLPLAYING;
  if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
  ++d.stats.longOut;
  // Starts with no due time, so only a reset or a removal ends it; the delay modes below set one.
  const PendingOutput sent{header, ~0ull, header->lpData, header->dwBufferLength, false};
  switch (d.longOutputMode) {
    case kLongOutputAtOnce:
      finishOutput(d, sent, true);
      // The message may have been looped back as a new event, which the thread has to pick up.
      d.wake.notify_all();
      break;
    case kLongOutputNever:
      d.pending.push_back(sent);
      break;
    case kLongOutputBreakEvent:
      if (d.outEvent) CloseHandle(d.outEvent);
      // Forgotten at once, so the driver does not signal the handle it just closed. The message
      // stays pending.
      d.outEvent = nullptr;
      d.pending.push_back(sent);
      break;
    default: {
      PendingOutput later = sent;
      // Mode 0 is due at once and finished on the thread's next pass; 20 makes it due 20 ms from
      // now.
      later.due = GetTickCount64() + static_cast<ULONGLONG>(std::max<LONG>(0, d.longOutputMode));
      d.pending.push_back(later);
      d.wake.notify_all();
      break;
    }
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutReset(HMIDIOUT h) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (UINT code = enter(d, "midiOutReset")) return code;
  if (UINT code = gone(d)) return code;
  if (h != outHandle() || !d.outOpen) return MMSYSERR_INVALHANDLE;
  ++d.stats.outResets;
  d.runningStatus = 0;
  if (d.outputReset == kResetReturnsAtOnce) {
    // Finished in the order sent, on the calling thread and without looping back.
    for (const PendingOutput& p : d.pending) finishOutput(d, p, false);
    d.pending.clear();
    return MMSYSERR_NOERROR;
  }
  // A driver that gives them back late, or keeps them: they stay under way, played no more.
  const ULONGLONG due = d.outputReset == kResetKeeps ? ~0ull : GetTickCount64() + static_cast<ULONGLONG>(d.outputReset);
  for (PendingOutput& p : d.pending) {
    p.cancelled = true;
    if (due < p.due) p.due = due;
  }
  d.wake.notify_all();
  return MMSYSERR_NOERROR;
}

// ---- control ------------------------------------------------------------------------------

void WINAPI LoopbackSetDevices(LONG inputs, LONG outputs, const char* namePrefix) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.inputs = inputs;
  d.outputs = outputs;
  // A null prefix keeps the one set before.
  if (namePrefix) d.namePrefix = namePrefix;
}

BOOL WINAPI LoopbackInjectShort(DWORD packed, LONG stamp) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Input that is open but not started passes this check and returns TRUE; process then drops the
  // event unless input has been started by its turn.
  if (!d.inOpen || d.removed) return FALSE;
  Event e(Event::kData);
  e.packed = packed;
  e.stamp = stamp;
  push(d, std::move(e));
  return TRUE;
}

BOOL WINAPI LoopbackInjectLong(const BYTE* data, DWORD length, LONG stamp, LONG stampStep) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.inOpen || d.removed) return FALSE;
  Event e(Event::kLong);
  // Copied, so the caller's data need not outlive the call.
  e.bytes.assign(data, data + length);
  e.stamp = stamp;
  e.step = stampStep;
  push(d, std::move(e));
  return TRUE;
}

BOOL WINAPI LoopbackInjectMessage(UINT message, DWORD_PTR param1, DWORD_PTR param2) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Not refused after a removal, and process does not ask whether input was started: the message
  // goes out as given.
  if (!d.inOpen) return FALSE;
  Event e(Event::kMessage);
  e.message = message;
  e.param1 = param1;
  e.param2 = param2;
  push(d, std::move(e));
  return TRUE;
}

void WINAPI LoopbackSync(void) {
  Driver& d = driver();
  std::unique_lock<std::mutex> lock(d.mutex);
  drain(d, lock);
}

void WINAPI LoopbackSetLongOutput(LONG mode) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Affects messages sent from now on; those already pending keep their due time.
  d.longOutputMode = mode;
}

void WINAPI LoopbackRaceNextReset(void) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.raceNextReset = true;
}

void WINAPI LoopbackFailCall(const char* function, UINT code, LONG count) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (code == 0) {
    d.failures.erase(function);
    return;
  }
  // Any negative count is stored as -1 and 0 counts as 1. An earlier entry for the same function
  // is replaced.
  d.failures[function] = {code, count < 0 ? -1 : count < 1 ? 1 : count};
}

void WINAPI LoopbackKeepInputOnReset(LONG count) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.keepInputOnReset = count;
}

void WINAPI LoopbackReturnInput(const BYTE* data, DWORD length) {
  Driver& d = driver();
  std::unique_lock<std::mutex> lock(d.mutex);
  // Without a thread the event would sit in the queue until a later open ran it.
  if (!d.thread.joinable()) return;
  Event e(Event::kReturnInput);
  e.bytes.assign(data, data + length);
  push(d, std::move(e));
  // The buffers have been through the callback when this returns, unless it was called from a
  // callback itself.
  drain(d, lock);
}

void WINAPI LoopbackSetOutputReset(LONG mode) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.outputReset = mode;
}

LONG WINAPI LoopbackHeld(BOOL output, MIDIHDR** headers, LONG capacity) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  std::vector<MIDIHDR*> held;
  if (output) {
    for (const PendingOutput& p : d.pending) held.push_back(p.header);
  } else {
    held.assign(d.buffers.begin(), d.buffers.end());
  }
  // Copies at most CAPACITY, but the full number is returned, so a capacity of 0 just asks how
  // many there are.
  for (LONG i = 0; i < capacity && i < static_cast<LONG>(held.size()); ++i) headers[i] = held[static_cast<size_t>(i)];
  return static_cast<LONG>(held.size());
}

void WINAPI LoopbackRemove(UINT code) {
  Driver& d = driver();
  std::unique_lock<std::mutex> lock(d.mutex);
  drain(d, lock);  // what was under way before the device went arrives first
  if (!d.inOpen && !d.outOpen) return;
  // Set before the buffers go back, so a callback that tries to queue its buffer again gets this
  // code instead of succeeding.
  d.removed = code ? code : MMSYSERR_NODRIVER;
  d.inputs = d.outputs = 0;
  d.started = false;
  d.stats.inputStarted = 0;
  // The input buffers come back empty, as a reset gives them; long output under way is ended
  // unplayed.
  Event e(Event::kReset);
  e.returned.assign(d.buffers.begin(), d.buffers.end());
  for (MIDIHDR* h : e.returned) takeInput(d, h);
  d.buffers.clear();
  for (const PendingOutput& p : d.pending) finishOutput(d, p, false);
  d.pending.clear();
  // With only the output open there is no callback to give anything back to.
  if (d.inOpen) push(d, std::move(e));
  drain(d, lock);
}

void WINAPI LoopbackUnplug(void) {
  Driver& d = driver();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Everything held is simply forgotten: the headers' flags stay as they are and the output
    // event is not signalled.
    d.events.clear();
    d.buffers.clear();
    d.bufferData.clear();
    d.pending.clear();
    d.inOpen = d.outOpen = d.started = false;
    d.callback = 0;
    d.outEvent = nullptr;
    d.stats.inputOpen = d.stats.outputOpen = d.stats.inputStarted = 0;
    countEvents(d);
  }
  stopThreadIfUnused(d);
}

void WINAPI LoopbackGetStats(LoopbackStats* stats) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  *stats = d.stats;
  stats->buffersQueued = static_cast<LONG>(d.buffers.size());
}

void WINAPI LoopbackTakeCallLog(char* buffer, DWORD size) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Returns before the clear, so the log is kept when there is no room at all; otherwise what does
  // not fit is lost.
  if (size == 0) return;
  const size_t n = std::min<size_t>(d.callLog.size(), size - 1);
  std::memcpy(buffer, d.callLog.data(), n);
  buffer[n] = '\0';
  d.callLog.clear();
}

}  // extern "C"
