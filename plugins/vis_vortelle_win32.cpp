// vis_vortelle.dll: the visualisation plug-in that hands the player's spectrum to the utility
// library. One module (number 0) asks for the spectrum of both channels; each Render sends the
// 2 x 576 band values as one spectrum packet to the listener window, and Quit sends the clear
// message so the application's display does not freeze on the last frame.
//
// Refusals instead of faults: a module number other than 0 gives no module; Init without a
// parent window (or for a structure that is not our module) fails; Render before Init or after
// Quit sends nothing and asks the player to stop the module.
#include <windows.h>

#include <atomic>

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
ListenerLink g_link(g_platform);
std::atomic<bool> g_running{false};
HINSTANCE g_instance = nullptr;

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
    0,        // latencyMs: the packet leaves within the render call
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
  g_platform.setSender(self->hwndParent);
  g_link.reset();
  g_running = true;
  return 0;
}

int __cdecl render(VisModule* self) {
  if (self != &g_module || !g_running) return 1;
  ListenerMessage packet;
  packet.data = &self->spectrumData[0][0];  // left then right: the rows are contiguous
  packet.size = kPacketBytes;
  g_link.deliver(packet);
  return 0;  // no listener, or a quiet one, is no reason to stop: it may come (back) later
}

void __cdecl quit(VisModule* self) {
  if (self != &g_module || !g_running.exchange(false)) return;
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
