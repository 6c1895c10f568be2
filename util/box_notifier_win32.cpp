#include "box_notifier_win32.h"

#include <windows.h>

#include <cstdio>

namespace gvortelle::util {

namespace {
class BoxNotifier final : public Notifier {
public:
  void box(const char* text, const char* caption) override {
    MessageBoxA(nullptr, text, caption, MB_OK);
  }
  void console(const char* text) override {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
};
}  // namespace

Notifier& boxNotifier() {
  static BoxNotifier notifier;
  return notifier;
}

}  // namespace gvortelle::util
