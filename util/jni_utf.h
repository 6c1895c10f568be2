// A Java string's UTF bytes for the length of a native call: taken from the runtime on
// construction and released on every path out. A null string gives a null pointer.
#pragma once

#include <jni.h>

namespace gvortelle::util {

class JniUtf {
public:
  JniUtf(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~JniUtf() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
  }
  JniUtf(const JniUtf&) = delete;
  JniUtf& operator=(const JniUtf&) = delete;

  const char* get() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }

private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

}  // namespace gvortelle::util
