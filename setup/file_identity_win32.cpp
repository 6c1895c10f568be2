// The C runtime's file status has no file number on Windows (st_ino is 0): the volume's serial
// number and the file index come from the file's handle.
#include "file_identity.h"

#include <windows.h>
#include <io.h>

namespace orvane::setup {

std::optional<FileIdentity> fileIdentity(std::FILE* f) {
  if (f == nullptr) return std::nullopt;
  const intptr_t handle = _get_osfhandle(_fileno(f));
  if (handle == -1) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The C runtime's rename refuses an existing target.
std::optional<std::string> replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::nullopt;
  const DWORD error = GetLastError();
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  return std::string(text, n) + " (error " + std::to_string(error) + ")";
}

}  // namespace orvane::setup
