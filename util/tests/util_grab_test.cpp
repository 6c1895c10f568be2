// Screen and window grabs against real windows on the display: a window painted with a known
// pattern at a known place, the BMP files checked field by field and pixel by pixel, opened by
// ffmpeg and ImageMagick; the failure boxes; GDI objects after many grabs. Run on the usual
// 24-bit display and again on 8- and 16-bit ones (ORVANE_EXPECT_DISPLAY_BITS names the depth).
// The window search runs in a probe program whose console lines are checked exactly.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fault/fault_layer.h"
#include "fake_jvm.h"
#include "probe_run.h"
#include "test_files.h"
#include "util_library.h"
#include "win/box_watcher.h"
#include "win/gdi_count.h"

namespace {

using orvane::testing::FakeJvm;
using utiltest::TempFolder;
using utiltest::UtilLibrary;
using winbench::Box;

// ---- the pattern ----

// Colours that every depth shows exactly (all in the static part of an 8-bit palette, and
// channels of 0 or 255 survive 5- and 6-bit channels), as 0xRRGGBB.
constexpr uint32_t kColours[8] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00,
                                  0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF};
constexpr int kBlockW = 13, kBlockH = 7;

// The colour at client pixel (x, y): 13 x 7 blocks whose colour steps along and down, so a
// flipped, shifted or mirrored picture does not match.
uint32_t patternAt(int x, int y) { return kColours[(x / kBlockW + 3 * (y / kBlockH)) % 8]; }

COLORREF toColorRef(uint32_t rgb) { return RGB(rgb >> 16, (rgb >> 8) & 255, rgb & 255); }

LRESULT CALLBACK patternProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT client;
    GetClientRect(w, &client);
    HBRUSH brushes[8];
    for (int i = 0; i < 8; ++i) brushes[i] = CreateSolidBrush(toColorRef(kColours[i]));
    for (int y = 0; y < client.bottom; y += kBlockH)
      for (int x = 0; x < client.right; x += kBlockW) {
        RECT r{x, y, x + kBlockW, y + kBlockH};
        FillRect(dc, &r, brushes[(x / kBlockW + 3 * (y / kBlockH)) % 8]);
      }
    for (HBRUSH b : brushes) DeleteObject(b);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

// A borderless top-most window whose client area (the whole window) shows the pattern.
class PatternWindow {
public:
  PatternWindow(int x, int y, int w, int h) : x_(x), y_(y) {
    static const bool registered = [] {
      WNDCLASSA wc = {};
      wc.lpfnWndProc = patternProc;
      wc.lpszClassName = "OrvanePatternWindow";
      wc.hCursor = nullptr;
      return RegisterClassA(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    hwnd_ = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "OrvanePatternWindow", "pattern",
                            WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd_, nullptr);
    UpdateWindow(hwnd_);
    if (w > 0 && h > 0) waitUntilShown(w, h);
  }
  ~PatternWindow() {
    DestroyWindow(hwnd_);
    pump();
  }
  HWND hwnd() const { return hwnd_; }
  jint handle() const { return static_cast<jint>(reinterpret_cast<intptr_t>(hwnd_)); }
  int x() const { return x_; }
  int y() const { return y_; }

  static void pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }

private:
  // The screen shows the pattern at a few visible points (the X server draws asynchronously).
  void waitUntilShown(int w, int h) {
    HDC screen = GetDC(nullptr);
    const int probes[][2] = {{w - 1, h - 1}, {w / 2, h / 2}, {w - 1, 0}, {0, h - 1}};
    for (int tries = 0; tries < 300; ++tries) {
      pump();
      bool all = true;
      for (const auto& p : probes) {
        const int sx = x_ + p[0], sy = y_ + p[1];
        if (sx < 0) continue;
        all = all && GetPixel(screen, sx, sy) == toColorRef(patternAt(p[0], p[1]));
      }
      if (all) break;
      Sleep(10);
    }
    ReleaseDC(nullptr, screen);
  }
  HWND hwnd_ = nullptr;
  int x_, y_;
};

