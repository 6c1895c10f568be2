// Soak of the MIDI port: 1,000 rounds of nOpen and nClose on the loopback driver while another
// thread keeps short and long input arriving, and the Java side reads what came in. After every
// close nothing may be left open or queued in the driver; memory and handles stay flat.
// Runs beside the loopback winmm.dll (WINEDLLOVERRIDES=winmm=n,b).
//   midi_soak [ROUNDS] [quiet|steady]   quiet: no input arrives; steady: the port is opened once and
//                                       stays open (to tell the port's share from the input's)
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "keyrail_fixture.h"
#include "process_figures.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool quiet = argc > 2 && std::string(argv[2]) == "quiet";
  const bool steady = argc > 2 && std::string(argv[2]) == "steady";
  // Keyrail's trace lines go to a file: under Wine each console write is a server round trip.
  if (!std::freopen("NUL", "w", stdout)) return 2;
  keyrailtest::KeyrailJava k;
  k.driver->setDevices(1, 1, "Loopback");

  std::atomic<bool> stop{false};
  std::atomic<long long> injected{0};
  std::thread input([&] {  // a device that keeps playing, open port or not
    const BYTE sysex[] = {0xF0, 0x7E, 0x01, 0x02, 0x03, 0xF7};
    long long discarded = 0;
    for (DWORD n = 0; !stop.load() && !quiet; ++n) {
      // A device plays only as fast as its driver delivers: the stand-in queues what it is given
      // without bound, which would count its backlog as the port's memory.
      if (n % 8 == 0) {
        const LoopbackStats s = k.driver->stats();
        const long long outstanding = injected.load() - (s.shortIn + s.longIn);
        if (!s.inputOpen) discarded = outstanding;  // a close drops what was not delivered
        if (s.inputOpen && outstanding - discarded > 256) {
          Sleep(1);
          continue;
        }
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
    if ((!steady || r == 1) && k.open() != 0) ++openFailures;
    for (int i = 0; i < 4; ++i) {  // the Java side reads what has arrived so far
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
      k.close();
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
      std::fprintf(stderr, "%-10s handles %5lu (events %3lu)  threads %3lu  private %8.1f MiB  working set %8.1f MiB\n",
                   label, static_cast<unsigned long>(last.handles),
                   static_cast<unsigned long>(last.eventHandles), static_cast<unsigned long>(last.threads),
                   last.privateBytes / 1048576.0, last.workingSet / 1048576.0);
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
  // After the first rounds: the C runtime and Wine create a few objects of their own lazily (one
  // event appeared between rounds 10 and 100 and stayed one).
  const bool flat = soak::Flat(at100, last, 1 << 20);
  std::fprintf(stderr, "figures flat from round 100 to round %d: %s\n", rounds, flat ? "yes" : "no");
  const bool ok = openFailures == 0 && leftOpen == 0 && leftQueued == 0 && (read > 0 || quiet) && flat;
  std::fprintf(stderr, "midi soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
