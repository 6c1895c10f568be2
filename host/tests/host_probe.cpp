// Helper for the Linux-side exit-code test:
//   host_probe close   waits for the host program's ready window and posts WM_CLOSE to it
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host_window.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "close") != 0) {
    std::fprintf(stderr, "usage: host_probe close\n");
    return 2;
  }
  HWND w = hosttest::waitForReadyWindow(0, 30000);
  if (w == nullptr) {
    std::printf("no ready VortelleOrvane window\n");
    return 3;
  }
  PostMessageA(w, WM_CLOSE, 0, 0);
  std::printf("posted WM_CLOSE\n");
  return 0;
}
