// A test library holding the export's bounded graph call (video/export/window_export_win32.cpp),
// so that the unload probe can free it while a call that outlived its bound is still inside.
#include <windows.h>

#include "window_export_win32.h"

// Starts a call that waits for LETGO (at most 60 s); answers 1 when it returned within the
// export's bound, 0 when it was left running.
extern "C" __declspec(dllexport) int __cdecl graphcall_leaveRunning(HANDLE letGo) {
  return BoundedGraphCall("graphcall_leaveRunning()", "a call that waits",
                          [letGo] { WaitForSingleObject(letGo, 60000); })
             ? 1
             : 0;
}
