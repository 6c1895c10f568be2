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
// modes offered, in this order: bit 0 RGB32, bit 1 RGB24, bit 2 YUY2, bit 3 MJPG), and how the
// camera fails: Busy (a Busy value), StopAfter and LostAfter (see Settings).
extern const wchar_t kSettingsKey[];

struct Device {
  Device(std::wstring k, std::wstring n, std::wstring c = L"")
      : key(std::move(k)), name(std::move(n)), clsid(std::move(c)) {}
  std::wstring key;   // the Instance subkey's name: devices are listed sorted by it
  std::wstring name;  // FriendlyName; empty: no FriendlyName value at all
  std::wstring clsid;  // the device's CLSID value; empty: the camera's class
};

enum Formats : DWORD { kRgb32 = 1, kRgb24 = 2, kYuy2 = 4, kMjpg = 8 };

// A camera held by another program, as drivers answer then. (A driver that connects but cannot
// start fails the graph's Run; Wine's graph does not pass a filter's refusal to pause on, so
// tests fail IMediaControl::Run itself through the fault layer.)
enum Busy : DWORD {
  kNotBusy = 0,
  kBusyAtConnect = 2,  // its pin proposes and accepts no type: every connection is refused
};
// What a lost camera's stream fails with: HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED).
constexpr HRESULT kLostResult = static_cast<HRESULT>(0x8007048F);

struct Settings {
  DWORD width = 320, height = 240, fps = 30;
  DWORD formats = 3;
  DWORD busy = kNotBusy;
  // After this many frames of a run (0: never) the camera stops delivering: no more samples,
  // no event, the stream waits for the stop (a camera that hangs).
  DWORD stopAfter = 0;
  // After this many frames of a run (0: never) the device is lost, as when it is unplugged: the
  // filter sends EC_DEVICE_LOST (the filter, 0) to the graph and its stream fails with
  // kLostResult (which the graph sees as EC_ERRORABORT); nothing more is delivered.
  DWORD lostAfter = 0;
};

// Removes the devices of ours, then registers the class (InprocServer32 = dll_path, threading
// model Both) and `devices`. ERROR_SUCCESS or the first registry error.
LONG RegisterDevices(const std::wstring& dll_path, const std::vector<Device>& devices, bool wow32);
// Removes our devices and our class.
LONG UnregisterAll(bool wow32);
LONG WriteSettings(const Settings& settings);

}  // namespace vcam
