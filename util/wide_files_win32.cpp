/*
 * Converts names between UTF-16 and UTF-8 and runs file operations under the wide names. Names
 * held by Java are checked in fileNameFromJava, while the WideFiles operations take UTF-8 paths
 * and pass them through usable before the disk is touched. A path refused there ends as false,
 * null or no action. No state is kept between calls.
 */
#include "wide_files_win32.h"

#include <cstdio>

namespace gvortelle::util {

namespace {

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// PATH as a wide name the 8-bit functions would also have taken.
std::optional<std::wstring> usable(const std::string& path) {
  std::optional<std::wstring> wide = wideFromUtf8(path);
  // The limit counts UTF-16 units after conversion, not bytes: 200 letters of two UTF-8 bytes each
  // make 400 bytes but 200 units, within 259.
  if (!wide || wide->size() > kMaxFileNameLength) return std::nullopt;
  return wide;
}

}  // namespace

std::optional<std::wstring> fileNameFromJava(const wchar_t* chars, std::size_t length) {
  if (chars == nullptr || length > kMaxFileNameLength) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) {
    const wchar_t c = chars[i];
    if (c == L'\0') return std::nullopt;
    if (isHighSurrogate(c)) {
      if (i + 1 == length || !isLowSurrogate(chars[i + 1])) return std::nullopt;
      // Steps over the low half just checked; the next turn would otherwise refuse it as a lone
      // surrogate.
      ++i;
    } else if (isLowSurrogate(c)) {
      return std::nullopt;
    }
  }
  return std::wstring(chars, length);
}

std::optional<std::string> utf8FromWide(const std::wstring& text) {
  // The system call fails on a length of zero, so empty text is answered here instead of counting
  // as invalid.
  if (text.empty()) return std::string();
  const int units = static_cast<int>(text.size());
  // Measures first. The length is passed explicitly, so no terminator is counted: U+00E9 alone
  // gives 2 bytes.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr,
                                        0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, out.data(), bytes,
                          nullptr, nullptr) != bytes)
    return std::nullopt;
  return out;
}

std::optional<std::wstring> wideFromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int bytes = static_cast<int>(text.size());
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), units) !=
      units)
    return std::nullopt;
  return out;
}

bool WideFiles::opensForReading(const std::string& path) {
  const auto name = usable(path);
  if (!name) return false;
  std::FILE* f = _wfopen(name->c_str(), L"rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

void WideFiles::remove(const std::string& path) {
  if (const auto name = usable(path)) _wremove(name->c_str());
}

bool WideFiles::rename(const std::string& from, const std::string& to) {
  const auto source = usable(from), target = usable(to);
  return source && target && _wrename(source->c_str(), target->c_str()) == 0;
}

std::unique_ptr<Files::Output> WideFiles::openForWriting(const std::string& path) {
  const auto name = usable(path);
  if (!name) return nullptr;
  // An existing file is emptied as soon as it is opened.
  std::FILE* f = _wfopen(name->c_str(), L"wb");
  if (f == nullptr) return nullptr;
  return std::make_unique<StdioOutput>(f);
}

}  // namespace gvortelle::util
