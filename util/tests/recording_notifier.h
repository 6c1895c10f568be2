// A notifier that records what the logic would show, for tests of the portable code.
#pragma once

#include <string>
#include <vector>

#include "notifier.h"

namespace gvortelle::util {

struct RecordingNotifier : Notifier {
  struct Box {
    std::string text, caption;
    bool operator==(const Box& o) const { return text == o.text && caption == o.caption; }
  };
  std::vector<Box> boxes;
  std::string consoleText;
  void box(const char* text, const char* caption) override { boxes.push_back({text, caption}); }
  void console(const char* text) override { consoleText += text; }
};

}  // namespace gvortelle::util