// ---- reading a BMP file ----

uint32_t le32(const std::string& b, size_t off) {
  return static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8 |
         static_cast<uint8_t>(b[off + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[off + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}

struct Bmp {
  std::string bytes;
  int32_t width() const { return static_cast<int32_t>(le32(bytes, 18)); }
  int32_t height() const { return static_cast<int32_t>(le32(bytes, 22)); }
  uint16_t bits() const { return le16(bytes, 28); }
  uint32_t offBits() const { return le32(bytes, 10); }
  uint32_t rowBytes() const { return (static_cast<uint32_t>(width()) * bits() + 31) / 32 * 4; }
  // 0xRRGGBB of the pixel in column x of row y counted from the top.
  uint32_t at(int x, int y) const {
    const size_t row = offBits() + static_cast<size_t>(height() - 1 - y) * rowBytes();
    if (bits() == 24) {
      const size_t p = row + 3 * static_cast<size_t>(x);
      return static_cast<uint8_t>(bytes[p + 2]) << 16 | static_cast<uint8_t>(bytes[p + 1]) << 8 |
             static_cast<uint8_t>(bytes[p]);
    }
    const uint8_t index = static_cast<uint8_t>(bytes[row + x]);  // 8 bits
    const size_t e = 54 + 4 * static_cast<size_t>(index);
    return static_cast<uint8_t>(bytes[e + 2]) << 16 | static_cast<uint8_t>(bytes[e + 1]) << 8 |
           static_cast<uint8_t>(bytes[e]);
  }
};

int displayBits() {
  HDC dc = GetDC(nullptr);
  const int bits = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
  ReleaseDC(nullptr, dc);
  return bits;
}

// Every header field of a grab of WIDTH x HEIGHT on this display.
void expectHeaders(const Bmp& bmp, int32_t width, int32_t height) {
  const bool palette = displayBits() <= 8;
  const uint32_t table = palette ? 1024 : 0;
  const uint16_t bits = palette ? 8 : 24;
  const uint32_t row = (static_cast<uint32_t>(width) * bits + 31) / 32 * 4;
  ASSERT_GE(bmp.bytes.size(), 54u);
  EXPECT_EQ(bmp.bytes.substr(0, 2), "BM");
  EXPECT_EQ(le32(bmp.bytes, 2), 54 + table + row * height) << "bfSize";
  EXPECT_EQ(bmp.bytes.size(), 54 + table + row * height) << "file size";
  EXPECT_EQ(le32(bmp.bytes, 6), 0u) << "reserved";
  EXPECT_EQ(bmp.offBits(), 54 + table);
  EXPECT_EQ(le32(bmp.bytes, 14), 40u);
  EXPECT_EQ(bmp.width(), width);
  EXPECT_EQ(bmp.height(), height);
  EXPECT_EQ(le16(bmp.bytes, 26), 1) << "planes";
  EXPECT_EQ(bmp.bits(), bits);
  EXPECT_EQ(le32(bmp.bytes, 30), 0u) << "BI_RGB";
  EXPECT_EQ(le32(bmp.bytes, 34), row * height) << "biSizeImage";
  for (size_t off : {38, 42, 46, 50}) EXPECT_EQ(le32(bmp.bytes, off), 0u) << off;
}

// The picture shows the pattern: picture pixel (x, y) is client pixel (x + dx, y + dy).
::testing::AssertionResult showsPattern(const Bmp& bmp, int dx, int dy, int w, int h, int px = 0, int py = 0) {
  int wrong = 0;
  std::string first;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t got = bmp.at(px + x, py + y), want = patternAt(x + dx, y + dy);
      if (got != want && wrong++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "first at (%d,%d): %06x instead of %06x", x, y,
                      static_cast<unsigned>(got), static_cast<unsigned>(want));
        first = text;
      }
    }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels differ; " << first;
}

class Grab : public winbench::WithBoxWatcher {
protected:
  void TearDown() override {
    EXPECT_EQ(jvm.check(), "");
    WithBoxWatcher::TearDown();
  }
  Bmp grabWindow(const PatternWindow& w, const std::string& name) {
    EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(folder / name)), 0);
    return Bmp{utiltest::readFile(folder / name)};
  }
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  UtilLibrary lib;
  TempFolder folder{"orvane-grab"};
};

