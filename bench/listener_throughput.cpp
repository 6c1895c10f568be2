// How many spectrum packets per second the listener absorbs when the player stand-in sends full
// packets back to back from its own process, and whether any was lost: every send must be
// answered 1, and the last packet sent must be the one stored.
#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "fake_jvm.h"
#include "util_library.h"
#include "win/standin_client.h"

int main() {
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  winbench::StandinProcess player;
  lib.init(jvm.env(), nullptr);
  if (player.waitForLogLine("msg 1024 1 300", 10000).empty()) return 3;

  const int kPackets = 5000;
  int failures = 0;
  for (int round = 1; round <= 3; ++round) {
    const LRESULT ok = player.command("flood " + std::to_string(kPackets), 120000);
    std::string line;
    for (const auto& l : player.logLines())
      if (l.rfind("flood ", 0) == 0) line = l;  // the newest flood line
    std::istringstream in(line.substr(6));
    long long count = 0, okLogged = 0, micros = 0;
    in >> count >> okLogged >> micros;
    jbyteArray data = jvm.newByteArray(1152);
    lib.getWaveformData(jvm.env(), nullptr, data);
    const auto bytes = jvm.byteArray(data);
    const int last = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                     static_cast<uint8_t>(bytes[2]) << 16;
    const bool lastStored = last == kPackets - 1;
    const int lost = kPackets - static_cast<int>(ok);
    failures += lost != 0 || !lastStored;
    std::printf("round %d: %d packets of 1152 bytes in %.3f s = %.0f packets/s; lost %d; last stored %s\n",
                round, kPackets, micros / 1e6, micros > 0 ? kPackets * 1e6 / micros : 0.0, lost,
                lastStored ? "yes" : "no");
  }
  return failures == 0 ? 0 : 1;
}
