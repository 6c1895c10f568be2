// A stand-in for the Java process in tests that end the process or read its standard output:
//   util_probe destroy        calls _destroy without a listener
//   util_probe init-destroy   starts the listener, waits for its window, calls _destroy
//   util_probe oversize       starts the listener, sends it a 1200-byte packet from this
//                             process, prints the box it showed and what was stored
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fake_jvm.h"
#include "util_library.h"
#include "win/box_watcher.h"

namespace {

int destroy(utiltest::UtilLibrary& lib, JNIEnv* env, bool withListener) {
  if (withListener) {
    lib.init(env, nullptr);
    if (utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000) == nullptr) {
      std::printf("no listener window\n");
      return 2;
    }
  }
  std::printf("calling _destroy\n");
  std::fflush(stdout);
  lib.destroy(env, nullptr);
  std::printf("_destroy returned\n");
  return 3;
}

int oversize(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm) {
  winbench::BoxWatcher boxes;
  lib.init(jvm.env(), nullptr);
  const HWND listener = utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000);
  if (listener == nullptr) {
    std::printf("no listener window\n");
    return 2;
  }
  std::vector<unsigned char> packet(1200);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i * 7 + 1);
  COPYDATASTRUCT cds{1, static_cast<DWORD>(packet.size()), packet.data()};
  DWORD_PTR result = 0;
  SendMessageTimeoutA(listener, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL,
                      10000, &result);
  std::fflush(stdout);
  if (!boxes.waitFor(1, 5000)) {
    std::printf("no box\n");
    return 4;
  }
  for (const winbench::Box& box : boxes.take())
    std::printf("box %s|%s\n", box.caption.c_str(), box.text.c_str());

  jbyteArray data = jvm.newByteArray(1152);
  lib.getWaveformData(jvm.env(), nullptr, data);
  const auto stored = jvm.byteArray(data);
  const bool same = std::memcmp(stored.data(), packet.data(), stored.size()) == 0;
  std::printf("result %d, %s 1152 bytes of the packet\n", static_cast<int>(result),
              same ? "stored" : "did not store");
  return same && result == 1 ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  if (std::strcmp(argv[1], "destroy") == 0) return destroy(lib, jvm.env(), false);
  if (std::strcmp(argv[1], "init-destroy") == 0) return destroy(lib, jvm.env(), true);
  if (std::strcmp(argv[1], "oversize") == 0) return oversize(lib, jvm);
  return 64;
}
