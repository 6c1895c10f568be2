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

}  // namespace orvane::setup
