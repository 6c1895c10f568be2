// The buffer-to-file writer: every result row against a file system whose failures a test sets,
// and the real standard-stream files in a temporary folder.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup_writer.h"

#ifdef __linux__
#include <sys/resource.h>
#endif

namespace {

using namespace gvortelle::util;

// Files as a map of name to contents, with failures chosen per name.
class FakeFiles final : public Files {
public:
  // The whole disk as the writer sees it; the tests compare it with the expected contents
  // afterwards.
  std::map<std::string, std::string> files;
  std::set<std::string> unreadable, unremovable, renameRefused, openRefused;
  bool shortWrite = false;  // the stream writes half and reports no item
  bool closeFails = false;  // the stream held the bytes and could not write them at the close
  // Each operation is noted before its outcome is decided, so refused ones appear here too, in the
  // order they were asked for.
  std::vector<std::string> calls;

  bool opensForReading(const std::string& p) override {
    calls.push_back("read " + p);
    // An unreadable file stays in the map and still answers false, so the writer cannot tell it
    // from a missing one.
    return files.count(p) && !unreadable.count(p);
  }
  void remove(const std::string& p) override {
    calls.push_back("remove " + p);
    // A refused removal is silent, since the function returns nothing. The writer can notice it
    // only by the rename that follows, which finds its target still there.
    if (!unremovable.count(p)) files.erase(p);
  }
  bool rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " " + to);
    // An existing target refuses the rename, so an older backup has to be removed before the file
    // can take its name.
    if (renameRefused.count(from) || files.count(to) || !files.count(from)) return false;
    files[to] = files[from];
    files.erase(from);
    return true;
  }
  class Out final : public Output {
  public:
    // Holds a reference to the string inside the map. Adding other names leaves it valid, but
    // erasing this entry while the stream is open would not.
    Out(std::string& target, bool shortWrite, bool closeFails)
        : target_(target), short_(shortWrite), closeFails_(closeFails) {}
    bool writeItem(const void* data, std::size_t size) override {
      if (closeFails_) return true;  // kept in the stream's buffer, lost at the close
      const char* p = static_cast<const char*>(data);
      // Half of the 6 test bytes is 3, so a short write leaves "new" in the file and reports
      // failure.
      target_.append(p, short_ ? size / 2 : size);
      return !short_;
    }
    bool close() override { return !closeFails_; }
  private:
    std::string& target_;
    bool short_, closeFails_;
  };
  std::unique_ptr<Output> openForWriting(const std::string& p) override {
    calls.push_back("open " + p);
    if (openRefused.count(p)) return nullptr;
    // Opening creates the file or empties it, as a real stream opened for writing does; a write
    // that then stores nothing still leaves an empty file behind.
    files[p].clear();
    return std::make_unique<Out>(files[p], shortWrite, closeFails);
  }
};

// The zero byte in the middle shows that the data is handled by length and not as text: a copy
// that stopped at the zero would lose the 7.
const uint8_t kData[] = {'n', 'e', 'w', '!', 0, 7};

TEST(BackupWriter, BackupNameIsThePathAndBakHoweverLong) {
  EXPECT_EQ(backupNameFor("C:\\d\\data.txt"), "C:\\d\\data.txt.bak");
  const std::string longPath = "C:\\" + std::string(300, 'p');
  EXPECT_EQ(backupNameFor(longPath), longPath + ".bak") << "never cut to a wrong name";
}

