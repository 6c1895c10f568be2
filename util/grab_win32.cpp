/*
 * Copies screen pixels into a bitmap through GDI, turns the bitmap into a packed picture and
 * writes that to a BMP file. A grab runs copyScreen, toPicture and savePicture in turn; an empty
 * result from either of the first two ends it, and the two grab functions at the end answer that
 * with a message box and 0. The guard classes give back contexts, selections and palettes in their
 * destructors, so early returns carry no clean-up code, but the order in which the guards are
 * declared matters.
 */
#include "grab_win32.h"

#include <cstdio>
#include <new>

#include "box_notifier_win32.h"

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
  // The check above keeps this between 2 and 256, which also fits the WORD that holds the count.
  const int entries = 1 << displayBits;
  std::vector<uint8_t> block(sizeof(LOGPALETTE) + entries * sizeof(PALETTEENTRY));
  auto* log = reinterpret_cast<LOGPALETTE*>(block.data());
  log->palVersion = 0x300;
  log->palNumEntries = static_cast<WORD>(entries);
  GetSystemPaletteEntries(screen, 0, entries, log->palPalEntry);
  return CreatePalette(log);
}

// The pointer holds only until the picture is next resized, and the picture must already be long
// enough to reach past its table.
void* pixelsOf(Picture& p, uint32_t tableBytes) { return p.data() + bmp::kInfoHeaderSize + tableBytes; }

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
  CreatedDc display(CreateDCA("DISPLAY", nullptr, nullptr, nullptr));
  if (!display) return {};
  // Clipping comes before the bitmap is made, so the bitmap has the size of the visible part:
  // (-10, 0) to (100, 50) on a larger screen gives 100 x 50 pixels, not 110 x 50.
  const auto area = bmp::clipToScreen(r, GetDeviceCaps(display.get(), HORZRES),
                                      GetDeviceCaps(display.get(), VERTRES));
  if (!area) return {};
  CreatedDc memory(CreateCompatibleDC(display.get()));
  if (!memory) return {};
  // Made from the display's context and not the memory one: a new memory context holds a
  // monochrome bitmap, and a bitmap compatible with it would be monochrome too.
  OwnedBitmap bitmap(CreateCompatibleBitmap(display.get(), area->width(), area->height()));
  if (!bitmap) return {};
  {
    // The inner scope matters to toPicture: GetDIBits requires that the bitmap is not selected
    // into a device context when it is called.
    Selection selected(memory.get(), bitmap.get());
    if (!selected.ok() || !BitBlt(memory.get(), 0, 0, area->width(), area->height(), display.get(),
                                  area->left, area->top, SRCCOPY))
      return {};
  }  // the bitmap is selected out again before it is handed on
  return bitmap;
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

std::optional<Picture> captureScreenRect(const bmp::Rect& r) {
  const OwnedBitmap bitmap = copyScreen(r);
  if (!bitmap) return std::nullopt;
  return toPicture(bitmap.get());
}

int32_t savePicture(Picture& picture, const wchar_t* fileName) {
  if (fileName == nullptr) return kFileNotWritten;
  // The file is opened before the picture is checked, so a name that cannot be opened gives
  // kFileNotWritten whatever state the picture is in.
  const HANDLE file = CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kFileNotWritten;
  const auto layout = bmp::prepareFile(picture.data(), picture.size());
  if (!layout) {
    CloseHandle(file);
    return kPictureUnreadable;
  }
  DWORD headerWritten = 0, blockWritten = 0;
  const BOOL headerOk = WriteFile(file, layout->fileHeader.data(), bmp::kFileHeaderSize, &headerWritten, nullptr);
  // The length comes from the layout and not from the vector, so bytes past the last row stay out
  // of the file.
  const BOOL blockOk = WriteFile(file, picture.data(), layout->blockBytes, &blockWritten, nullptr);
  const BOOL closed = CloseHandle(file);
  // The file is closed before the verdict because the result of closing it counts as well.
  const bool whole = headerOk && blockOk && closed && headerWritten == bmp::kFileHeaderSize &&
                     blockWritten == layout->blockBytes;
  return whole ? kSaved : kFileNotWritten;
}

int32_t grabScreenToFile(const wchar_t* fileName) {
  const auto screen = screenInfo();
  std::optional<Picture> picture;
  // Without screen information the picture stays empty and ends in the same box as a failed
  // capture.
  if (screen) picture = captureScreenRect(bmp::Rect{0, 0, screen->width, screen->height});
  if (!picture) {
    boxNotifier().box("can not grab screen", "");
    return 0;
  }
  return savePicture(*picture, fileName);
}

int32_t grabWindowToFile(int32_t window, const wchar_t* fileName) {
  std::optional<Picture> picture;
  if (window != 0) {
    // Window handles cross the Java boundary as 32-bit ints; they are sign-extended back.
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<intptr_t>(window));
    RECT client;
    if (GetClientRect(hwnd, &client)) {
      // A client area of 800 x 600 whose corner lies at (100, 50) on the screen becomes the
      // rectangle (100, 50) to (900, 650). The copy is taken from the screen, so anything covering
      // the window is in the picture. An empty client area fails in the clipping and leads to the
      // box.
      POINT topLeft{client.left, client.top}, bottomRight{client.right, client.bottom};
      if (ClientToScreen(hwnd, &topLeft) && ClientToScreen(hwnd, &bottomRight))
        picture = captureScreenRect(bmp::Rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y});
    }
  }
  if (!picture) {
    // The longest text, with an 11-character negative number, needs 27 bytes including its end.
    char text[48];
    std::snprintf(text, sizeof text, "can not grab :%d:", static_cast<int>(window));
    boxNotifier().box(text, "");
    return 0;
  }
  return savePicture(*picture, fileName);
}

}  // namespace gvortelle::util
