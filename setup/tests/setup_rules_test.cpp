// The setup tool's rules and copying, without Windows: plug-in folder from the registry value,
// Windows folder, target path limit, one copy with its line, and the whole run's lines when
// nothing can be copied.
#include "setup_rules.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#endif
#ifdef _WIN32
#include <windows.h>

#include "fault/fault_layer.h"
#endif

namespace fs = std::filesystem;
using orvane::setup::copyFile;
using orvane::setup::kPartSuffix;
using orvane::setup::kRegistryValueBytes;
using orvane::setup::kTargetPathBytes;
using orvane::setup::pluginFolderFromValue;
using orvane::setup::runSetup;
using orvane::setup::SetupInput;
using orvane::setup::targetPath;
using orvane::setup::windowsFolder;

namespace {

// Everything a function writes to a stream, read back from a temporary file.
template <typename F>
std::string captured(F&& write) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) ADD_FAILURE() << "tmpfile failed";
  if (f == nullptr) return {};
  write(f);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

#ifdef __linux__
// While it lives, files this process writes cannot grow past BYTES (0: no limit), and a write
// past it fails instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : active_(bytes > 0) {
    if (!active_) return;
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  bool active_;
  rlimit old_{};
  void (*previous_)(int) = nullptr;
};
#endif

// A fresh empty folder, made the current folder for the test (sources are opened relative to it).
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("orvane_setup_core_") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  fs::path dir_, previous_;
};

}  // namespace

