// gen_vortelle_proxy.dll: the general-purpose plug-in. At the player's start it puts a window
// procedure of its own in front of the player's main window; that procedure answers the
// listener's announcement (so a sender can tell the plug-ins are installed) and hands every other
// message to the player's procedure unchanged, result included. When the player quits it sends
// the clear message to the listener and takes its procedure out again.
//
// Taking it out is only safe while ours is still the window's procedure: when something else
// was put in front of ours after us, restoring the player's would cut that out too. Then ours
// stays in the chain, passing everything through, and the DLL pins itself in memory so the
// procedure never points into an unloaded module; so it does when the platform refuses to put
// the player's procedure back. A refused read of the window's procedure is no reason to stay:
// the swap itself tells whose procedure it replaced. It then refuses every further init while that
// window exists: the procedure left in its chain still forwards to the one it replaced, so taking
// the window's current procedure (the later one, which calls ours) as the one to forward to would
// make the two call each other for ever, and another window's would receive this window's
// messages. A window's chain ends with the window.
//
// From init to quit the DLL holds a reference on itself: a player that unloads it without calling
// quit leaves the procedure in the window's chain, and the window's next message would run code
// that is gone. Quit gives the reference back (the player still holds its own while it calls quit).
#include <windows.h>

#include "listener_link.h"
#include "listener_messages.h"
#include "player_plugin_api_win32.h"

namespace {

using namespace orvane::plugins;
using orvane::playerapi::GeneralPlugin;

char g_description[] = "Orvane spectrum bridge helper";

HWND g_player = nullptr;
WNDPROC g_previous = nullptr;
HWND g_leftInChain = nullptr;  // the window whose chain our procedure stayed in at quit
bool g_unicode = false;
HINSTANCE g_instance = nullptr;
HMODULE g_self = nullptr;  // our reference on this DLL while our procedure is in the chain

LRESULT CALLBACK proxyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (isAnnouncement(message, WM_USER, wParam, lParam)) return kAnnounceAnswer;
  return g_unicode ? CallWindowProcW(g_previous, window, message, wParam, lParam)
                   : CallWindowProcA(g_previous, window, message, wParam, lParam);
}

int __cdecl init();
void __cdecl config();
void __cdecl quit();

GeneralPlugin g_plugin = {orvane::playerapi::kGeneralPluginVersion, g_description, init, config,
                          quit, nullptr, nullptr};

int __cdecl init() {
  const HWND player = g_plugin.hwndParent;
  if (g_player != nullptr || player == nullptr || !IsWindow(player)) return 1;
  if (g_leftInChain != nullptr && IsWindow(g_leftInChain)) return 1;
  g_leftInChain = nullptr;
  DWORD pid = 0;
  GetWindowThreadProcessId(player, &pid);
  if (pid != GetCurrentProcessId()) return 1;  // another process's window cannot be subclassed
  g_unicode = IsWindowUnicode(player) != FALSE;
  const auto ours = reinterpret_cast<LONG_PTR>(proxyProc);
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&proxyProc),
                          &g_self))
    return 1;
  // The previous procedure must be known before ours can be called: set it from the current
  // one first, then swap (the player's thread is the one calling init, so no message runs between).
  g_previous = reinterpret_cast<WNDPROC>(g_unicode ? GetWindowLongPtrW(player, GWLP_WNDPROC)
                                                   : GetWindowLongPtrA(player, GWLP_WNDPROC));
  const LONG_PTR before = g_unicode ? SetWindowLongPtrW(player, GWLP_WNDPROC, ours)
                                    : SetWindowLongPtrA(player, GWLP_WNDPROC, ours);
  if (before == 0) {
    FreeLibrary(g_self);
    g_self = nullptr;
    return 1;
  }
  g_previous = reinterpret_cast<WNDPROC>(before);
  g_player = player;
  return 0;
}

void __cdecl quit() {
  if (const HWND listener = FindWindowA(kListenerName, kListenerName)) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(listener, WM_USER, kUserWParam, kClearLParam, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                        kSendTimeoutMs, &answer);
  }
  if (g_player == nullptr) return;
  const auto ours = reinterpret_cast<LONG_PTR>(proxyProc);
  const auto previous = reinterpret_cast<LONG_PTR>(g_previous);
  const auto setProc = [](LONG_PTR proc) {
    return g_unicode ? SetWindowLongPtrW(g_player, GWLP_WNDPROC, proc) : SetWindowLongPtrA(g_player, GWLP_WNDPROC, proc);
  };
  const LONG_PTR current = g_unicode ? GetWindowLongPtrW(g_player, GWLP_WNDPROC)
                                     : GetWindowLongPtrA(g_player, GWLP_WNDPROC);
  bool out = false;
  if (current == ours) {
    out = setProc(previous) != 0;
  } else if (current == 0) {
    // A window always has a procedure: the read was refused. Swap instead, and look at what was
    // replaced: ours means we are out; another procedure (put in front of ours after us) goes
    // straight back, and ours stays in the chain behind it.
    const LONG_PTR replaced = setProc(previous);
    out = replaced == ours;
    if (replaced != 0 && !out) setProc(replaced);
  }
  // Still in the chain (behind a later procedure, or the platform refused to take ours out): the
  // code stays loaded for as long as the window can call it.
  if (!out && IsWindow(g_player)) {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&proxyProc), &self);
    g_leftInChain = g_player;
  }
  g_player = nullptr;
  if (g_self != nullptr) {
    FreeLibrary(g_self);
    g_self = nullptr;
  }
}

void __cdecl config() {
  MessageBoxA(g_plugin.hwndParent,
              "Tells the Orvane application that the spectrum plug-in is installed and clears its "
              "spectrum when the player quits. Nothing to set.",
              g_description, MB_OK | MB_ICONINFORMATION);
}

}  // namespace

extern "C" GeneralPlugin* __cdecl winampGetGeneralPurposePlugin() {
  return &g_plugin;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}
