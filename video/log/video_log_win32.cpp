// The log file's Win32 side: opened for appending for every text, shared for reading, created
// when missing.
#include <windows.h>

#include <cstring>

#include "video_log.h"

void AppendLogText(const char* text) {
  if (text == nullptr) return;
  // Readers may share the file, writers may not: a text logged by another thread at the same
  // moment holds it for the few microseconds of its own append. Such an open is tried again
  // (bounded, about 0.1 s at most), so that texts from several threads are all kept.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Opened for appending only: every write lands at the file's end, however long the file
    // (the log is never cut). A seek to the end with SetFilePointer fails past 4 GB, and the
    // text would then overwrite the log's start.
    file = CreateFileA(kVideoLogPath, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
    Sleep(attempt < 10 ? 0 : 1);
  }
  if (file == INVALID_HANDLE_VALUE) return;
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