TEST(SetupRules, PluginFolderFromTheRegistryValue) {
  struct Case {
    std::string value;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {"C:\\Programs\\Winamp\\winamp.exe,1", "C:\\Programs\\Winamp\\plugins"},
      {"\"C:\\Programs\\Winamp\\winamp.exe\",1", "C:\\Programs\\Winamp\\plugins"},
      {"C:\\winamp.exe,0", "C:\\plugins"},
      {"\\\\server\\share\\Winamp\\winamp.exe,1", "\\\\server\\share\\Winamp\\plugins"},
      // Everything after the last backslash goes, even a backslash in the icon part.
      {"C:\\A\\winamp.exe,1\\x", "C:\\A\\winamp.exe,1\\plugins"},
      // Read only up to the first zero: what follows is not part of the value.
      {std::string("C:\\A\\winamp.exe\0\\B\\C", 20), "C:\\A\\plugins"},
      {"winamp.exe,1", std::nullopt},
      {"\"winamp.exe\",1", std::nullopt},
      {"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pluginFolderFromValue(c.value.data(), c.value.size()), c.folder) << c.value;
  EXPECT_EQ(pluginFolderFromValue(nullptr, 0), std::nullopt);
}

TEST(SetupRules, PluginFolderReadsNoFurtherThanTheValueItself) {
  // A full buffer without a terminating zero: the bytes after it are never looked at.
  std::string buffer(kRegistryValueBytes, 'a');
  buffer[10] = '\\';
  buffer += "\\beyond";
  EXPECT_EQ(pluginFolderFromValue(buffer.data(), kRegistryValueBytes),
            std::string(10, 'a') + "\\plugins");
}

TEST(SetupRules, WindowsFolderFromTheVariable) {
  EXPECT_EQ(windowsFolder(nullptr), "C:\\WINDOWS");
  EXPECT_EQ(windowsFolder(""), "C:\\WINDOWS");
  EXPECT_EQ(windowsFolder("D:\\WinNT"), "D:\\WinNT");
}

TEST(SetupRules, TargetPathMustFitItsBuffer) {
  EXPECT_EQ(targetPath("C:\\WINDOWS", "Keyrail.dll"), "C:\\WINDOWS\\Keyrail.dll");
  const std::string name = "vis_vortelle.dll";
  // folder + backslash + name + terminating zero = exactly the buffer: fits.
  const std::string fits(kTargetPathBytes - 1 - 1 - name.size(), 'f');
  ASSERT_TRUE(targetPath(fits, name.c_str()).has_value());
  EXPECT_EQ(targetPath(fits, name.c_str())->size(), kTargetPathBytes - 1);
  // One byte more: no path at all, never a shortened one.
  EXPECT_EQ(targetPath(fits + "f", name.c_str()), std::nullopt);
}

using SetupCopy = ScratchFolder;

TEST_F(SetupCopy, CopiesEveryByteInBlocksAndPrintsTheLine) {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  writeBytes("five.bin", bytes);
  const std::string target = (dir_ / "copy.bin").string();
  bool ok = false;
  const std::string out = captured([&](std::FILE* f) { ok = copyFile("five.bin", target, f); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "copying file five.bin(5000) to " + target + "\n");
  EXPECT_EQ(readAll(target), bytes);
}

// A copy that fails once it has begun leaves the installed file as it was, removes its part file
// and says why.
TEST_F(SetupCopy, EmptySourceFailsAndKeepsTheOldTarget) {
  writeBytes("empty.bin", "");
  writeBytes("old.bin", "previous contents");
  const std::string target = (dir_ / "old.bin").string();
  bool ok = true;
  std::string cause;
  const std::string out = captured([&](std::FILE* f) { ok = copyFile("empty.bin", target, f, &cause); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "copying file empty.bin(0) to " + target + "\n");
  EXPECT_EQ(readAll(target), "previous contents");
  EXPECT_FALSE(fs::exists(target + kPartSuffix));
  EXPECT_EQ(cause, "the source is empty");
}

TEST_F(SetupCopy, MissingSourceOrTargetFolderFailsWithoutALine) {
  writeBytes("there.bin", "abc");
  bool ok = true;
  std::string out = captured([&](std::FILE* f) {
    ok = copyFile("absent.bin", (dir_ / "t.bin").string(), f);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(dir_ / "t.bin"));
  out = captured([&](std::FILE* f) {
    ok = copyFile("there.bin", (dir_ / "no_such_folder" / "t.bin").string(), f);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
}

// A target that is the source itself, named as it is, another way or through a hard link, is
// never opened for writing: the source keeps every byte and the copy fails without a line.
TEST_F(SetupCopy, TargetThatIsTheSourceItselfIsLeftWhole) {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  writeBytes("lib.dll", bytes);
  fs::create_hard_link(dir_ / "lib.dll", dir_ / "link.dll");
  for (const fs::path& target : {dir_ / "lib.dll", fs::path(".") / "lib.dll", dir_ / "link.dll"}) {
    bool ok = true;
    const std::string out = captured([&](std::FILE* f) { ok = copyFile("lib.dll", target.string(), f); });
    EXPECT_FALSE(ok) << target;
    EXPECT_EQ(out, "") << target;
    EXPECT_EQ(fs::file_size("lib.dll"), bytes.size()) << target;
    EXPECT_TRUE(readAll("lib.dll") == bytes) << target;
  }
  // Another file of the same size and name elsewhere is copied over as before.
  fs::create_directories(dir_ / "other");
  writeBytes(dir_ / "other" / "lib.dll", std::string(5000, 'o'));
  bool ok = false;
  captured([&](std::FILE* f) { ok = copyFile("lib.dll", (dir_ / "other" / "lib.dll").string(), f); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(readAll(dir_ / "other" / "lib.dll") == bytes);
}

// A disk that fills during the copy: the write fails part of the way or at once. The installed
// library stays whole, the part file goes, and the cause names the failed write. On the host the
// file size is limited to 3000 bytes, or the part file is the full device; under Wine the fault
// layer fails the C runtime's writes from the second block on, as a full disk does.
TEST_F(SetupCopy, FailedWriteKeepsTheInstalledFile) {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  writeBytes("lib.dll", bytes);
  const std::string target = (dir_ / "installed.dll").string();
  const std::string old(4000, 'o');
#ifdef _WIN32
  const char* const ways[] = {"the disk fills after the first block"};
#else
  const char* const ways[] = {"file size limited", "part file on the full device"};
#endif
  for (const std::string way : ways) {
    SCOPED_TRACE(way);
    writeBytes(target, old);
#ifdef _WIN32
    fault::attach(GetModuleHandleA(nullptr), {"msvcrt.dll!_write"});
    fault::failFrom("msvcrt.dll!_write", 2);
#else
    if (way == "part file on the full device") fs::create_symlink("/dev/full", target + kPartSuffix);
    const FileSizeLimit limit(way == "file size limited" ? 3000 : 0);
#endif
    bool ok = true;
    std::string cause;
    const std::string out = captured([&](std::FILE* f) { ok = copyFile("lib.dll", target, f, &cause); });
#ifdef _WIN32
    fault::disarm();
    fault::detachAll();
#endif
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "copying file lib.dll(5000) to " + target + "\n");
    EXPECT_TRUE(readAll(target) == old) << "the installed file was changed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + kPartSuffix))) << "the part file was left";
    EXPECT_EQ(cause, "writing " + target + kPartSuffix + " failed: " +
                         (way == "file size limited" ? "File too large" : "No space left on device"));
  }
}

using SetupRun = ScratchFolder;

TEST_F(SetupRun, RegistryFailureLeavesThePluginsWithoutAFolder) {
  SetupInput input;
  input.registryResult = 2;
  input.registryValue = "C:\\stale\\winamp.exe,1";  // not read: must not be used
  input.windir = "Q:\\nowhere";
  int status = -1;
  const std::string out = captured([&](std::FILE* f) { status = runSetup(input, f); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "error extracting Winamp dir from the registryerror number 2\n"
            "winamp plugin path is , windows path is Q:\\nowhere\n"
            "**Error copying gvortelleUtil.dll to Q:\\nowhere\n"
            "**Possible Reason: orvane running or exit abnormally.\n"
            "**Error copying gvortelleVideo.dll to Q:\\nowhere\n"
            "**Possible Reason: orvane running or exit abnormally.\n"
            "**Error copying Keyrail.dll to Q:\\nowhere\n"
            "**Possible Reason: orvane running or exit abnormally.\n"
            "**Error copying gen_vortelle_proxy.dll to \n"
            "**Possible Reason: winamp running or exit abnormally.\n"
            "**Error copying vis_vortelle.dll to \n"
            "**Possible Reason: winamp running or exit abnormally.\n");
}

TEST_F(SetupRun, TooLongTargetPathsFailWithoutTouchingAnyFile) {
  // Sources present, but no target path fits: every copy fails before anything is opened.
  for (const auto& item : orvane::setup::kCopyList) writeBytes(item.source, "payload");
  const std::string longFolder(kTargetPathBytes, 'w');
  SetupInput input;
  input.registryValue = longFolder + "\\winamp.exe,1";
  input.windir = longFolder.c_str();
  int status = -1;
  const std::string out = captured([&](std::FILE* f) { status = runSetup(input, f); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.find("copying file"), std::string::npos) << out;
  EXPECT_NE(out.find("**Error copying Keyrail.dll to " + longFolder + "\n"), std::string::npos);
  EXPECT_NE(out.find("**Error copying vis_vortelle.dll to " + longFolder + "\\plugins\n"),
            std::string::npos);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) (void)e, ++entries;
  EXPECT_EQ(entries, orvane::setup::kCopyCount);  // only the sources
}

