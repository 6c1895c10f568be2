#include "box_notifier_win32.h"

#include <windows.h>

#include <cstdio>

namespace gvortelle::util {

namespace {
class BoxNotifier final : public Notifier {
public:
  // A box's modal loop goes on dispatching the thread's messages, so on the listener thread
  // each packet that arrives while a box is open would open another box inside it: enough
  // senders at once would nest boxes until the stack runs out. One box at a time per thread;
  // a report made while one is open is not shown again.
  void box(const char* text, const char* caption) override {
    thread_local bool open = false;
    if (open) return;
    open = true;
    MessageBoxA(nullptr, text, caption, MB_OK);
    open = false;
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
