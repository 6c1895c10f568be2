// MIDI messages per second through Keyrail with the loopback driver: one thread sends numbered
// note-ons with nWriteShortMessage (the driver thread loops them back to the input callback), the
// other polls nMessagesWaiting and reads them with nReadMessage, as a Java reader does. Checks that
// none is lost or reordered, and measures the longest time a message waited between being sent
// and being read. The sender keeps at most WINDOW messages in flight (a reader that keeps up);
// both threads sleep 1 ms when they have nothing to do.
// Keyrail's trace lines go to a file (see below); the figures go to stderr.
//   keyrail_throughput [MESSAGES] [WINDOW] [NUL|FILE|stdout]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "keyrail_fixture.h"

namespace {

double nowSeconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int window = argc > 2 ? std::atoi(argv[2]) : 64;
  // Keyrail's trace lines (four per message): to a file beside this program, to the file named by
  // the third argument (NUL included), or with "stdout" wherever the caller sends standard output.
  // Under Wine every write to a console, pipe or NUL is a round trip to the Wine server, which
  // makes the lines cost more than all the rest; a file is buffered.
  char exe[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string lines = exe;
  lines = lines.substr(0, lines.find_last_of('\\') + 1) + "keyrail_throughput_console.txt";
  if (argc > 3) lines = argv[3];
  if (lines != "stdout" && !std::freopen(lines.c_str(), "w", stdout)) return 2;
  keyrailtest::KeyrailJava k;
  k.driver->setDevices(1, 1, "Loopback");
  if (k.open() != 0) {
    std::fprintf(stderr, "open failed\n");
    return 3;
  }
  orvane::testing::FakeJvm senderJvm;  // one JNI environment per thread
  std::vector<double> sentAt(static_cast<size_t>(total));
  std::atomic<int> received{0};
  const double start = nowSeconds();
  std::thread sender([&] {
    for (int n = 0; n < total; ++n) {
      while (n - received.load(std::memory_order_acquire) >= window) Sleep(1);
      sentAt[static_cast<size_t>(n)] = nowSeconds();
      k.lib.writeShortMessage(senderJvm.env(), nullptr, 0x90, n & 0x7F, (n >> 7) & 0x7F);
    }
  });

  jbyteArray buffer = k.jvm.newByteArray(16);
  int expected = 0, wrong = 0, overflow = 0;
  double longestWait = 0, sumWait = 0;
  while (expected < total) {
    const jint waiting = k.lib.messagesWaiting(k.env, nullptr);
    if (waiting < 0) {
      overflow = 1;
      break;
    }
    if (waiting == 0) {  // a Java reader polls; sleeping leaves the cores to the driver thread
      Sleep(1);
      continue;
    }
    if (k.lib.readMessage(k.env, nullptr, buffer, 16) != 3) {
      ++wrong;
      break;
    }
    const double now = nowSeconds();
    const auto b = k.jvm.byteArray(buffer);
    const int n = (b[1] & 0x7F) | (b[2] & 0x7F) << 7;
    if (static_cast<uint8_t>(b[0]) != 0x90 || n != (expected & 0x3FFF)) ++wrong;
    const double wait = now - sentAt[static_cast<size_t>(expected)];
    longestWait = wait > longestWait ? wait : longestWait;
    sumWait += wait;
    ++expected;
    received.store(expected, std::memory_order_release);
  }
  const double seconds = nowSeconds() - start;
  received.store(total, std::memory_order_release);
  sender.join();
  k.close();
  const int lost = total - expected;
  std::fprintf(stderr,
               "keyrail loopback: %d note-ons in %.3f s = %.0f messages/s (window %d); lost %d, out of order %d, "
               "overflow %s; queue wait mean %.1f us, longest %.1f us\n",
               total, seconds, total / seconds, window, lost, wrong, overflow ? "yes" : "no",
               expected ? sumWait / expected * 1e6 : 0.0, longestWait * 1e6);
  return lost == 0 && wrong == 0 && !overflow ? 0 : 1;
}
