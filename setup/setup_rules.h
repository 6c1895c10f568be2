// The setup tool's rules, with no Windows header: the copy list, where each file goes, the limits
// of the fixed buffers, and the copying itself with its console lines. The Win32 entry point only
// reads the player's registry value and the environment and hands them to runSetup().
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace orvane::setup {

// The registry value is read into this many bytes.
constexpr std::size_t kRegistryValueBytes = 256;
// A target path must fit this many bytes, its terminating zero included.
constexpr std::size_t kTargetPathBytes = 256;
// Files are copied in blocks of this size.
constexpr std::size_t kCopyBlockBytes = 2048;

enum class TargetFolder { Windows, PlayerPlugins };

struct CopyItem {
  const char* source;      // file name in the current folder
  TargetFolder folder;     // where it goes
  const char* reasonLine;  // printed after its "**Error copying" line
};

constexpr std::size_t kCopyCount = 5;
// The files, in the order they are copied.
extern const CopyItem kCopyList[kCopyCount];

// The player's plug-in folder from its registry value (program path, comma, icon index): what
// follows the value's last backslash becomes "plugins", and a leading double quote is skipped.
// The value is the first SIZE bytes of VALUE, up to the first zero byte. Nothing when the value
// holds no backslash: then there is no folder to copy into.
std::optional<std::string> pluginFolderFromValue(const char* value, std::size_t size);

// The Windows folder: WINDIR, or "C:\WINDOWS" when it is unset (null) or empty.
std::string windowsFolder(const char* windir);

// FOLDER, a backslash and NAME; nothing when that does not fit kTargetPathBytes.
std::optional<std::string> targetPath(const std::string& folder, const char* name);

// Copies SOURCE (opened as given, so relative to the current folder) to TARGET, writing the
// "copying file" line to OUT once the source is open and the target can be written. The bytes go
// first into a file of their own beside the target (its name with kPartSuffix appended), which
// takes the target's place only once every byte of a non-empty source is in it and its size has
// been checked: a copy that fails at any point (an empty source, a failed read, a short or failed
// write, a full disk, a failed replacement) leaves the target as it was and removes that file.
// True only when the target was replaced. A failure after the "copying file" line puts its
// reason into *CAUSE (when given); one before it leaves *CAUSE empty, except a failed allocation
// ("out of memory", wherever it came): the copy fails as any other, its files closed and its
// part file removed.
// A TARGET that is the source file itself (however the path names it), or that exists and cannot
// be opened for writing (a library a running program has loaded), is not touched: that copy
// fails without a line.
constexpr const char* kPartSuffix = ".new";
bool copyFile(const char* source, const std::string& target, std::FILE* out, std::string* cause = nullptr);

// What the entry point read from the system.
struct SetupInput {
  long registryResult = 0;     // the registry's result code; 0 when the value was read
  std::string registryValue;   // the bytes read (only used when registryResult is 0)
  const char* windir = nullptr;  // the "windir" variable, null when unset
};

// Runs the whole tool: the registry error lines, the folder line, then every copy of the list in
// order with its failure lines ("**Error copying", the item's reason line, and for a copy that
// failed after its "copying file" line a "**Cause: " line with what went wrong). A failed
// allocation fails the one copy it hit; the tool goes on with the next. Returns the exit status:
// 0 when all five files were copied, 1 otherwise.
int runSetup(const SetupInput& input, std::FILE* out);

}  // namespace orvane::setup