TEST(GrabDisplay, HasTheDepthThisRunIsFor) {
  const char* want = std::getenv("ORVANE_EXPECT_DISPLAY_BITS");
  const int expected = want ? std::atoi(want) : 32;  // Xvfb's 24-bit depth is 32 bits per pixel
  EXPECT_EQ(displayBits(), expected);
}

// 157 pixels: 24-bit rows of 471 bytes padded to 472, 8-bit rows of 157 padded to 160.
TEST_F(Grab, WindowFileHoldsThePaintedPixels) {
  PatternWindow w(60, 80, 157, 61);
  const Bmp bmp = grabWindow(w, "window.bmp");
  expectHeaders(bmp, 157, 61);
  if (HasFailure()) return;
  EXPECT_TRUE(showsPattern(bmp, 0, 0, 157, 61));
  if (bmp.bits() == 8) {
    // The colour table is the system palette: its 20 static colours at both ends.
    EXPECT_EQ(bmp.at(0, 0), 0x000000u);
    EXPECT_EQ(le32(bmp.bytes, 54 + 4 * 255) & 0xFFFFFF, 0xFFFFFFu) << "white is the last entry";
  }
}

TEST_F(Grab, WindowPartlyOffTheLeftEdgeStartsAtColumnZero) {
  PatternWindow w(-50, 200, 157, 40);
  const Bmp bmp = grabWindow(w, "left.bmp");
  expectHeaders(bmp, 107, 40);
  if (HasFailure()) return;
  EXPECT_TRUE(showsPattern(bmp, 50, 0, 107, 40));
}

TEST_F(Grab, ScreenFileHoldsTheWholeScreen) {
  PatternWindow w(60, 80, 157, 61);
  ASSERT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(folder / "screen.bmp")), 0);
  const Bmp bmp{utiltest::readFile(folder / "screen.bmp")};
  expectHeaders(bmp, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  if (HasFailure()) return;
  if (bmp.bits() == 24) {
    EXPECT_EQ(bmp.rowBytes(), 3072u);
  }
  EXPECT_TRUE(showsPattern(bmp, 0, 0, 157, 61, w.x(), w.y()));
}

TEST_F(Grab, FailedCapturesShowTheBoxAndGiveZero) {
  PatternWindow empty(300, 300, 0, 0);
  PatternWindow offScreen(-500, 300, 157, 40);
  PatternWindow below(300, 2000, 157, 40);
  const struct { const char* what; jint window; } cases[] = {
      {"window 0", 0},
      {"empty client area", empty.handle()},
      {"wholly off the left edge", offScreen.handle()},
      {"wholly below the screen", below.handle()},
      {"not a window", 0x7654321},
  };
  for (const auto& c : cases) {
    const std::string file = folder / "failed.bmp";
    EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, c.window, jvm.newString(file)), 0) << c.what;
    ASSERT_TRUE(boxes.waitFor(1, 5000)) << c.what;
    EXPECT_EQ(boxes.take(), (std::vector<Box>{{"", "can not grab :" + std::to_string(c.window) + ":"}}))
        << c.what;
    EXPECT_FALSE(utiltest::fileExists(file)) << c.what;
  }
}

