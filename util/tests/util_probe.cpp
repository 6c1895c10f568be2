// A stand-in for the Java process in tests that end the process or read its standard output:
//   util_probe destroy        calls _destroy without a listener
//   util_probe init-destroy   starts the listener, waits for its window, calls _destroy
//   util_probe oversize       starts the listener, sends it a 1200-byte packet from this
//                             process, prints the box it showed and what was stored
//   util_probe no-player      starts the listener while no player runs, then waits up to 20 s
//                             for a packet and prints its first byte
//   util_probe nested         starts the listener, sends it over-long packets from several
//                             threads at once and prints how many boxes were open together
//   util_probe class-taken    registers the listener's window class first, starts the
//                             listener and prints the box it showed and whether the window exists
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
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

int noPlayer(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm) {
  lib.init(jvm.env(), nullptr);
  if (utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000) == nullptr) {
    std::printf("no listener window\n");
    return 2;
  }
  // Take the initial zeros, so that the flags rise again only for a packet.
  jbyteArray data = jvm.newByteArray(1152);
  lib.getWaveformData(jvm.env(), nullptr, data);
  lib.getSpectrumData(jvm.env(), nullptr, jvm.newIntArray(576));
  std::printf("listening\n");
  std::fflush(stdout);
  for (int i = 0; i < 2000; ++i) {
    if (lib.isDataUpdated(jvm.env(), nullptr) == 1) {
      lib.getWaveformData(jvm.env(), nullptr, data);
      std::printf("packet first byte %d\n", jvm.byteArray(data)[0]);
      return 0;
    }
    Sleep(10);
  }
  std::printf("no packet\n");
  return 4;
}

BOOL CALLBACK countBox(HWND w, LPARAM count) {
  DWORD pid = 0;
  char name[16] = {};
  GetWindowThreadProcessId(w, &pid);
  GetClassNameA(w, name, sizeof name);
  if (pid == GetCurrentProcessId() && IsWindowVisible(w) && std::strcmp(name, "#32770") == 0)
    ++*reinterpret_cast<int*>(count);
  return TRUE;
}

int countOpenBoxes() {
  int boxes = 0;
  EnumWindows(countBox, reinterpret_cast<LPARAM>(&boxes));
  return boxes;
}

int nested(utiltest::UtilLibrary& lib, JNIEnv* env) {
  lib.init(env, nullptr);
  const HWND listener = utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000);
  if (listener == nullptr) return 2;
  constexpr int kSenders = 4;
  std::vector<unsigned char> packet(1200, 5);
  std::atomic<int> answeredOne{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      COPYDATASTRUCT cds{1, static_cast<DWORD>(packet.size()), packet.data()};
      DWORD_PTR result = 0;
      if (SendMessageTimeoutA(listener, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                              SMTO_NORMAL, 20000, &result) && result == 1)
        ++answeredOne;
    });
  }
  Sleep(1500);  // every sender's packet has reached the listener by now
  const int open = countOpenBoxes();
  winbench::BoxWatcher closer;  // now let the boxes go
  for (auto& t : senders) t.join();
  std::printf("boxes open together %d, packets answered %d of %d\n", open, answeredOne.load(),
              kSenders);
  return open == 1 && answeredOne == kSenders ? 0 : 5;
}

LRESULT CALLBACK otherProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcA(w, msg, wp, lp);
}

int classTaken(utiltest::UtilLibrary& lib, JNIEnv* env) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = otherProc;
  wc.lpszClassName = "vortelleWinampListener";
  if (RegisterClassA(&wc) == 0) return 2;
  winbench::BoxWatcher boxes;
  lib.init(env, nullptr);
  if (!boxes.waitFor(1, 10000)) {
    std::printf("no box\n");
    return 4;
  }
  for (const winbench::Box& box : boxes.take())
    std::printf("box %s|%s\n", box.caption.c_str(), box.text.c_str());
  const bool window = utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000) != nullptr;
  std::printf("window %s\n", window ? "created" : "missing");
  return window ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  utiltest::UtilLibrary lib;
  orvane::testing::FakeJvm jvm;
  if (std::strcmp(argv[1], "destroy") == 0) return destroy(lib, jvm.env(), false);
  if (std::strcmp(argv[1], "init-destroy") == 0) return destroy(lib, jvm.env(), true);
  if (std::strcmp(argv[1], "oversize") == 0) return oversize(lib, jvm);
  if (std::strcmp(argv[1], "no-player") == 0) return noPlayer(lib, jvm);
  if (std::strcmp(argv[1], "nested") == 0) return nested(lib, jvm.env());
  if (std::strcmp(argv[1], "class-taken") == 0) return classTaken(lib, jvm.env());
  return 64;
}
