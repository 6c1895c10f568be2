// What every showcase program shares: its command line and its frame.
//
//   showcase_X.exe --dist DIR --out DIR [--media DIR] [--ran TEXT]
//
// DIR may be a Unix path, as `make run` passes them: it becomes a path on Wine's Z: drive. TEXT
// says how the files ran (build and Wine), for each section's note of the files at work.
#pragma once

#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "report.h"

namespace showcase {

struct Options {
  std::string dist;   // the built deliverables
  std::string out;    // where pictures, data and the report section go
  std::string media;  // media the showcase plays (made before the run)
};

// Unix paths become paths on Wine's Z: drive; no trailing backslash.
inline std::string windowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Parses the options, makes OUT, line-buffers stdout and runs BODY(options); an exception ends
// the program with its message and exit code 2, missing options with a usage line and 2.
template <typename Body>
int runMain(const char* name, int argc, char** argv, Body body) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dist") options.dist = windowsPath(argv[i + 1]);
    if (key == "--out") options.out = windowsPath(argv[i + 1]);
    if (key == "--media") options.media = windowsPath(argv[i + 1]);
    if (key == "--ran") runNote().how = argv[i + 1];
  }
  // "dist/win32" from "...\\dist\\win32": the last two parts of the folder.
  {
    const std::size_t last = options.dist.find_last_of('\\');
    const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos
                                                                     : options.dist.find_last_of('\\', last - 1);
    runNote().dist = before == std::string::npos ? options.dist : options.dist.substr(before + 1);
    for (char& c : runNote().dist)
      if (c == '\\') c = '/';
  }
  if (options.dist.empty() || options.out.empty()) {
    std::fprintf(stderr, "usage: %s --dist DIR --out DIR [--media DIR]\n", name);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 4096);
  CreateDirectoryA(options.out.c_str(), nullptr);
  try {
    return body(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 2;
  }
}

}  // namespace showcase
