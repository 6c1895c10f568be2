// The JNI scenarios against FakeJvm, printing the same transcript as JniConformance.java does
// inside a real Java virtual machine: per scenario what the native observed, what Java sees after
// it returned, and the faults FakeJvm recorded, worded as -Xcheck:jni words its warnings.
// A fault -Xcheck:jni does not report is printed as "fakejvm only: ..." (see fakejvm_only.txt).
#include <cstdio>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "jni_scenarios.h"

using orvane::jnicheck::JavaSide;
using orvane::jnicheck::kScenarioCount;
using orvane::jnicheck::kScenarios;
using orvane::jnicheck::Transcript;
using orvane::testing::FakeJvm;

namespace {

template <typename T>
std::string javaList(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// What Java's units() prints: the string's UTF-16 units in hex, quoted; "null" for null.
std::string units(FakeJvm& jvm, jobject label) {
  if (label == nullptr) return "null";
  // FakeJvm hands strings to tests as standard UTF-8; go through NewStringUTF's inverse instead:
  // read the units with GetStringChars, as the Java side reads charAt.
  JNIEnv* env = jvm.env();
  jstring s = static_cast<jstring>(label);
  const jsize n = env->GetStringLength(s);
  const jchar* chars = env->GetStringChars(s, nullptr);
  std::string out = "\"";
  char b[8];
  for (jsize i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%04x", i ? " " : "", chars[i]);
    out += b;
  }
  env->ReleaseStringChars(s, chars);
  return out + "\"";
}

std::string dotted(std::string name) {
  for (char& c : name)
    if (c == '/') c = '.';
  return name;
}

// FakeJvm's faults as the warnings -Xcheck:jni prints for the same fault; a fault it has no
// warning for is printed as FakeJvm words it, so the transcripts differ and the test says so.
std::vector<std::string> warnings(const FakeJvm& jvm) {
  std::vector<std::string> out;
  for (const std::string& v : jvm.violations()) {
    if (v.find(": called with ") != std::string::npos && v.find(" pending") != std::string::npos)
      out.push_back("jni warning: JNI call made with exception pending");
    else
      out.push_back("fakejvm violation: " + v);
  }
  // -Xcheck:jni does not notice a native that returns without releasing (measured); FakeJvm
  // does. The comparison expects these lines in the FakeJvm transcript only.
  for (const std::string& u : jvm.unreleased())
    out.push_back("fakejvm only: " + u.substr(0, u.find(" of ")) + " not released");
  return out;
}

}  // namespace

int main() {
  for (std::size_t i = 0; i < kScenarioCount; ++i) {
    std::printf("== %s\n", kScenarios[i].name);
    FakeJvm jvm;
    jclass cls = jvm.defineClass("JniConformance", {{"count", "I"},
                                                     {"level", "D"},
                                                     {"label", "Ljava/lang/String;"},
                                                     {"total", "I", true}});
    jobject target = jvm.newObject(cls);
    jvm.setInt(target, "count", 7);
    jvm.setObject(target, "label", jvm.newString("label"));
    jvm.setStaticInt(cls, "total", 42);
    jbyteArray bytes = jvm.newByteArray({1, 2, 3, 4, 5, 6, 7, 8});
    jintArray ints = jvm.newIntArray({10, 20, 30, 40, 50});
    const std::string textUtf8 = std::string("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac ") + '\0' + " \xf0\x9d\x84\x9e";
    jstring text = jvm.newString(textUtf8);

    Transcript transcript;
    kScenarios[i].run(jvm.env(), JavaSide{target, bytes, ints, text}, transcript);
    // What the scenario left behind, before the driver itself uses the env to read results.
    const std::vector<std::string> faults = warnings(jvm);
    std::string thrown = "none";
    if (jvm.exceptionPending()) {
      thrown = dotted(jvm.pendingExceptionClass()) + ": " +
               (jvm.pendingExceptionMessage().empty() ? "null" : jvm.pendingExceptionMessage());
      jvm.clearException();
    }
    std::printf("%s", transcript.text().c_str());
    std::printf("java: exception %s\n", thrown.c_str());
    std::printf("java: bytes %s, ints %s\n", javaList(jvm.byteArray(bytes)).c_str(),
                javaList(jvm.intArray(ints)).c_str());
    std::printf("java: count %d, level %.3f, label %s, total %d\n", jvm.getInt(target, "count"),
                jvm.getDouble(target, "level"), units(jvm, jvm.getObject(target, "label")).c_str(),
                jvm.getStaticInt(cls, "total"));
    for (const std::string& w : faults) std::printf("%s\n", w.c_str());
  }
  return 0;
}
