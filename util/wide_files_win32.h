// File names from Java for the system's wide (UTF-16) file functions, so that a file gets the
// name Java gave it whatever the ANSI code page holds, and the writer's file operations on them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "backup_writer.h"

namespace gvortelle::util {

// The longest name the system's 8-bit file functions take, in characters: MAX_PATH with the
// terminator. The wide functions would take longer ones; names past it stay refused.
constexpr std::size_t kMaxFileNameLength = MAX_PATH - 1;

// CHARS (LENGTH UTF-16 units, as Java holds the name) as a name for the wide functions. Nothing
// when no file can have that name: null, a U+0000 inside (the system would stop there and name
// another file), a surrogate without its partner, or longer than kMaxFileNameLength.
std::optional<std::wstring> fileNameFromJava(const wchar_t* chars, std::size_t length);

// UTF-16 to standard UTF-8 and back; nothing for text that is not valid.
std::optional<std::string> utf8FromWide(const std::wstring& text);
std::optional<std::wstring> wideFromUtf8(const std::string& text);

// The writer's file operations through the wide functions: paths are UTF-8, and a path longer
// than kMaxFileNameLength characters fails as it does with the 8-bit functions.
class WideFiles final : public Files {
public:
  bool opensForReading(const std::string& path) override;
  void remove(const std::string& path) override;
  bool rename(const std::string& from, const std::string& to) override;
  std::unique_ptr<Output> openForWriting(const std::string& path) override;
};

}  // namespace gvortelle::util
