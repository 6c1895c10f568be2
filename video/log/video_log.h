// The video library's debug log: one fixed file, each text appended by an open for appending,
// write and close of its own, so a text is in the file when the call returns and the file is never
// held open between calls. No header, no time stamps: callers end their texts with "\n".
#pragma once

#include <cstddef>
#include <cstdint>

// The log file's path.
extern const char* const kVideoLogPath;

// Formats like printf and appends the text. 1 when the text was formatted and handed on; 0 when
// FORMAT is null or memory for the text runs out (nothing is written then).
int LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the bytes of TEXT (without its terminator) to the log file. Never reports failure: a
// file that cannot be opened or written receives nothing.
void AppendLogText(const char* text);

// Logs "connecting pins: <text>\n" for a pin connection's result code.
void LogConnectResult(int32_t result);

// The text LogConnectResult gives for RESULT.
const char* ConnectResultText(int32_t result);

// The formatting buffer's capacity for a text of LENGTH characters: 1024 doubled until it fits.
// 0 when no such capacity fits in memory sizes.
size_t LogCapacityFor(size_t length);
