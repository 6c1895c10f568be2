// The grab's two ways to a picture give the same file, byte for byte: on a 32-bit display the
// screen read in bands and packed by our own code, and the GDI conversion (GetDIBits to 24 bits)
// the other displays take. A window shows a known picture in which every pixel differs in all
// three channels; areas of odd widths (rows with 1 to 3 bytes of padding), more rows than one band,
// an area cut by the screen's left and right edges and the whole screen are grabbed both ways,
// and both files must also hold exactly the picture that was painted. The grab code is compiled
// in, so both ways can be called.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bmp_layout.h"
#include "grab_win32.h"
#include "test_files.h"

namespace {

namespace gu = gvortelle::util;

// The known picture: 0xRRGGBB of client pixel (x, y).
uint32_t colourAt(int x, int y) {
  const uint32_t b = (x * 7 + y * 3) & 255, g = ((x * 13) ^ (y * 5)) & 255, r = (x + y * 11 + 128) & 255;
  return r << 16 | g << 8 | b;
}

LRESULT CALLBACK pictureProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT client;
    GetClientRect(w, &client);
    const int cw = client.right, ch = client.bottom;
    std::vector<uint32_t> pixels(static_cast<size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) pixels[static_cast<size_t>(y) * cw + x] = colourAt(x, y);
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), cw, -ch, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    SetDIBitsToDevice(dc, 0, 0, cw, ch, 0, 0, 0, ch, pixels.data(), &info, DIB_RGB_COLORS);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

// A borderless top-most window showing the known picture, waited for until the screen shows it.
class PictureWindow {
public:
  PictureWindow(int x, int y, int w, int h) {
    static const bool registered = [] {
      WNDCLASSA wc = {};
      wc.lpfnWndProc = pictureProc;
      wc.lpszClassName = "OrvaneGrabPathPicture";
      return RegisterClassA(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    hwnd_ = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "OrvaneGrabPathPicture", "picture",
                            WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd_, nullptr);
    UpdateWindow(hwnd_);
    HDC screen = GetDC(nullptr);
    const int sw = GetSystemMetrics(SM_CXSCREEN);
    const int probes[][2] = {{w - 1, h - 1}, {w / 2, h / 2}, {w - 1, 0}, {0, h - 1}, {0, 0}};
    for (int tries = 0; tries < 300; ++tries) {
      pump();
      bool all = true;
      for (const auto& p : probes) {
        const int sx = x + p[0], sy = y + p[1];
        if (sx < 0 || sx >= sw) continue;
        const uint32_t c = colourAt(p[0], p[1]);
        all = all && GetPixel(screen, sx, sy) == RGB(c >> 16, (c >> 8) & 255, c & 255);
      }
      if (all) break;
      Sleep(10);
    }
    ReleaseDC(nullptr, screen);
  }
  ~PictureWindow() {
    DestroyWindow(hwnd_);
    pump();
  }
  static void pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }

private:
  HWND hwnd_ = nullptr;
};

int displayBits() {
  HDC dc = GetDC(nullptr);
  const int bits = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
  ReleaseDC(nullptr, dc);
  return bits;
}

// The file a 24-bit grab of screen area AREA must be, where window pixel (x, y) lies at screen
// (wx + x, wy + y) and shows colourAt(x, y): file header, information header, bottom-up rows with
// zero padding.
std::string expectedFile(const gu::bmp::Rect& area, int wx, int wy) {
  gu::bmp::InfoHeader h = gu::bmp::pictureHeader(area.width(), area.height(), 32);
  const uint32_t row = static_cast<uint32_t>(gu::bmp::rowBytes(area.width(), 24));
  h.sizeImage = row * static_cast<uint32_t>(area.height());
  std::vector<uint8_t> block(gu::bmp::kInfoHeaderSize + h.sizeImage, 0);
  gu::bmp::writeInfoHeader(h, block.data());
  for (int y = 0; y < area.height(); ++y) {  // y from the top
    uint8_t* out = block.data() + gu::bmp::kInfoHeaderSize + static_cast<size_t>(area.height() - 1 - y) * row;
    for (int x = 0; x < area.width(); ++x) {
      const uint32_t c = colourAt(area.left + x - wx, area.top + y - wy);
      out[3 * x] = c & 255;
      out[3 * x + 1] = (c >> 8) & 255;
      out[3 * x + 2] = c >> 16;
    }
  }
  const auto layout = gu::bmp::prepareFile(block.data(), block.size());
  if (!layout) return {};
  return std::string(layout->fileHeader.begin(), layout->fileHeader.end()) +
         std::string(block.begin(), block.end());
}

