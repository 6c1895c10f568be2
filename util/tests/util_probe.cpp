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
//   util_probe no-thread      starts the listener with its thread refused (fault layer), twice,
//                             and prints the boxes, whether a window exists and the tries
//   util_probe no-window      starts the listener with its window refused (fault layer) and
//                             prints the box, whether a window exists and whether its loop runs
//   util_probe refused F N    starts the listener with the N-th call of F refused (fault layer,
//                             boxes answered at once), sends it an over-long packet and prints
//                             what it answered and stored
//   util_probe winamp-path    prints what _getWinampPath printed, then "path [<result>]"
//   util_probe unload-listening  starts the listener, unloads the library as a Java runtime
//                             does when its class loader goes, then sends the listener a packet
//                             and loads the library again to read what it stored
//   util_probe find-window C  builds a window tree of its own (see findWindow below), calls
//                             _findWindow(C) and prints which window it returned
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tlhelp32.h>

#include "fake_jvm.h"
#include "fault/fault_layer.h"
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

// The threads of this process.
int threadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}

// The listener's thread (NAME "kernel32.dll!CreateThread") or its window
// ("user32.dll!CreateWindowExA") refused by the platform.
int refusedListener(utiltest::UtilLibrary& lib, JNIEnv* env, const char* name) {
  if (fault::attach(lib.module) == 0) return 2;
  fault::failCall(name, 1);
  winbench::BoxWatcher boxes;
  const int before = threadCount();
  const jint first = lib.init(env, nullptr);
  const jint second = lib.init(env, nullptr);
  boxes.waitFor(1, 3000);
  Sleep(300);
  for (const winbench::Box& box : boxes.take())
    std::printf("box %s|%s\n", box.caption.c_str(), box.text.c_str());
  std::printf("init %d %d\n", static_cast<int>(first), static_cast<int>(second));
  std::printf("window %s\n", FindWindowA("vortelleWinampListener", nullptr) != nullptr ? "created" : "missing");
  std::printf("threads tried %u, failed %zu\n", fault::count("kernel32.dll!CreateThread"), fault::fired().size());
  // The listener's loop runs on in its own thread (it is still there a while later).
  Sleep(500);
  std::printf("listener thread %s\n", threadCount() > before ? "running" : "absent");
  return 0;
}

int refusedCall(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm, const char* name, unsigned n) {
  if (fault::attach(lib.module) == 0) return 2;
  fault::failEvery("user32.dll!MessageBoxA", {IDOK, std::nullopt});
  fault::failCall(name, n);
  std::printf("init %d\n", static_cast<int>(lib.init(jvm.env(), nullptr)));
  lib.getSpectrumData(jvm.env(), nullptr, jvm.newIntArray(576));
  const HWND listener = utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000);
  if (listener == nullptr) {
    std::printf("no listener window\n");
    return 0;
  }
  // Over capacity: the listener thread raises its box.
  std::vector<unsigned char> packet(1200);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i * 5 + 3);
  COPYDATASTRUCT cds{1, static_cast<DWORD>(packet.size()), packet.data()};
  DWORD_PTR result = 0;
  const LRESULT sent = SendMessageTimeoutA(listener, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                           SMTO_NORMAL, 10000, &result);
  jbyteArray data = jvm.newByteArray(1152);
  lib.getWaveformData(jvm.env(), nullptr, data);
  const auto stored = jvm.byteArray(data);
  std::printf("packet answered %d, %s\n", sent ? static_cast<int>(result) : -1,
              std::memcmp(stored.data(), packet.data(), stored.size()) == 0 ? "stored" : "not stored");
  return jvm.check().empty() ? 0 : 5;
}

int winampPath(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm) {
  jstring path = lib.getWinampPath(jvm.env(), nullptr);
  std::fflush(stdout);
  std::printf("path [%s]\n", path ? jvm.string(path).c_str() : "(null)");
  return jvm.check().empty() ? 0 : 5;
}

