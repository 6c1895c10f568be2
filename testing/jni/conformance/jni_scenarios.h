// JNI scenarios written once against JNIEnv and run twice: inside a real Java virtual machine
// (natives of JniConformance.java, with -Xcheck:jni) and against FakeJvm (fake_run.cpp). Each
// scenario writes what it observed into a transcript; the two transcripts must be identical.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

namespace orvane::jnicheck {

// The Java objects one scenario gets, fresh for each scenario:
//   target: a JniConformance with int count = 7, double level = 0.0, String label = "label"
//           and the class's static int total = 42;
//   bytes:  byte[] {1, 2, 3, 4, 5, 6, 7, 8};  ints: int[] {10, 20, 30, 40, 50};
//   text:   "Gr\u00fc\u00dfe \u20ac \u0000 \ud834\udd1e" (non-ASCII, a NUL and a supplementary
//           character, so modified UTF-8 differs from standard UTF-8).
struct JavaSide {
  jobject target;
  jbyteArray bytes;
  jintArray ints;
  jstring text;
};

// What a scenario observed, one line at a time.
class Transcript {
 public:
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

struct Scenario {
  const char* name;
  void (*run)(JNIEnv* env, const JavaSide& java, Transcript& out);
};

extern const Scenario kScenarios[];
extern const std::size_t kScenarioCount;

}  // namespace orvane::jnicheck