std::string savedFile(std::optional<gu::Picture> picture, const std::string& path) {
  if (!picture) return "(no picture)";
  const std::wstring wide = utiltest::widen(path);
  if (gu::savePicture(*picture, wide.c_str()) != gu::kSaved) return "(not saved)";
  return utiltest::readFile(path);
}

TEST(GrabPaths, PackedAndGdiFilesAreTheSameBytes) {
  if (displayBits() != 32) GTEST_SKIP() << "both grabs take the GDI way on this display";
  utiltest::TempFolder folder("orvane-grab-path");
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  struct Case {
    const char* what;
    int x, y, w, h;  // the window
    gu::bmp::Rect area;  // grabbed, in screen coordinates (clipped by the grab)
    gu::bmp::Rect onScreen;
  };
  const Case cases[] = {
      {"1 pixel wide (3 bytes of padding)", 40, 30, 1, 9, {40, 30, 41, 39}, {40, 30, 41, 39}},
      {"2 pixels (2 bytes)", 40, 30, 2, 9, {40, 30, 42, 39}, {40, 30, 42, 39}},
      {"3 pixels (3 bytes)", 40, 30, 3, 9, {40, 30, 43, 39}, {40, 30, 43, 39}},
      {"5 pixels (1 byte)", 40, 30, 5, 9, {40, 30, 45, 39}, {40, 30, 45, 39}},
      {"157 x 300 (1 byte; one band)", 60, 20, 157, 300, {60, 20, 217, 320},
       {60, 20, 217, 320}},
      {"641 x 333 (1 byte; two bands, the last one short)", 100, 200, 641, 333, {100, 200, 741, 533},
       {100, 200, 741, 533}},
      {"cut by the left edge (157 - 50 wide)", -50, 100, 157, 130, {-50, 100, 107, 230}, {0, 100, 107, 230}},
      {"cut by the right edge", sw - 99, 100, 157, 130, {sw - 99, 100, sw + 58, 230}, {sw - 99, 100, sw, 230}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureWindow window(c.x, c.y, c.w, c.h);
    const std::string packed = savedFile(gu::captureScreenRect(c.area), folder / "packed.bmp");
    const std::string gdi = savedFile(gu::captureScreenRectByGdi(c.area), folder / "gdi.bmp");
    const std::string expected = expectedFile(c.onScreen, c.x, c.y);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(packed.size(), gdi.size());
    EXPECT_TRUE(packed == gdi) << "the packed file differs from the GDI one";
    EXPECT_TRUE(packed == expected) << "the packed file does not hold the painted picture";
  }
  // The whole screen, with the picture on it.
  PictureWindow window(70, 90, 301, 211);
  const gu::bmp::Rect all{0, 0, sw, sh};
  const std::string packed = savedFile(gu::captureScreenRect(all), folder / "packed.bmp");
  const std::string gdi = savedFile(gu::captureScreenRectByGdi(all), folder / "gdi.bmp");
  EXPECT_EQ(packed.size(), 54u + 3u * sw * sh);
  EXPECT_TRUE(packed == gdi) << "the packed whole-screen file differs from the GDI one";
}

// A picture made in the block of an earlier, larger one (as the natives reuse it) is the same
// file as one made in fresh memory: nothing of the earlier picture is left in it.
TEST(GrabPaths, AKeptBlockLeavesNothingOfTheLastPicture) {
  if (displayBits() != 32) GTEST_SKIP() << "the block is used on 32-bit displays only";
  utiltest::TempFolder folder("orvane-grab-path");
  PictureWindow window(40, 30, 157, 61);
  const gu::bmp::Rect area{40, 30, 197, 91};
  auto large = gu::captureScreenRect(gu::bmp::Rect{0, 0, 400, 300});
  ASSERT_TRUE(large.has_value());
  for (auto& byte : *large) byte = 0xEE;  // a block full of another picture's bytes
  const std::string reused = savedFile(gu::captureScreenRect(area, nullptr, std::move(*large)), folder / "a.bmp");
  const std::string fresh = savedFile(gu::captureScreenRect(area), folder / "b.bmp");
  EXPECT_EQ(reused.size(), 54u + 472u * 61u);
  EXPECT_TRUE(reused == fresh);
  EXPECT_TRUE(fresh == expectedFile(area, 40, 30));
}

}  // namespace
