#include "program_path.h"

namespace orvane::host {

std::string ProgramFolderOf(std::string_view programPath) {
  std::string_view drive;
  std::string_view rest = programPath;
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  const std::size_t lastSeparator = rest.find_last_of("\\/");
  std::string folder(drive);
  if (lastSeparator != std::string_view::npos) folder += rest.substr(0, lastSeparator + 1);
  return folder;
}

std::string StartPageIn(std::string_view folder) {
  static constexpr std::string_view kPageName = "orvane";
  if (folder.size() + kPageName.size() + 1 > kMaxPath) return {};
  std::string page(folder);
  page += kPageName;
  return page;
}

}  // namespace orvane::host
