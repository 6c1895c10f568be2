// Text from the system's 8-bit (ANSI) functions handed to the Java runtime: NewStringUTF takes
// modified UTF-8, and ANSI bytes above 127 are not that.
#pragma once

#include <string>

namespace gvortelle::util {

// TEXT in the system code page as modified UTF-8 (every UTF-16 unit as one to three bytes).
// Empty when the bytes cannot be converted.
std::string modifiedUtf8FromAnsi(const std::string& text);

}  // namespace gvortelle::util
