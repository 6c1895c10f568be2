// Soak of the MIDI port: 1,000 rounds of nOpen and nClose on the loopback driver while another
// thread keeps short and long input arriving, and the Java side reads what came in. After every
// close nothing may be left open or queued in the driver; memory and handles stay flat.
// Runs beside the loopback winmm.dll (WINEDLLOVERRIDES=winmm=n,b).
//   midi_soak [ROUNDS] [quiet|steady|driver]
//     quiet:  no input arrives;
//     steady: the port is opened once and stays open (to tell the port's share from the input's);
//     driver: the loopback driver alone, opened and closed through winmm without Keyrail, with
//             the same input (the stand-in's own share).
#include <windows.h>
#include <mmsystem.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "keyrail_fixture.h"
#include "process_figures.h"

namespace {

// The loopback devices opened straight through the winmm.dll that Keyrail loaded, with a
// callback that gives each filled buffer back: the driver's work without the port's.
struct BareDriver {
  using InOpen = MMRESULT(WINAPI*)(LPHMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD);
  using InFn = MMRESULT(WINAPI*)(HMIDIIN);
  using InHeaderFn = MMRESULT(WINAPI*)(HMIDIIN, LPMIDIHDR, UINT);
  using OutOpen = MMRESULT(WINAPI*)(LPHMIDIOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD);
  using OutFn = MMRESULT(WINAPI*)(HMIDIOUT);

  explicit BareDriver(HMODULE m)
      : inOpen(get<InOpen>(m, "midiInOpen")), inStart(get<InFn>(m, "midiInStart")),
        inReset(get<InFn>(m, "midiInReset")), inClose(get<InFn>(m, "midiInClose")),
        prepare(get<InHeaderFn>(m, "midiInPrepareHeader")), add(get<InHeaderFn>(m, "midiInAddBuffer")),
        outOpen(get<OutOpen>(m, "midiOutOpen")), outReset(get<OutFn>(m, "midiOutReset")),
        outClose(get<OutFn>(m, "midiOutClose")) {}

