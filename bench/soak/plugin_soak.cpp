// Soak of the spectrum bridge from the player's side: the player stand-in sends 1,000,000 packets
// at full speed in ten rounds, every 100th one malformed (size 0, oversized, null data, wrong tag),
// while two Java-side threads fold and fetch. Checks: every well-formed packet is answered 1; no
// fetch ever sees bytes that no well-formed packet carried; the last packet stored is the last one
// sent; each oversized packet raises one box and never two are open at once; handles, GDI and
// USER objects and memory stay flat from round to round.
//   plugin_soak [PACKETS] [EVERY]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "fake_jvm.h"
#include "process_figures.h"
#include "util_library.h"
#include "win/box_watcher.h"
#include "win/standin_client.h"

namespace {

// Open message boxes (visible "#32770" windows) of this process, sampled.
int OpenBoxes() {
  struct Count { DWORD pid; int n; } c{GetCurrentProcessId(), 0};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Count*>(p);
        char cls[16] = {};
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == c->pid && IsWindowVisible(w) && GetClassNameA(w, cls, sizeof cls) &&
            std::string(cls) == "#32770")
          ++c->n;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  return c.n;
}

// A stored packet's bytes 4.. are those of every well-formed packet (i & 255).
bool WellFormedBody(const std::vector<jbyte>& b) {
  for (size_t i = 4; i < b.size(); ++i)
    if (static_cast<uint8_t>(b[i]) != (i & 255)) return false;
  return true;
}

