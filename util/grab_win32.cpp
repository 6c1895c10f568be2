#include "grab_win32.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>
#include <utility>

#include "box_notifier_win32.h"
#include "pixel_pack.h"

namespace gvortelle::util {

namespace {

// A device context made by CreateDCA or CreateCompatibleDC; DeleteDC once.
class CreatedDc {
public:
  explicit CreatedDc(HDC dc) : dc_(dc) {}
  ~CreatedDc() { if (dc_) DeleteDC(dc_); }
  CreatedDc(const CreatedDc&) = delete;
  CreatedDc& operator=(const CreatedDc&) = delete;
  HDC get() const { return dc_; }
  explicit operator bool() const { return dc_ != nullptr; }

private:
  HDC dc_;
};

// The screen's context from GetDC(none); ReleaseDC once.
class ScreenDc {
public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() { if (dc_) ReleaseDC(nullptr, dc_); }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }
  explicit operator bool() const { return dc_ != nullptr; }

private:
  HDC dc_;
};

// An object selected into a context; the previous one is put back.
class Selection {
public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  // After a failed selection there is no earlier object to put back, so the context is left as it
  // is.
  ~Selection() { if (previous_ && previous_ != HGDI_ERROR) SelectObject(dc_, previous_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  bool ok() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }

private:
  HDC dc_;
  HGDIOBJ previous_;
};

// A palette selected into a context and realised; the previous one is put back. The palette
// itself, when we created it, is deleted after it has been selected out.
class PaletteSelection {
public:
  PaletteSelection(HDC dc, HPALETTE palette) : dc_(dc), previous_(SelectPalette(dc, palette, FALSE)) {
    // Realising maps the palette's colours to the device; it is skipped when the selection failed,
    // as is the restoring later.
    if (previous_) RealizePalette(dc_);
  }
  ~PaletteSelection() { if (previous_) SelectPalette(dc_, previous_, FALSE); }
  PaletteSelection(const PaletteSelection&) = delete;
  PaletteSelection& operator=(const PaletteSelection&) = delete;

private:
  HDC dc_;
  HPALETTE previous_;
};

class OwnedPalette {
public:
  explicit OwnedPalette(HPALETTE p) : p_(p) {}
  ~OwnedPalette() { if (p_) DeleteObject(p_); }
  OwnedPalette(const OwnedPalette&) = delete;
  OwnedPalette& operator=(const OwnedPalette&) = delete;
  HPALETTE get() const { return p_; }

private:
  HPALETTE p_;
};

// The current system palette, for displays of 8 bits or fewer; none for deeper displays, where
// it would play no part in the picture.
HPALETTE systemPalette(HDC screen, int displayBits) {
  if (displayBits > 8 || displayBits < 1) return nullptr;
  const int entries = 1 << displayBits;
  // Room for the largest palette (256 entries) on the stack: without memory the capture fails
  // where the picture is made, with the box, and not here with an exception past it.
  alignas(LOGPALETTE) uint8_t block[sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY)] = {};
  auto* log = reinterpret_cast<LOGPALETTE*>(block);
  log->palVersion = 0x300;
  log->palNumEntries = static_cast<WORD>(entries);
  GetSystemPaletteEntries(screen, 0, entries, log->palPalEntry);
  return CreatePalette(log);
}

// The pointer holds only until the picture is next resized, and the picture must already be long
// enough to reach past its table.
void* pixelsOf(Picture& p, uint32_t tableBytes) { return p.data() + bmp::kInfoHeaderSize + tableBytes; }

int64_t ticks() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// The display's context, with the screen's size and depth read once.
struct Display {
  Display() : dc(CreateDCA("DISPLAY", nullptr, nullptr, nullptr)) {
    if (!dc) return;
    width = GetDeviceCaps(dc.get(), HORZRES);
    height = GetDeviceCaps(dc.get(), VERTRES);
    bits = GetDeviceCaps(dc.get(), BITSPIXEL) * GetDeviceCaps(dc.get(), PLANES);
  }
  CreatedDc dc;
  int32_t width = 0, height = 0;
  int bits = 0;
};

// The screen's pixels of AREA (on the screen) in a new compatible bitmap.
OwnedBitmap copyArea(HDC display, const bmp::Rect& area) {
  CreatedDc memory(CreateCompatibleDC(display));
  if (!memory) return {};
  OwnedBitmap bitmap(CreateCompatibleBitmap(display, area.width(), area.height()));
  if (!bitmap) return {};
  {
    Selection selected(memory.get(), bitmap.get());
    if (!selected.ok() || !BitBlt(memory.get(), 0, 0, area.width(), area.height(), display, area.left, area.top,
                                  SRCCOPY))
      return {};
  }  // the bitmap is selected out again before it is handed on
  return bitmap;
}

// The block of the last picture written, kept for the next grab of the process: a new block the
// size of a screen costs a page fault per 4 KiB on its first use, which under Wine was about two
// thirds of a whole grab (measured: 1024 x 768 grab 35 ms with a new block, 12 ms with a kept
// one). A grab that finds it taken (another thread's grab) makes a new block; a block above
// kKeptPictureLimit is not kept.
constexpr std::size_t kKeptPictureLimit = 64u << 20;
SRWLOCK g_keptLock = SRWLOCK_INIT;
Picture g_keptPicture;

Picture takeKeptPicture() {
  Picture p;
  AcquireSRWLockExclusive(&g_keptLock);
  p.swap(g_keptPicture);
  ReleaseSRWLockExclusive(&g_keptLock);
  return p;
}

void keepPicture(Picture&& p) {
  if (p.capacity() > kKeptPictureLimit) return;
  AcquireSRWLockExclusive(&g_keptLock);
  if (g_keptPicture.capacity() < p.capacity()) g_keptPicture.swap(p);
  ReleaseSRWLockExclusive(&g_keptLock);
}

// The capture of AREA (on the screen) on a 32-bit display into PICTURE (whose earlier contents,
// if any, are all overwritten): the screen read in bands into a top-down 32-bit DIB section,
// each band's rows packed into the picture's bottom-up 24-bit rows. GetDIBits gives the same
// bytes: each pixel's blue, green and red, its fourth byte dropped, and zero padding.
bool capturePacked(HDC display, const bmp::Rect& area, Picture& picture, CaptureTimes* times) {
  const int64_t t0 = ticks();
  const int32_t w = area.width(), h = area.height();
  const std::size_t bandRowsWanted = kScreenBandBytes / (4 * static_cast<std::size_t>(w));
  const int32_t bandRows = bandRowsWanted < 1 ? 1 : bandRowsWanted > static_cast<std::size_t>(h) ? h
                                                                      : static_cast<int32_t>(bandRowsWanted);
  BITMAPINFO format = {};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = w;
  format.bmiHeader.biHeight = -bandRows;  // top-down: memory row r is the band's screen row r
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* band = nullptr;
  OwnedBitmap bitmap(CreateDIBSection(display, &format, DIB_RGB_COLORS, &band, nullptr, 0));
  if (!bitmap || band == nullptr) return false;
  CreatedDc memory(CreateCompatibleDC(display));
  if (!memory) return false;
  bmp::InfoHeader header = bmp::pictureHeader(w, h, 32);
  header.sizeImage = static_cast<uint32_t>(header.pixelBytes());
  try {
    picture.resize(bmp::kInfoHeaderSize + static_cast<std::size_t>(header.sizeImage));
  } catch (const std::bad_alloc&) {
    return false;
  }
  bmp::writeInfoHeader(header, picture.data());
  const auto pitch = static_cast<std::ptrdiff_t>(bmp::rowBytes(w, 24));
  uint8_t* const rows = picture.data() + bmp::kInfoHeaderSize;
  Selection selected(memory.get(), bitmap.get());
  if (!selected.ok()) return false;
  int64_t copy = 0, convert = 0;
  const int64_t t1 = ticks();
  for (int32_t top = 0; top < h; top += bandRows) {
    const int32_t n = h - top < bandRows ? h - top : bandRows;
    const int64_t c0 = ticks();
    if (!BitBlt(memory.get(), 0, 0, w, n, display, area.left, area.top + top, SRCCOPY)) return false;
    GdiFlush();  // the section's memory holds the copy before we read it
    const int64_t c1 = ticks();
    // Screen row TOP of the area is the picture's row h - 1 - top, counted from the bottom.
    pixels::Pack32To24(static_cast<const uint8_t*>(band), 4 * static_cast<std::ptrdiff_t>(w),
                       rows + (h - 1 - top) * pitch, -pitch, w, n);
    copy += c1 - c0;
    convert += ticks() - c1;
  }
  if (times != nullptr) {
    times->setupTicks += t1 - t0;
    times->copyTicks += copy;
    times->convertTicks += convert;
  }
  return true;
}

// The capture of R (clipped to the screen first) with the display's context; on a 32-bit
// display into the block PICTURE brings (see capturePacked).
std::optional<Picture> captureOn(const Display& display, const bmp::Rect& r, CaptureTimes* times,
                                 Picture picture = {}) {
  if (!display.dc) return std::nullopt;
  const auto area = bmp::clipToScreen(r, display.width, display.height);
  if (!area) return std::nullopt;
  if (display.bits == 32) {
    if (!capturePacked(display.dc.get(), *area, picture, times)) return std::nullopt;
    return picture;
  }
  const int64_t t0 = ticks();
  const OwnedBitmap bitmap = copyArea(display.dc.get(), *area);
  if (!bitmap) return std::nullopt;
  const int64_t t1 = ticks();
  auto converted = toPicture(bitmap.get());
  if (times != nullptr) {
    times->copyTicks += t1 - t0;
    times->convertTicks += ticks() - t1;
  }
  return converted;
}

// Saves a captured picture, then keeps its block for the next grab.
int32_t saveAndKeep(Picture& picture, const wchar_t* fileName) {
  const int32_t result = savePicture(picture, fileName);
  keepPicture(std::move(picture));
  return result;
}

}  // namespace

