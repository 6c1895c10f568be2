/*
 * Works out the program's folder and the start page's path from text alone, without touching the
 * disk. The narrow and wide overloads forward to shared templates, so both follow the same rules.
 */
#include "program_path.h"

namespace orvane::host {

namespace {

template <class Char>
std::basic_string<Char> folderOf(std::basic_string_view<Char> programPath) {
  std::basic_string_view<Char> drive;
  std::basic_string_view<Char> rest = programPath;
  // Set aside first, so the drive survives when no separator follows: "C:host.exe" gives "C:".
  if (rest.size() >= 2 && rest[1] == Char(':')) {
    drive = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  // The closing zero ends the set for find_last_of, which gets only a pointer.
  const Char separators[] = {Char('\\'), Char('/'), Char(0)};
  const std::size_t lastSeparator = rest.find_last_of(separators);
  std::basic_string<Char> folder(drive);
  if (lastSeparator != std::basic_string_view<Char>::npos)
    folder += rest.substr(0, lastSeparator + 1);
  return folder;
}

template <class Char>
std::basic_string<Char> startPageIn(std::basic_string_view<Char> folder) {
  static constexpr Char kPageName[] = {Char('o'), Char('r'), Char('v'), Char('a'),
                                       Char('n'), Char('e'), Char(0)};
  constexpr std::size_t kPageLength = sizeof kPageName / sizeof kPageName[0] - 1;
  // The 1 counts the terminator: 253 + 6 + 1 = 260 still fits, while a folder of 254 characters
  // gives an empty result.
  if (folder.size() + kPageLength + 1 > kMaxPath) return {};
  std::basic_string<Char> page(folder);
  page += kPageName;
  return page;
}

}  // namespace

std::string ProgramFolderOf(std::string_view programPath) { return folderOf(programPath); }
std::wstring ProgramFolderOf(std::wstring_view programPath) { return folderOf(programPath); }
std::string StartPageIn(std::string_view folder) { return startPageIn(folder); }
std::wstring StartPageIn(std::wstring_view folder) { return startPageIn(folder); }

}  // namespace orvane::host
