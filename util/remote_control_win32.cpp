/*
 * Reaches the player through its main window and its registry entry. The messaging calls find the
 * window by class name each time, so a player that was restarted is found again and no handle goes
 * stale between calls. Launching goes through a worker thread, which reads the path, quotes it and
 * creates the process; the module reference taken in launchPlayer is given up as that thread ends.
 */
#include "remote_control_win32.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "box_notifier_win32.h"
#include "player_path.h"

namespace gvortelle::util {

namespace {

constexpr char kPlayerClass[] = "Winamp v1.x";
constexpr char kPathKey[] = "Winamp.File\\DefaultIcon";
constexpr DWORD kValueBuffer = 256;

HWND playerWindow() { return FindWindowA(kPlayerClass, nullptr); }

// The registry's result code, and the value's bytes when it is ERROR_SUCCESS.
LONG readPathValue(char (&buffer)[kValueBuffer], DWORD& size) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, kPathKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // In: the buffer's capacity; out: the bytes stored. A value longer than 256 bytes fails with
  // ERROR_MORE_DATA, and playerPath then returns an empty path like after any other error.
  size = kValueBuffer;
  rc = RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc;
}

void startPlayer() {
  const std::string commandLine = playerCommandLine(playerPath(false));
  if (commandLine.empty()) return;
  // CreateProcessA may write into its command line: a copy of our own, never truncated.
  std::vector<char> command(commandLine.begin(), commandLine.end());
  command.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    // Neither waited for nor watched.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// The thread holds a reference on this module, so the library cannot be unloaded under it.
DWORD WINAPI launcherThread(LPVOID module) {
  startPlayer();
  // Dropping the reference and ending the thread must be one call: after a plain FreeLibrary the
  // code to return to could already be unmapped.
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

}  // namespace

bool playerRunning() { return playerWindow() != nullptr; }

intptr_t sendToPlayer(unsigned msg, uintptr_t wParam, intptr_t lParam) {
  const HWND player = playerWindow();
  // A 0 can therefore also be the player's own answer; playerRunning tells the two apart.
  if (player == nullptr) return 0;
  return SendMessageA(player, msg, wParam, lParam);
}

intptr_t sendTextToPlayer(const char* text, uintptr_t data) {
  const HWND player = playerWindow();
  if (player == nullptr) return 0;
  COPYDATASTRUCT cds;
  cds.dwData = data;
  cds.cbData = static_cast<DWORD>(std::strlen(text) + 1);
  cds.lpData = const_cast<char*>(text);
  // SendMessageA returns only after the player has handled the message, so the structure on this
  // stack and the caller's text live long enough.
  return SendMessageA(player, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

std::string playerPath(bool report) {
  char buffer[kValueBuffer];
  DWORD size = 0;
  const LONG rc = readPathValue(buffer, size);
  if (rc != ERROR_SUCCESS) {
    if (report) {
      boxNotifier().console("error extracting Winamp dir from the registry");
      char line[48];
      std::snprintf(line, sizeof line, "error number %ld\n", static_cast<long>(rc));
      boxNotifier().console(line);
    }
    return {};
  }
  return playerPathFromValue(buffer, size);
}

void launchPlayer() {
  HMODULE self = nullptr;
  // Looking the module up by an address inside it also adds the reference that launcherThread
  // later releases.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&launcherThread), &self))
    return;
  const HANDLE thread = CreateThread(nullptr, 0, launcherThread, self, 0, nullptr);
  // No thread will run to release the reference, so it is released here.
  if (thread == nullptr) {
    FreeLibrary(self);
    return;
  }
  CloseHandle(thread);
}

}  // namespace gvortelle::util
