/*
 * Identifies an open stream's file by the device and inode that fstat reports.
 */
#include "file_identity.h"

#include <sys/stat.h>

namespace orvane::setup {

std::optional<FileIdentity> fileIdentity(std::FILE* f) {
  struct stat status {};
  if (f == nullptr || fstat(fileno(f), &status) != 0) return std::nullopt;
  // Inode numbers are unique only within one device.
  return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace orvane::setup
