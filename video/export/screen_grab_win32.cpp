#include "screen_grab_win32.h"

#include <cstring>

namespace {

// Scope guards for the GDI objects of one grab.
struct DisplayDc {
  HDC dc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  ~DisplayDc() {
    if (dc) DeleteDC(dc);
  }
};
struct MemoryDc {
  explicit MemoryDc(HDC screen) : dc(CreateCompatibleDC(screen)) {}
  ~MemoryDc() {
    if (dc) DeleteDC(dc);
  }
  HDC dc;
};
struct Bitmap {
  Bitmap(HDC screen, int w, int h) : bitmap(CreateCompatibleBitmap(screen, w, h)) {}
  ~Bitmap() {
    if (bitmap) DeleteObject(bitmap);
  }
  HBITMAP bitmap;
};
// Selects an object into a DC and selects the previous one back when it goes.
struct Selection {
  Selection(HDC dc, HGDIOBJ object) : dc(dc), previous(SelectObject(dc, object)) {}
  ~Selection() {
    if (previous != nullptr && previous != HGDI_ERROR) SelectObject(dc, previous);
  }
  bool ok() const { return previous != nullptr && previous != HGDI_ERROR; }
  HDC dc;
  HGDIOBJ previous;
};

}  // namespace

SIZE ScreenSize() {
  DisplayDc screen;
  if (!screen.dc) return SIZE{0, 0};
  return SIZE{GetDeviceCaps(screen.dc, HORZRES), GetDeviceCaps(screen.dc, VERTRES)};
}

bool GrabScreenRect(const RECT& rect, void* dest, BITMAPINFO* header, GrabTimes* times) {
  if (IsRectEmpty(&rect) || dest == nullptr || header == nullptr) return false;
  DisplayDc screen;
  if (!screen.dc) return false;
  MemoryDc memory(screen.dc);
  if (!memory.dc) return false;
  RECT clip = rect;
  const int screenWidth = GetDeviceCaps(screen.dc, HORZRES);
  const int screenHeight = GetDeviceCaps(screen.dc, VERTRES);
  if (clip.left < 0) clip.left = 0;
  if (clip.top < 0) clip.top = 0;
  if (clip.right > screenWidth) clip.right = screenWidth;
  if (clip.bottom > screenHeight) clip.bottom = screenHeight;
  const int w = clip.right - clip.left, h = clip.bottom - clip.top;
  if (w <= 0 || h <= 0) return false;  // wholly off the screen
  // Never more rows than the destination holds.
  const LONG rows = header->bmiHeader.biHeight < 0 ? -header->bmiHeader.biHeight : header->bmiHeader.biHeight;
  const UINT lines = static_cast<UINT>(h < rows ? h : rows);
  Bitmap bitmap(screen.dc, w, h);
  if (!bitmap.bitmap) return false;
  LARGE_INTEGER t0, t1, t2;
  QueryPerformanceCounter(&t0);
  {
    Selection select(memory.dc, bitmap.bitmap);
    if (!select.ok()) return false;
    if (!BitBlt(memory.dc, 0, 0, w, h, screen.dc, clip.left, clip.top, SRCCOPY)) return false;
  }
  QueryPerformanceCounter(&t1);
  const bool copied = GetDIBits(memory.dc, bitmap.bitmap, 0, lines, dest, header, DIB_RGB_COLORS) > 0;
  QueryPerformanceCounter(&t2);
  if (times != nullptr) {
    times->blitTicks += t1.QuadPart - t0.QuadPart;
    times->convertTicks += t2.QuadPart - t1.QuadPart;
  }
  return copied;
}

bool ScreenPalette8(RGBQUAD table[256]) {
  std::memset(table, 0, 256 * sizeof(RGBQUAD));
  DisplayDc screen;
  if (!screen.dc) return false;
  Bitmap bitmap(screen.dc, 1, 1);
  if (!bitmap.bitmap) return false;
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[256];
  } info = {};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = 1;
  info.header.biHeight = 1;
  info.header.biPlanes = 1;
  info.header.biBitCount = 8;
  info.header.biCompression = BI_RGB;
  unsigned char pixel[4];
  if (GetDIBits(screen.dc, bitmap.bitmap, 0, 1, pixel, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) <= 0)
    return false;
  std::memcpy(table, info.colors, sizeof info.colors);
  return true;
}
