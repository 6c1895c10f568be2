#include "setup_rules.h"

#include "file_identity.h"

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

bool copyFile(const char* source, const std::string& target, std::FILE* out) {
  std::FILE* in = std::fopen(source, "rb");
  if (in == nullptr) return false;
  // Started from a target folder, the target is the source itself: there is nothing to copy,
  // and opening it for writing would destroy it. The copy fails like a target that cannot be
  // opened for writing.
  if (isSameFile(in, target)) {
    std::fclose(in);
    return false;
  }
  std::FILE* to = std::fopen(target.c_str(), "wb");
  if (to == nullptr) {
    std::fclose(in);
    return false;
  }
  struct stat status {};
  const long size = fstat(fileno(in), &status) == 0 ? static_cast<long>(status.st_size) : -1;
  std::fprintf(out, "copying file %s(%ld) to %s\n", source, size, target.c_str());

  bool ok = size > 0;
  if (ok) {
    char block[kCopyBlockBytes];
    for (;;) {
      const auto got = ::read(fileno(in), block, sizeof block);
      if (got == 0) break;
      if (got < 0 || !writeAll(fileno(to), block, static_cast<std::size_t>(got))) {
        ok = false;
        break;
      }
    }
  }
  std::fclose(in);
  if (std::fclose(to) != 0) ok = false;
  return ok;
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
    if (!target || !copyFile(item.source, *target, out)) {
      std::fprintf(out, "**Error copying %s to %s\n", item.source, folder ? folder->c_str() : "");
      std::fputs(item.reasonLine, out);
      ++failed;
    }
  }
  std::fflush(out);
  return failed == 0 ? 0 : 1;
}

}  // namespace orvane::setup
