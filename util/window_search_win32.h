// Finds a window by its exact class name, depth first, writing each visited window's class name
// to standard output as text.
#pragma once

#include <windows.h>

namespace gvortelle::util {

class Notifier;

// The first window whose class name equals CLASSNAME (case matters), each window before its
// descendants; null when none. Lines: "TopWnd:<sought>:<class>\n" per top-level window and
// "ChildWnd:<class>\n" per child visit (children are visited again under each ancestor, as the
// child enumeration hands out all descendants).
HWND findWindowByClass(const char* className, Notifier& out);

}  // namespace gvortelle::util
