// orvane_setup: copies the three libraries into the Windows folder and the player's two plug-ins
// into its plug-in folder, reporting each step on standard output. Takes no arguments; started
// from the folder that holds the five files.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "setup_rules.h"

namespace {

// The unnamed value of HKEY_CLASSES_ROOT "Winamp.File\DefaultIcon", read into a fixed buffer.
// Returns the registry's result code; VALUE gets the bytes only when it is 0.
LONG readPlayerIconValue(std::string& value) {
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(HKEY_CLASSES_ROOT, "Winamp.File\\DefaultIcon", 0, KEY_READ, &key);
  if (result != ERROR_SUCCESS) return result;
  // Zeroed, so that a value stored without its terminating zero still ends inside the buffer.
  char buffer[orvane::setup::kRegistryValueBytes] = {};
  DWORD size = sizeof buffer;
  result = RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return result;
  try {
    value.assign(buffer, size <= sizeof buffer ? size : sizeof buffer);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;  // a value that cannot be kept was not read
  }
  return result;
}

}  // namespace

int main() {
  try {
    orvane::setup::SetupInput input;
    input.registryResult = readPlayerIconValue(input.registryValue);
    input.windir = std::getenv("windir");
    return orvane::setup::runSetup(input, stdout);
  } catch (const std::bad_alloc&) {
    // Before the copies (each copy takes its own failed allocations as a failed copy): a clear
    // line and the failure status instead of the runtime's abort.
    std::fputs("**Error: out of memory\n", stdout);
    std::fflush(stdout);
    return 1;
  }
}
