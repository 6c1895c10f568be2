// What the screen benchmarks share: the clock, medians, the painted window they record or grab,
// and the bare banded read of a screen area that both take as the screen-read bound under Wine
// (one BitBlt is one X image request, and a large reply costs far more than the same pixels in
// smaller ones).
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

namespace bench {

inline double nowMs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return c.QuadPart * 1000.0 / f.QuadPart;
}

// The median of V; 0 when V is empty.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A topmost popup window titled TITLE at (x, y, w, h), painted in 16 coloured columns, its
// messages pumped and the display given 200 ms to show it.
inline HWND makeStripedWindow(const char* className, const char* title, int x, int y, int w, int h) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = className;
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, className, title, WS_POPUP | WS_VISIBLE, x, y, w, h,
                              nullptr, nullptr, nullptr, nullptr);
  HDC dc = GetDC(hwnd);
  for (int i = 0; i < 16; ++i) {
    HBRUSH b = CreateSolidBrush(RGB(i * 16, 255 - i * 16, (i * 53) & 255));
    RECT r = {i * w / 16, 0, (i + 1) * w / 16, h};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ReleaseDC(hwnd, dc);
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  Sleep(200);
  return hwnd;
}

// A display context and a bitmap of W x H selected into a memory context, made once, so that only
// the copies themselves are timed.
class ScreenCopier {
 public:
  ScreenCopier(int w, int h)
      : w_(w), h_(h), display_(CreateDCA("DISPLAY", nullptr, nullptr, nullptr)),
        memory_(CreateCompatibleDC(display_)), bitmap_(CreateCompatibleBitmap(display_, w, h)),
        old_(SelectObject(memory_, bitmap_)) {}
  ~ScreenCopier() {
    SelectObject(memory_, old_);
    DeleteObject(bitmap_);
    DeleteDC(memory_);
    DeleteDC(display_);
  }
  ScreenCopier(const ScreenCopier&) = delete;
  ScreenCopier& operator=(const ScreenCopier&) = delete;

  // The screen area at (x, y) in one BitBlt.
  bool whole(int x, int y) {
    const bool ok = BitBlt(memory_, 0, 0, w_, h_, display_, x, y, SRCCOPY) != 0;
    GdiFlush();
    return ok;
  }
  // The same area in bands of at most BANDBYTES of 32-bit pixels, as the grabs and the window
  // source read it.
  bool banded(int x, int y, int bandBytes) {
    const int rows = std::max(1, bandBytes / (4 * w_));
    bool ok = true;
    for (int top = 0; top < h_; top += rows)
      ok = BitBlt(memory_, 0, top, w_, std::min(rows, h_ - top), display_, x, y + top, SRCCOPY) && ok;
    GdiFlush();
    return ok;
  }
  HDC memory() const { return memory_; }

 private:
  int w_, h_;
  HDC display_, memory_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

// The median over ROUNDS of one banded read of the area at (x, y, w, h), in ms.
inline double bandedReadMs(int x, int y, int w, int h, int bandBytes, int rounds) {
  ScreenCopier copier(w, h);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double t0 = nowMs();
    copier.banded(x, y, bandBytes);
    times.push_back(nowMs() - t0);
  }
  return median(times);
}

}  // namespace bench