TEST(BackupWriter, ResultRows) {
  struct Case {
    const char* what;
    void (*setup)(FakeFiles&);
    int64_t length;
    int32_t result;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"new name", [](FakeFiles&) {}, 6, kWritten, {{"f", std::string("new!\0\7", 6)}}},
      {"existing file", [](FakeFiles& f) { f.files["f"] = "old"; }, 3, kWritten,
       {{"f", "new"}, {"f.bak", "old"}}},
      {"older backup replaced", [](FakeFiles& f) { f.files = {{"f", "old"}, {"f.bak", "older"}}; }, 3,
       kWritten, {{"f", "new"}, {"f.bak", "old"}}},
      {"backup name cannot be freed", [](FakeFiles& f) {
         // The removal fails silently and the rename then meets the occupied name. The writer
         // stops before opening, so both files keep their contents.
         f.files = {{"f", "old"}, {"f.bak", "older"}};
         f.unremovable.insert("f.bak");
       }, 3, kBackupFailed, {{"f", "old"}, {"f.bak", "older"}}},
      {"rename refused", [](FakeFiles& f) { f.files["f"] = "old"; f.renameRefused.insert("f"); }, 3,
       kBackupFailed, {{"f", "old"}}},
      {"unreadable file counts as missing", [](FakeFiles& f) { f.files["f"] = "old"; f.unreadable.insert("f"); },
       3, kWritten, {{"f", "new"}}},
      {"cannot open for writing after the backup", [](FakeFiles& f) {
         // The backup is already made when the open is refused: the old contents exist only under
         // f.bak and nothing is moved back.
         f.files["f"] = "old";
         f.openRefused.insert("f");
       }, 3, kOpenFailed, {{"f.bak", "old"}}},
      {"short write", [](FakeFiles& f) { f.files["f"] = "old"; f.shortWrite = true; }, 6,
       kWriteIncomplete, {{"f", "new"}, {"f.bak", "old"}}},
      {"data lost at the close", [](FakeFiles& f) { f.files["f"] = "old"; f.closeFails = true; }, 6,
       kWriteIncomplete, {{"f", ""}, {"f.bak", "old"}}},
      {"length 0", [](FakeFiles& f) { f.files["f"] = "old"; }, 0, kWriteIncomplete,
       {{"f", ""}, {"f.bak", "old"}}},
      {"length past the array", [](FakeFiles& f) { f.files["f"] = "old"; }, 1000, kWriteIncomplete,
       {{"f", std::string("new!\0\7", 6)}, {"f.bak", "old"}}},
      {"negative length", [](FakeFiles& f) { f.files["f"] = "old"; }, -1, kWriteIncomplete,
       {{"f", ""}, {"f.bak", "old"}}},
  };
  for (const Case& c : cases) {
    // A fresh file system for each row, so failures set by one row cannot reach the next.
    FakeFiles fs;
    c.setup(fs);
    // The last argument is the number of bytes really there, 6. Asking for 1000 writes those 6 and
    // reports kWriteIncomplete; asking for 0 or -1 writes none, with the same result, after the
    // backup was made and the file emptied.
    EXPECT_EQ(writeWithBackup(fs, "f", kData, c.length, sizeof kData), c.result) << c.what;
    EXPECT_EQ(fs.files, c.after) << c.what;
  }
}

TEST(BackupWriter, OldBackupIsDeletedOnlyWhenTheFileExists) {
  FakeFiles fs;
  fs.files["f.bak"] = "older";
  EXPECT_EQ(writeWithBackup(fs, "f", kData, 3, sizeof kData), kWritten);
  EXPECT_EQ(fs.files.at("f.bak"), "older");
  // The exact list proves that neither a removal nor a rename was even tried.
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"read f", "open f"}));
}

// The same writer on real files through standard streams.
class StdioBackupWriter : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's name is part of the folder's name, so tests of this fixture do not share files.
    dir = std::filesystem::temp_directory_path() /
          ("orvane_backup_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A length of -2 stands for the text's own size; other values go to the writer unchanged, so a
  // test can ask for more or less than it supplies.
  int32_t write(const std::string& text, int64_t length = -2) {
    return writeWithBackup(files, file.string(), reinterpret_cast<const uint8_t*>(text.data()),
                           length == -2 ? static_cast<int64_t>(text.size()) : length, text.size());
  }
  std::filesystem::path dir;
  // Set by each test before its first write, because the folder is known only after SetUp.
  std::filesystem::path file = "";
  StdioFiles files;
};

TEST_F(StdioBackupWriter, OneGenerationOfBackup) {
  file = dir / "data.bin";
  EXPECT_EQ(write("first"), kWritten);
  EXPECT_FALSE(std::filesystem::exists(dir / "data.bin.bak"));
  EXPECT_EQ(write("second"), kWritten);
  EXPECT_EQ(read(file), "second");
  EXPECT_EQ(read(dir / "data.bin.bak"), "first");
  // The third write pushes "second" into the backup and "first" is gone: just one older state is
  // kept.
  EXPECT_EQ(write("third"), kWritten);
  EXPECT_EQ(read(file), "third");
  EXPECT_EQ(read(dir / "data.bin.bak"), "second");
  // A length of 0 still goes through the backup step, so "third" moves to the backup and the file
  // is left empty.
  EXPECT_EQ(write("zero", 0), kWriteIncomplete);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(read(dir / "data.bin.bak"), "third");
  // Two entries, the file and its backup: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
}

#ifdef __linux__
// A stream keeps a short write in its buffer until the close. With the file size limited to 10
// bytes, the 100 bytes fail only there: the writer must not report them written.
TEST_F(StdioBackupWriter, DataLostAtTheCloseIsIncomplete) {
  file = dir / "data.bin";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  limited.rlim_cur = 10;
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending us
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int32_t result = write(std::string(100, 'x'));
  // The limit holds for the whole process, so it is lifted before the checks, whose failure
  // messages may themselves go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result, kWriteIncomplete);
  // The first 10 of the 100 bytes reached the file, so the failure is a partial write and not a
  // refused open.
  EXPECT_EQ(std::filesystem::file_size(file), 10u);
}
#endif

TEST_F(StdioBackupWriter, MissingFolderOpensNothing) {
  file = dir / "missing" / "data.bin";
  EXPECT_EQ(write("x"), kOpenFailed);
  // The writer does not create folders on the way to its file.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
