// libFuzzer target: the player's registry value and the names built from it and from a data
// file's path. The value arrives as any bytes, with or without a terminating zero, in a buffer of
// exactly its size (AddressSanitizer sees any read past it). Oracles: the program path is the
// value's text (up to its first zero byte) before its first comma, and nothing when that text
// holds no comma, so a value cut short before its icon index never yields a path; the command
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
  const size_t comma = text.find(',');
  check(path == (comma == std::string::npos ? std::string() : text.substr(0, comma)));
  check(path.size() <= size && path.find(',') == std::string::npos && path.find('\0') == std::string::npos);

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
