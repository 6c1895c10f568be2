#include "file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orvane::setup {

std::optional<FileIdentity> fileIdentity(std::FILE* f) {
  struct stat status {};
  if (f == nullptr || fstat(fileno(f), &status) != 0) return std::nullopt;
  // Inode numbers are unique only within one device.
  return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

std::optional<std::string> replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

}  // namespace orvane::setup
