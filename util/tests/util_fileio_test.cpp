// FileIO._writeBufferToFile on real files under Wine: every result row, one generation of backup,
// a backup name held by a folder, a read-only file, long paths and lengths past the array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_jvm.h"
#include "test_files.h"
#include "util_library.h"

namespace {

using orvane::testing::FakeJvm;
using utiltest::fileExists;
using utiltest::readFile;

class FileIo : public ::testing::Test {
protected:
  void TearDown() override {
    EXPECT_EQ(jvm.check(), "");
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesA((file + ".bak").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  jint write(const std::string& text, jint length) {
    std::vector<jbyte> bytes(text.begin(), text.end());
    return lib.writeBufferToFile(env, nullptr, jvm.newString(file), jvm.newByteArray(bytes), length);
  }
  jint write(const std::string& text) { return write(text, static_cast<jint>(text.size())); }

  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  utiltest::UtilLibrary lib;
  utiltest::TempFolder folder{"orvane-fileio"};
  std::string file = folder / "data.bin";
};

TEST_F(FileIo, OneGenerationOfBackup) {
  EXPECT_EQ(write(std::string("first\0\xff", 7)), 1);
  EXPECT_EQ(readFile(file), std::string("first\0\xff", 7));
  EXPECT_FALSE(fileExists(file + ".bak"));
  EXPECT_EQ(write("second"), 1);
  EXPECT_EQ(readFile(file), "second");
  EXPECT_EQ(readFile(file + ".bak"), std::string("first\0\xff", 7));
  EXPECT_EQ(write("third"), 1);
  EXPECT_EQ(readFile(file), "third");
  EXPECT_EQ(readFile(file + ".bak"), "second");
}

// Length 0 keeps its documented answer: the file is emptied, the backup made, and -3.
TEST_F(FileIo, LengthsOfZeroAndPastTheArray) {
  ASSERT_EQ(write("old"), 1);
  EXPECT_EQ(write("ignored", 0), -3);
  EXPECT_TRUE(fileExists(file));
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(readFile(file + ".bak"), "old");

  ASSERT_EQ(write("old"), 1);
  // More than the array holds: only the array's bytes are written, and the write is incomplete.
  EXPECT_EQ(write("four", 1 << 20), -3);
  EXPECT_EQ(readFile(file), "four");
  EXPECT_EQ(readFile(file + ".bak"), "old");
  EXPECT_EQ(write("five!", -1), -3);
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(readFile(file + ".bak"), "four");
  EXPECT_EQ(write("abcdef", 3), 1) << "a shorter length takes the start of the array";
  EXPECT_EQ(readFile(file), "abc");
}

TEST_F(FileIo, MissingFolderGivesMinusTwoAndNoBackup) {
  file = folder / "no such\\data.bin";
  EXPECT_EQ(write("x"), -2);
  EXPECT_FALSE(fileExists(folder / "no such"));
}

TEST_F(FileIo, BackupNameHeldByAFolderLeavesTheFileUnchanged) {
  ASSERT_EQ(write("keep me"), 1);
  ASSERT_TRUE(CreateDirectoryA((file + ".bak").c_str(), nullptr));
  EXPECT_EQ(write("new"), -1);
  EXPECT_EQ(readFile(file), "keep me");
  EXPECT_NE(GetFileAttributesA((file + ".bak").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// A read-only file moves to the backup name and a new file takes its place; the read-only backup
// then cannot be replaced, so the next write refuses (-1) and leaves the file as it was.
TEST_F(FileIo, ReadOnlyFile) {
  ASSERT_EQ(write("locked"), 1);
  ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(write("next"), 1);
  EXPECT_EQ(readFile(file), "next");
  EXPECT_EQ(readFile(file + ".bak"), "locked");
  EXPECT_EQ(write("again"), -1);
  EXPECT_EQ(readFile(file), "next");
  EXPECT_EQ(readFile(file + ".bak"), "locked");
}

// Paths past 251 characters get their whole backup name (the platform allows 259).
TEST_F(FileIo, LongPathGetsItsWholeBackupName) {
  file = folder / std::string(253 - folder.path().size() - 1, 'p');
  ASSERT_EQ(file.size(), 253u);
  ASSERT_EQ(write("one"), 1);
  EXPECT_EQ(write("two"), 1);
  EXPECT_EQ(readFile(file), "two");
  EXPECT_EQ(readFile(file + ".bak"), "one");
  EXPECT_FALSE(fileExists(file.substr(0, 251) + ".bak")) << "a cut name";
}

// The file and its backup get the name Java gave, characters outside ASCII and outside the ANSI
// code page included. Names no file can have open nothing (-2); the length limits of the
// system's 8-bit functions stay: a 259-character path is written but its backup name is refused.
TEST_F(FileIo, FileNamesAreTheJavaCharacters) {
  const std::wstring wideFolder = utiltest::widen(folder.path()) + L"\\";
  const std::size_t room = MAX_PATH - 1 - folder.path().size() - 1;  // a path of 259 characters
  const struct { const char* what; std::string name; std::wstring file; } written[] = {
      {"Latin-1", "\xc3\xa9.bin", L"\x00e9.bin"},
      {"outside the code page", "\xe6\x97\xa5\xe6\x9c\xac.bin", L"\x65e5\x672c.bin"},
      {"a surrogate pair", "\xf0\x9d\x84\x9e.bin", L"\xd834\xdd1e.bin"},
  };
  for (const auto& c : written) {
    SCOPED_TRACE(c.what);
    file = folder / c.name;  // ANSI-looking, but only ever handed over as Java's UTF-8
    EXPECT_EQ(write("one"), 1);
    EXPECT_EQ(write("two"), 1);
    EXPECT_EQ(utiltest::fileNamesIn(folder.path()).size(), 2u);
    EXPECT_EQ(utiltest::readWideFile(wideFolder + c.file), "two") << utiltest::narrow(c.file);
    EXPECT_EQ(utiltest::readWideFile(wideFolder + c.file + L".bak"), "one");
    DeleteFileW((wideFolder + c.file).c_str());
    DeleteFileW((wideFolder + c.file + L".bak").c_str());
  }

  file = folder / std::string(room, 'n');
  EXPECT_EQ(write("one"), 1) << "259 characters";
  EXPECT_EQ(write("two"), -1) << "its backup name has 263";
  EXPECT_EQ(utiltest::readWideFile(wideFolder + std::wstring(room, L'n')), "one");
  DeleteFileW((wideFolder + std::wstring(room, L'n')).c_str());

  const struct { const char* what; std::string name; } refused[] = {
      {"U+0000 inside", std::string("a\0b.bin", 7)},
      {"a surrogate without its partner", "a\xed\xa0\x80.bin"},
      {"260 characters", std::string(room + 1, 'n')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    file = folder / c.name;
    EXPECT_EQ(write("x"), -2);
    EXPECT_EQ(utiltest::fileNamesIn(folder.path()), std::vector<std::wstring>{});
  }
  file = folder / "data.bin";
}

TEST_F(FileIo, NullPathOrArrayTouchesNothing) {
  ASSERT_EQ(write("old"), 1);
  EXPECT_EQ(lib.writeBufferToFile(env, nullptr, nullptr, jvm.newByteArray({1}), 1), -2);
  EXPECT_EQ(lib.writeBufferToFile(env, nullptr, jvm.newString(file), nullptr, 1), -3);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_FALSE(fileExists(file + ".bak"));
}

}  // namespace
