// Registers the virtual camera's devices in the current Wine prefix, for scripts and showcases:
//   vcam_register [--32] [--size WxH] [--fps N] [--formats rgb32,rgb24,yuy2,mjpg]
//                 <camera dll> [name ...]        one device per name ("-": no FriendlyName)
//   vcam_register [--32] --clear                                          removes ours
// --32 writes the registry's 32-bit view (what a 32-bit process reads under WoW64).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vcam_registry.h"

namespace {

std::wstring Wide(const char* s) {
  wchar_t buffer[1024];
  // The length of -1 makes the conversion take in the terminating zero, so the buffer can be
  // returned as a C string.
  MultiByteToWideChar(CP_ACP, 0, s, -1, buffer, 1024);
  return buffer;
}

std::wstring FullPath(const char* s) {
  wchar_t buffer[1024];
  GetFullPathNameW(Wide(s).c_str(), 1024, buffer, nullptr);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  bool wow32 = false, clear = false;
  vcam::Settings settings;
  std::vector<const char*> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--32") {
      wow32 = true;
    } else if (a == "--clear") {
      clear = true;
    } else if (a == "--size" && i + 1 < argc) {
      unsigned w = 0, h = 0;
      // Both numbers must parse before either is stored: "640x480" sets 640 and 480, while "640"
      // leaves the default 320 x 240.
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) == 2) {
        settings.width = w;
        settings.height = h;
      }
    } else if (a == "--formats" && i + 1 < argc) {
      // Commas around the list let a name match as a whole wherever it stands: "rgb32,yuy2"
      // becomes ",rgb32,yuy2," and gives 1 | 4 = 5. The default formats are dropped first, and an
      // unknown name adds no bit.
      const std::string list = std::string(",") + argv[++i] + ",";
      settings.formats = 0;
      if (list.find(",rgb32,") != std::string::npos) settings.formats |= vcam::kRgb32;
      if (list.find(",rgb24,") != std::string::npos) settings.formats |= vcam::kRgb24;
      if (list.find(",yuy2,") != std::string::npos) settings.formats |= vcam::kYuy2;
      if (list.find(",mjpg,") != std::string::npos) settings.formats |= vcam::kMjpg;
    } else if (a == "--fps" && i + 1 < argc) {
      settings.fps = static_cast<DWORD>(std::atoi(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  LONG rc;
  if (clear) {
    rc = vcam::UnregisterAll(wow32);
  } else {
    if (rest.empty()) {
      std::fprintf(stderr, "usage: vcam_register [--32] [--size WxH] [--fps N] [--formats LIST] <camera dll> [name ...]"
                           " | --clear\n");
      return 2;
    }
    std::vector<vcam::Device> devices;
    // rest[0] is the DLL, so names start at index 1, which also serves as the device key: names A
    // and B get keys "1" and "2". With a DLL alone the list stays empty and the class is
    // registered without devices.
    for (size_t i = 1; i < rest.size(); ++i) {
      const std::string name = rest[i];
      devices.push_back({std::to_wstring(i), name == "-" ? L"" : Wide(rest[i])});
    }
    // The stored path must be absolute, since the process that later loads the DLL may have
    // another current directory.
    rc = vcam::RegisterDevices(FullPath(rest[0]), devices, wow32);
    if (rc == ERROR_SUCCESS) rc = vcam::WriteSettings(settings);
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "vcam_register: registry error %ld\n", rc);
    return 1;
  }
  return 0;
}