std::optional<ScreenInfo> screenInfo() {
  CreatedDc display(CreateDCA("DISPLAY", nullptr, nullptr, nullptr));
  if (!display) return std::nullopt;
  ScreenInfo info;
  info.width = GetDeviceCaps(display.get(), HORZRES);
  info.height = GetDeviceCaps(display.get(), VERTRES);
  info.bits = GetDeviceCaps(display.get(), BITSPIXEL) * GetDeviceCaps(display.get(), PLANES);
  return info;
}

OwnedBitmap copyScreen(const bmp::Rect& r) {
  const Display display;
  if (!display.dc) return {};
  const auto area = bmp::clipToScreen(r, display.width, display.height);
  if (!area) return {};
  return copyArea(display.dc.get(), *area);
}

std::optional<Picture> toPicture(HBITMAP bitmap) {
  ScreenDc screen;
  if (!screen) return std::nullopt;
  BITMAP bm = {};
  if (GetObjectA(bitmap, sizeof bm, &bm) == 0 || bm.bmWidth <= 0 || bm.bmHeight <= 0)
    return std::nullopt;
  const int bits = bm.bmBitsPixel * bm.bmPlanes;

  // Keep the order of screen, palette and selection. Locals are destroyed in reverse, so the
  // palette is selected out first, then deleted, and the context is released last.
  OwnedPalette palette(systemPalette(screen.get(), bits));
  // With no palette of our own, for a deep display or after a failed creation, the stock palette
  // is used. It is not ours to delete, so it stays outside the guard.
  const HPALETTE use = palette.get() ? palette.get() : static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
  PaletteSelection selected(screen.get(), use);

  try {
    bmp::InfoHeader h = bmp::pictureHeader(bm.bmWidth, bm.bmHeight, bits);
    // Room for header and colour table only: 40 + 256 * 4 = 1064 bytes at 8 bits, 40 at 24. The
    // rows get theirs once their size is known.
    Picture picture(bmp::kInfoHeaderSize + h.colourTableBytes());
    bmp::writeInfoHeader(h, picture.data());
    auto* info = reinterpret_cast<BITMAPINFO*>(picture.data());
    // First pass: the system completes the header (biSizeImage above all).
    if (GetDIBits(screen.get(), bitmap, 0, static_cast<UINT>(h.height), nullptr, info, DIB_RGB_COLORS) == 0)
      return std::nullopt;
    // Read back because the call may have changed the fields, and the table size computed below
    // depends on the bit count and clrUsed.
    h = bmp::readInfoHeader(picture.data());
    if (h.sizeImage == 0) h.sizeImage = static_cast<uint32_t>(h.pixelBytes());
    const uint32_t table = h.colourTableBytes();
    bmp::writeInfoHeader(h, picture.data());
    picture.resize(bmp::kInfoHeaderSize + static_cast<std::size_t>(table) + h.sizeImage);
    // The resize keeps the header but may move the buffer, so the earlier pointer must not be used
    // again.
    info = reinterpret_cast<BITMAPINFO*>(picture.data());
    // Second pass: colour table and rows.
    if (GetDIBits(screen.get(), bitmap, 0, static_cast<UINT>(h.height), pixelsOf(picture, table), info,
                  DIB_RGB_COLORS) == 0)
      return std::nullopt;
    return picture;
  } catch (const std::bad_alloc&) {
    // Running out of memory for the picture ends like any other failed conversion, with no
    // exception passed to the caller.
    return std::nullopt;
  }
}

