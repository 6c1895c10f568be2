// Registration of the virtual camera in this Wine prefix (or on Windows): its COM class, pointing
// at the camera DLL, and its devices under the video input device category, the way software
// cameras register, so that the system device enumerator lists them. A device may lack a
// FriendlyName (the enumerator then fails the name read). The picture size and rate are the
// camera's settings, under HKEY_CURRENT_USER, read each time a camera filter is created.
//
// With `wow32` the keys go to the registry's 32-bit view (KEY_WOW64_32KEY), the one a 32-bit
// process reads under WoW64; without it, the caller's own view.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace vcam {

// {6E3A1D42-5B7C-4C1E-9D2F-0A8B7C6D5E41}
extern const CLSID kVcamClsid;
// The settings' key under HKEY_CURRENT_USER: DWORD values Width, Height, Fps, Formats (the
// modes offered, in this order: bit 0 RGB32, bit 1 RGB24, bit 2 YUY2, bit 3 MJPG).
extern const wchar_t kSettingsKey[];

struct Device {
  Device(std::wstring k, std::wstring n, std::wstring c = L"")
      : key(std::move(k)), name(std::move(n)), clsid(std::move(c)) {}
  std::wstring key;   // the Instance subkey's name: devices are listed sorted by it
  std::wstring name;  // FriendlyName; empty: no FriendlyName value at all
  std::wstring clsid;  // the device's CLSID value; empty: the camera's class
};

enum Formats : DWORD { kRgb32 = 1, kRgb24 = 2, kYuy2 = 4, kMjpg = 8 };

struct Settings {
  DWORD width = 320, height = 240, fps = 30;
  DWORD formats = 3;
};

// Removes the devices of ours, then registers the class (InprocServer32 = dll_path, threading
// model Both) and `devices`. ERROR_SUCCESS or the first registry error.
LONG RegisterDevices(const std::wstring& dll_path, const std::vector<Device>& devices, bool wow32);
// Removes our devices and our class.
LONG UnregisterAll(bool wow32);
LONG WriteSettings(const Settings& settings);

}  // namespace vcam
