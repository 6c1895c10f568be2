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
struct Bitmap {
  Bitmap(HDC screen, int w, int h) : bitmap(CreateCompatibleBitmap(screen, w, h)) {}
  ~Bitmap() {
    if (bitmap) DeleteObject(bitmap);
  }
  HBITMAP bitmap;
};
// Selects an object into a DC and selects the previous one back when it goes.
struct Selection {
  // SelectObject reports failure as null or HGDI_ERROR; in both cases there is nothing to put
  // back, and ok() tells the caller not to draw.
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
  ScreenGrabber once;
  return once.Grab(rect, dest, header, times);
}

// The bitmap is not selected at this point, since Grab selects it only for the copy, so
// DeleteObject can free it. Clearing handles and sizes makes a second call harmless and lets a
// later Grab start afresh.
void ScreenGrabber::Release() {
  if (bitmap_) DeleteObject(bitmap_);
  if (memory_) DeleteDC(memory_);
  if (screen_) DeleteDC(screen_);
  bitmap_ = nullptr;
  memory_ = screen_ = nullptr;
  width_ = height_ = screenWidth_ = screenHeight_ = 0;
}

bool ScreenGrabber::Grab(const RECT& rect, void* dest, BITMAPINFO* header, GrabTimes* times) {
  if (IsRectEmpty(&rect) || dest == nullptr || header == nullptr) return false;
  if (!screen_) {
    screen_ = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
    if (!screen_) return false;
    // Asked once per series: under Wine each ask refreshes the display settings through the
    // server.
    screenWidth_ = GetDeviceCaps(screen_, HORZRES);
    screenHeight_ = GetDeviceCaps(screen_, VERTRES);
  }
  if (!memory_) memory_ = CreateCompatibleDC(screen_);
  if (!memory_) return false;
  // The destination's rows: the rectangle's row r (counted from its top) is image row r, and
  // rows past the image's height have no place in it.
  const BITMAPINFOHEADER& format = header->bmiHeader;
  const bool topDown = format.biHeight < 0;
  const LONG rows = topDown ? -format.biHeight : format.biHeight;
  if (format.biWidth <= 0 || rows <= 0) return false;
  RECT clip = rect;
  if (clip.left < 0) clip.left = 0;
  if (clip.top < 0) clip.top = 0;
  if (clip.right > screenWidth_) clip.right = screenWidth_;
  if (clip.bottom > screenHeight_) clip.bottom = screenHeight_;
  if (clip.right - clip.left > format.biWidth) clip.right = clip.left + format.biWidth;
  if (clip.bottom - rect.top > rows) clip.bottom = rect.top + rows;
  const int w = clip.right - clip.left, h = clip.bottom - clip.top;
  if (w <= 0 || h <= 0) return false;  // wholly off the screen
  if (bitmap_ && (w != width_ || h != height_)) {
    DeleteObject(bitmap_);
    bitmap_ = nullptr;
  }
  if (!bitmap_) {
    bitmap_ = CreateCompatibleBitmap(screen_, w, h);
    if (!bitmap_) return false;
    width_ = w;
    height_ = h;
  }
  LARGE_INTEGER t0, t1, t2;
  QueryPerformanceCounter(&t0);
  {
    // Selected for the copy only: GetDIBits wants a bitmap that no device context holds.
    Selection select(memory_, bitmap_);
    if (!select.ok()) return false;
    // In bands (kScreenBandBytes).
    const int bandRows = w >= kScreenBandBytes / 4 ? 1 : static_cast<int>(kScreenBandBytes / (4 * w));
    for (int top = 0; top < h; top += bandRows) {
      const int n = h - top < bandRows ? h - top : bandRows;
      if (!BitBlt(memory_, 0, top, w, n, screen_, clip.left, clip.top + top, SRCCOPY)) return false;
    }
  }
  QueryPerformanceCounter(&t1);
  // GetDIBits lays the scan lines out against the height its header gives: the visible rows
  // are converted as an image of their own (h rows), written where they belong in DEST.
  const int first = clip.top - rect.top;  // image row of the first visible row
  const size_t stride = (static_cast<size_t>(format.biWidth) * format.biBitCount + 31) / 32 * 4;
  const size_t below = topDown ? static_cast<size_t>(first) : static_cast<size_t>(rows - first - h);
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[256];
  } part = {};
  part.header = format;
  part.header.biSize = sizeof(BITMAPINFOHEADER);
  part.header.biHeight = topDown ? -h : h;
  part.header.biSizeImage = static_cast<DWORD>(stride * static_cast<size_t>(h));
  // What follows the caller's header: the masks of 16 bits, or the colour table of 8 bits.
  const size_t extra = format.biBitCount <= 8 ? sizeof part.colors
                       : format.biCompression == BI_BITFIELDS ? 3 * sizeof(DWORD)
                                                              : 0;
  RGBQUAD* const table = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(header) + format.biSize);
  std::memcpy(part.colors, table, extra);
  const bool copied = GetDIBits(memory_, bitmap_, 0, static_cast<UINT>(h), static_cast<BYTE*>(dest) + below * stride,
                                reinterpret_cast<BITMAPINFO*>(&part), DIB_RGB_COLORS) == h;
  if (copied) std::memcpy(table, part.colors, extra);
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
  // A single pixel is enough: what is wanted is not the pixel but the colour table GetDIBits
  // writes behind an 8-bit header.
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
  // DIB rows are padded to four bytes, so even one 8-bit pixel needs all four.
  unsigned char pixel[4];
  if (GetDIBits(screen.dc, bitmap.bitmap, 0, 1, pixel, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) <= 0)
    return false;
  std::memcpy(table, info.colors, sizeof info.colors);
  return true;
}