std::optional<Picture> captureScreenRectByGdi(const bmp::Rect& r) {
  const OwnedBitmap bitmap = copyScreen(r);
  if (!bitmap) return std::nullopt;
  return toPicture(bitmap.get());
}

std::optional<Picture> captureScreenRect(const bmp::Rect& r, CaptureTimes* times, Picture block) {
  return captureOn(Display(), r, times, std::move(block));
}

namespace {

// A name beside FILENAME for the picture while it is written: the name, a tilde and a number of
// this process's own.
std::wstring nameBeside(const wchar_t* fileName) {
  static std::atomic<unsigned> serial{0};
  wchar_t suffix[32];
  std::swprintf(suffix, 32, L".~%lx-%x", static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1));
  return std::wstring(fileName) + suffix;
}

}  // namespace

int32_t savePicture(Picture& picture, const wchar_t* fileName) {
  if (fileName == nullptr) return kFileNotWritten;
  // The picture is written beside the file and takes its place only once it is whole, so a
  // write that fails (a full disk) leaves the earlier picture as it was instead of a cut one.
  // Where nothing can be made beside it (a name too long for the suffix, a folder that takes no
  // new file), it is written in place as before.
  const std::wstring beside = nameBeside(fileName);
  const wchar_t* written = beside.c_str();
  HANDLE file = CreateFileW(written, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    written = fileName;
    file = CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return kFileNotWritten;
  const bool inPlace = written == fileName;
  const auto layout = bmp::prepareFile(picture.data(), picture.size());
  if (!layout) {
    CloseHandle(file);
    if (!inPlace) DeleteFileW(written);
    return kPictureUnreadable;
  }
  DWORD headerWritten = 0, blockWritten = 0;
  const BOOL headerOk = WriteFile(file, layout->fileHeader.data(), bmp::kFileHeaderSize, &headerWritten, nullptr);
  const BOOL blockOk = WriteFile(file, picture.data(), layout->blockBytes, &blockWritten, nullptr);
  const BOOL closed = CloseHandle(file);
  bool whole = headerOk && blockOk && closed && headerWritten == bmp::kFileHeaderSize &&
               blockWritten == layout->blockBytes;
  if (!inPlace) {
    // An existing file of the name is replaced; one that another program holds stays as it is.
    whole = whole && MoveFileExW(written, fileName, MOVEFILE_REPLACE_EXISTING);
    if (!whole) DeleteFileW(written);
  }
  return whole ? kSaved : kFileNotWritten;
}

int32_t grabScreenToFile(const wchar_t* fileName) {
  // One display context for the screen's size and the copy (under Wine each new one costs
  // server requests).
  const Display display;
  std::optional<Picture> picture;
  if (display.dc)
    picture = captureOn(display, bmp::Rect{0, 0, display.width, display.height}, nullptr, takeKeptPicture());
  if (!picture) {
    boxNotifier().box("can not grab screen", "");
    return 0;
  }
  return saveAndKeep(*picture, fileName);
}

int32_t grabWindowToFile(int32_t window, const wchar_t* fileName) {
  std::optional<Picture> picture;
  if (window != 0) {
    // Window handles cross the Java boundary as 32-bit ints; they are sign-extended back.
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<intptr_t>(window));
    RECT client;
    if (GetClientRect(hwnd, &client)) {
      POINT topLeft{client.left, client.top}, bottomRight{client.right, client.bottom};
      if (ClientToScreen(hwnd, &topLeft) && ClientToScreen(hwnd, &bottomRight))
        picture = captureOn(Display(), bmp::Rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y}, nullptr,
                            takeKeptPicture());
    }
  }
  if (!picture) {
    char text[48];
    std::snprintf(text, sizeof text, "can not grab :%d:", static_cast<int>(window));
    boxNotifier().box(text, "");
    return 0;
  }
  return saveAndKeep(*picture, fileName);
}

}  // namespace gvortelle::util
