// Writes a buffer to a file and keeps the file's previous contents as one backup beside it, named
// after the file with ".bak" appended. Portable: the file operations come through `Files`, whose
// standard-stream implementation (StdioFiles) is what the library uses; tests can put a fake in
// its place to reach every outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace gvortelle::util {

// The backup's name: the path followed by ".bak", however long the path is.
std::string backupNameFor(const std::string& path);

// Results of writeWithBackup.
enum WriteResult : int32_t {
  kWritten = 1,           // file = the new bytes; backup = the previous file, if there was one
  kBackupFailed = -1,     // the file could not be renamed to the backup name; file unchanged
  kOpenFailed = -2,       // the file could not be opened for writing
  kWriteIncomplete = -3,  // the requested bytes were not all written
};

// The file operations the writer needs, as standard streams offer them.
class Files {
public:
  class Output {
  public:
    virtual ~Output() = default;  // closes, if close() was not called
    // Writes SIZE bytes as one item; true when the stream reports one item written.
    virtual bool writeItem(const void* data, std::size_t size) = 0;
    // Closes the file; true when what the stream still held reached it. A stream keeps a short
    // write in its buffer, so only the close tells whether the data was written.
    virtual bool close() { return true; }
  };
  virtual ~Files() = default;
  // Opens PATH for reading in binary mode and closes it again; true when it opened.
  virtual bool opensForReading(const std::string& path) = 0;
  virtual void remove(const std::string& path) = 0;  // outcome not checked
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  // Opens PATH for writing in binary mode (created or emptied); null on failure.
  virtual std::unique_ptr<Output> openForWriting(const std::string& path) = 0;
};

// An open C stream as a Files::Output: one fwrite per item, fclose checked (also used by the
// wide-name files on Windows, which open their stream with _wfopen).
class StdioOutput final : public Files::Output {
public:
  explicit StdioOutput(std::FILE* f) : f_(f) {}
  ~StdioOutput() override;
  bool writeItem(const void* data, std::size_t size) override;
  bool close() override;

private:
  std::FILE* f_;
};

// fopen/fwrite/remove/rename.
class StdioFiles final : public Files {
public:
  bool opensForReading(const std::string& path) override;
  void remove(const std::string& path) override;
  bool rename(const std::string& from, const std::string& to) override;
  std::unique_ptr<Output> openForWriting(const std::string& path) override;
};

// Writes REQUESTED bytes from DATA, of which AVAILABLE exist, to PATH:
// 1. when PATH opens for reading, an existing backup is deleted and PATH renamed to its backup
//    name (failure: kBackupFailed, nothing written);
// 2. PATH is opened for writing (failure: kOpenFailed);
// 3. the bytes are written as one block and the file closed; anything but one block written, or
//    a close that fails (the stream could not write what it held), gives kWriteIncomplete.
// Never reads past AVAILABLE bytes: when more are requested (or a negative count), only the
// bytes that exist are written and the result is kWriteIncomplete. A count of 0 writes an empty
// file and, as a stream writing an empty block reports no item written, gives kWriteIncomplete.
int32_t writeWithBackup(Files& files, const std::string& path, const uint8_t* data,
                        int64_t requested, std::size_t available);

}  // namespace gvortelle::util
