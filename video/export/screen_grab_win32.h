// Copies of a screen area into a bottom-up DIB, for the window source's samples.
#pragma once

#include <windows.h>

#include <cstdint>

// Copies RECT (screen coordinates) into DEST in the format HEADER describes (its size, bit depth
// and, for 16 bits, the masks that follow it; for 8 bits the colour table after it receives the
// palette used). The rectangle is clipped to the screen; its visible part lands at the start of
// each row, from the bottom row up. HEADER must be followed by room for the masks or a
// 256-entry colour table, and DEST must hold HEADER's biSizeImage bytes (rows of biWidth pixels,
// biHeight of them). False when nothing was copied (an empty rectangle, an area wholly off the
// screen, a GDI failure): DEST keeps what it held. Every device context and bitmap is released
// before it returns.
// TIMES, when given, receives the performance-counter ticks of the screen copy (BitBlt) and of
// the conversion into DEST (GetDIBits).
struct GrabTimes {
  int64_t blitTicks = 0;
  int64_t convertTicks = 0;
};
bool GrabScreenRect(const RECT& rect, void* dest, BITMAPINFO* header, GrabTimes* times = nullptr);

// The colour table GDI uses when it turns the screen's pixels into 8-bit DIB pixels: giving the
// 8-bit format this palette makes its pixel values mean the colours they were grabbed from.
// False when the screen cannot be asked (TABLE is then zeroed).
bool ScreenPalette8(RGBQUAD table[256]);

// The screen's size in pixels (HORZRES x VERTRES of the display).
SIZE ScreenSize();