// The screen cannot be read (a locked workstation, the secure desktop), no bitmap can be made
// for it (GDI exhausted, a very large desktop), or (on displays of 16 bits or fewer, where the
// bitmap is converted) the conversion fails: the box and 0, no file. A disk that fills while the file is written: 4. The platform calls fail through
// the fault layer.
TEST_F(Grab, ScreenThatCannotBeReadAndDiskThatFills) {
  PatternWindow w(60, 80, 57, 31);
  ASSERT_GT(fault::attach(lib.module), 0);
  struct Unreadable {
    const char* what;
    std::vector<const char*> calls;
  };
  std::vector<Unreadable> unreadable = {
      {"screen not readable", {"gdi32.dll!BitBlt"}},
      {"no bitmap", {"gdi32.dll!CreateDIBSection", "gdi32.dll!CreateCompatibleBitmap"}},
  };
  const HDC screen = GetDC(nullptr);
  const int displayBits = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
  ReleaseDC(nullptr, screen);
  if (displayBits != 32) unreadable.push_back({"bitmap not convertible", {"gdi32.dll!GetDIBits"}});
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.what);
    for (const char* call : c.calls) fault::failEvery(call);
    const std::string file = folder / "unread.bmp";
    EXPECT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(file)), 0);
    ASSERT_TRUE(boxes.waitFor(1, 5000));
    EXPECT_EQ(boxes.take(), (std::vector<Box>{{"", "can not grab screen"}}));
    EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(file)), 0);
    ASSERT_TRUE(boxes.waitFor(1, 5000));
    EXPECT_EQ(boxes.take(), (std::vector<Box>{{"", "can not grab :" + std::to_string(w.handle()) + ":"}}));
    EXPECT_FALSE(utiltest::fileExists(file));
    EXPECT_FALSE(fault::fired().empty());
    fault::disarm();
  }
  // The earlier picture of the name stays whole, and nothing is left beside it.
  ASSERT_TRUE(utiltest::writeFile(folder / "full.bmp", "the earlier picture"));
  for (unsigned nth : {1u, 2u}) {  // the header's write, the pixels' write
    SCOPED_TRACE(nth);
    fault::failCall("kernel32.dll!WriteFile", nth);
    EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(folder / "full.bmp")), 4);
    fault::failCall("kernel32.dll!WriteFile", nth);
    EXPECT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(folder / "full.bmp")), 4);
    EXPECT_EQ(fault::fired().size(), 2u);
    fault::disarm();
    EXPECT_EQ(utiltest::readFile(folder / "full.bmp"), "the earlier picture");
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder / "full.bmp.~*").c_str(), &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << found.cFileName;
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
  }
  fault::detachAll();
  const Bmp bmp = grabWindow(w, "full.bmp");  // with room again, the grab is whole
  expectHeaders(bmp, 57, 31);
}

// A file another program holds open without sharing cannot be replaced: 4, and it is left as
// it was.
TEST_F(Grab, FileHeldByAnotherProgramGivesFour) {
  PatternWindow w(60, 80, 20, 10);
  const std::string file = folder / "held.bmp";
  ASSERT_TRUE(utiltest::writeFile(file, "kept"));
  const HANDLE held = CreateFileW(utiltest::widen(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(file)), 4);
  EXPECT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(file)), 4);
  CloseHandle(held);
  EXPECT_EQ(utiltest::readFile(file), "kept");
}

TEST_F(Grab, MissingFolderGivesFourAndAnExistingFileIsReplaced) {
  PatternWindow w(60, 80, 157, 61);
  EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(folder / "no such\\w.bmp")), 4);
  EXPECT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(folder / "no such\\s.bmp")), 4);

  ASSERT_TRUE(utiltest::writeFile(folder / "old.bmp", std::string(3 << 20, 'x')));
  const Bmp bmp = grabWindow(w, "old.bmp");
  expectHeaders(bmp, 157, 61);
  EXPECT_TRUE(showsPattern(bmp, 0, 0, 157, 61));
}

