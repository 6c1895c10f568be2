// How the utility library's logic reports a condition to the user: a modal box (text and
// caption) and a line on standard output. The logic calls this; the Windows glue implements it
// with MessageBoxA and stdout, and the host tests record the calls.
#pragma once

namespace gvortelle::util {

class Notifier {
public:
  virtual ~Notifier() = default;
  // A modal box with an OK button; returns when the user has closed it.
  virtual void box(const char* text, const char* caption) = 0;
  // Text written to standard output as it stands (it carries its own line end).
  virtual void console(const char* text) = 0;
};

}  // namespace gvortelle::util
