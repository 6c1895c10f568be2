#include "player_path.h"

#include <cstring>

namespace gvortelle::util {

std::string playerPathFromValue(const char* value, std::size_t size) {
  if (value == nullptr) return {};
  // The value is text up to its first zero byte; the registry does not promise one.
  const void* zero = std::memchr(value, '\0', size);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - value) : size;
  const std::string text(value, length);
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return {};
  return text.substr(0, comma);
}

std::string playerCommandLine(const std::string& path) {
  if (path.empty() || path.find('"') != std::string::npos) return {};
  return "\"" + path + "\"";
}

}  // namespace gvortelle::util
