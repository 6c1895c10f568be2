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

TEST_F(FileIo, NullPathOrArrayTouchesNothing) {
  ASSERT_EQ(write("old"), 1);
  EXPECT_EQ(lib.writeBufferToFile(env, nullptr, nullptr, jvm.newByteArray({1}), 1), -2);
  EXPECT_EQ(lib.writeBufferToFile(env, nullptr, jvm.newString(file), nullptr, 1), -3);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_FALSE(fileExists(file + ".bak"));
}

}  // namespace