// The file gets the name Java gave, characters outside ASCII and outside the ANSI code page
// included; names no file can have, and names longer than the system's 8-bit functions take,
// are refused with 4 and create nothing.
TEST_F(Grab, FileNamesAreTheJavaCharacters) {
  PatternWindow w(60, 80, 26, 14);
  const std::size_t room = MAX_PATH - 1 - folder.path().size() - 1;  // a path of 259 characters
  const struct { const char* what; std::string name; std::wstring file; } written[] = {
      {"Latin-1", "\xc3\xa9.bmp", L"\x00e9.bmp"},
      {"outside the code page", "\xe6\x97\xa5\xe6\x9c\xac.bmp", L"\x65e5\x672c.bmp"},
      {"a surrogate pair", "\xf0\x9d\x84\x9e.bmp", L"\xd834\xdd1e.bmp"},
      {"259 characters", std::string(room - 4, 'n') + ".bmp", std::wstring(room - 4, L'n') + L".bmp"},
  };
  for (const auto& c : written) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(folder / c.name)), 0);
    EXPECT_EQ(utiltest::fileNamesIn(folder.path()), std::vector<std::wstring>{c.file})
        << "expected " << utiltest::narrow(c.file);
    DeleteFileW((utiltest::widen(folder.path()) + L"\\" + c.file).c_str());
  }
  const struct { const char* what; std::string name; } refused[] = {
      {"U+0000 inside", std::string("a\0b.bmp", 7)},
      {"a surrogate without its partner", "a\xed\xa0\x80.bmp"},
      {"260 characters", std::string(room - 3, 'n') + ".bmp"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), jvm.newString(folder / c.name)), 4);
    EXPECT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(folder / c.name)), 4);
    EXPECT_EQ(utiltest::fileNamesIn(folder.path()), std::vector<std::wstring>{});
  }
}

// ffmpeg and ImageMagick decode the files to the painted pixels.
TEST_F(Grab, OutsideReadersDecodeThePattern) {
  PatternWindow w(60, 80, 157, 61);
  grabWindow(w, "window.bmp");
  ASSERT_EQ(lib.grabScreenToDIB(env, nullptr, jvm.newString(folder / "screen.bmp")), 0);
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // Each file with its size and where the pattern sits in it.
  const struct { const char* name; int width, height, x, y; } files[] = {
      {"window", 157, 61, 0, 0}, {"screen", sw, sh, w.x(), w.y()}};
  for (const auto& f : files) {
    const std::string bmp = utiltest::unixPath(folder / (std::string(f.name) + ".bmp"));
    ASSERT_FALSE(bmp.empty()) << "not under Wine";
    const std::string ffmpegOut = folder / (std::string(f.name) + "-ffmpeg");
    const std::string magickOut = folder / (std::string(f.name) + "-ImageMagick");
    const struct { std::string out, command; } readers[] = {
        {ffmpegOut, "/usr/bin/ffmpeg -v error -y -i '" + bmp + "' -f rawvideo -pix_fmt rgb24 '" +
                        utiltest::unixPath(ffmpegOut + ".rgb") + "'"},
        {magickOut, "/usr/bin/convert '" + bmp + "' -depth 8 'rgb:" + utiltest::unixPath(magickOut + ".rgb") + "'"},
    };
    for (const auto& r : readers) {
      ASSERT_TRUE(utiltest::runHostCommand(r.command, r.out + ".done")) << r.command;
      const std::string rgb = utiltest::readFile(r.out + ".rgb");
      ASSERT_EQ(rgb.size(), static_cast<size_t>(f.width) * f.height * 3) << "decoded nothing: " << r.command;
      int wrong = 0;
      for (int y = 0; y < 61; ++y)
        for (int x = 0; x < 157; ++x) {
          const size_t p = 3 * (static_cast<size_t>(y + f.y) * f.width + x + f.x);
          const uint32_t got = static_cast<uint8_t>(rgb[p]) << 16 | static_cast<uint8_t>(rgb[p + 1]) << 8 |
                               static_cast<uint8_t>(rgb[p + 2]);
          wrong += got != patternAt(x, y);
        }
      EXPECT_EQ(wrong, 0) << r.command;
    }
  }
}

long gdiObjects() { return winbench::GdiObjectCount(); }

