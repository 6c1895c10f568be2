// vis_vortelle.dll: the visualisation plug-in that hands the player's spectrum to the utility
// library. One module (number 0) asks for the spectrum of both channels; each Render queues the
// 2 x 576 band values, and a sender thread of the plug-in sends them as spectrum packets to the
// listener window; Quit stops that thread and sends the clear message so the application's
// display does not freeze on the last frame.
//
// The player's render thread never waits for the listener: Render copies the frame into a queue
// of kQueueFrames (the oldest frame is dropped when it is full) and wakes the sender, through a
// slim lock and a condition variable (no kernel object per frame). The sender's sends are bounded
// (listener_link.h), so Quit's wait for it is bounded too. The sender holds a reference on this
// DLL and drops it as it exits, so a player that unloads the plug-in without Quit never leaves a
// thread running in unloaded code.
//
// Refusals instead of faults: a module number other than 0 gives no module; Init without a
// parent window (or for a structure that is not our module) fails; Render before Init or after
// Quit sends nothing and asks the player to stop the module.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "listener_link.h"
#include "listener_messages.h"
#include "player_plugin_api_win32.h"
#include "win32_link_platform.h"

namespace {

using namespace orvane::plugins;
using orvane::playerapi::VisHeader;
using orvane::playerapi::VisModule;

char g_description[] = "Orvane spectrum bridge";
char g_moduleDescription[] = "Orvane spectrum bridge: sends the spectrum to the application";

Win32LinkPlatform g_platform;
ListenerLink g_link(g_platform);  // the sender thread's while it runs, Quit's after
std::atomic<bool> g_running{false};
HINSTANCE g_instance = nullptr;

constexpr int kQueueFrames = 8;  // about 110 ms at 70 frames a second

struct Queue {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
  unsigned char frames[kQueueFrames][kPacketBytes];
  int head = 0;       // guarded by lock
  int count = 0;      // guarded by lock
  bool stop = false;  // guarded by lock
};
Queue g_queue;
HANDLE g_sender = nullptr;

DWORD WINAPI senderMain(LPVOID) {
  static unsigned char frame[kPacketBytes];
  for (;;) {
    AcquireSRWLockExclusive(&g_queue.lock);
    while (!g_queue.stop && g_queue.count == 0)
      SleepConditionVariableSRW(&g_queue.wake, &g_queue.lock, INFINITE, 0);
    if (g_queue.stop) {
      ReleaseSRWLockExclusive(&g_queue.lock);
      break;
    }
    std::memcpy(frame, g_queue.frames[g_queue.head], kPacketBytes);
    g_queue.head = (g_queue.head + 1) % kQueueFrames;
    --g_queue.count;
    ReleaseSRWLockExclusive(&g_queue.lock);
    ListenerMessage packet;
    packet.data = frame;
    packet.size = kPacketBytes;
    g_link.deliver(packet);
  }
  FreeLibraryAndExitThread(g_instance, 0);
}

// Starts the sender with its own reference on this DLL; false when it cannot be started.
bool startSender() {
  g_queue.head = g_queue.count = 0;
  g_queue.stop = false;
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&senderMain), &self))
    return false;
  g_sender = CreateThread(nullptr, 0, senderMain, nullptr, 0, nullptr);
  if (g_sender == nullptr) {
    FreeLibrary(self);
    return false;
  }
  return true;
}

// Stops the sender (frames still queued are dropped: the clear message follows) and waits for it.
void stopSender() {
  AcquireSRWLockExclusive(&g_queue.lock);
  g_queue.stop = true;
  ReleaseSRWLockExclusive(&g_queue.lock);
  WakeConditionVariable(&g_queue.wake);
  // At most one bounded send is in flight; the wait has a bound of its own all the same.
  WaitForSingleObject(g_sender, 2000);
  CloseHandle(g_sender);
  g_sender = nullptr;
}

void __cdecl config(VisModule* self);
int __cdecl init(VisModule* self);
int __cdecl render(VisModule* self);
void __cdecl quit(VisModule* self);

VisModule g_module = {
    g_moduleDescription,
    nullptr,  // hwndParent
    nullptr,  // hDllInstance
    0,        // sRate
    0,        // nCh
    0,        // latencyMs: the sender thread sends the packet within milliseconds of Render
    14,       // delayMs: about 70 frames a second is all the application polls for
    2,        // spectrumNch: both channels
    0,        // waveformNch: no waveform
    {},
    {},
    config,
    init,
    render,
    quit,
    nullptr,
};

VisModule* __cdecl getModule(int which) { return which == 0 ? &g_module : nullptr; }

VisHeader g_header = {orvane::playerapi::kVisHeaderVersion, g_description, getModule};

int __cdecl init(VisModule* self) {
  if (self != &g_module || self->hwndParent == nullptr || !IsWindow(self->hwndParent)) return 1;
  if (g_running) return 0;  // already running: nothing to start twice
  g_platform.setSender(self->hwndParent);
  g_link.reset();
  if (!startSender()) return 1;
  g_running = true;
  return 0;
}

int __cdecl render(VisModule* self) {
  if (self != &g_module || !g_running) return 1;
  AcquireSRWLockExclusive(&g_queue.lock);
  if (g_queue.count == kQueueFrames) {  // the sender is behind: the newest frames matter most
    g_queue.head = (g_queue.head + 1) % kQueueFrames;
    --g_queue.count;
  }
  // Left then right: the module's rows are contiguous.
  std::memcpy(g_queue.frames[(g_queue.head + g_queue.count) % kQueueFrames], &self->spectrumData[0][0],
              kPacketBytes);
  ++g_queue.count;
  ReleaseSRWLockExclusive(&g_queue.lock);
  WakeConditionVariable(&g_queue.wake);
  return 0;  // no listener, or a quiet one, is no reason to stop: it may come (back) later
}

void __cdecl quit(VisModule* self) {
  if (self != &g_module || !g_running.exchange(false)) return;
  stopSender();
  ListenerMessage clear;
  clear.kind = ListenerMessage::Kind::Clear;
  g_link.deliver(clear, /*force=*/true);
  g_link.reset();
}

void __cdecl config(VisModule* self) {
  const HWND owner = self == &g_module ? self->hwndParent : nullptr;
  const bool found = FindWindowA(kListenerName, kListenerName) != nullptr;
  MessageBoxA(owner,
              found ? "Sending the spectrum to the Orvane application, which is running."
                    : "Sends the spectrum to the Orvane application once it runs. Nothing to set.",
              g_description, MB_OK | MB_ICONINFORMATION);
}

}  // namespace

extern "C" VisHeader* __cdecl winampVisGetHeader(HWND) { return &g_header; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}
