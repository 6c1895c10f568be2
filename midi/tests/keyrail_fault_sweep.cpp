// The fault sweep of Keyrail.dll against the loopback MIDI driver: device list, open and close,
// short input, long input with a reset, short and long output. Every platform call each makes is
// failed in turn (testing/fault).
//   keyrail_fault_sweep [--full] [--only SCENARIO] [--bound SECONDS]   (beside the loopback winmm.dll)
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "fault/fault_layer.h"
#include "fault/fault_sweep.h"
#include "keyrail_fixture.h"

namespace {

using keyrailtest::kInputSelector;
using keyrailtest::kOutputSelector;
using keyrailtest::KeyrailJava;
using Bytes = std::vector<jbyte>;

KeyrailJava& k() {
  static KeyrailJava* java = new KeyrailJava;  // the module stays loaded for the process
  return *java;
}

void prepare() { k().driver->setDevices(1, 1, "Loopback"); }

Bytes sysex(size_t n) {
  Bytes b(n, 0x11);
  for (size_t i = 1; i + 1 < n; ++i) b[i] = static_cast<jbyte>(i % 0x7F);
  b.front() = static_cast<jbyte>(0xF0);
  b.back() = static_cast<jbyte>(0xF7);
  return b;
}

// Reads what is waiting, up to COUNT messages; their bytes one after another.
Bytes readAll(int count) {
  Bytes all;
  for (int i = 0; i < count && k().lib.messagesWaiting(k().env, nullptr) > 0; ++i) {
    jbyteArray a = k().jvm.newByteArray(1024);
    const jint n = k().lib.readMessage(k().env, nullptr, a, 1024);
    const Bytes b = k().jvm.byteArray(a);
    all.insert(all.end(), b.begin(), b.begin() + std::max(0, n));
  }
  return all;
}

std::string closeAndCheck(std::string reason) {
  k().close();
  if (const std::string jni = k().jvm.check(); !jni.empty() && reason.empty()) reason = "JNI: " + jni;
  const LoopbackStats s = k().driver->stats();
  if (s.inputOpen + s.outputOpen != 0) {
    // A device whose close failed stays open in the driver by design (the port forgets it); any
    // other device left open is a port that leaks it.
    bool closeFailed = false;
    for (const fault::FiredCall& f : fault::fired()) closeFailed |= f.name.find("Close") != std::string::npos;
    if (!closeFailed && reason.empty()) reason = "nClose answered but a device stays open";
    k().driver->unplug();  // the next run starts with both devices closed
    k().driver->setDevices(1, 1, "Loopback");
  }
  return reason;
}

std::string listRun() {
  for (jint selector : {kInputSelector, kOutputSelector}) {
    const jint n = k().lib.getNumDevices(k().env, k().keyrailClass, selector);
    for (jint i = 0; i < n; ++i) k().lib.getDeviceName(k().env, k().keyrailClass, selector, i);
  }
  return closeAndCheck("");
}

std::string openCloseRun() {
  k().open();
  return closeAndCheck("");
}

// An open that answered 0 has input running: a note played to the device reaches the queue.
std::string inputRun() {
  std::string reason;
  if (k().open() == 0) {
    k().driver->injectShort(0x403C90, 0);
    k().driver->sync();
    const Bytes got = readAll(4);
    if (got != Bytes{static_cast<jbyte>(0x90), 0x3C, 0x40})
      reason = "nOpen answered 0 but a note played to the input arrived as " + std::to_string(got.size()) + " bytes";
  }
  return closeAndCheck(reason);
}

// Long input, the input reset, and long input again: after a reset that answered 0 it arrives.
std::string longInputRun() {
  std::string reason;
  const Bytes message = sysex(300);
  if (k().open() == 0) {
    k().driver->injectLong(reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0, 0);
    k().driver->sync();
    const Bytes first = readAll(4);
    if (first != message) reason = "nOpen answered 0 but a 300-byte message arrived as " + std::to_string(first.size()) + " bytes";
    const jint reset = k().lib.resetInput(k().env, nullptr);
    k().driver->injectLong(reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0, 0);
    k().driver->sync();
    const Bytes second = readAll(4);
    if (reset == 0 && second != message && reason.empty())
      reason = "nResetInput answered 0 but the next long message arrived as " + std::to_string(second.size()) + " bytes";
  }
  return closeAndCheck(reason);
}

// Output that answered 0 reached the driver.
std::string outputRun() {
  std::string reason;
  if (k().open() == 0) {
    const LoopbackStats before = k().driver->stats();
    const jint shortResult = k().lib.writeShortMessage(k().env, nullptr, 0x90, 60, 100);
    const LoopbackStats afterShort = k().driver->stats();
    if (shortResult == 0 && afterShort.shortOut != before.shortOut + 1) reason = "nWriteShortMessage answered 0 but sent nothing";
    const Bytes message = sysex(200);
    const jint longResult = k().lib.writeLongMessage(k().env, nullptr, k().jvm.newByteArray(message),
                                                     static_cast<jint>(message.size()), 1000);
    const LoopbackStats afterLong = k().driver->stats();
    if (longResult == 0 && afterLong.longOut != before.longOut + 1 && reason.empty())
      reason = "nWriteLongMessage answered 0 but sent nothing";
  }
  return closeAndCheck(reason);
}

}  // namespace

int main(int argc, char** argv) {
  fault::Sweep sweep{"midi", "Keyrail.dll", {}, {}};
  // The port's deliberate answer to a device that does not give its memory back: what a side
  // whose reset or close failed holds (headers, buffers, the queue's storage, the output event,
  // the device itself) stays allocated and open, since the driver may still write into it.
  const char* kKept = "kept on purpose: the driver may still write into what a failed reset or close leaves it";
  for (const char* scenario : {"midi-open-close", "midi-input", "midi-long-input", "midi-output"}) {
    sweep.known.push_back({scenario, "winmm.dll!midiInClose", 0, "leak", kKept});
    sweep.known.push_back({scenario, "winmm.dll!midiOutClose", 0, "leak", kKept});
    sweep.known.push_back({scenario, "winmm.dll!midiInReset", 0, "false success", kKept});
    sweep.known.push_back({scenario, "winmm.dll!midiInReset", 0, "leak", kKept});
    sweep.known.push_back({scenario, "winmm.dll!midiOutReset", 0, "false success", kKept});
    sweep.known.push_back({scenario, "winmm.dll!midiOutReset", 0, "leak", kKept});
  }
  sweep.scenarios = {
      {"midi-list", listRun, prepare},
      {"midi-open-close", openCloseRun, prepare},
      {"midi-input", inputRun, prepare},
      {"midi-long-input", longInputRun, prepare},
      {"midi-output", outputRun, prepare},
  };
  return fault::sweepMain(argc, argv, sweep);
}
