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

// The wide forms keep every character and count the limit in UTF-16 units: a character outside
// the Basic Multilingual Plane takes two.
TEST(ProgramPath, WideFolderAndStartPage) {
  const std::wstring cjk = L"C:\\\x65e5\x672c\\";  // a folder named by two CJK characters
  EXPECT_EQ(ProgramFolderOf(std::wstring_view(cjk + L"host.exe")), cjk);
  EXPECT_EQ(StartPageIn(std::wstring_view(cjk)), cjk + L"orvane");
  EXPECT_EQ(ProgramFolderOf(std::wstring_view(L"D:/x/\x00e9.exe")), L"D:/x/");
  // 253 units fit (253 + "orvane" + the terminator = 260), 254 do not.
  std::wstring deepest = L"C:\\" + std::wstring(249, L'\x65e5') + L"\\";
  ASSERT_EQ(deepest.size(), 253u);
  EXPECT_EQ(StartPageIn(std::wstring_view(deepest)), deepest + L"orvane");
  std::wstring pairs = L"C:\\" + std::wstring(126, L'a');
  for (int i = 0; i < 62; ++i) pairs += L"\xd834\xdd1e";  // 124 units as 62 characters
  pairs += L"\\";
  ASSERT_EQ(pairs.size(), 254u);
  EXPECT_EQ(StartPageIn(std::wstring_view(pairs)), L"");
}

TEST(ProgramPath, ModulePathReadIsCompleteOnlyWhenShorterThanTheBuffer) {
  EXPECT_FALSE(ModulePathComplete(0, kMaxPath));  // the read failed
  EXPECT_TRUE(ModulePathComplete(1, kMaxPath));
  EXPECT_TRUE(ModulePathComplete(kMaxPath - 1, kMaxPath));  // 259 characters and the zero
  EXPECT_FALSE(ModulePathComplete(kMaxPath, kMaxPath));     // cut by the system
}

}  // namespace