bool AllZero(const std::vector<jbyte>& b) {
  for (jbyte v : b)
    if (v != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long long total = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const long long every = argc > 2 ? std::atoll(argv[2]) : 100;
  const int kRounds = 10;
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  winbench::BoxWatcher boxes(5);
  winbench::StandinProcess player;
  lib.init(jvm.env(), nullptr);
  if (player.waitForLogLine("msg 1024 1 300", 10000).empty()) {
    std::printf("the listener did not announce itself\n");
    return 3;
  }

  std::atomic<bool> stop{false};
  std::atomic<long long> folds{0}, fetches{0}, foreign{0}, outOfRange{0};
  std::atomic<int> maxOpenBoxes{0};
  std::thread folder([&] {  // a Java thread polling and folding, with statistics
    orvane::testing::FakeJvm own;
    lib.setChannelMode(own.env(), nullptr, 4);
    jintArray values = own.newIntArray(576);
    while (!stop.load()) {
      if (lib.isDataUpdated(own.env(), nullptr) == 1) {
        lib.getSpectrumData(own.env(), nullptr, values);
        for (jint v : own.intArray(values))
          if (v < 0 || v > 255) ++outOfRange;
        const jint max = lib.getMax(own.env(), nullptr, 0, 576);
        const double avg = lib.getMaxAvg(own.env(), nullptr, 0, 576, 8);
        if (max < 0 || max > 255 || avg < 0 || avg > max) ++outOfRange;
        ++folds;
      }
      Sleep(1);
    }
  });
  orvane::testing::FakeJvm fetcherJvm;
  jbyteArray fetched = fetcherJvm.newByteArray(1152);
  std::vector<jbyte> lastFetched(1152, 0);  // read by main only after the fetcher has ended
  std::thread fetcher([&] {  // a Java thread fetching the raw packet
    // The array is marked before each fetch: a fetch that finds nothing new leaves it untouched.
    // Before the first packet the stored packet is the zeros it starts with.
    const std::vector<jbyte> mark(1152, static_cast<jbyte>(0xCC));
    JNIEnv* env = fetcherJvm.env();
    bool sawPacket = false;
    while (!stop.load()) {
      env->SetByteArrayRegion(fetched, 0, 1152, mark.data());
      lib.getWaveformData(env, nullptr, fetched);
      const std::vector<jbyte> bytes = fetcherJvm.byteArray(fetched);
      if (bytes != mark) {
        ++fetches;
        if (WellFormedBody(bytes)) {
          sawPacket = true;
          lastFetched = bytes;
        }
        else if (sawPacket || !AllZero(bytes)) ++foreign;
      }
      Sleep(1);
    }
  });
  std::thread sampler([&] {
    while (!stop.load()) {
      const int open = OpenBoxes();
      if (open > maxOpenBoxes.load()) maxOpenBoxes = open;
      Sleep(2);
    }
  });

  soak::ProcessFigures first = soak::Measure();
  soak::Print("start", first);
  long long good = 0, goodOk = 0, bad = 0, badOk = 0, micros = 0, lastSeq = -1;
  soak::ProcessFigures after1{}, last{};
  for (int round = 1; round <= kRounds; ++round) {
    const std::string command =
        "soak " + std::to_string(total / kRounds) + " " + std::to_string(every);
    player.command(command, 30 * 60 * 1000);
    std::string line;
    for (const auto& l : player.logLines())
      if (l.rfind("soak ", 0) == 0) line = l;
    std::istringstream in(line.substr(5));
    long long count, g, gOk, b, bOk, us, seq;
    in >> count >> g >> gOk >> b >> bOk >> us >> seq;
    good += g, goodOk += gOk, bad += b, badOk += bOk, micros += us, lastSeq = seq;
    last = soak::Measure();
    if (round == 1) after1 = last;
    char label[32];
    std::snprintf(label, sizeof label, "round %d", round);
    soak::Print(label, last);
  }
  stop = true;
  folder.join();
  fetcher.join();
  sampler.join();

  // The packet stored last: fetched now if it is still new, else what the fetcher took last.
  jbyteArray data = jvm.newByteArray(1152);
  const std::vector<jbyte> mark(1152, static_cast<jbyte>(0xCC));
  jvm.env()->SetByteArrayRegion(data, 0, 1152, mark.data());
  lib.getWaveformData(jvm.env(), nullptr, data);
  auto bytes = jvm.byteArray(data);
  if (bytes == mark) bytes = lastFetched;
  const long long stored = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                           static_cast<uint8_t>(bytes[2]) << 16 |
                           static_cast<long long>(static_cast<uint8_t>(bytes[3])) << 24;
  const std::vector<winbench::Box> shown = boxes.take();
  long long oversizedBoxes = 0;
  int othersShown = 0;
  for (const auto& box : shown) {
    if (box.caption == "Error" && box.text.rfind("received size (", 0) == 0) {
      ++oversizedBoxes;
    } else if (++othersShown <= 5) {
      std::printf("other box: caption \"%s\", text \"%s\"\n", box.caption.c_str(), box.text.c_str());
    }
  }

  // The stand-in's k-th malformed packet of a round is oversized when k % 4 == 1.
  long long expectedBoxes = 0;
  const long long perRound = total / kRounds;
  for (long long k = 1; k * every <= perRound; ++k)
    if (k * every != perRound && k % 4 == 1) ++expectedBoxes;
  expectedBoxes *= kRounds;
  const long long lost = good - goodOk;
  std::printf("packets %lld in %.1f s (%.0f/s): well-formed %lld, answered 1: %lld, lost %lld; "
              "malformed %lld\n",
              good + bad, micros / 1e6, micros ? (good + bad) * 1e6 / micros : 0.0, good, goodOk, lost, bad);
  std::printf("java side: %lld folds, %lld fetches; fetches with bytes of no well-formed packet %lld; "
              "values out of range %lld\n",
              folds.load(), fetches.load(), foreign.load(), outOfRange.load());
  std::printf("boxes: %zu shown (%lld for oversized packets, expected %lld); most open at once %d\n",
              shown.size(), oversizedBoxes, expectedBoxes, maxOpenBoxes.load());
  std::printf("last packet stored: sequence %lld of %lld (%s)\n", stored, lastSeq,
              stored == lastSeq ? "yes" : "no");
  // Round 1 brings the one-time costs (the boxes' window class, the fetch buffers); after it the
  // figures must stay where they are, memory within 1 MiB.
  const bool flat = soak::Flat(after1, last, 1 << 20);
  std::printf("figures flat from round 1 to round %d: %s\n", kRounds, flat ? "yes" : "no");
  const bool ok = lost == 0 && foreign == 0 && outOfRange == 0 && maxOpenBoxes <= 1 &&
                  oversizedBoxes == expectedBoxes && shown.size() == static_cast<size_t>(oversizedBoxes) &&
                  stored == lastSeq && flat;
  std::printf("plugin soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
