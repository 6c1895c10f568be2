// Where the host program finds its start page: the folder of the program file and the page named
// "orvane" in it. No Windows header here, so the rules are unit-tested on every preset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::host {

// The system's path limit: a path, its terminating zero included, fits in this many characters.
constexpr std::size_t kMaxPath = 260;

// Drive and folder of a full program path, ending in its last separator, split the way the C
// run time's _splitpath splits: "C:" when the second character is a colon, then everything up to
// and including the last '\' or '/'. "C:\Apps\Show\host.exe" gives "C:\Apps\Show\";
// "\\server\share\dir\host.exe" gives "\\server\share\dir\" (no drive). The wide form
// takes UTF-16 text as the system's wide functions give it.
std::string ProgramFolderOf(std::string_view programPath);
std::wstring ProgramFolderOf(std::wstring_view programPath);

// The start page in FOLDER: FOLDER followed by "orvane". Empty when the result would not fit in
// kMaxPath characters (UTF-16 units in the wide form) with its terminator: a shortened path would
// name another file.
std::string StartPageIn(std::string_view folder);
std::wstring StartPageIn(std::wstring_view folder);

// True when a module-path read that returned LENGTH characters into a buffer of CAPACITY
// characters holds the whole path: the system cuts a longer path and returns CAPACITY, so only a
// result shorter than the buffer is known to be complete (0 means the read failed).
constexpr bool ModulePathComplete(std::size_t length, std::size_t capacity) {
  return length > 0 && length < capacity;
}

}  // namespace orvane::host
