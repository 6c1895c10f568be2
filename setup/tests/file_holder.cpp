// file_holder.exe PATH: stands in for a program that has PATH in use (a running host program with
// a library loaded, a running player with its plug-in): opens it for reading, sharing reads only,
// prints "held" and keeps it open until it is killed (at most 60 s).
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s (error %lu)\n", argv[1], GetLastError());
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(60000);
  CloseHandle(file);
  return 0;
}
