// libFuzzer target: the debug log's formatting with texts of any length and content. The file
// side is replaced by a recorder. Oracles: each text reaches the file whole and unchanged, also
// far past the first buffer (a width field pads it to any length up to 1 MiB); the buffer's
// capacity is the smallest doubling of 1024 that holds the text, or 0 where none fits; every
// connection result has a text and is logged as "connecting pins: <text>\n".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "video_log.h"

namespace {

std::string g_written;
int g_appends = 0;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

void AppendLogText(const char* text) {
  g_written += text;
  ++g_appends;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    g_written.clear();
    g_appends = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // a text of the input's bytes, then padding to a chosen width
        const std::string text = in.ConsumeRandomLengthString(8192);
        const std::string shown = text.substr(0, text.find('\0'));
        // Mostly around the first buffer's end; now and then far past it.
        const int width = in.ConsumeIntegralInRange<int>(0, 31) == 0
                              ? in.ConsumeIntegralInRange<int>(0, 1 << 20)
                              : in.ConsumeIntegralInRange<int>(0, 4200);
        check(LogMessage("%s%*s|", shown.c_str(), width, "") == 1);
        check(g_appends == 1 && g_written == shown + std::string(width, ' ') + "|");
        break;
      }
      case 1: {  // the text as the whole format, with every % doubled so it stands for itself
        const std::string text = in.ConsumeRandomLengthString(8192);
        const std::string shown = text.substr(0, text.find('\0'));
        std::string format;
        for (char c : shown) format += c == '%' ? std::string("%%") : std::string(1, c);
        check(LogMessage("%s", format.c_str()) == 1 && g_written == format);
        g_written.clear();
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
        check(LogMessage(format.c_str()) == 1 && g_written == shown);  // every % is escaped
#pragma clang diagnostic pop
        break;
      }
      case 2: {
        const size_t length = in.ConsumeBool() ? in.ConsumeIntegral<size_t>()
                                               : in.ConsumeIntegralInRange<size_t>(0, 1 << 24);
        const size_t capacity = LogCapacityFor(length);
        if (capacity == 0) {
          check(length > (SIZE_MAX >> 2));
        } else {
          check(capacity >= length && capacity >= 1024 && capacity % 1024 == 0);
          const size_t doublings = capacity / 1024;
          check((doublings & (doublings - 1)) == 0);  // 1024 times a power of two
          check(capacity == 1024 || capacity / 2 < length);
        }
        break;
      }
      case 3: {
        const int32_t result = in.ConsumeIntegral<int32_t>();
        const char* text = ConnectResultText(result);
        check(text != nullptr && *text != '\0');
        LogConnectResult(result);
        check(g_appends == 1 && g_written == std::string("connecting pins: ") + text + "\n");
        break;
      }
    }
  }
  check(LogMessage(nullptr) == 0);
  return 0;
}
