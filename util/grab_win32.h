// Screen and window grabs to BMP files through GDI: the screen pixels of a rectangle copied into a
// bitmap, converted to a packed picture (layout in bmp_layout.h) and written to a file. Every
// device context, bitmap and palette is released, and every selection undone, on every path.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bmp_layout.h"

namespace gvortelle::util {

// Save results.
enum SaveResult : int32_t { kSaved = 0, kPictureUnreadable = 3, kFileNotWritten = 4 };

// A packed picture: information header, colour table, rows bottom-up.
using Picture = std::vector<uint8_t>;

// Owns a bitmap; deletes it once.
class OwnedBitmap {
public:
  OwnedBitmap() = default;
  explicit OwnedBitmap(HBITMAP b) : b_(b) {}
  ~OwnedBitmap() { if (b_) DeleteObject(b_); }
  OwnedBitmap(OwnedBitmap&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  OwnedBitmap& operator=(OwnedBitmap&&) = delete;
  OwnedBitmap(const OwnedBitmap&) = delete;
  HBITMAP get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

private:
  HBITMAP b_ = nullptr;
};

// The screen's size and depth (bits per pixel times planes), from a context on "DISPLAY".
struct ScreenInfo {
  int32_t width = 0, height = 0;
  int bits = 0;
};
std::optional<ScreenInfo> screenInfo();

// The capture, step by step (the benchmark times each). The GDI conversion:
// screen pixels of R, clipped to the screen, in a new bitmap; nothing when no part of R is on it.
OwnedBitmap copyScreen(const bmp::Rect& r);
// The bitmap as a packed picture, converted by GetDIBits; with a palette display's system
// palette as the colour table.
std::optional<Picture> toPicture(HBITMAP bitmap);
// Both: the capture every display can take.
std::optional<Picture> captureScreenRectByGdi(const bmp::Rect& r);

// Where the time of one capture goes, in performance-counter ticks: the display context, the
// bitmap and the picture's memory (setup), the copy of the screen pixels (BitBlt) and their
// conversion into the picture's 24-bit rows.
struct CaptureTimes {
  int64_t setupTicks = 0;
  int64_t copyTicks = 0;
  int64_t convertTicks = 0;
};

// Bytes of screen pixels (at 4 bytes a pixel) read per BitBlt on a 32-bit display, in whole
// rows (at least one). Under Wine each BitBlt from the screen is one X image request, and a
// reply of 2 MiB or more (a whole 1024 x 768 screen at once) took 5 to 10 times as long as the
// same pixels in replies of 0.5 to 1.5 MiB (measured on Xvfb); much smaller bands cost more
// requests. The band is also the only bitmap the pixels land in, so its fresh pages are few.
constexpr std::size_t kScreenBandBytes = 512 * 1024;

// The capture of R as the natives make it. On a display of 32 bits per pixel the screen is read
// in bands into a 32-bit bitmap whose pixels we read in place and pack into the picture's rows
// ourselves: the same file as captureScreenRectByGdi's, byte for byte, for a fraction of the
// cost. The picture is made in BLOCK's memory when one is given (the natives pass the last
// picture's, see grab_win32.cpp). Other displays take captureScreenRectByGdi's way.
std::optional<Picture> captureScreenRect(const bmp::Rect& r, CaptureTimes* times = nullptr, Picture block = {});

// Writes PICTURE (its biSizeImage is set on the way) to FILENAME (UTF-16, opened with the wide
// file functions), replacing any file of that name: kSaved, kPictureUnreadable or kFileNotWritten
// (also for a write that stopped short, and for a null name).
int32_t savePicture(Picture& picture, const wchar_t* fileName);

// The natives' whole work; a failed capture shows its box and gives 0.
int32_t grabScreenToFile(const wchar_t* fileName);
int32_t grabWindowToFile(int32_t window, const wchar_t* fileName);

}  // namespace gvortelle::util