  bool open() {
    if (outOpen(&out, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
    if (inOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&callback), reinterpret_cast<DWORD_PTR>(this),
               CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
      return false;
    for (int i = 0; i < 2; ++i) {
      headers[i] = MIDIHDR{};
      headers[i].lpData = buffers[i];
      headers[i].dwBufferLength = sizeof buffers[i];
      if (prepare(in, &headers[i], sizeof(MIDIHDR)) || add(in, &headers[i], sizeof(MIDIHDR))) return false;
    }
    return inStart(in) == MMSYSERR_NOERROR;
  }
  void close() {
    outReset(out);
    outClose(out);
    inReset(in);
    inClose(in);
  }
  static void CALLBACK callback(HMIDIIN h, UINT message, DWORD_PTR self, DWORD_PTR p1, DWORD_PTR) {
    if (message != MIM_LONGDATA) return;
    auto* header = reinterpret_cast<MIDIHDR*>(p1);
    if (header->dwBytesRecorded == 0) return;
    auto* d = reinterpret_cast<BareDriver*>(self);
    d->prepare(h, header, sizeof(MIDIHDR));
    d->add(h, header, sizeof(MIDIHDR));
  }

  InOpen inOpen;
  InFn inStart, inReset, inClose;
  InHeaderFn prepare, add;
  OutOpen outOpen;
  OutFn outReset, outClose;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  MIDIHDR headers[2] = {};
  char buffers[2][256] = {};

 private:
  template <typename Fn>
  static Fn get(HMODULE m, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool quiet = argc > 2 && std::string(argv[2]) == "quiet";
  const bool steady = argc > 2 && std::string(argv[2]) == "steady";
  const bool bare = argc > 2 && std::string(argv[2]) == "driver";
  // Keyrail's trace lines go to a file: under Wine each console write is a server round trip.
  if (!std::freopen("NUL", "w", stdout)) return 2;
  keyrailtest::KeyrailJava k;
  k.driver->setDevices(1, 1, "Loopback");
  BareDriver driverAlone(GetModuleHandleA("winmm.dll"));
  // Which winmm.dll this process runs on: the loopback stand-in beside the program, not Wine's.
  char winmmPath[MAX_PATH] = {};
  GetModuleFileNameA(GetModuleHandleA("winmm.dll"), winmmPath, MAX_PATH);
  std::fprintf(stderr, "winmm.dll: %s (%s)\n", winmmPath,
               GetProcAddress(GetModuleHandleA("winmm.dll"), "LoopbackGetStats") ? "the loopback stand-in" : "not the stand-in");

  std::atomic<bool> stop{false};
  std::atomic<long long> injected{0};
  std::thread input([&] {  // a device that keeps playing, open port or not
    const BYTE sysex[] = {0xF0, 0x7E, 0x01, 0x02, 0x03, 0xF7};
    for (DWORD n = 0; !stop.load() && !quiet; ++n) {
      // A device plays only as fast as its driver delivers: the stand-in queues what it is given
      // without bound, and its backlog would count as the port's memory. So the device waits
      // while the driver thread has more than a few hundred events still to deliver.
      if (n % 8 == 0) {
        while (!stop.load() && k.driver->stats().eventsPending > 256) Sleep(1);
      }
      if (k.driver->injectShort(0x90 | (n & 0x7F) << 8 | 0x40 << 16, -1)) ++injected;
      if (n % 16 == 0 && k.driver->injectLong(sysex, sizeof sysex, -1, 0)) ++injected;
      if (n % 8 == 0) Sleep(1);  // a busy player: a few thousand messages a second
    }
  });

  jbyteArray buffer = k.jvm.newByteArray(256);
  long long read = 0, overflows = 0;
  int openFailures = 0, leftOpen = 0, leftQueued = 0;
  soak::ProcessFigures at100{}, last{};
  std::fprintf(stderr, "midi soak: %d rounds\n", rounds);
  for (int r = 1; r <= rounds; ++r) {
    if (bare) {
      if (!driverAlone.open()) ++openFailures;
    } else if ((!steady || r == 1) && k.open() != 0) {
      ++openFailures;
    }
    for (int i = 0; i < 4 && bare; ++i) Sleep(1);
    for (int i = 0; i < 4 && !bare; ++i) {  // the Java side reads what has arrived so far
      for (int n = 0; n < 256; ++n) {  // bounded: input may arrive as fast as it is read
        const jint waiting = k.lib.messagesWaiting(k.env, nullptr);
        if (waiting < 0) {  // the queue overflowed: the Java side resets the input
          ++overflows;
          k.lib.resetInput(k.env, nullptr);
          break;
        }
        if (waiting == 0 || k.lib.readMessage(k.env, nullptr, buffer, 256) <= 0) break;
        ++read;
      }
      Sleep(1);
    }
    // The loopback driver records every winmm call for the tests until they take the record:
    // taken each round, so the stand-in's own record does not count as the port's memory.
    k.driver->calls();
    if (!steady || r == rounds) {
      if (bare) {
        driverAlone.close();
      } else {
        k.close();
      }
      k.driver->sync();
      const LoopbackStats s = k.driver->stats();
      if (s.inputOpen || s.outputOpen || s.inputStarted) ++leftOpen;
      if (s.buffersQueued || s.outPrepared) ++leftQueued;
    }
    if (r == 1 || r == 10 || r == 100 || r == rounds) {
      last = soak::Measure();
      if (r == 100) at100 = last;
      char label[32];
      std::snprintf(label, sizeof label, "round %d", r);
      std::fflush(stdout);
      // Figures to stderr: stdout carries the library's trace lines.
      const LoopbackStats s = k.driver->stats();
      std::fprintf(stderr, "%-10s handles %5lu (events %3lu)  threads %3lu  private %8.1f MiB  working set %8.1f MiB  driver backlog %ld (peak %ld)\n",
                   label, static_cast<unsigned long>(last.handles),
                   static_cast<unsigned long>(last.eventHandles), static_cast<unsigned long>(last.threads),
                   last.privateBytes / 1048576.0, last.workingSet / 1048576.0,
                   static_cast<long>(s.eventsPending), static_cast<long>(s.eventsPendingPeak));
    }
  }
  stop = true;
  input.join();
  k.driver->sync();
  const LoopbackStats totals = k.driver->stats();
  std::fprintf(stderr,
               "input sent %lld, delivered by the driver %ld short + %ld long, messages read %lld, overflows %lld; failed opens %d; rounds leaving something open %d, "
               "leaving buffers or headers %d\n",
               injected.load(), static_cast<long>(totals.shortIn), static_cast<long>(totals.longIn), read,
               overflows, openFailures, leftOpen, leftQueued);
  // A leak of the port's grows with the rounds: one handle or thread per round is hundreds after
  // 900 rounds, and a kilobyte per round passes the megabyte of slack. The C runtime and Wine
  // create a few objects of their own lazily, once, at any round (an event has appeared between
  // rounds 10 and 100 and, in a run without input, between 100 and 300): two are allowed.
  constexpr DWORD kLazyObjects = 2;
  const bool flat = last.handles <= at100.handles + kLazyObjects && last.threads <= at100.threads + kLazyObjects &&
                    last.gdiObjects <= at100.gdiObjects && last.userObjects <= at100.userObjects &&
                    last.privateBytes <= at100.privateBytes + (1 << 20);
  if (rounds > 100) {
    std::fprintf(stderr, "from round 100 to round %d: private memory %+.0f bytes per round, handles %+ld\n", rounds,
                 (static_cast<double>(last.privateBytes) - static_cast<double>(at100.privateBytes)) / (rounds - 100),
                 static_cast<long>(last.handles) - static_cast<long>(at100.handles));
  }
  std::fprintf(stderr, "figures flat from round 100 to round %d: %s\n", rounds, flat ? "yes" : "no");
  const bool ok = openFailures == 0 && leftOpen == 0 && leftQueued == 0 && (read > 0 || quiet || bare) && flat;
  std::fprintf(stderr, "midi soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
