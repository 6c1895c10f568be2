// The program's entry point: the application object, a global of the program, is already
// constructed; AfxWinMain runs it.
#include <windows.h>

#include <cstdlib>

#include "app_win32.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
  return AfxWinMain(hInstance, __argc, __argv);
}
