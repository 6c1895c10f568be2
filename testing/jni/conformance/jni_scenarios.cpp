/*
 * Exercises JNI string, array, exception and field calls one small scenario at a time, and records
 * what the native side observes as text. A driver walks kScenarios and gives each entry an env,
 * the Java objects to work on and a Transcript to append to. What a scenario leaves behind is part
 * of its result too: changed arrays and fields, a pending exception or an unreleased buffer are
 * for the driver to report after the return. Scenarios change the objects they are given, so each
 * needs fresh ones to give the same text whatever ran before it.
 */
#include "jni_scenarios.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace orvane::jnicheck {

// Formats into a fixed buffer, so a line longer than 1023 characters is cut there; the newline is
// added afterwards and survives the cut.
void Transcript::line(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  text_ += buffer;
  text_ += '\n';
}

namespace {

// std::to_string has no jbyte overload, so a jbyte is promoted to int and prints as a number, not
// as a character.
template <typename T>
std::string list(const T* values, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// The cast to unsigned char stops sign extension: a negative char such as c3 would otherwise print
// as ffffffc3. A space, two digits and the terminator just fill the four bytes of b.
std::string hex(const char* bytes, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  return out;
}

const char* yes(bool b) { return b ? "yes" : "no"; }
// Prints whether there is a pointer, not its value, since addresses would differ from run to run
// and spoil a comparison of transcripts.
const char* isNull(const void* p) { return p ? "non-null" : "null"; }

// ExceptionCheck is among the JNI functions that may be called with an exception pending, and it
// leaves the exception in place.
void pending(JNIEnv* env, Transcript& out) {
  out.line("exception pending: %s", yes(env->ExceptionCheck()));
}

// The text's bytes as GetStringUTFChars gives them, then released.
void utfChars(JNIEnv* env, jstring s, Transcript& out, const char* what) {
  jboolean isCopy = JNI_FALSE;
  const char* chars = env->GetStringUTFChars(s, &isCopy);
  if (chars == nullptr) {
    out.line("%s: GetStringUTFChars gave null", what);
    return;
  }
  // strlen sees the whole text because modified UTF-8 writes U+0000 as c0 80, so no zero byte
  // occurs before the terminator.
  out.line("%s: GetStringUTFChars copy %s, bytes %s", what, yes(isCopy), hex(chars, std::strlen(chars)).c_str());
  env->ReleaseStringUTFChars(s, chars);
}

// ---- Strings ------------------------------------------------------------------------------

void stringUtfChars(JNIEnv* env, const JavaSide& java, Transcript& out) {
  utfChars(env, java.text, out, "text");
}

// The text's UTF-16 units as GetStringChars gives them (as many as GetStringLength counts: U+0000
// and both halves of a surrogate pair included), then released.
void stringChars(JNIEnv* env, const JavaSide& java, Transcript& out) {
  const jchar* chars = env->GetStringChars(java.text, nullptr);
  if (chars == nullptr) {
    out.line("GetStringChars gave null");
    return;
  }
  // The units must be counted through JNI: GetStringChars does not promise a terminator, and
  // U+0000 may be part of the text.
  const jsize length = env->GetStringLength(java.text);
  std::string units;
  char unit[8];
  for (jsize i = 0; i < length; ++i) {
    std::snprintf(unit, sizeof unit, "%s%04x", i ? " " : "", static_cast<unsigned>(chars[i]));
    units += unit;
  }
  out.line("GetStringChars: length %d, units %s", static_cast<int>(length), units.c_str());
  env->ReleaseStringChars(java.text, chars);
  pending(env, out);
}

void newStringModifiedUtf8(JNIEnv* env, const JavaSide& java, Transcript& out) {
  // "Gr\u00fc\u00dfe \u20ac \u0000 \ud834\udd1e" in modified UTF-8: NUL as c0 80, the
  // supplementary character as two 3-byte surrogates.
  const char bytes[] = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xc0\x80 \xed\xa0\xb4\xed\xb4\x9e";
  jstring s = env->NewStringUTF(bytes);
  out.line("NewStringUTF: %s", isNull(s));
  if (s == nullptr) return;
  // Reads the bytes back for the native's view; storing the string in label below lets the driver
  // print its UTF-16 units for Java's view.
  utfChars(env, s, out, "new string");
  jclass cls = env->GetObjectClass(java.target);
  jfieldID label = env->GetFieldID(cls, "label", "Ljava/lang/String;");
  env->SetObjectField(java.target, label, s);
}

// Bytes that are not modified UTF-8, as a native may hand over from the system: a standard UTF-8
// 4-byte sequence (U+1D11E) and ANSI (Latin-1) bytes.
void newStringFromBytes(JNIEnv* env, const JavaSide& java, const char* bytes, Transcript& out) {
  jstring s = env->NewStringUTF(bytes);
  out.line("NewStringUTF: %s", isNull(s));
  if (s == nullptr) return;
  // The length shows how many UTF-16 units the bytes were decoded into, even where the decoding
  // itself differs from standard UTF-8.
  out.line("GetStringLength: %d", env->GetStringLength(s));
  jclass cls = env->GetObjectClass(java.target);
  env->SetObjectField(java.target, env->GetFieldID(cls, "label", "Ljava/lang/String;"), s);
}
void newStringFourByteUtf8(JNIEnv* env, const JavaSide& java, Transcript& out) {
  // The literal is split before "b" because a \x escape takes in every hex digit that follows, so
  // \x9eb would be read as one escape.
  newStringFromBytes(env, java, "a\xf0\x9d\x84\x9e" "b", out);
}
void newStringLatin1(JNIEnv* env, const JavaSide& java, Transcript& out) {
  // e9 has the bit pattern that opens a three-byte sequence, but the bytes after it here are not
  // continuation bytes.
  newStringFromBytes(env, java, "caf\xe9 \xe9t\xe9", out);
}

// An empty string is still an object, so null here would mean a failure and not an empty text.
void newStringEmpty(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jstring s = env->NewStringUTF("");
  out.line("NewStringUTF(\"\"): %s", isNull(s));
  if (s == nullptr) return;
  utfChars(env, s, out, "empty string");
  jclass cls = env->GetObjectClass(java.target);
  env->SetObjectField(java.target, env->GetFieldID(cls, "label", "Ljava/lang/String;"), s);
}

// ---- Arrays -------------------------------------------------------------------------------

void arrayLength(JNIEnv* env, const JavaSide& java, Transcript& out) {
  out.line("GetArrayLength: bytes %d, ints %d", env->GetArrayLength(java.bytes),
           env->GetArrayLength(java.ints));
}

// Writes through the elements pointer and reads the array by region before and after the release,
// which shows when the writes arrive. The array must have at least 8 elements, as both region
// reads ask for 8.
void byteElementsMode0(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jboolean isCopy = JNI_FALSE;
  jbyte* e = env->GetByteArrayElements(java.bytes, &isCopy);
  if (e == nullptr) {
    out.line("GetByteArrayElements: null");
    return;
  }
  const jsize n = env->GetArrayLength(java.bytes);
  out.line("GetByteArrayElements: copy %s, %s", yes(isCopy), list(e, n).c_str());
  // The product is computed as int and narrowed to jbyte: 1 to 8 become -10 to -80, which fit, but
  // 13 would give -130 and wrap to 126.
  for (jsize i = 0; i < n; ++i) e[i] = static_cast<jbyte>(-e[i] * 10);
  jbyte seen[8] = {};
  // If the elements are a copy, this still shows the old values; if they are the array itself, it
  // shows the new ones. The isCopy line above tells which to expect.
  env->GetByteArrayRegion(java.bytes, 0, 8, seen);
  out.line("array before release: %s", list(seen, 8).c_str());
  // Mode 0 copies the elements back and frees the buffer, so e must not be used after this.
  env->ReleaseByteArrayElements(java.bytes, e, 0);
  env->GetByteArrayRegion(java.bytes, 0, 8, seen);
  out.line("array after release with mode 0: %s", list(seen, 8).c_str());
}

void byteElementsNotReleased(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jbyte* e = env->GetByteArrayElements(java.bytes, nullptr);
  // The contents are left out, and the missing release shows in the driver's output instead, where
  // fake_run.cpp turns FakeJvm's unreleased() entries into "not released" lines.
  out.line("GetByteArrayElements: %s", isNull(e));
  if (e) e[0] = 99;  // never released: the array keeps its contents
}

// Ends with the characters still held, the string counterpart of byteElementsNotReleased().
void stringNotReleased(JNIEnv* env, const JavaSide& java, Transcript& out) {
  const char* chars = env->GetStringUTFChars(java.text, nullptr);
  out.line("GetStringUTFChars: %s", isNull(chars));
}

// One region call on a fresh buffer (filled with -86 = 0xaa), then what it left.
template <typename E, typename A>
void getRegion(JNIEnv* env, A array, jsize start, jsize len, Transcript& out, const char* fn,
               void (JNIEnv::*get)(A, jsize, jsize, E*)) {
  // Elements that still read -86 were not written by the call. The buffer holds four, so a caller
  // must not pass a len above 4 that is also in range for the array.
  E buffer[4] = {-86, -86, -86, -86};
  (env->*get)(array, start, len, buffer);
  out.line("%s(%d, %d): buffer %s, exception pending %s", fn, start, len, list(buffer, 4).c_str(),
           yes(env->ExceptionCheck()));
}

template <typename E, typename A>
void setRegion(JNIEnv* env, A array, jsize start, jsize len, Transcript& out, const char* fn,
               void (JNIEnv::*set)(A, jsize, jsize, const E*)) {
  // Four different values make it visible in the array which source element landed where. As in
  // getRegion(), len must not exceed 4.
  const E values[4] = {-1, -2, -3, -4};
  (env->*set)(array, start, len, values);
  out.line("%s(%d, %d): exception pending %s", fn, start, len, yes(env->ExceptionCheck()));
}

void getByteRegion(JNIEnv* env, const JavaSide& java, Transcript& out, jsize start, jsize len) {
  // The template arguments are spelled out so that the pointer to the JNIEnv member matches the
  // element and array types.
  getRegion<jbyte, jbyteArray>(env, java.bytes, start, len, out, "GetByteArrayRegion",
                               &JNIEnv::GetByteArrayRegion);
}
void setByteRegion(JNIEnv* env, const JavaSide& java, Transcript& out, jsize start, jsize len) {
  setRegion<jbyte, jbyteArray>(env, java.bytes, start, len, out, "SetByteArrayRegion",
                               &JNIEnv::SetByteArrayRegion);
}
void setIntRegion(JNIEnv* env, const JavaSide& java, Transcript& out, jsize start, jsize len) {
  setRegion<jint, jintArray>(env, java.ints, start, len, out, "SetIntArrayRegion",
                             &JNIEnv::SetIntArrayRegion);
}

void getByteRegionInRange(JNIEnv* env, const JavaSide& j, Transcript& out) {
  getByteRegion(env, j, out, 0, 4);
  // Three elements go into a buffer of four, so with bytes 1 to 8 it reads 3, 4, 5 and then the
  // untouched -86.
  getByteRegion(env, j, out, 2, 3);
}
// (4, 4) ends exactly at the array's length of 8. (8, 0) starts at the length and asks for
// nothing, which is still in range.
void getByteRegionAtTheEdge(JNIEnv* env, const JavaSide& j, Transcript& out) {
  getByteRegion(env, j, out, 4, 4);
  getByteRegion(env, j, out, 8, 0);
}
// Asks for elements 6 to 9 of 8. Two of them exist, so the printed buffer also tells whether a
// refused call copies the part that is in range.
void getByteRegionPastTheEnd(JNIEnv* env, const JavaSide& j, Transcript& out) { getByteRegion(env, j, out, 6, 4); }
void getByteRegionNegativeStart(JNIEnv* env, const JavaSide& j, Transcript& out) { getByteRegion(env, j, out, -1, 2); }
// The start is valid here, so the negative length alone makes the region bad.
void getByteRegionNegativeLength(JNIEnv* env, const JavaSide& j, Transcript& out) { getByteRegion(env, j, out, 0, -1); }
// No element is asked for, yet start 9 lies beyond the length of 8; compare (8, 0), which is in
// range.
void getByteRegionStartPastTheEnd(JNIEnv* env, const JavaSide& j, Transcript& out) { getByteRegion(env, j, out, 9, 0); }
// Starting from 1 to 8, the two writes leave -1, -2, 3, 4, -1, -2, -3, -4.
void setByteRegionInRangeAndAtTheEdge(JNIEnv* env, const JavaSide& j, Transcript& out) {
  setByteRegion(env, j, out, 0, 2);
  setByteRegion(env, j, out, 4, 4);
}
// Element 7 exists and element 8 does not, so the array printed after the return shows whether a
// refused write changed the part in range.
void setByteRegionPastTheEnd(JNIEnv* env, const JavaSide& j, Transcript& out) { setByteRegion(env, j, out, 7, 2); }
// Starting from 10, 20, 30, 40, 50, the writes leave 10, -1, -2, 40, -1.
void setIntRegionInRangeAndAtTheEdge(JNIEnv* env, const JavaSide& j, Transcript& out) {
  setIntRegion(env, j, out, 1, 2);
  setIntRegion(env, j, out, 4, 1);
}
// With five ints, start 5 equals the length. That is allowed for an empty region but not for one
// element.
void setIntRegionPastTheEnd(JNIEnv* env, const JavaSide& j, Transcript& out) { setIntRegion(env, j, out, 5, 1); }

// ---- Exceptions ---------------------------------------------------------------------------

// A bad region leaves an exception pending; then every function the libraries use is called
// once more and its result noted. The exception is left for the caller.
void callsWhileAnExceptionIsPending(JNIEnv* env, const JavaSide& java, Transcript& out) {
  const jint four[1] = {4};
  // 5 + 1 exceeds the five ints, so ArrayIndexOutOfBoundsException is pending from here to the end
  // of the function.
  env->SetIntArrayRegion(java.ints, 5, 1, four);
  pending(env, out);
  out.line("GetArrayLength: %d", env->GetArrayLength(java.bytes));
  // Filled with -86 so that the printed buffer shows whether the read took place despite the
  // exception.
  jbyte buffer[2] = {-86, -86};
  env->GetByteArrayRegion(java.bytes, 0, 2, buffer);
  out.line("GetByteArrayRegion(0, 2): buffer %s", list(buffer, 2).c_str());
  const jbyte fortyTwo = 42;
  // Returns nothing to print; whether 42 reached element 0 is seen in the array after the
  // scenario.
  env->SetByteArrayRegion(java.bytes, 0, 1, &fortyTwo);
  out.line("SetByteArrayRegion(0, 1) returned");
  jstring s = env->NewStringUTF("made while pending");
  out.line("NewStringUTF: %s", isNull(s));
  const char* chars = env->GetStringUTFChars(java.text, nullptr);
  out.line("GetStringUTFChars: %s", isNull(chars));
  // Released when it was obtained, so that this scenario adds no unreleased buffer to the faults
  // about pending calls.
  if (chars) env->ReleaseStringUTFChars(java.text, chars);
  jbyte* e = env->GetByteArrayElements(java.bytes, nullptr);
  out.line("GetByteArrayElements: %s", isNull(e));
  if (e) env->ReleaseByteArrayElements(java.bytes, e, 0);
  jclass cls = env->GetObjectClass(java.target);
  out.line("GetObjectClass: %s", isNull(cls));
  // Results are checked before use from here on, because a lookup made with an exception pending
  // may give null, and a null class or field ID must not be passed on.
  jfieldID count = cls ? env->GetFieldID(cls, "count", "I") : nullptr;
  out.line("GetFieldID(count): %s", isNull(count));
  jfieldID total = cls ? env->GetStaticFieldID(cls, "total", "I") : nullptr;
  out.line("GetStaticFieldID(total): %s", isNull(total));
  if (count) out.line("GetIntField(count): %d", env->GetIntField(java.target, count));
  if (total) out.line("GetStaticIntField(total): %d", env->GetStaticIntField(static_cast<jclass>(cls), total));
  pending(env, out);
}

void exceptionClearedByTheNative(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jbyte buffer[4];
  // 7 + 4 exceeds 8 and raises the exception; the buffer is never read, so it needs no fill.
  env->GetByteArrayRegion(java.bytes, 7, 4, buffer);
  pending(env, out);
  // Clearing must come before the next ordinary call, and it also means that Java sees no
  // exception once the native returns.
  env->ExceptionClear();
  pending(env, out);
  out.line("GetArrayLength: %d", env->GetArrayLength(java.bytes));
}

// ---- Fields -------------------------------------------------------------------------------

void fieldsPresent(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jclass cls = env->GetObjectClass(java.target);
  out.line("GetObjectClass: %s", isNull(cls));
  jfieldID count = env->GetFieldID(cls, "count", "I");
  jfieldID level = env->GetFieldID(cls, "level", "D");
  jfieldID label = env->GetFieldID(cls, "label", "Ljava/lang/String;");
  jfieldID total = env->GetStaticFieldID(cls, "total", "I");
  out.line("field IDs: count %s, level %s, label %s, total %s", isNull(count), isNull(level),
           isNull(label), isNull(total));
  pending(env, out);
  out.line("GetIntField(count): %d", env->GetIntField(java.target, count));
  out.line("GetStaticIntField(total): %d", env->GetStaticIntField(cls, total));
  // Not read back here: 2.5 appears in the level that the driver prints after the return.
  env->SetDoubleField(java.target, level, 2.5);
  jobject text = env->GetObjectField(java.target, label);
  out.line("GetObjectField(label): %s", isNull(text));
  // The cast holds because label was looked up with the String signature. A label that is null is
  // skipped.
  if (text) utfChars(env, static_cast<jstring>(text), out, "label");
}

// Field writes and reads of the other kinds the natives may use.
void fieldWrites(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jclass cls = env->GetObjectClass(java.target);
  jfieldID count = env->GetFieldID(cls, "count", "I");
  jfieldID level = env->GetFieldID(cls, "level", "D");
  jfieldID label = env->GetFieldID(cls, "label", "Ljava/lang/String;");
  jfieldID total = env->GetStaticFieldID(cls, "total", "I");
  env->SetIntField(java.target, count, -3);
  env->SetStaticIntField(cls, total, 99);
  // -0.125 is exact in binary, so %.4f prints -0.1250 with no rounding that could differ between
  // runs.
  env->SetDoubleField(java.target, level, -0.125);
  out.line("GetIntField(count): %d, GetStaticIntField(total): %d, GetDoubleField(level): %.4f",
           env->GetIntField(java.target, count), env->GetStaticIntField(cls, total),
           env->GetDoubleField(java.target, level));
  // Storing null is valid for an object field, and the driver then prints label as null without
  // quotes.
  env->SetObjectField(java.target, label, nullptr);
  out.line("GetObjectField(label) after setting null: %s", isNull(env->GetObjectField(java.target, label)));
}

// Looks up one field and leaves any NoSuchFieldError pending, so the caller sees it as thrown by
// the native. NAME and SIG are printed as given, which ties the result to the lookup.
void missingField(JNIEnv* env, const JavaSide& java, Transcript& out, const char* name, const char* sig,
                  bool isStatic) {
  jclass cls = env->GetObjectClass(java.target);
  jfieldID id = isStatic ? env->GetStaticFieldID(cls, name, sig) : env->GetFieldID(cls, name, sig);
  out.line("%s(%s, %s): %s", isStatic ? "GetStaticFieldID" : "GetFieldID", name, sig, isNull(id));
  pending(env, out);
}

void fieldMissing(JNIEnv* env, const JavaSide& j, Transcript& out) { missingField(env, j, out, "missing", "I", false); }
// A lookup matches name and type together: count exists as "I", so asking for "D" fails just as an
// unknown name does.
void fieldWrongSignature(JNIEnv* env, const JavaSide& j, Transcript& out) { missingField(env, j, out, "count", "D", false); }
void staticFieldMissing(JNIEnv* env, const JavaSide& j, Transcript& out) { missingField(env, j, out, "missing", "I", true); }
// count exists as an instance field with this type, so the static lookup alone makes this fail.
void staticLookupOfInstanceField(JNIEnv* env, const JavaSide& j, Transcript& out) {
  missingField(env, j, out, "count", "I", true);
}
// The reverse case: total exists, but as a static field.
void instanceLookupOfStaticField(JNIEnv* env, const JavaSide& j, Transcript& out) {
  missingField(env, j, out, "total", "I", false);
}

// A native that looks up several fields and goes on after a missing one, as a refusing native
// might: the later lookups run with NoSuchFieldError pending.
void lookupsAfterAMissingField(JNIEnv* env, const JavaSide& java, Transcript& out) {
  jclass cls = env->GetObjectClass(java.target);
  jfieldID missing = env->GetFieldID(cls, "missing", "I");
  // count is a real field, so a null here comes from the pending exception and not from the name.
  jfieldID count = env->GetFieldID(cls, "count", "I");
  out.line("GetFieldID: missing %s, then count %s", isNull(missing), isNull(count));
  pending(env, out);
}

}  // namespace

// The driver runs the entries in this order and prints each name as a heading, so renaming or
// moving one changes the transcript and must be matched wherever that transcript is compared. A
// scenario function has no effect until it is listed here.
const Scenario kScenarios[] = {
    {"GetStringUTFChars of a non-ASCII text", stringUtfChars},
    {"GetStringChars of a non-ASCII text", stringChars},
    {"NewStringUTF of modified UTF-8", newStringModifiedUtf8},
    {"NewStringUTF of an empty text", newStringEmpty},
    {"NewStringUTF of a standard UTF-8 4-byte sequence", newStringFourByteUtf8},
    {"NewStringUTF of Latin-1 bytes", newStringLatin1},
    {"GetStringUTFChars not released", stringNotReleased},
    {"GetArrayLength", arrayLength},
    {"GetByteArrayElements released with mode 0", byteElementsMode0},
    {"GetByteArrayElements not released", byteElementsNotReleased},
    {"GetByteArrayRegion in range", getByteRegionInRange},
    {"GetByteArrayRegion at the edge", getByteRegionAtTheEdge},
    {"GetByteArrayRegion past the end", getByteRegionPastTheEnd},
    {"GetByteArrayRegion with a negative start", getByteRegionNegativeStart},
    {"GetByteArrayRegion with a negative length", getByteRegionNegativeLength},
    {"GetByteArrayRegion of nothing past the end", getByteRegionStartPastTheEnd},
    {"SetByteArrayRegion in range and at the edge", setByteRegionInRangeAndAtTheEdge},
    {"SetByteArrayRegion past the end", setByteRegionPastTheEnd},
    {"SetIntArrayRegion in range and at the edge", setIntRegionInRangeAndAtTheEdge},
    {"SetIntArrayRegion past the end", setIntRegionPastTheEnd},
    {"calls while an exception is pending", callsWhileAnExceptionIsPending},
    {"exception cleared by the native", exceptionClearedByTheNative},
    {"fields present", fieldsPresent},
    {"field writes", fieldWrites},
    {"GetFieldID of a missing field", fieldMissing},
    {"GetFieldID with the wrong signature", fieldWrongSignature},
    {"GetStaticFieldID of a missing field", staticFieldMissing},
    {"GetStaticFieldID of an instance field", staticLookupOfInstanceField},
    {"GetFieldID of a static field", instanceLookupOfStaticField},
    {"field lookups after a missing field", lookupsAfterAMissingField},
};
// Taken from the array itself, so adding an entry needs no second edit.
const std::size_t kScenarioCount = sizeof(kScenarios) / sizeof(kScenarios[0]);

}  // namespace orvane::jnicheck
