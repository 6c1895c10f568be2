// The player's program path as the registry gives it ("path,icon index") and the command line
// that starts it. No Windows header.
#pragma once

#include <cstddef>
#include <string>

namespace gvortelle::util {

// The registry value's bytes (SIZE of them, with or without a terminating zero) cut at the first
// comma. A value that begins with a double quote has that quote and the next one (its closing
// quote) removed first, and is cut at the first comma after the closing quote, as the setup tool
// reads it. A value without such a comma is not of the expected form: the path is then empty.
std::string playerPathFromValue(const char* value, std::size_t size);

// The command line that starts PATH: the path in double quotes. Empty (start nothing) when the
// path is empty or holds a double quote, which no file name has and which would end the quoting.
std::string playerCommandLine(const std::string& path);

}  // namespace gvortelle::util
