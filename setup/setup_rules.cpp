#include "setup_rules.h"

#include "file_identity.h"

#include <cerrno>
#include <cstring>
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

}  // namespace

bool copyFile(const char* source, const std::string& target, std::FILE* out, std::string* cause) {
  if (cause != nullptr) cause->clear();
  std::FILE* in = std::fopen(source, "rb");
  if (in == nullptr) return false;
  // Started from a target folder, the target is the source itself: there is nothing to copy.
  // The copy fails like a target that cannot be written.
  if (isSameFile(in, target)) {
    std::fclose(in);
    return false;
  }
  // A library that a running program has loaded cannot be opened for writing (nor replaced):
  // asked without emptying it.
  struct stat present {};
  if (stat(target.c_str(), &present) == 0) {
    std::FILE* writable = std::fopen(target.c_str(), "r+b");
    if (writable == nullptr) {
      std::fclose(in);
      return false;
    }
    std::fclose(writable);
  }
  const std::string part = target + kPartSuffix;
  std::FILE* to = std::fopen(part.c_str(), "wb");
  if (to == nullptr) {
    std::fclose(in);
    return false;
  }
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
  if (std::fclose(to) != 0 && failure.empty()) failure = "closing " + part + " failed: " + std::strerror(errno);
  // Checked before it replaces anything: the copy holds exactly the source's bytes.
  struct stat written {};
  if (failure.empty() && (copied != size || stat(part.c_str(), &written) != 0 || written.st_size != size))
    failure = part + " does not hold the " + std::to_string(size) + " bytes of the source";
  if (failure.empty()) {
    if (const std::optional<std::string> refused = replaceFile(part, target))
      failure = "replacing " + target + " failed: " + *refused;
  }
  if (failure.empty()) return true;
  std::remove(part.c_str());
  if (cause != nullptr) *cause = failure;
  return false;
}

int runSetup(const SetupInput& input, std::FILE* out) {
  const bool registryRead = input.registryResult == 0;
  const std::optional<std::string> plugins =
      registryRead ? pluginFolderFromValue(input.registryValue.data(), input.registryValue.size())
                   : std::nullopt;
  const std::string windows = windowsFolder(input.windir);

  if (!registryRead) {
    std::fprintf(out, "error extracting Winamp dir from the registry");
    std::fprintf(out, "error number %d\n", static_cast<int>(input.registryResult));
  }
  std::fprintf(out, "winamp plugin path is %s, windows path is %s\n",
               plugins ? plugins->c_str() : "", windows.c_str());

  int failed = 0;
  for (const CopyItem& item : kCopyList) {
    // Without a plug-in folder the plug-ins have nowhere to go: their copies fail.
    const std::optional<std::string> folder =
        item.folder == TargetFolder::Windows ? std::optional<std::string>(windows) : plugins;
    const std::optional<std::string> target =
        folder ? targetPath(*folder, item.source) : std::nullopt;
    std::string cause;
    if (!target || !copyFile(item.source, *target, out, &cause)) {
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
