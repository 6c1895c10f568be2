#include <windows.h>

#include <atomic>

#include "box_notifier_win32.h"
#include "band_listener.h"
#include "load_time_init.h"

namespace gvortelle::util {

namespace {

constexpr char kListenerName[] = "vortelleWinampListener";
constexpr char kPlayerClass[] = "Winamp v1.x";
constexpr WPARAM kListenerWParam = 1;
constexpr LPARAM kAnnounce = 300;
constexpr LPARAM kClear = 301;

std::atomic<int32_t> g_listenerStarted{0};
std::atomic<int32_t> g_stopRequested{0};
std::atomic<HWND> g_listenerWindow{nullptr};

GVORTELLE_LOAD_TIME_INIT SpectrumBridge g_bridge;

LRESULT CALLBACK listenerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (cds == nullptr) return 1;
      return spectrumBridge().receivePacket(static_cast<uint32_t>(cds->dwData), cds->lpData,
                                            cds->cbData, boxNotifier());
    }
    case WM_USER:
      if (wParam == kListenerWParam && lParam == kClear) {
        spectrumBridge().clearPacket();
        return 1;
      }
      return 0;
    // The window serves for the life of the process: a close from outside (another process, or
    // the system menu's Close, which becomes this message) would end the spectrum until the host
    // restarts, so it is refused. The process's own end takes the window down without it.
    case WM_CLOSE:
      return 0;
    case WM_CREATE:
    case WM_MOVE:
    case WM_PAINT:
    case WM_ERASEBKGND:
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

DWORD WINAPI listenerThread(LPVOID) {
  const HWND player = FindWindowA(kPlayerClass, nullptr);

  WNDCLASSA wc = {};
  wc.lpfnWndProc = listenerProc;
  wc.lpszClassName = kListenerName;
  if (RegisterClassA(&wc) == 0) boxNotifier().box("Error registering window class", "blah");

  const HWND window = CreateWindowExA(WS_EX_APPWINDOW | WS_EX_TOOLWINDOW, kListenerName,
                                      kListenerName, 0, 100, 100, 100, 100, nullptr, nullptr,
                                      nullptr, nullptr);
  g_listenerWindow.store(window);
  if (window == nullptr) boxNotifier().box("Error creating window", "blah");

  // Tell the player where to send its packets. Without a player this reaches nobody and is
  // never repeated.
  if (player != nullptr) SendMessageA(player, WM_USER, kListenerWParam, kAnnounce);

  // The loop ends only on a stop request, tested after each dispatched message: WM_QUIT or a
  // failed wait does not end it, so the window keeps serving for the life of the process.
  MSG msg;
  while (g_stopRequested.load(std::memory_order_relaxed) == 0) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == -1) {
      Sleep(10);  // a failed wait would otherwise spin
      continue;
    }
    DispatchMessageA(&msg);
  }
  return 0;
}

}  // namespace

SpectrumBridge& spectrumBridge() { return g_bridge; }

// The listener thread and the window procedure are code of this module, and they run until the
// process ends. A Java runtime unloads a library when its class loader goes; so the module is
// pinned when the listener starts: it then stays loaded for the life of the process. Without a
// listener the module is not pinned and can be unloaded and loaded again.
void startSpectrumListener() {
  if (g_listenerStarted.exchange(1) != 0) return;
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCSTR>(&listenerThread), &self))
    return;  // without the pin an unload could pull the code from under the thread: no listener
  const HANDLE thread = CreateThread(nullptr, 0, listenerThread, nullptr, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

void stopListenerAndExit() {
  g_stopRequested.store(1, std::memory_order_relaxed);
  if (const HWND window = g_listenerWindow.load()) DestroyWindow(window);
  UnregisterClassA(kListenerName, nullptr);
  ExitProcess(0);
}

}  // namespace gvortelle::util
