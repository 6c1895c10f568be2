// Which file an open stream reads or writes, whatever path named it: two paths (another
// spelling, a link, a folder named twice) lead to the same file exactly when their identities
// are equal. One implementation per platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

namespace orvane::setup {

struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
};

// The identity of the file open in F; nothing when the system cannot tell.
std::optional<FileIdentity> fileIdentity(std::FILE* f);

}  // namespace orvane::setup
