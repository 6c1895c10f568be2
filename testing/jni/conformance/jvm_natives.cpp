// The natives of JniConformance.java: the scenarios of jni_scenarios.cpp, called by a real Java
// virtual machine.
#include <jni.h>

#include "jni_scenarios.h"

using orvane::jnicheck::JavaSide;
using orvane::jnicheck::kScenarioCount;
using orvane::jnicheck::kScenarios;
using orvane::jnicheck::Transcript;

namespace {
// Shared by the natives below: run fills it and takeTranscript empties it, so a caller takes one
// scenario's text before running the next. There is no lock, so these calls must not overlap.
Transcript transcript;
}

extern "C" {

JNIEXPORT jint JNICALL Java_JniConformance_scenarioCount(JNIEnv*, jclass) {
  return static_cast<jint>(kScenarioCount);
}

// The index must lie in 0..scenarioCount() - 1, as it selects the table entry directly; the same
// holds for run.
JNIEXPORT jstring JNICALL Java_JniConformance_scenarioName(JNIEnv* env, jclass, jint index) {
  return env->NewStringUTF(kScenarios[index].name);
}

JNIEXPORT void JNICALL Java_JniConformance_run(JNIEnv* env, jclass, jint index, jobject target,
                                               jbyteArray bytes, jintArray ints, jstring text) {
  transcript.clear();
  kScenarios[index].run(env, JavaSide{target, bytes, ints, text}, transcript);
}

JNIEXPORT jstring JNICALL Java_JniConformance_takeTranscript(JNIEnv* env, jclass) {
  jstring s = env->NewStringUTF(transcript.text().c_str());
  transcript.clear();
  return s;
}

}  // extern "C"
