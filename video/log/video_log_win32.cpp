// The log file's Win32 side: opened for every text, shared for reading, created when missing.
#include <windows.h>

#include <cstring>

#include "video_log.h"

void AppendLogText(const char* text) {
  if (text == nullptr) return;
  HANDLE file = CreateFileA(kVideoLogPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  SetFilePointer(file, 0, nullptr, FILE_END);
  const size_t length = std::strlen(text);
  size_t done = 0;
  // WriteFile takes 32-bit counts: a text of more than 4 GB goes in pieces.
  while (done < length) {
    const DWORD chunk = static_cast<DWORD>(length - done > 0x40000000u ? 0x40000000u : length - done);
    DWORD written = 0;
    if (!WriteFile(file, text + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  CloseHandle(file);
}
