// JNI natives of gvortelle.util.WinUtil: screen and window grabs to BMP files and the window
// search. Each takes its arguments from the runtime, calls the glue and hands the result back.
// The class or object argument is not used.
#include <jni.h>

#include <cstdint>

#include "box_notifier_win32.h"
#include "grab_win32.h"
#include "jni_utf.h"
#include "window_search_win32.h"

using gvortelle::util::JniUtf;

#define WINUTIL_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_gvortelle_util_WinUtil__1##name

WINUTIL_NATIVE(jint, grabScreenToDIB)(JNIEnv* env, jobject, jstring fileName) {
  const JniUtf name(env, fileName);
  return gvortelle::util::grabScreenToFile(name.get());
}

WINUTIL_NATIVE(jint, grabWindowToDIB)(JNIEnv* env, jobject, jint window, jstring fileName) {
  const JniUtf name(env, fileName);
  return gvortelle::util::grabWindowToFile(window, name.get());
}

// The handle crosses to Java as a 32-bit int (window handles fit 32 bits on 64-bit Windows too).
WINUTIL_NATIVE(jint, findWindow)(JNIEnv* env, jobject, jstring className) {
  const JniUtf name(env, className);
  const HWND found = gvortelle::util::findWindowByClass(name.get(), gvortelle::util::boxNotifier());
  return static_cast<jint>(reinterpret_cast<intptr_t>(found));
}