TEST_F(Grab, ThousandGrabsLeaveTheGdiObjectCountWhereItWas) {
  PatternWindow w(60, 80, 157, 61);
  const jstring file = jvm.newString(folder / "loop.bmp");
  const jstring nowhere = jvm.newString(folder / "no such\\loop.bmp");
  ASSERT_EQ(lib.grabWindowToDIB(env, nullptr, w.handle(), file), 0);  // first use creates lasting objects
  ASSERT_EQ(lib.grabScreenToDIB(env, nullptr, file), 0);
  const long before = gdiObjects();
  ASSERT_GT(before, 0);
  {
    // A count that proves the counter sees GDI objects come and go.
    HBITMAP b = CreateBitmap(4, 4, 1, 32, nullptr);
    EXPECT_EQ(gdiObjects(), before + 1);
    DeleteObject(b);
  }
  for (int i = 0; i < 1000; ++i) {
    jint r;
    if (i % 100 == 1) r = lib.grabScreenToDIB(env, nullptr, file);
    else if (i % 100 == 2) r = lib.grabWindowToDIB(env, nullptr, w.handle(), nowhere) - 4;  // save fails
    else r = lib.grabWindowToDIB(env, nullptr, w.handle(), file);
    ASSERT_EQ(r, 0) << "grab " << i;
  }
  EXPECT_EQ(gdiObjects(), before);
}

// ---- the window search (console lines through a probe) ----

std::string tail(const std::string& out, const std::string& from) {
  const auto at = out.find(from);
  return at == std::string::npos ? "(no \"" + from + "\" in)\n" + out : out.substr(at);
}

TEST(WindowSearch, FirstMatchInDepthFirstOrderAndItsLines) {
  const auto run = utiltest::runProbe({"find-window", "Target"});
  ASSERT_EQ(run.code, 0) << run.out;
  const std::string pid = run.out.substr(run.out.find('.') + 1, run.out.find('\n') - run.out.find('.') - 1);
  const std::string sought = "OrvTarget." + pid;
  // Every window before ours is a top-level line with the sought name (or a child line).
  EXPECT_EQ(tail(run.out, "TopWnd:" + sought + ":OrvTop."),
            "TopWnd:" + sought + ":OrvTop." + pid + "\nChildWnd:Orv%s%n%x." + pid + "\nChildWnd:" + sought +
                "\nfound A1\n");
}

TEST(WindowSearch, ATopLevelMatchStopsAtOnce) {
  const auto run = utiltest::runProbe({"find-window", "Top"});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find(":OrvTop."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 10), "found top\n");
  EXPECT_EQ(run.out.find("ChildWnd:Orv%s"), std::string::npos) << "searched past the match";
}

// A name no window has visits every window, descendants again under each ancestor, and gives 0;
// percent signs in the sought and found names are printed as they are.
TEST(WindowSearch, NoMatchVisitsEverythingAndPrintsNamesAsText) {
  const auto run = utiltest::runProbe({"find-window", "None"});
  ASSERT_EQ(run.code, 0) << run.out;
  const std::string pid = run.out.substr(run.out.find(".none.") + 6, run.out.find('\n') - run.out.find(".none.") - 6);
  const std::string sought = "Orv%s%n.none." + pid;
  const std::string ours = tail(run.out, "TopWnd:" + sought + ":OrvTop.");
  const std::string expected = "TopWnd:" + sought + ":OrvTop." + pid + "\nChildWnd:Orv%s%n%x." + pid +
                               "\nChildWnd:OrvTarget." + pid + "\nChildWnd:OrvTarget." + pid +
                               "\nChildWnd:OrvTarget." + pid + "\n";
  EXPECT_EQ(ours.substr(0, expected.size()), expected);
  EXPECT_EQ(run.out.substr(run.out.size() - 8), "found 0\n");
  // Every top-level line carries the sought name whole.
  size_t lines = 0;
  for (size_t at = 0; (at = run.out.find("TopWnd:", at)) != std::string::npos; ++at, ++lines)
    EXPECT_EQ(run.out.compare(at, 7 + sought.size() + 1, "TopWnd:" + sought + ":"), 0);
  EXPECT_GE(lines, 2u);
}

TEST(WindowSearch, PercentClassNameIsFound) {
  const auto run = utiltest::runProbe({"find-window", "Percent"});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 8), "found A\n");
}

}  // namespace
