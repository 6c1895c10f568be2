// The platform's side of the copy. Which file an open stream reads or writes, whatever path
// named it: two paths (another spelling, a link, a folder named twice) lead to the same file
// exactly when their identities are equal. And the replacement of a file by a complete copy.
// One implementation per platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace orvane::setup {

struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
};

// The identity of the file open in F; nothing when the system cannot tell.
std::optional<FileIdentity> fileIdentity(std::FILE* f);

// Puts the file FROM in the place of TO in one step (TO, when it exists, is replaced; both lie in
// one folder). Nothing when done, else the system's reason.
std::optional<std::string> replaceFile(const std::string& from, const std::string& to);

}  // namespace orvane::setup
