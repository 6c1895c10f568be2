/*
 * Replaces a file by first renaming the old one to its backup name and only then opening the path,
 * because opening with "wb" empties what is there. writeWithBackup takes each of these steps
 * through the Files it is given; StdioFiles maps them to C streams, and the StdioOutput it returns
 * owns its stream until closed.
 */
#include "backup_writer.h"

#include <cstdio>

namespace gvortelle::util {

std::string backupNameFor(const std::string& path) { return path + ".bak"; }

StdioOutput::~StdioOutput() { close(); }

bool StdioOutput::writeItem(const void* data, std::size_t size) {
  return std::fwrite(data, size, 1, f_) == 1;
}

bool StdioOutput::close() {
  if (f_ == nullptr) return true;
  const bool ok = std::fclose(f_) == 0;
  // fclose ends the stream even when it fails, so the pointer is dropped either way; the
  // destructor's later close() then does nothing.
  f_ = nullptr;
  return ok;
}

bool StdioFiles::opensForReading(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

void StdioFiles::remove(const std::string& path) { std::remove(path.c_str()); }

bool StdioFiles::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::unique_ptr<Files::Output> StdioFiles::openForWriting(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return nullptr;
  return std::make_unique<StdioOutput>(f);
}

int32_t writeWithBackup(Files& files, const std::string& path, const uint8_t* data,
                        int64_t requested, std::size_t available) {
  if (files.opensForReading(path)) {
    const std::string backup = backupNameFor(path);
    // The Windows rename refuses a target that exists, so the older backup goes first.
    if (files.opensForReading(backup)) files.remove(backup);
    if (!files.rename(path, backup)) return kBackupFailed;
  }
  std::unique_ptr<Files::Output> out = files.openForWriting(path);
  if (!out) return kOpenFailed;

  std::size_t bytes = 0;
  if (requested > 0)
    bytes = static_cast<uint64_t>(requested) < available ? static_cast<std::size_t>(requested) : available;
  // A stream writing an empty block reports no item written: a count of 0 gives kWriteIncomplete.
  const bool whole = bytes > 0 && out->writeItem(data, bytes);
  // The close writes out what the stream still holds: the data is on disk only if it succeeds.
  const bool closed = out->close();
  // With 10 requested and 4 available, the 4 bytes are written, but 10 != 4 gives
  // kWriteIncomplete.
  if (!whole || !closed || requested < 0 || static_cast<uint64_t>(requested) != bytes)
    return kWriteIncomplete;
  return kWritten;
}

}  // namespace gvortelle::util
