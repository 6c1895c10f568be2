/*
 * Converts in two stages, from the system code page to UTF-16 and then each UTF-16 unit by itself
 * to one, two or three bytes, so no four-byte sequence comes out.
 */
#include "ansi_text_win32.h"

#include <windows.h>

#include <vector>

namespace gvortelle::util {

std::string modifiedUtf8FromAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::vector<wchar_t> wide(static_cast<size_t>(units));
  if (MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), units) != units) return {};
  std::string out;
  // Three bytes is the most one unit can take, so the loop never has to grow the string.
  out.reserve(wide.size() * 3);
  for (const wchar_t w : wide) {
    const unsigned c = static_cast<unsigned short>(w);
    if (c >= 0x01 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {  // U+0000 too, as the two bytes C0 80
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {  // surrogates one by one, as modified UTF-8 has them
      // For example, the unit 20AC becomes the bytes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace gvortelle::util
