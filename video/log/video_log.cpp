#include "video_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

const char* const kVideoLogPath = "c:\\orvane_video.log";

size_t LogCapacityFor(size_t length) {
  size_t capacity = 1024;
  while (capacity < length) {
    if (capacity > static_cast<size_t>(-1) / 4) return 0;
    capacity *= 2;
  }
  return capacity;
}

int LogMessage(const char* format, ...) {
  if (format == nullptr) return 0;
  // The text is formatted into a buffer of capacity + 1 bytes, the capacity starting at 1024 and
  // doubling until the whole text fits. The first attempt tells the text's length, so a long
  // text goes straight to the capacity that the doubling would reach.
  size_t capacity = 1024;
  for (;;) {
    char* buffer = static_cast<char*>(std::malloc(capacity + 1));
    if (buffer == nullptr) return 0;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, capacity + 1, format, args);
    va_end(args);
    if (length < 0) {  // a conversion the C library cannot format: nothing to log
      std::free(buffer);
      return 0;
    }
    if (static_cast<size_t>(length) <= capacity) {
      AppendLogText(buffer);
      std::free(buffer);
      return 1;
    }
    std::free(buffer);
    capacity = LogCapacityFor(static_cast<size_t>(length));
    if (capacity == 0) return 0;
  }
}

const char* ConnectResultText(int32_t result) {
  switch (static_cast<uint32_t>(result)) {
    case 0x00000000u: return "Success.";
    case 0x00040242u: return "Some of the streams in this movie are in an unsupported format.";
    case 0x80004003u: return "NULL pointer argument.";
    case 0x80004004u: return "Operation aborted. ";
    case 0x80040217u:
      return "No combination of intermediate filters could be found to make the connection.";
    case 0x8004025Fu:
      return "Cannot perform the requested function on an object that is not in the filter graph.";
    default: return "unknown result";
  }
}

void LogConnectResult(int32_t result) {
  LogMessage("connecting pins: %s\n", ConnectResultText(result));
}
