// FakeJvm: a JNIEnv for tests that call our exported JNI natives directly, without a Java runtime.
//
// It models what our natives use (strings, int/byte arrays, classes with fields, exceptions,
// references) with Java semantics, and it records native faults instead of crashing: a JNI call
// made while an exception is pending, a Release of a pointer that was not handed out, a null or
// dead reference where the JVM would crash, a field accessed with the wrong type. Every other
// slot of the function table is a trap that names the function and aborts.
//
//   orvane::testing::FakeJvm jvm;
//   jclass cls = jvm.defineClass("com/x/Meter", {{"level", "I"}, {"count", "I", true}});
//   jobject meter = jvm.newObject(cls);
//   Java_com_x_Meter_update(jvm.env(), meter, jvm.newIntArray({1, 2, 3}));
//   EXPECT_EQ(jvm.check(), "");
//   EXPECT_EQ(jvm.getInt(meter, "level"), 6);
//
// Every object lives until the FakeJvm is destroyed. Several FakeJvm may exist at once; each
// env() leads back to its own FakeJvm. Not thread-safe: one thread per FakeJvm.
#ifndef ORVANE_TESTING_FAKE_JVM_H
#define ORVANE_TESTING_FAKE_JVM_H

#include <jni.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

struct FieldDef {
  std::string name;
  std::string signature;  // JNI type signature: "I", "J", "D", "Z", "Ljava/lang/String;", "[I" ...
  bool isStatic = false;
};

namespace detail {
struct JvmState;
}

class FakeJvm {
 public:
  FakeJvm();
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  JNIEnv* env();

  // Objects. Strings are given and read as standard UTF-8; natives see modified UTF-8.
  // The initializer-list overloads make newIntArray({5}) an array holding 5, not 5 zeros.
  jintArray newIntArray(std::vector<jint> values);
  jintArray newIntArray(std::initializer_list<jint> values);
  jintArray newIntArray(jsize length);
  jbyteArray newByteArray(std::vector<jbyte> values);
  jbyteArray newByteArray(std::initializer_list<jbyte> values);
  jbyteArray newByteArray(jsize length);
  jstring newString(const std::string& utf8);
  std::vector<jint> intArray(jintArray array) const;
  std::vector<jbyte> byteArray(jbyteArray array) const;
  std::string string(jstring str) const;

  // Classes: FindClass finds defined classes; any "java/..." class exists on demand (empty).
  jclass defineClass(const std::string& name, std::vector<FieldDef> fields);
  jobject newObject(jclass cls);
  std::string className(jobject obj) const;

  // Field access from the test, by name; a missing field or a type mismatch throws
  // std::invalid_argument (a fault in the test, not in the native).
  jint getInt(jobject obj, const std::string& field) const;
  jlong getLong(jobject obj, const std::string& field) const;
  jdouble getDouble(jobject obj, const std::string& field) const;
  bool getBoolean(jobject obj, const std::string& field) const;
  jobject getObject(jobject obj, const std::string& field) const;
  void setInt(jobject obj, const std::string& field, jint value);
  void setLong(jobject obj, const std::string& field, jlong value);
  void setDouble(jobject obj, const std::string& field, jdouble value);
  void setBoolean(jobject obj, const std::string& field, bool value);
  void setObject(jobject obj, const std::string& field, jobject value);
  jint getStaticInt(jclass cls, const std::string& field) const;
  jlong getStaticLong(jclass cls, const std::string& field) const;
  jdouble getStaticDouble(jclass cls, const std::string& field) const;
  bool getStaticBoolean(jclass cls, const std::string& field) const;
  jobject getStaticObject(jclass cls, const std::string& field) const;
  void setStaticInt(jclass cls, const std::string& field, jint value);
  void setStaticLong(jclass cls, const std::string& field, jlong value);
  void setStaticDouble(jclass cls, const std::string& field, jdouble value);
  void setStaticBoolean(jclass cls, const std::string& field, bool value);
  void setStaticObject(jclass cls, const std::string& field, jobject value);

  // The pending Java exception, as a native left it.
  bool exceptionPending() const;
  std::string pendingExceptionClass() const;    // "" when none
  std::string pendingExceptionMessage() const;  // ThrowNew's message, "" when none
  void clearException();

  // Faults the natives made, one readable line each.
  const std::vector<std::string>& violations() const;
  // Strings and array elements taken by natives and not released.
  std::vector<std::string> unreleased() const;
  // Global references created and not deleted (caching one is legitimate; growth is a leak).
  int liveGlobalRefs() const;
  // "" when there are no violations and nothing unreleased, else all of them, one per line.
  std::string check() const;

 private:
  std::unique_ptr<detail::JvmState> state_;
};

}  // namespace orvane::testing

#endif
