#include "player_path.h"

#include <cstring>

namespace gvortelle::util {

std::string playerPathFromValue(const char* value, std::size_t size) {
  if (value == nullptr) return {};
  // The value is text up to its first zero byte; the registry does not promise one.
  const void* zero = std::memchr(value, '\0', size);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - value) : size;
  std::string text(value, length);
  // The quoted form ("C:\...\player.exe",1), which the setup tool reads too: the leading quote
  // and the one that closes it are no part of the path, and a comma between them belongs to it.
  std::size_t from = 0;
  if (!text.empty() && text[0] == '"') {
    text.erase(0, 1);
    const std::size_t closing = text.find('"');
    if (closing != std::string::npos) {
      text.erase(closing, 1);
      from = closing;
    }
  }
  const std::size_t comma = text.find(',', from);
  if (comma == std::string::npos) return {};
  return text.substr(0, comma);
}

std::string playerCommandLine(const std::string& path) {
  if (path.empty() || path.find('"') != std::string::npos) return {};
  return "\"" + path + "\"";
}

}  // namespace gvortelle::util
