// A stand-in for the Java process in tests that read Keyrail's standard output. Each mode drives
// the library against the loopback driver (one input and one output device) and marks its steps
// with lines of its own in brackets:
//   keyrail_probe open-close      opens and closes the port
//   keyrail_probe note            a note-on at 1500 ms read into a message object, then an empty read
//   keyrail_probe input-open-fails midiInOpen refuses with MMSYSERR_ALLOCATED
//   keyrail_probe timeout         a long message the driver never finishes, time-out 0
//   keyrail_probe requeue-fails   a sysex buffer that cannot be handed back to the driver
//   keyrail_probe odd-messages    MIM_ERROR, MIM_LONGERROR and a message no driver sends
//   keyrail_probe removed         the device pair unplugged while the port is open
//   keyrail_probe unload-open     the library freed while its port is open and input goes on
//                                 arriving, as a Java runtime frees it when its class loader goes;
//                                 then loaded again, the input read, the port closed and freed
#include <cstdio>
#include <cstring>
#include <vector>

#include "keyrail_fixture.h"

namespace {

void mark(const char* step) { std::printf("[%s]\n", step); }

bool keyrailMapped() { return GetModuleHandleA("Keyrail.dll") != nullptr; }

// The port stays open while the runtime frees the library. The system's winmm stays loaded in a
// real process whatever Keyrail does; the loopback driver is kept the same way.
int unloadWhileOpen(keyrailtest::KeyrailJava& k) {
  if (LoadLibraryA("winmm.dll") == nullptr) return 4;
  k.driver->injectShort(0x403C90, 10);
  k.driver->sync();
  const HMODULE before = k.lib.module;
  const BOOL freed = FreeLibrary(k.lib.module);
  k.lib.module = nullptr;  // the runtime's reference is gone
  std::printf("[unload %d, still mapped %d]\n", static_cast<int>(freed), static_cast<int>(keyrailMapped()));
  std::fflush(stdout);
  // Active sensing and notes keep coming from the driver's thread, each callback finished
  // before the next.
  constexpr int kArriving = 20;
  for (int i = 0; i < kArriving; ++i) {
    k.driver->injectShort(i % 2 ? 0xFE : 0x403C90 + (i << 8), 20 + i);
    k.driver->sync();
  }
  std::printf("[input after the unload %d]\n", static_cast<int>(k.driver->stats().shortIn));
  std::fflush(stdout);

  // A new class loader loads the library again: the same module, its port still open.
  keyrailtest::KeyrailLibrary again("Keyrail.dll");
  std::printf("[loaded again, same module %d]\n", static_cast<int>(again.module == before));
  std::vector<int> lengths;
  for (;;) {
    jbyteArray a = k.jvm.newByteArray(16);
    const jint n = again.readMessage(k.env, nullptr, a, 16);
    if (n <= 0) break;
    lengths.push_back(n);
  }
  std::printf("[read %d messages]\n", static_cast<int>(lengths.size()));
  std::printf("[close %d]\n", static_cast<int>(again.close(k.env, k.port)));
  again.unload();
  std::printf("[unloaded after the close %d]\n", static_cast<int>(!keyrailMapped()));
  const std::string faults = k.jvm.check();
  if (!faults.empty()) std::printf("[jvm %s]\n", faults.c_str());
  return 0;
}

int run(const char* mode) {
  keyrailtest::KeyrailJava k;
  k.driver->setDevices(1, 1, "Loopback");
  if (std::strcmp(mode, "open-close") == 0) {
    mark("open");
    std::printf("[open %d]\n", static_cast<int>(k.open()));
    mark("close");
    std::printf("[close %d]\n", static_cast<int>(k.close()));
    return 0;
  }
  if (std::strcmp(mode, "input-open-fails") == 0) {
    k.driver->failCall("midiInOpen", MMSYSERR_ALLOCATED, 1);
    std::printf("[open %d]\n", static_cast<int>(k.open()));
    std::printf("[calls %s]\n", k.driver->calls().c_str());
    return 0;
  }
  if (k.open() != 0) return 2;
  mark("opened");
  if (std::strcmp(mode, "unload-open") == 0) return unloadWhileOpen(k);
  if (std::strcmp(mode, "note") == 0) {
    k.driver->injectShort(0x643C90, 1500);
    k.driver->sync();
    mark("read");
    jobject m = k.newMessage(16);
    const jint n = k.lib.readMessageToObject(k.env, nullptr, m, 16);
    std::printf("[read %d, timeStamp %.3f]\n", static_cast<int>(n), k.jvm.getDouble(m, "timeStamp"));
    mark("empty read");
    std::printf("[read %d]\n", static_cast<int>(k.lib.readMessageToObject(k.env, nullptr, m, 16)));
  } else if (std::strcmp(mode, "timeout") == 0) {
    k.driver->setLongOutput(kLongOutputNever);
    jbyteArray sysex = k.jvm.newByteArray({-16, 1, 2, -9});
    const jint r = k.lib.writeLongMessage(k.env, nullptr, sysex, 4, 0);
    std::printf("\n[write %d]\n", static_cast<int>(r));
  } else if (std::strcmp(mode, "requeue-fails") == 0) {
    k.driver->failCall("midiInAddBuffer", MMSYSERR_NOMEM, 1);
    const unsigned char sysex[] = {0xF0, 0x7E, 0x01, 0xF7};
    k.driver->injectLong(sysex, sizeof sysex, 10, 0);
    k.driver->sync();
    std::printf("[waiting %d]\n", static_cast<int>(k.lib.messagesWaiting(k.env, nullptr)));
  } else if (std::strcmp(mode, "odd-messages") == 0) {
    k.driver->injectMessage(MIM_ERROR, 0x90, 5);
    k.driver->injectMessage(MIM_LONGERROR, 0, 5);
    k.driver->injectMessage(0x3C9, 0, 0);
    k.driver->sync();
    std::printf("[waiting %d]\n", static_cast<int>(k.lib.messagesWaiting(k.env, nullptr)));
  } else if (std::strcmp(mode, "removed") == 0) {
    k.driver->remove(MMSYSERR_NODRIVER);
    mark("removed");
    std::printf("[waiting %d]\n", static_cast<int>(k.lib.messagesWaiting(k.env, nullptr)));
    std::printf("[short %d]\n", static_cast<int>(k.lib.writeShortMessage(k.env, nullptr, 0x90, 60, 1)));
    std::printf("[reset %d]\n", static_cast<int>(k.lib.resetInput(k.env, nullptr)));
    mark("close");
    std::printf("[close %d]\n", static_cast<int>(k.close()));
    return 0;
  } else {
    return 64;
  }
  mark("close");
  k.close();
  const std::string faults = k.jvm.check();
  if (!faults.empty()) std::printf("[jvm %s]\n", faults.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    std::printf("[error %s]\n", e.what());
    return 3;
  }
}
