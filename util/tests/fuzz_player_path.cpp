// libFuzzer target: the player's registry value and the names built from it and from a data
// file's path. The value arrives as any bytes, with or without a terminating zero, in a buffer of
// exactly its size (AddressSanitizer sees any read past it). Oracles: the program path is the
// value's text (up to its first zero byte) before its first comma, and nothing when that text
// holds no comma, so a value cut short before its icon index never yields a path; a value that
// begins with a double quote loses it and its closing quote, and a comma between them belongs to
// the path; the command
// line is that path quoted, or nothing; the backup name is the path with ".bak" appended.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "backup_writer.h"
#include "player_path.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The value in a buffer of exactly its size, then the same bytes with a zero behind them.
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  std::memcpy(exact.get(), data, size);
  const std::string path = gvortelle::util::playerPathFromValue(exact.get(), size);

  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  // Quoted: the text between the leading quote and the next one, then what follows that quote up
  // to a comma; else the text up to its first comma.
  const bool quoted = !text.empty() && text[0] == '"';
  const size_t closing = quoted ? text.find('"', 1) : std::string::npos;
  std::string inside = quoted ? text.substr(1, closing == std::string::npos ? std::string::npos : closing - 1) : "";
  std::string expected;
  if (!quoted) {
    const size_t comma = text.find(',');
    if (comma != std::string::npos) expected = text.substr(0, comma);
  } else if (closing == std::string::npos) {
    const size_t comma = inside.find(',');
    if (comma != std::string::npos) expected = inside.substr(0, comma);
  } else {
    const std::string after = text.substr(closing + 1);
    const size_t comma = after.find(',');
    if (comma != std::string::npos) expected = inside + after.substr(0, comma);
  }
  check(path == expected);
  check(path.size() <= size && path.find('\0') == std::string::npos);
  check(quoted || path.find(',') == std::string::npos);

  std::string terminated(reinterpret_cast<const char*>(data), size);
  check(gvortelle::util::playerPathFromValue(terminated.c_str(), size + 1) == path);
  check(gvortelle::util::playerPathFromValue(nullptr, size).empty());

  const std::string line = gvortelle::util::playerCommandLine(path);
  if (path.empty() || path.find('"') != std::string::npos) {
    check(line.empty());
  } else {
    check(line == "\"" + path + "\"");
  }

  const std::string backup = gvortelle::util::backupNameFor(text);
  check(backup.size() == text.size() + 4 && backup.compare(0, text.size(), text) == 0 &&
        backup.compare(text.size(), 4, ".bak") == 0);
  return 0;
}
