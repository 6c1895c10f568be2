// The version blocks of the shipped files (the player's plug-ins included), read as a file's properties page reads them
// (GetFileVersionInfo and VerQueryValue): fixed file and product version, description, internal
// and original file name. The host program's block is its own, kept as it is.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// GetModuleFileNameA gives the running program's full path; everything up to and including the
// last separator is kept, so C:\t\a.exe and "x.dll" give C:\t\x.dll. With no separator,
// find_last_of returns npos, npos + 1 wraps to 0 and the result is just the name.
std::string BesideThisProgram(const char* name) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + name;
}

// The numeric fields mean something only when present is true. data keeps the raw block, because
// VerQueryValueA hands out pointers into it rather than copies.
struct VersionBlock {
  bool present = false;
  DWORD fileMs = 0, fileLs = 0, productMs = 0, productLs = 0, fileType = 0;
  std::vector<char> data;

  std::string Text(const char* key) const {
    char* value = nullptr;
    UINT length = 0;
    const std::string query = std::string("\\StringFileInfo\\040904b0\\") + key;
    // 040904b0 is the string table for US English in Unicode. A key that is not found gives a
    // marker text, so the expectation fails with a readable value.
    if (!VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr)
      return "<missing>";
    return std::string(value, length > 0 ? length - 1 : 0);
  }
};

VersionBlock Read(const std::string& path) {
  VersionBlock b;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return b;
  b.data.resize(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, b.data.data())) return b;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" yields the fixed part of the block. Its numbers are copied out one by one,
  // and each earlier return leaves present false.
  if (!VerQueryValueA(b.data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof *fixed)
    return b;
  b.present = true;
  b.fileMs = fixed->dwFileVersionMS;
  b.fileLs = fixed->dwFileVersionLS;
  b.productMs = fixed->dwProductVersionMS;
  b.productLs = fixed->dwProductVersionLS;
  b.fileType = fixed->dwFileType;
  return b;
}

TEST(VersionInfo, EveryShippedFileCarriesItsBlock) {
  struct Shipped { const char* file; DWORD type; };
  for (const Shipped& s : {Shipped{"gvortelleUtil.dll", VFT_DLL}, Shipped{"gvortelleVideo.dll", VFT_DLL},
                           Shipped{"Keyrail.dll", VFT_DLL}, Shipped{"orvane_setup.exe", VFT_APP},
                           Shipped{"gen_vortelle_proxy.dll", VFT_DLL}, Shipped{"vis_vortelle.dll", VFT_DLL}}) {
    SCOPED_TRACE(s.file);
    const VersionBlock b = Read(BesideThisProgram(s.file));
    // ASSERT ends the whole test here, so the files after an unreadable one are not checked in
    // that run.
    ASSERT_TRUE(b.present);
    EXPECT_EQ(b.fileMs, 0x00010000u);
    EXPECT_EQ(b.fileLs, 0x00000001u);
    EXPECT_EQ(b.productMs, 0x00010000u);
    EXPECT_EQ(b.productLs, 0x00000001u);
    EXPECT_EQ(b.fileType, s.type);
    EXPECT_EQ(b.Text("FileVersion"), "1.0.0.1");
    EXPECT_EQ(b.Text("ProductVersion"), "1.0.0.1");
    EXPECT_EQ(b.Text("ProductName"), "Orvane");
    EXPECT_EQ(b.Text("OriginalFilename"), s.file);
    const std::string file = s.file;
    EXPECT_EQ(b.Text("InternalName"), file.substr(0, file.find('.')));
    const std::string description = b.Text("FileDescription");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(description.rfind("Orvane ", 0), 0u) << description;
  }
}

TEST(VersionInfo, TheHostProgramKeepsItsOwnBlock) {
  const VersionBlock b = Read(BesideThisProgram("orvane.exe"));
  ASSERT_TRUE(b.present);
  EXPECT_EQ(b.fileMs, 0x00010000u);
  EXPECT_EQ(b.fileLs, 0x00000001u);
  EXPECT_EQ(b.productMs, 0x00010000u);
  EXPECT_EQ(b.productLs, 0x00000001u);
  EXPECT_EQ(b.fileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(b.Text("FileDescription"), "application");
  EXPECT_EQ(b.Text("InternalName"), "application");
  EXPECT_EQ(b.Text("OriginalFilename"), "application");
  EXPECT_EQ(b.Text("ProductName"), "appliction");
}

}  // namespace
