// A Java string for the length of a native call, taken from the runtime on construction and
// released on every path out: JniUtf holds its modified UTF-8 bytes (for text the system reads
// as 8-bit), JniChars its UTF-16 characters (for names the system's wide functions take). A null
// string gives a null pointer.
#pragma once

#include <jni.h>

#include <cstddef>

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

// The UTF-16 characters, as many as GetStringLength counts (not terminated).
class JniChars {
public:
  JniChars(JNIEnv* env, jstring s)
      : env_(env), s_(s), chars_(s ? env->GetStringChars(s, nullptr) : nullptr),
        length_(chars_ ? static_cast<std::size_t>(env->GetStringLength(s)) : 0) {}
  ~JniChars() {
    if (chars_) env_->ReleaseStringChars(s_, chars_);
  }
  JniChars(const JniChars&) = delete;
  JniChars& operator=(const JniChars&) = delete;

  const jchar* get() const { return chars_; }
  std::size_t length() const { return length_; }
  explicit operator bool() const { return chars_ != nullptr; }

private:
  JNIEnv* env_;
  jstring s_;
  const jchar* chars_;
  std::size_t length_;
};

}  // namespace gvortelle::util
