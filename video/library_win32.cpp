// The library's entry points: the version the runtime asks for on load, and the load entry that
// gives every thread started while the library is loaded a COM apartment of its own.
#include <windows.h>
#include <objbase.h>

#include "native_guard.h"

namespace {
// Per thread: whether the thread attach initialised COM, so that only those threads are
// uninitialised again (a thread that existed before the load was not initialised by us).
DWORD g_comSlot = TLS_OUT_OF_INDEXES;
}  // namespace

extern "C" __cdecl int32_t RNIGetCompatibleVersion() { return 0x00020000; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_comSlot = TlsAlloc();
      break;
    case DLL_THREAD_ATTACH:
      if (SUCCEEDED(CoInitialize(nullptr)) && g_comSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_comSlot, reinterpret_cast<void*>(1));
      break;
    case DLL_THREAD_DETACH:
      if (g_comSlot != TLS_OUT_OF_INDEXES && TlsGetValue(g_comSlot) != nullptr) {
        TlsSetValue(g_comSlot, nullptr);
        CoUninitialize();
      }
      break;
    case DLL_PROCESS_DETACH:
      // The fault handler must not outlive the code it jumps into.
      guard::uninstall();
      if (g_comSlot != TLS_OUT_OF_INDEXES) TlsFree(g_comSlot);
      break;
  }
  return TRUE;
}
