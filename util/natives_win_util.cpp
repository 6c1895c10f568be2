// JNI natives of gvortelle.util.WinUtil: screen and window grabs to BMP files and the window
// search. Each takes its arguments from the runtime, calls the glue and hands the result back.
// The class or object argument is not used.
#include <jni.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "box_notifier_win32.h"
#include "grab_win32.h"
#include "jni_utf.h"
#include "wide_files_win32.h"
#include "window_search_win32.h"

using gvortelle::util::JniChars;
using gvortelle::util::JniUtf;

#define WINUTIL_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_gvortelle_util_WinUtil__1##name

namespace {

// The grab's file name as the wide file functions take it; nothing (the grab then reports the
// file not written) for a name no file can have, or when there is no memory for the copy: an
// exception must not leave the native into the Java runtime.
std::optional<std::wstring> grabFileName(JNIEnv* env, jstring fileName) {
  static_assert(sizeof(jchar) == sizeof(wchar_t), "Java characters are UTF-16 units");
  const JniChars chars(env, fileName);
  if (!chars) return std::nullopt;
  try {
    return gvortelle::util::fileNameFromJava(reinterpret_cast<const wchar_t*>(chars.get()),
                                             chars.length());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

const wchar_t* orNull(const std::optional<std::wstring>& name) {
  return name ? name->c_str() : nullptr;
}

}  // namespace

// No memory for a name beside the file while it is written: the file is not written (4), and no
// exception leaves the native into the Java runtime.
WINUTIL_NATIVE(jint, grabScreenToDIB)(JNIEnv* env, jobject, jstring fileName) {
  const auto name = grabFileName(env, fileName);
  try {
    return gvortelle::util::grabScreenToFile(orNull(name));
  } catch (const std::bad_alloc&) {
    return gvortelle::util::kFileNotWritten;
  }
}

WINUTIL_NATIVE(jint, grabWindowToDIB)(JNIEnv* env, jobject, jint window, jstring fileName) {
  const auto name = grabFileName(env, fileName);
  try {
    return gvortelle::util::grabWindowToFile(window, orNull(name));
  } catch (const std::bad_alloc&) {
    return gvortelle::util::kFileNotWritten;
  }
}

// The handle crosses to Java as a 32-bit int (window handles fit 32 bits on 64-bit Windows too).
WINUTIL_NATIVE(jint, findWindow)(JNIEnv* env, jobject, jstring className) {
  const JniUtf name(env, className);
  const HWND found = gvortelle::util::findWindowByClass(name.get(), gvortelle::util::boxNotifier());
  return static_cast<jint>(reinterpret_cast<intptr_t>(found));
}
