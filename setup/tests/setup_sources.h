// The five files the setup tool's tests and its fault sweep install, with sizes that cross the
// tool's 2048-byte copy blocks in different ways (the first: blocks of 2048, 2048 and 904), their
// made-up contents, and the tool's two reasons for a failed copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace setuptest {

struct Source {
  const char* name;
  bool library;  // goes to the Windows folder
  size_t size;
};
inline constexpr Source kSources[] = {
    {"gvortelleUtil.dll", true, 5000},       {"gvortelleVideo.dll", true, 2048},
    {"Keyrail.dll", true, 1},                {"gen_vortelle_proxy.dll", false, 4097},
    {"vis_vortelle.dll", false, 300},
};

inline constexpr const char* kLibraryReason = "**Possible Reason: orvane running or exit abnormally.";
inline constexpr const char* kPluginReason = "**Possible Reason: winamp running or exit abnormally.";

// Bytes that differ from file to file and from position to position.
inline std::string contentsFor(const Source& s) {
  std::string bytes(s.size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + s.name[0] + s.size);
  return bytes;
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace setuptest
