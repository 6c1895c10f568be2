#include "setup_rules.h"

#include "file_identity.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>  // read/write on descriptors (MinGW-w64 maps them to its C runtime)

namespace orvane::setup {

namespace {
constexpr const char* kLibraryReason = "**Possible Reason: orvane running or exit abnormally.\n";
constexpr const char* kPluginReason = "**Possible Reason: winamp running or exit abnormally.\n";
}  // namespace

const CopyItem kCopyList[kCopyCount] = {
    {"gvortelleUtil.dll", TargetFolder::Windows, kLibraryReason},
    {"gvortelleVideo.dll", TargetFolder::Windows, kLibraryReason},
    {"Keyrail.dll", TargetFolder::Windows, kLibraryReason},
    {"gen_vortelle_proxy.dll", TargetFolder::PlayerPlugins, kPluginReason},
    {"vis_vortelle.dll", TargetFolder::PlayerPlugins, kPluginReason},
};

std::optional<std::string> pluginFolderFromValue(const char* value, std::size_t size) {
  if (value == nullptr) return std::nullopt;
  std::string text(value, strnlen(value, size));
  if (!text.empty() && text[0] == '"') text.erase(0, 1);
  const auto slash = text.rfind('\\');
  if (slash == std::string::npos) return std::nullopt;
  return text.substr(0, slash + 1) + "plugins";
}

std::string windowsFolder(const char* windir) {
  if (windir == nullptr || windir[0] == '\0') return "C:\\WINDOWS";
  return windir;
}

std::optional<std::string> targetPath(const std::string& folder, const char* name) {
  std::string path = folder + "\\" + name;
  if (path.size() + 1 > kTargetPathBytes) return std::nullopt;
  return path;
}

namespace {

// Writes all N bytes, going on after a partial write; false when a write fails or stalls.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const auto written = ::write(fd, data, static_cast<unsigned>(n));
    if (written <= 0) return false;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// Whether TARGET is the file open in SOURCE: opened for writing it would be emptied before a
// byte of it is read. A target that cannot be opened for reading is not the source, which is
// open for reading; when the system cannot tell the identities, the files count as different.
bool isSameFile(std::FILE* source, const std::string& target) {
  std::FILE* existing = std::fopen(target.c_str(), "rb");
  if (existing == nullptr) return false;
  const std::optional<FileIdentity> a = fileIdentity(source);
  const std::optional<FileIdentity> b = fileIdentity(existing);
  std::fclose(existing);
  return a && b && *a == *b;
}

// The files a copy holds open and the part file it made: closed and removed when the copy ends
// without taking the target's place, however it ends (a failed allocation throws).
struct CopyFiles {
  std::FILE* in = nullptr;
  std::FILE* to = nullptr;
  std::string part;
  bool partMade = false;  // PART exists and has not taken the target's place
  ~CopyFiles() {
    if (in != nullptr) std::fclose(in);
    if (to != nullptr) std::fclose(to);
    if (partMade) std::remove(part.c_str());
  }
};

bool copyFileOrThrow(const char* source, const std::string& target, std::FILE* out, std::string* cause,
                     CopyFiles& files) {
  std::FILE*& in = files.in;
  std::FILE*& to = files.to;
  in = std::fopen(source, "rb");
  if (in == nullptr) return false;
  // Started from a target folder, the target is the source itself: there is nothing to copy.
  // The copy fails like a target that cannot be written.
  if (isSameFile(in, target)) return false;
  // A library that a running program has loaded cannot be opened for writing (nor replaced):
  // asked without emptying it.
  struct stat present {};
  if (stat(target.c_str(), &present) == 0) {
    std::FILE* writable = std::fopen(target.c_str(), "r+b");
    if (writable == nullptr) return false;
    std::fclose(writable);
  }
  files.part = target + kPartSuffix;
  const std::string& part = files.part;
  to = std::fopen(part.c_str(), "wb");
  if (to == nullptr) return false;
  files.partMade = true;
  struct stat status {};
  const long size = fstat(fileno(in), &status) == 0 ? static_cast<long>(status.st_size) : -1;
  std::fprintf(out, "copying file %s(%ld) to %s\n", source, size, target.c_str());

  std::string failure;
  long copied = 0;
  if (size <= 0) failure = size == 0 ? "the source is empty" : "the source's size is unknown";
  char block[kCopyBlockBytes];
  while (failure.empty()) {
    const auto got = ::read(fileno(in), block, sizeof block);
    if (got == 0) break;
    if (got < 0) {
      failure = std::string("reading ") + source + " failed: " + std::strerror(errno);
    } else if (!writeAll(fileno(to), block, static_cast<std::size_t>(got))) {
      failure = "writing " + part + " failed: " + std::strerror(errno);
    } else {
      copied += static_cast<long>(got);
    }
  }
  std::fclose(in);
  in = nullptr;
  const int closed = std::fclose(to);
  to = nullptr;
  if (closed != 0 && failure.empty()) failure = "closing " + part + " failed: " + std::strerror(errno);
  // Checked before it replaces anything: the copy holds exactly the source's bytes.
  struct stat written {};
  if (failure.empty() && (copied != size || stat(part.c_str(), &written) != 0 || written.st_size != size))
    failure = part + " does not hold the " + std::to_string(size) + " bytes of the source";
  if (failure.empty()) {
    if (const std::optional<std::string> refused = replaceFile(part, target))
      failure = "replacing " + target + " failed: " + *refused;
  }
  if (failure.empty()) {
    files.partMade = false;  // it took the target's place
    return true;
  }
  if (cause != nullptr) *cause = failure;
  return false;  // the part file goes with FILES
}

}  // namespace

bool copyFile(const char* source, const std::string& target, std::FILE* out, std::string* cause) {
  if (cause != nullptr) cause->clear();
  try {
    CopyFiles files;
    return copyFileOrThrow(source, target, out, cause, files);
  } catch (const std::bad_alloc&) {
    // Short enough to need no allocation of its own.
    if (cause != nullptr) *cause = "out of memory";
    return false;
  }
}

int runSetup(const SetupInput& input, std::FILE* out) {
  const bool registryRead = input.registryResult == 0;
  // A folder that cannot be made for want of memory is no folder: the copies to it fail, with
  // that cause, and nothing is written anywhere else.
  std::optional<std::string> plugins, windows;
  bool plugFolderOutOfMemory = false, windowsOutOfMemory = false;
  try {
    if (registryRead) plugins = pluginFolderFromValue(input.registryValue.data(), input.registryValue.size());
  } catch (const std::bad_alloc&) {
    plugFolderOutOfMemory = true;
  }
  try {
    windows = windowsFolder(input.windir);
  } catch (const std::bad_alloc&) {
    windowsOutOfMemory = true;
  }

  if (!registryRead) {
    std::fprintf(out, "error extracting Winamp dir from the registry");
    std::fprintf(out, "error number %d\n", static_cast<int>(input.registryResult));
  }
  std::fprintf(out, "winamp plugin path is %s, windows path is %s\n",
               plugins ? plugins->c_str() : "", windows ? windows->c_str() : "");

  int failed = 0;
  for (const CopyItem& item : kCopyList) {
    // Without a plug-in folder the plug-ins have nowhere to go: their copies fail.
    const bool toWindows = item.folder == TargetFolder::Windows;
    const std::optional<std::string>& folder = toWindows ? windows : plugins;
    std::string cause;
    if (toWindows ? windowsOutOfMemory : plugFolderOutOfMemory) cause = "out of memory";
    bool copied = false;
    try {
      const std::optional<std::string> target = folder ? targetPath(*folder, item.source) : std::nullopt;
      copied = target && copyFile(item.source, *target, out, &cause);
    } catch (const std::bad_alloc&) {
      cause = "out of memory";  // the target path could not be made: nothing was touched
    }
    if (!copied) {
      std::fprintf(out, "**Error copying %s to %s\n", item.source, folder ? folder->c_str() : "");
      std::fputs(item.reasonLine, out);
      if (!cause.empty()) std::fprintf(out, "**Cause: %s\n", cause.c_str());
      ++failed;
    }
  }
  std::fflush(out);
  return failed == 0 ? 0 : 1;
}

}  // namespace orvane::setup
