/*
 * Registers the virtual camera's DLL as a COM server, lists its devices under the video input
 * device category, and stores the settings that the camera reads back. Registration clears the
 * earlier device entries before writing new ones, and unregistration shares that cleanup. Device
 * and class keys go through HKEY_CLASSES_ROOT in the registry view the caller picks, while
 * settings go to HKEY_CURRENT_USER. Failures come back as Win32 error codes, and nothing already
 * written is rolled back.
 */
#include "vcam_registry.h"

#include <cwchar>

namespace vcam {

const CLSID kVcamClsid = {0x6e3a1d42, 0x5b7c, 0x4c1e, {0x9d, 0x2f, 0x0a, 0x8b, 0x7c, 0x6d, 0x5e, 0x41}};
const wchar_t kSettingsKey[] = L"Software\\Orvane\\VirtualCamera";

namespace {

const wchar_t kCategoryInstances[] = L"CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance";
// Marks ownership: cleanup deletes the category's instance keys that begin with this text, so new
// device keys must keep it. A device key "1" becomes "OrvaneVcam1".
const wchar_t kDevicePrefix[] = L"OrvaneVcam";

std::wstring ClsidText() {
  wchar_t text[64];
  StringFromGUID2(kVcamClsid, text, 64);
  return text;
}

// Zero leaves the choice to Windows, which gives a process the view of its own bitness.
REGSAM View(bool wow32) { return wow32 ? KEY_WOW64_32KEY : 0; }

// The byte count includes the terminating null, so "Both" is stored as (4 + 1) * 2 = 10 bytes. A
// null name sets the key's default value.
LONG SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG CreateKey(const std::wstring& path, bool wow32, HKEY* key) {
  return RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0,
                         KEY_READ | KEY_WRITE | View(wow32), nullptr, key, nullptr);
}

LONG RemoveOurDevices(bool wow32) {
  HKEY instances = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, kCategoryInstances, 0, KEY_READ | KEY_WRITE | View(wow32),
                          &instances);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  // Names are collected first and deleted afterwards, because deleting during the enumeration
  // would shift the indexes and skip keys.
  std::vector<std::wstring> ours;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Reset on each pass, since the call overwrites it with the length of the name found.
    DWORD length = 256;
    if (RegEnumKeyExW(instances, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (std::wcsncmp(name, kDevicePrefix, std::wcslen(kDevicePrefix)) == 0) ours.push_back(name);
  }
  for (const auto& key : ours) {
    rc = RegDeleteKeyExW(instances, key.c_str(), View(wow32), 0);
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(instances);
  return rc;
}

}  // namespace

LONG RegisterDevices(const std::wstring& dll_path, const std::vector<Device>& devices, bool wow32) {
  LONG rc = RemoveOurDevices(wow32);
  if (rc != ERROR_SUCCESS) return rc;
  const std::wstring clsid = ClsidText();
  HKEY key = nullptr;
  rc = CreateKey(L"CLSID\\" + clsid + L"\\InprocServer32", wow32, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = SetString(key, nullptr, dll_path);
  if (rc == ERROR_SUCCESS) rc = SetString(key, L"ThreadingModel", L"Both");
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  for (const Device& d : devices) {
    rc = CreateKey(std::wstring(kCategoryInstances) + L"\\" + kDevicePrefix + d.key, wow32, &key);
    if (rc != ERROR_SUCCESS) return rc;
    // A device without a class id of its own gets the camera's.
    rc = SetString(key, L"CLSID", d.clsid.empty() ? clsid : d.clsid);
    if (rc == ERROR_SUCCESS && !d.name.empty()) rc = SetString(key, L"FriendlyName", d.name);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

LONG UnregisterAll(bool wow32) {
  LONG rc = RemoveOurDevices(wow32);
  if (rc != ERROR_SUCCESS) return rc;
  const std::wstring base = L"CLSID\\" + ClsidText();
  // RegDeleteKeyExW refuses a key that has subkeys, so the child goes first. Its result is not
  // checked: a child left behind makes the next delete fail.
  RegDeleteKeyExW(HKEY_CLASSES_ROOT, (base + L"\\InprocServer32").c_str(), View(wow32), 0);
  rc = RegDeleteKeyExW(HKEY_CLASSES_ROOT, base.c_str(), View(wow32), 0);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// CameraStream reads these values once, when constructed, so a change reaches only cameras created
// later. Names and the REG_DWORD type must match what ReadSettings expects, or it uses its
// defaults.
LONG WriteSettings(const Settings& s) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  const struct {
    const wchar_t* name;
    DWORD value;
  } values[] = {{L"Width", s.width},         {L"Height", s.height},       {L"Fps", s.fps},
                  {L"Formats", s.formats},     {L"Busy", s.busy},           {L"StopAfter", s.stopAfter},
                  {L"LostAfter", s.lostAfter}};
  for (const auto& v : values) {
    rc = RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.value), sizeof(DWORD));
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return rc;
}

}  // namespace vcam
