// The player's registry value (HKEY_CLASSES_ROOT "Winamp.File\DefaultIcon", unnamed value) in the
// test prefix: an object keeps the value it found and puts it back when it goes; the static calls
// read, set or remove it. Tests that use it take the ctest lock orvane_player_registry.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace winbench {

class PlayerRegistryValue {
public:
  static constexpr const char* kKey = "Winamp.File\\DefaultIcon";

  PlayerRegistryValue() : saved_(read()) {}
  ~PlayerRegistryValue() {
    if (saved_) set(*saved_);
    else removeKey();
  }
  PlayerRegistryValue(const PlayerRegistryValue&) = delete;
  PlayerRegistryValue& operator=(const PlayerRegistryValue&) = delete;

  static bool set(const std::string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return false;
    const LONG rc = RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }
  // The key exists, without its unnamed value.
  static bool setEmptyKey() {
    removeKey();
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  static void removeKey() { RegDeleteKeyA(HKEY_CLASSES_ROOT, kKey); }
  // Sets VALUE, or removes the key when there is none.
  static bool setOrRemove(const std::optional<std::string>& value) {
    if (value) return set(*value);
    removeKey();
    return !read().has_value();
  }
  // The unnamed value; nothing when the key or the value is missing.
  static std::optional<std::string> read() {
    char buffer[1024] = {};
    LONG size = sizeof buffer;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, kKey, buffer, &size) != ERROR_SUCCESS) return std::nullopt;
    return std::string(buffer);
  }

private:
  std::optional<std::string> saved_;
};

}  // namespace winbench