int unloadListening(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm) {
  lib.init(jvm.env(), nullptr);
  const HWND listener = utiltest::waitForListenerWindow(GetCurrentProcessId(), 10000);
  if (listener == nullptr) {
    std::printf("no listener window\n");
    return 2;
  }
  lib.unload();
  std::printf("after unload the module is %s\n",
              GetModuleHandleA("gvortelleUtil.dll") ? "still loaded" : "gone");
  std::fflush(stdout);
  std::vector<unsigned char> packet(1152, 42);
  COPYDATASTRUCT cds{1, static_cast<DWORD>(packet.size()), packet.data()};
  DWORD_PTR result = 0;
  const LRESULT sent = SendMessageTimeoutA(listener, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                           SMTO_NORMAL, 10000, &result);
  std::printf("packet answered %d\n", sent ? static_cast<int>(result) : -1);
  std::fflush(stdout);
  utiltest::UtilLibrary again;
  jbyteArray data = jvm.newByteArray(1152);
  again.getWaveformData(jvm.env(), nullptr, data);
  std::printf("loaded again: updated %d, first byte %d\n", again.isDataUpdated(jvm.env(), nullptr),
              jvm.byteArray(data)[0]);
  return jvm.check().empty() ? 0 : 5;
}

LRESULT CALLBACK treeProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, msg, wp, lp); }

// A tree whose class names carry this process's id, so no other window on the desktop has them:
//   "OrvTop.<pid>"
//     "Orv%s%n%x.<pid>"            (A)
//       "OrvTarget.<pid>"          (A1: the first match in depth-first order)
//     "OrvTarget.<pid>"            (B: the first match in breadth-first order)
// Prints "found A1", "found B", "found top", "found 0" or "found other".
int findWindow(utiltest::UtilLibrary& lib, orvane::testing::FakeJvm& jvm, const char* sought) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::string names[] = {"OrvTop." + pid, "Orv%s%n%x." + pid, "OrvTarget." + pid};
  for (const std::string& n : names) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = treeProc;
    wc.lpszClassName = n.c_str();
    if (!RegisterClassA(&wc)) return 2;
  }
  const HWND top = CreateWindowExA(0, names[0].c_str(), "tree", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  const HWND a = CreateWindowExA(0, names[1].c_str(), "A", WS_CHILD, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
  const HWND a1 = CreateWindowExA(0, names[2].c_str(), "A1", WS_CHILD, 0, 0, 2, 2, a, nullptr, nullptr, nullptr);
  const HWND b = CreateWindowExA(0, names[2].c_str(), "B", WS_CHILD, 5, 5, 5, 5, top, nullptr, nullptr, nullptr);
  if (!top || !a || !a1 || !b) return 3;
  // The sought name may name one of ours by its tail ("Target", "Top") or be given whole.
  std::string name = sought;
  if (name == "Target") name = names[2];
  else if (name == "Top") name = names[0];
  else if (name == "Percent") name = names[1];
  else if (name == "None") name = "Orv%s%n.none." + pid;
  std::printf("sought %s\n", name.c_str());
  std::fflush(stdout);
  const jint found = lib.findWindow(jvm.env(), nullptr, jvm.newString(name));
  std::fflush(stdout);
  const HWND h = reinterpret_cast<HWND>(static_cast<intptr_t>(found));
  const char* which = h == a1 ? "A1" : h == b ? "B" : h == top ? "top" : h == a ? "A" : found == 0 ? "0" : "other";
  std::printf("found %s\n", which);
  DestroyWindow(top);
  return jvm.check().empty() ? 0 : 5;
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
  if (std::strcmp(argv[1], "no-thread") == 0) return refusedListener(lib, jvm.env(), "kernel32.dll!CreateThread");
  if (std::strcmp(argv[1], "no-window") == 0) return refusedListener(lib, jvm.env(), "user32.dll!CreateWindowExA");
  if (std::strcmp(argv[1], "refused") == 0 && argc > 3)
    return refusedCall(lib, jvm, argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  if (std::strcmp(argv[1], "winamp-path") == 0) return winampPath(lib, jvm);
  if (std::strcmp(argv[1], "unload-listening") == 0) return unloadListening(lib, jvm);
  if (std::strcmp(argv[1], "find-window") == 0 && argc > 2) return findWindow(lib, jvm, argv[2]);
  return 64;
}
