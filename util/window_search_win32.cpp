/*
 * Searches the desktop's windows for a class name, parents before their children, and writes each
 * visited name to the notifier. One Search on the caller's stack travels through the callbacks and
 * carries the result back.
 */
#include "window_search_win32.h"

#include <cstring>
#include <string>

#include "notifier.h"

namespace gvortelle::util {

namespace {

struct Search {
  const char* sought;
  HWND found;
  Notifier* out;
};

// The class name, at most 99 characters; false when it cannot be read.
bool classOf(HWND w, char (&name)[100]) {
  // Keeps the name printable when the read fails.
  name[0] = '\0';
  return GetClassNameA(w, name, sizeof name) > 0;
}

// Names are written as they are, never used as a format.
BOOL CALLBACK visitChild(HWND w, LPARAM p) {
  Search& s = *reinterpret_cast<Search*>(p);
  char name[100];
  const bool known = classOf(w, name);
  s.out->console((std::string("ChildWnd:") + name + "\n").c_str());
  if (known && std::strcmp(name, s.sought) == 0) {
    s.found = w;
    return FALSE;
  }
  EnumChildWindows(w, visitChild, p);
  // FALSE ends only the innermost enumeration, so each level checks found and stops in turn;
  // otherwise a later match could replace the first.
  return s.found ? FALSE : TRUE;
}

BOOL CALLBACK visitTop(HWND w, LPARAM p) {
  Search& s = *reinterpret_cast<Search*>(p);
  char name[100];
  const bool known = classOf(w, name);
  s.out->console((std::string("TopWnd:") + s.sought + ":" + name + "\n").c_str());
  if (known && std::strcmp(name, s.sought) == 0) {
    s.found = w;
    return FALSE;
  }
  EnumChildWindows(w, visitChild, p);
  return s.found ? FALSE : TRUE;
}

}  // namespace

HWND findWindowByClass(const char* className, Notifier& out) {
  if (className == nullptr) return nullptr;
  Search search{className, nullptr, &out};
  EnumWindows(visitTop, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace gvortelle::util
