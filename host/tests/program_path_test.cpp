// The program folder and start-page rules, on every preset.
#include "program_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::host::kMaxPath;
using orvane::host::ModulePathComplete;
using orvane::host::ProgramFolderOf;
using orvane::host::StartPageIn;

struct PathCase {
  const char* what;
  std::string program;
  std::string folder;
  std::string startPage;  // empty: no start page
};

// A folder of exactly LENGTH characters (C:\ then folders of 'a', ending in a backslash).
std::string folderOfLength(std::size_t length) {
  std::string path = "C:\\";
  while (path.size() < length) {
    const std::size_t room = length - path.size();
    const std::size_t name = room > 40 ? 39 : room - 1;
    path += std::string(name, 'a') + "\\";
  }
  return path;
}

TEST(ProgramPath, FolderAndStartPage) {
  // Program paths the system can read (at most 259 characters): the longest folder whose start
  // page still fits is 253 characters (253 + "orvane" + the terminator = 260).
  const std::string deepest = folderOfLength(253);
  const std::string tooDeep = folderOfLength(254);
  const PathCase cases[] = {
      {"drive root", "C:\\host.exe", "C:\\", "C:\\orvane"},
      {"deep folder", "C:\\Apps\\Show\\host.exe", "C:\\Apps\\Show\\", "C:\\Apps\\Show\\orvane"},
      {"network share", "\\\\server\\share\\dir\\host.exe", "\\\\server\\share\\dir\\",
       "\\\\server\\share\\dir\\orvane"},
      {"forward slashes", "D:/games/orvane/orvane.exe", "D:/games/orvane/",
       "D:/games/orvane/orvane"},
      {"mixed separators, last one counts", "E:\\a/b\\c.exe", "E:\\a/b\\", "E:\\a/b\\orvane"},
      {"drive without folder", "C:host.exe", "C:", "C:orvane"},
      {"no folder at all", "host.exe", "", "orvane"},
      {"folder names with dots and spaces", "C:\\Program Files\\v1.2\\orvane.exe",
       "C:\\Program Files\\v1.2\\", "C:\\Program Files\\v1.2\\orvane"},
      {"start page exactly at the limit", deepest + "x.exe", deepest, deepest + "orvane"},
      {"start page one past the limit", tooDeep + "x.exe", tooDeep, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = ProgramFolderOf(c.program);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(StartPageIn(folder), c.startPage);
    EXPECT_LT(c.program.size(), kMaxPath);
    if (!c.startPage.empty()) {
      EXPECT_LT(c.startPage.size(), kMaxPath);
    }
  }
}

TEST(ProgramPath, ModulePathReadIsCompleteOnlyWhenShorterThanTheBuffer) {
  EXPECT_FALSE(ModulePathComplete(0, kMaxPath));  // the read failed
  EXPECT_TRUE(ModulePathComplete(1, kMaxPath));
  EXPECT_TRUE(ModulePathComplete(kMaxPath - 1, kMaxPath));  // 259 characters and the zero
  EXPECT_FALSE(ModulePathComplete(kMaxPath, kMaxPath));     // cut by the system
}

}  // namespace
