// Copies of a screen area into a bottom-up DIB, for the window source's samples.
#pragma once

#include <windows.h>

#include <cstdint>

// Copies RECT (screen coordinates) into DEST in the format HEADER describes (its size, bit depth
// and, for 16 bits, the masks that follow it; for 8 bits the colour table after it receives the
// palette used). The rectangle is clipped to the screen: its visible columns land at the start of
// each row, and each visible row lands at its own row of the image (the rectangle's top row is
// the image's top row), so the rows outside the screen keep what DEST held; rows past the image's
// height are not copied. HEADER must be followed by room for the masks or a
// 256-entry colour table, and DEST must hold HEADER's biSizeImage bytes (rows of biWidth pixels,
// biHeight of them). False when nothing was copied (an empty rectangle, an area wholly off the
// screen, a GDI failure): DEST keeps what it held. Every device context and bitmap is released
// before it returns.
// TIMES, when given, receives the performance-counter ticks of the screen copy (BitBlt) and of
// the conversion into DEST (GetDIBits).
// Bytes of screen pixels (at 4 bytes a pixel) read per BitBlt, in whole rows (at least one).
// Under Wine each BitBlt from the screen is one X image request, and a reply of 2 MiB or more
// took 5 to 10 times as long as the same pixels in replies of 0.5 to 1.5 MiB (measured on Xvfb);
// much smaller bands cost more requests.
constexpr int kScreenBandBytes = 512 * 1024;

struct GrabTimes {
  int64_t blitTicks = 0;
  int64_t convertTicks = 0;
};
bool GrabScreenRect(const RECT& rect, void* dest, BITMAPINFO* header, GrabTimes* times = nullptr);

// The same grab for a series of frames: the display's device context, a memory device context and
// a bitmap of the area's size are made at the first grab and kept for the next ones (the bitmap
// made again when the clipped area's size changes), and the screen's size is taken once, so a
// frame costs only the copy and the conversion. Release() (and the destructor) deletes them; the owner calls it when the series
// ends, on any thread. Not for use by two threads at once.
class ScreenGrabber {
 public:
  ScreenGrabber() = default;
  ~ScreenGrabber() { Release(); }
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // As GrabScreenRect.
  bool Grab(const RECT& rect, void* dest, BITMAPINFO* header, GrabTimes* times = nullptr);
  void Release();

 private:
  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  int width_ = 0, height_ = 0;              // the bitmap's
  int screenWidth_ = 0, screenHeight_ = 0;  // the screen's when the series began
};

// The colour table GDI uses when it turns the screen's pixels into 8-bit DIB pixels: giving the
// 8-bit format this palette makes its pixel values mean the colours they were grabbed from.
// False when the screen cannot be asked (TABLE is then zeroed).
bool ScreenPalette8(RGBQUAD table[256]);

// The screen's size in pixels (HORZRES x VERTRES of the display).
SIZE ScreenSize();
