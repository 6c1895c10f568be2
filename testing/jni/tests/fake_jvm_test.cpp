// FakeJvm must behave like the JVM where natives depend on it, and must catch the faults
// natives make. Each test drives the env the way a native would.
#include "fake_jvm.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using orvane::testing::FakeJvm;

namespace {

// Substring search, for texts that may carry more than the wanted part, such as the lines that
// check() joins; an empty part matches every text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Get/Set...ArrayRegion on a 4-element array: inside the bounds they copy; outside they copy
// nothing and leave ArrayIndexOutOfBoundsException pending, which is not a native fault.
TEST(FakeJvmArrays, RegionsCopyInsideBoundsAndThrowOutside) {
  struct Case {
    jsize start, len;
    bool inBounds;
  };
  // The edge of the 4-element array lies between {4, 0}, an empty region at the very end, which is
  // accepted, and {5, 0}, which throws although it would copy nothing. The INT_MAX rows have a
  // start + len that overflows jsize, so a bounds check that adds the two in 32 bits could wrap to
  // a negative end and wrongly accept them.
  const Case cases[] = {{0, 4, true},   {1, 2, true},  {4, 0, true},  {0, 0, true},        {-1, 1, false},
                        {0, -1, false}, {3, 2, false}, {5, 0, false}, {INT_MAX, 1, false}, {1, INT_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.len));
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    jintArray ints = jvm.newIntArray({10, 11, 12, 13});
    jbyteArray bytes = jvm.newByteArray({20, 21, 22, 23});

    // The fill value -1 occurs nowhere in the array, so an element the call did not write can be
    // told from a copied one.
    std::vector<jint> intBuf(4, -1);
    env->GetIntArrayRegion(ints, c.start, c.len, intBuf.data());
    EXPECT_EQ(jvm.pendingExceptionClass(), c.inBounds ? "" : "java/lang/ArrayIndexOutOfBoundsException");
    // Needed before the next env call: with the exception still pending, SetByteArrayRegion would
    // itself be a fault, and its own outcome could not be told from this one.
    jvm.clearException();
    // The region lands at the front of the buffer whatever the start: {1, 2} gives 11, 12, -1, -1.
    // For an out-of-bounds case all four elements must still be -1.
    for (jsize i = 0; i < 4; ++i)
      EXPECT_EQ(intBuf[i], c.inBounds && i < c.len ? 10 + c.start + i : -1) << "element " << i;

    const std::vector<jbyte> byteSrc = {-1, -2, -3, -4};
    env->SetByteArrayRegion(bytes, c.start, c.len, byteSrc.data());
    EXPECT_EQ(jvm.pendingExceptionClass(), c.inBounds ? "" : "java/lang/ArrayIndexOutOfBoundsException");
    jvm.clearException();
    const std::vector<jbyte> after = jvm.byteArray(bytes);
    for (jsize i = 0; i < 4; ++i) {
      // Here start offsets the array, not the source: {1, 2} turns 20, 21, 22, 23 into 20, -1, -2,
      // 23. Testing inBounds first keeps start + len from being evaluated for the INT_MAX rows,
      // where the signed sum would overflow.
      const bool written = c.inBounds && i >= c.start && i < c.start + c.len;
      EXPECT_EQ(after[i], written ? byteSrc[i - c.start] : 20 + i) << "element " << i;
    }
    EXPECT_EQ(jvm.check(), "");
  }
}

// Get...ArrayElements hands out a copy: the array changes only when the copy is released with
// mode 0 or JNI_COMMIT, and only mode 0 and JNI_ABORT end the loan.
TEST(FakeJvmArrays, ElementsAreACopyWrittenBackByMode) {
  // Both flags hold for the int and the byte array alike, so stillTaken means two open loans, not
  // one.
  struct Case {
    jint mode;
    bool writesBack, stillTaken;
  };
  for (const Case c : {Case{0, true, false}, Case{JNI_COMMIT, true, true}, Case{JNI_ABORT, false, false}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    jintArray ints = jvm.newIntArray({1, 2, 3});
    jbyteArray bytes = jvm.newByteArray({4, 5});

    // Starts as the opposite of the expected answer, so the check below shows that the call really
    // wrote it.
    jboolean isCopy = JNI_FALSE;
    jint* e = env->GetIntArrayElements(ints, &isCopy);
    jbyte* b = env->GetByteArrayElements(bytes, nullptr);
    ASSERT_TRUE(e && b);
    EXPECT_EQ(isCopy, JNI_TRUE);
    EXPECT_EQ(std::vector<jint>(e, e + 3), (std::vector<jint>{1, 2, 3}));
    // The middle int stays as it was, so a write-back must give {100, 2, 300}, with changed and
    // unchanged elements both in place.
    e[0] = 100, e[2] = 300, b[1] = 50;
    // Read while both loans are still open; the same array is read again after the release to see
    // what the mode did.
    EXPECT_EQ(jvm.intArray(ints), (std::vector<jint>{1, 2, 3})) << "elements must be a copy";

    env->ReleaseIntArrayElements(ints, e, c.mode);
    env->ReleaseByteArrayElements(bytes, b, c.mode);
    EXPECT_EQ(jvm.intArray(ints), (c.writesBack ? std::vector<jint>{100, 2, 300} : std::vector<jint>{1, 2, 3}));
    EXPECT_EQ(jvm.byteArray(bytes), (c.writesBack ? std::vector<jbyte>{4, 50} : std::vector<jbyte>{4, 5}));
    EXPECT_EQ(jvm.unreleased().size(), c.stillTaken ? 2u : 0u);
    EXPECT_TRUE(jvm.violations().empty()) << jvm.check();
    // After JNI_COMMIT the pointers stay valid and still have to be given back. JNI_ABORT closes
    // the loans without a second copy, and without these two calls the final check() would list
    // them.
    if (c.stillTaken) {
      EXPECT_TRUE(contains(jvm.check(), "unreleased: GetIntArrayElements of int[3]")) << jvm.check();
      env->ReleaseIntArrayElements(ints, e, JNI_ABORT);
      env->ReleaseByteArrayElements(bytes, b, JNI_ABORT);
    }
    EXPECT_EQ(jvm.check(), "");
  }
}

// A write past the elements lands in guard bytes and is reported at the release.
TEST(FakeJvmArrays, WritingPastTheElementsIsAViolation) {
  // With 4 elements these offsets write b[4], b[6] and b[37]: directly behind the data, a little
  // further, and far out. The guard area must therefore span at least 34 bytes, or the last write
  // would hit memory outside the loan.
  for (std::size_t past : {0u, 2u, 33u}) {
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    jbyteArray bytes = jvm.newByteArray({1, 2, 3, 4});
    jbyte* b = env->GetByteArrayElements(bytes, nullptr);
    b[4 + past] = 9;
    env->ReleaseByteArrayElements(bytes, b, 0);
    EXPECT_EQ(jvm.violations(), (std::vector<std::string>{
                                    "ReleaseByteArrayElements: the native wrote past the end of the elements"}))
        << past;
    // Even with mode 0 the overrun stays out of the Java array; the four real elements were never
    // changed, so the contents are the same whether or not they were copied back.
    EXPECT_EQ(jvm.byteArray(bytes), (std::vector<jbyte>{1, 2, 3, 4}));
  }
}

// Covers the two ways to make an array, through the env as a native does and through the FakeJvm
// as a test does, at length zero, at normal lengths and with a negative length. Braces pick the
// overload that takes values and parentheses the one that takes a length, so {5} and (5) must give
// different arrays.
TEST(FakeJvmArrays, EmptyArraysHaveElementsAndNewArraysHaveTheirLength) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jintArray empty = env->NewIntArray(0);
  jint* e = env->GetIntArrayElements(empty, nullptr);
  EXPECT_NE(e, nullptr) << "a null pointer means out of memory to a native";
  // A loan of no elements is still a loan: left out, it would show up in the check() below.
  env->ReleaseIntArrayElements(empty, e, 0);

  EXPECT_EQ(env->GetArrayLength(env->NewByteArray(7)), 7);
  EXPECT_EQ(jvm.byteArray(env->NewByteArray(2)), (std::vector<jbyte>{0, 0}));
  EXPECT_EQ(jvm.intArray(jvm.newIntArray({5})), (std::vector<jint>{5}));
  EXPECT_EQ(jvm.intArray(jvm.newIntArray(5)), (std::vector<jint>(5, 0)));
  EXPECT_EQ(jvm.check(), "");

  // Kept for last, because the exception stays pending and any ordinary env call after it would be
  // recorded as a fault.
  EXPECT_EQ(env->NewIntArray(-1), nullptr);
  EXPECT_EQ(jvm.pendingExceptionClass(), "java/lang/NegativeArraySizeException");
}

// Natives see Java strings as modified UTF-8 (NUL as C0 80, supplementary characters as two
// 3-byte surrogates); the test side speaks standard UTF-8.
TEST(FakeJvmStrings, ModifiedUtf8AndUtf16Lengths) {
  // utf16Length counts UTF-16 units, not characters or bytes, so U+1F600 counts as 2.
  struct Case {
    std::string utf8, modified;
    jsize utf16Length;
  };
  // U+1F600 is the surrogate pair D83D DE00, which becomes ED A0 BD and ED B8 80: six bytes in
  // place of the four of standard UTF-8. The NUL row passes an explicit length because a plain
  // literal would end at the NUL, and its modified form is split in two because \x80b would be
  // read as one hex escape.
  const Case cases[] = {
      {"", "", 0},
      {"abc", "abc", 3},
      {"\xC3\xA9", "\xC3\xA9", 1},                          // é
      {"\xE2\x82\xAC", "\xE2\x82\xAC", 1},                  // €
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80", 2},  // U+1F600
      {std::string("a\0b", 3),
       "a\xC0\x80"
       "b",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modified);
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    jstring s = jvm.newString(c.utf8);
    EXPECT_EQ(env->GetStringLength(s), c.utf16Length);
    // This length is in bytes of the modified form, without a terminator: "a", NUL, "b" gives 4
    // here but 3 from GetStringLength.
    EXPECT_EQ(env->GetStringUTFLength(s), static_cast<jsize>(c.modified.size()));
    const char* chars = env->GetStringUTFChars(s, nullptr);
    ASSERT_NE(chars, nullptr);
    // Building the string from a bare pointer stops at the first zero byte. That is enough here
    // because an embedded NUL arrives as C0 80, so the only zero byte is the terminator.
    EXPECT_EQ(std::string(chars), c.modified);
    env->ReleaseStringUTFChars(s, chars);
    const jchar* wide = env->GetStringChars(s, nullptr);
    ASSERT_NE(wide, nullptr);
    // Index utf16Length is one past the last unit, so this reads the terminator that
    // GetStringChars is expected to add.
    EXPECT_EQ(wide[c.utf16Length], 0);
    env->ReleaseStringChars(s, wide);

    EXPECT_EQ(jvm.string(env->NewStringUTF(c.modified.c_str())), c.utf8) << "NewStringUTF round trip";
    EXPECT_EQ(jvm.check(), "");
  }
}

// NewStringUTF decodes as the JVM does: bytes that are not modified UTF-8 stand for themselves
// (ANSI text keeps its Latin-1 characters); a standard 4-byte sequence comes out garbled.
TEST(FakeJvmStrings, NewStringUtfTakesOtherBytesAsTheJvmDoes) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  // E9 has the form of a lead byte of a 3-byte sequence, but the text ends right after it. It is
  // therefore taken as U+00E9, which the test side reads back as C3 A9.
  EXPECT_EQ(jvm.string(env->NewStringUTF("caf\xE9")), "caf\xC3\xA9");
  // The literal is split before b because \x9Eb would be read as a single hex escape.
  jstring four = env->NewStringUTF("a\xF0\x9D\x84\x9E" "b");
  // Six bytes go in and three units come out: a, U+00F0 and U+009D. Three is also the number of
  // input bytes that are not continuation bytes (a, F0, b), and the tail 84 9E b is lost.
  EXPECT_EQ(env->GetStringLength(four), 3);
  EXPECT_EQ(jvm.string(four), "a\xC3\xB0\xC2\x9D");
  EXPECT_EQ(jvm.check(), "");
}

// Gives each test its own FakeJvm with one class and one object of it. The class has an instance
// field of each signature the tests use, plus two static fields, marked true.
class FakeJvmClasses : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in the order of declaration, and the
  // three below call into jvm.
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jclass meter = jvm.defineClass("com/x/Meter", {{"level", "I"},
                                                 {"gain", "D"},
                                                 {"stamp", "J"},
                                                 {"on", "Z"},
                                                 {"label", "Ljava/lang/String;"},
                                                 {"count", "I", true},
                                                 {"name", "Ljava/lang/String;", true}});
  jobject obj = jvm.newObject(meter);
};

TEST_F(FakeJvmClasses, NativesAndTestsSeeTheSameFields) {
  // References are compared through IsSameObject, since JNI lets two references to one object have
  // different values.
  EXPECT_TRUE(env->IsSameObject(env->FindClass("com/x/Meter"), meter));
  EXPECT_TRUE(env->IsSameObject(env->GetObjectClass(obj), meter));
  EXPECT_EQ(jvm.className(jvm.newString("s")), "java/lang/String");

  // First direction: the test writes by name and the native side reads through field IDs. The
  // block after it goes the other way.
  jvm.setInt(obj, "level", 7);
  jvm.setDouble(obj, "gain", 0.5);
  jvm.setStaticInt(meter, "count", 3);
  EXPECT_EQ(env->GetIntField(obj, env->GetFieldID(meter, "level", "I")), 7);
  EXPECT_EQ(env->GetDoubleField(obj, env->GetFieldID(meter, "gain", "D")), 0.5);
  EXPECT_EQ(env->GetStaticIntField(meter, env->GetStaticFieldID(meter, "count", "I")), 3);

  // 1 << 40 does not fit in 32 bits and its low half is zero, so a value cut down to a jint on the
  // way would come back as 0.
  env->SetLongField(obj, env->GetFieldID(meter, "stamp", "J"), 1LL << 40);
  env->SetBooleanField(obj, env->GetFieldID(meter, "on", "Z"), JNI_TRUE);
  jstring text = env->NewStringUTF("hi");
  env->SetObjectField(obj, env->GetFieldID(meter, "label", "Ljava/lang/String;"), text);
  env->SetStaticObjectField(meter, env->GetStaticFieldID(meter, "name", "Ljava/lang/String;"), text);
  EXPECT_EQ(jvm.getLong(obj, "stamp"), 1LL << 40);
  EXPECT_TRUE(jvm.getBoolean(obj, "on"));
  EXPECT_EQ(jvm.string(static_cast<jstring>(jvm.getObject(obj, "label"))), "hi");
  EXPECT_EQ(jvm.getStaticObject(meter, "name"), text);
  // The level of obj is 7 by now, so a 0 here shows both that the new object shares nothing with
  // it and that fields start at zero.
  EXPECT_EQ(jvm.getInt(jvm.newObject(meter), "level"), 0) << "each object has its own fields";
  EXPECT_EQ(jvm.check(), "");

  // Two different mistakes: gain exists but is a double, while count is an int but static, so the
  // getter for instance fields must not accept it.
  EXPECT_THROW(jvm.getInt(obj, "gain"), std::invalid_argument);
  EXPECT_THROW(jvm.getInt(obj, "count"), std::invalid_argument);
}

// A field is found only by its name and signature and only by the matching ID function.
TEST_F(FakeJvmClasses, MissingFieldsLeaveNoSuchFieldError) {
  struct Case {
    const char* name;
    const char* sig;
    bool isStatic;
  };
  // Each row misses for one reason: wrong primitive signature, wrong name, a static field asked
  // for as an instance field, the reverse, and a class signature that is a supertype of the
  // declared one, which still does not match.
  const Case cases[] = {{"level", "J", false},
                        {"levels", "I", false},
                        {"count", "I", false},
                        {"level", "I", true},
                        {"name", "Ljava/lang/Object;", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.sig);
    jfieldID id = c.isStatic ? env->GetStaticFieldID(meter, c.name, c.sig) : env->GetFieldID(meter, c.name, c.sig);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(jvm.pendingExceptionClass(), "java/lang/NoSuchFieldError");
    // The message depends on the lookup. For an instance field it is class, name and signature
    // with dots in the class name, as in "com.x.Meter.level J"; for a static field it is the bare
    // name, as in "level".
    EXPECT_EQ(jvm.pendingExceptionMessage(),
              c.isStatic ? std::string(c.name) : "com.x.Meter." + std::string(c.name) + " " + c.sig);
    // Without this the lookup in the next round would run with an exception pending, and the
    // check() after the loop would report it.
    jvm.clearException();
  }
  EXPECT_EQ(jvm.check(), "");
}

TEST_F(FakeJvmClasses, FindClassFindsDefinedAndPlatformClassesOnly) {
  EXPECT_NE(env->FindClass("java/lang/IllegalStateException"), nullptr);
  EXPECT_FALSE(jvm.exceptionPending());
  // The second name is the defined class spelled with dots. FindClass expects slashes, so it must
  // fail just like a class that was never defined.
  for (const char* name : {"com/x/Missing", "com.x.Meter"}) {
    EXPECT_EQ(env->FindClass(name), nullptr) << name;
    EXPECT_EQ(jvm.pendingExceptionClass(), "java/lang/NoClassDefFoundError");
    jvm.clearException();
  }
  EXPECT_EQ(jvm.check(), "");
}

TEST_F(FakeJvmClasses, ThrownExceptionsAreVisibleToNativeAndTest) {
  EXPECT_EQ(env->ThrowNew(env->FindClass("java/io/IOException"), "disk full"), 0);
  EXPECT_TRUE(env->ExceptionCheck());
  // Asking for the exception does not clear it. The reference also has to outlive ExceptionClear,
  // because the same object is thrown again below.
  jthrowable t = env->ExceptionOccurred();
  EXPECT_EQ(jvm.pendingExceptionClass(), "java/io/IOException");
  EXPECT_EQ(jvm.pendingExceptionMessage(), "disk full");
  env->ExceptionClear();
  EXPECT_FALSE(jvm.exceptionPending());
  EXPECT_EQ(env->Throw(t), 0);
  EXPECT_EQ(jvm.pendingExceptionClass(), "java/io/IOException");
  // The rethrown exception is still pending here: a Java exception left behind by a native is an
  // outcome for the test to read, not something check() reports.
  EXPECT_EQ(jvm.check(), "");
}

// Each fault a native can make is recorded with the function that made it, and the call
// returns without touching anything.
TEST_F(FakeJvmClasses, NativeFaultsAreRecorded) {
  // The expected text is matched as a part of the recorded line, and each call must add exactly
  // one violation.
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  jintArray ints = jvm.newIntArray({1, 2});
  jstring str = jvm.newString("x");
  // Its field has the same name and signature as the one in Meter, so only the owning class can
  // tell that a field ID is being used on the wrong object.
  jobject other = jvm.newObject(jvm.defineClass("com/x/Other", {{"level", "I"}}));
  // Memory that the FakeJvm never handed out. It serves as a buffer, as a dead object reference
  // and as a pointer that no Release may accept.
  jint stray[2] = {};
  const Case cases[] = {
      {"GetArrayLength: null array", [&] { env->GetArrayLength(nullptr); }},
      {"GetStringUTFChars: null string", [&] { env->GetStringUTFChars(nullptr, nullptr); }},
      {"GetIntArrayRegion: null int[]", [&] { env->GetIntArrayRegion(nullptr, 0, 0, stray); }},
      {"GetIntArrayRegion: null buffer", [&] { env->GetIntArrayRegion(ints, 0, 2, nullptr); }},
      {"GetByteArrayElements: expected byte[], got int[2]",
       [&] { env->GetByteArrayElements(reinterpret_cast<jbyteArray>(ints), nullptr); }},
      {"GetIntField: null object", [&] { env->GetIntField(nullptr, env->GetFieldID(meter, "level", "I")); }},
      {"GetIntField: object is not a live reference",
       [&] { env->GetIntField(reinterpret_cast<jobject>(stray), env->GetFieldID(meter, "level", "I")); }},
      {"GetIntField: field gain has signature D", [&] { env->GetIntField(obj, env->GetFieldID(meter, "gain", "D")); }},
      {"GetIntField: expected object, got string \"x\"",
       [&] { env->GetIntField(str, env->GetFieldID(meter, "level", "I")); }},
      {"SetIntField: field level of com/x/Meter used on com/x/Other",
       [&] { env->SetIntField(other, env->GetFieldID(meter, "level", "I"), 1); }},
      {"GetStaticIntField: field level is not static",
       [&] { env->GetStaticIntField(meter, env->GetFieldID(meter, "level", "I")); }},
      {"ReleaseIntArrayElements: pointer was not handed out", [&] { env->ReleaseIntArrayElements(ints, stray, 0); }},
      {"ReleaseIntArrayElements: pointer was not handed out",
       [&] {
         jint* e = env->GetIntArrayElements(ints, nullptr);
         env->ReleaseIntArrayElements(ints, e, 0);
         // The first release ended the loan, so giving back the same pointer again must count as
         // unknown, and must not copy anything a second time.
         env->ReleaseIntArrayElements(ints, e, 0);
       }},
      {"ReleaseIntArrayElements: pointer was not handed out",
       [&] {
         jint* e = env->GetIntArrayElements(ints, nullptr);
         // A loan belongs to the array it was taken from, so naming another array is a fault even
         // though the pointer is genuine. The loan has to survive this failed call: the next line
         // ends it properly, and would otherwise add a second violation.
         env->ReleaseIntArrayElements(jvm.newIntArray(2), e, 0);
         env->ReleaseIntArrayElements(ints, e, JNI_ABORT);
       }},
      {"ReleaseStringUTFChars: pointer was not handed out",
       [&] { env->ReleaseStringUTFChars(str, reinterpret_cast<const char*>(stray)); }},
      {"DeleteGlobalRef: not a global reference", [&] { env->DeleteGlobalRef(str); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // All cases share one FakeJvm and its list only grows, so each case is measured against the
    // count before it.
    const size_t before = jvm.violations().size();
    c.call();
    ASSERT_EQ(jvm.violations().size(), before + 1) << jvm.check();
    EXPECT_TRUE(contains(jvm.violations().back(), c.expected)) << jvm.violations().back();
    // A fault is recorded but not turned into a Java exception. This also keeps the cases
    // independent, since a pending exception would add violations to the ones that follow.
    EXPECT_FALSE(jvm.exceptionPending());
    EXPECT_TRUE(jvm.unreleased().empty());
  }
  // None of the refused calls may have changed the array, including the releases with mode 0,
  // which would normally copy back.
  EXPECT_EQ(jvm.intArray(ints), (std::vector<jint>{1, 2}));
  EXPECT_TRUE(contains(jvm.check(), "violation: GetArrayLength: null array\n"));
}

// With an exception pending a native may only inspect or clear it, release what it holds and
// delete references; any other call is a fault.
TEST(FakeJvmExceptions, CallsWhilePendingAreViolationsExceptTheAllowedOnes) {
  // The parameters are what a native may still be holding when an exception strikes: an array and
  // its elements, a string and its characters.
  struct Case {
    const char* name;
    bool allowed;
    std::function<void(JNIEnv*, jintArray, jint*, jstring, const char*)> call;
  };
  const Case cases[] = {
      {"ExceptionCheck", true, [](JNIEnv* env, jintArray, jint*, jstring, const char*) { env->ExceptionCheck(); }},
      {"ExceptionOccurred", true,
       [](JNIEnv* env, jintArray, jint*, jstring, const char*) { env->ExceptionOccurred(); }},
      {"ReleaseIntArrayElements", true,
       [](JNIEnv* env, jintArray a, jint* e, jstring, const char*) { env->ReleaseIntArrayElements(a, e, 0); }},
      {"ReleaseStringUTFChars", true,
       [](JNIEnv* env, jintArray, jint*, jstring s, const char* c) { env->ReleaseStringUTFChars(s, c); }},
      {"DeleteLocalRef", true, [](JNIEnv* env, jintArray a, jint*, jstring, const char*) { env->DeleteLocalRef(a); }},
      {"GetArrayLength", false, [](JNIEnv* env, jintArray a, jint*, jstring, const char*) { env->GetArrayLength(a); }},
      {"NewStringUTF", false, [](JNIEnv* env, jintArray, jint*, jstring, const char*) { env->NewStringUTF("x"); }},
      {"FindClass", false,
       [](JNIEnv* env, jintArray, jint*, jstring, const char*) { env->FindClass("java/lang/String"); }},
      {"SetIntArrayRegion", false,
       [](JNIEnv* env, jintArray a, jint*, jstring, const char*) {
         const jint one = 1;
         env->SetIntArrayRegion(a, 0, 1, &one);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new FakeJvm for every case, since each one ends with the exception still pending.
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    jintArray a = jvm.newIntArray({1});
    jstring s = jvm.newString("s");
    // Both loans are taken before the throw, because the Get calls would themselves be faults
    // afterwards.
    jint* e = env->GetIntArrayElements(a, nullptr);
    const char* chars = env->GetStringUTFChars(s, nullptr);
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "boom");

    c.call(env, a, e, s, chars);
    if (c.allowed) {
      // Looks at violations() and not check(), since a case gives back at most one of the two
      // loans and the other would be reported as unreleased.
      EXPECT_TRUE(jvm.violations().empty()) << jvm.check();
    } else {
      ASSERT_FALSE(jvm.violations().empty());
      // The line names the function, then the class of the pending exception and its message in
      // brackets.
      EXPECT_EQ(jvm.violations().front(),
                std::string(c.name) + ": called with java/lang/IllegalStateException (boom) pending");
    }
    // Whether allowed or not, the call must neither clear the exception nor replace it with
    // another.
    EXPECT_EQ(jvm.pendingExceptionClass(), "java/lang/IllegalStateException");
  }
}

TEST(FakeJvmLifetime, UnreleasedLoansAreListedUntilReleased) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jstring s = jvm.newString("abc");
  jbyteArray b = jvm.newByteArray(3);
  const char* chars = env->GetStringUTFChars(s, nullptr);
  const jchar* wide = env->GetStringChars(s, nullptr);
  jbyte* bytes = env->GetByteArrayElements(b, nullptr);
  // Loans are listed in the order they were taken, each with the function that took it and a
  // description of the object.
  EXPECT_EQ(jvm.unreleased(),
            (std::vector<std::string>{"GetStringUTFChars of string \"abc\"", "GetStringChars of string \"abc\"",
                                      "GetByteArrayElements of byte[3]"}));
  EXPECT_TRUE(contains(jvm.check(), "unreleased: GetStringChars of string \"abc\"\n"));
  // Released in a different order from the one they were taken in: each loan is found by its
  // pointer, not by its place in the list.
  env->ReleaseStringChars(s, wide);
  env->ReleaseStringUTFChars(s, chars);
  env->ReleaseByteArrayElements(b, bytes, JNI_ABORT);
  EXPECT_EQ(jvm.check(), "");
}

TEST(FakeJvmLifetime, GlobalReferencesAreCounted) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jobject cls = env->FindClass("java/lang/String");
  jobject g1 = env->NewGlobalRef(cls);
  // A second global reference to the same object counts on its own and needs its own delete.
  jobject g2 = env->NewGlobalRef(cls);
  EXPECT_EQ(jvm.liveGlobalRefs(), 2);
  env->DeleteGlobalRef(g1);
  env->DeleteGlobalRef(g2);
  EXPECT_EQ(jvm.liveGlobalRefs(), 0);
  // The object is still there, but this reference is gone, so a second delete is a fault.
  env->DeleteGlobalRef(g1);
  EXPECT_EQ(jvm.violations(), (std::vector<std::string>{"DeleteGlobalRef: not a global reference"}));
}

// Each env leads to its own FakeJvm: a reference from one is dead in the other.
TEST(FakeJvmLifetime, SeveralJvmsAreIndependent) {
  FakeJvm a, b;
  jintArray fromA = a.env()->NewIntArray(3);
  // The argument is evaluated first, so FindClass still runs with nothing pending. A null message
  // is accepted.
  a.env()->ThrowNew(a.env()->FindClass("java/lang/Error"), nullptr);
  // The call is a fault because of the pending exception, yet it still returns the real length;
  // this is the one violation counted for a at the end.
  EXPECT_EQ(a.env()->GetArrayLength(fromA), 3);
  EXPECT_FALSE(b.exceptionPending());
  // A dead reference yields 0, and the pending exception of a plays no part in b.
  EXPECT_EQ(b.env()->GetArrayLength(fromA), 0);
  EXPECT_EQ(b.violations(), (std::vector<std::string>{"GetArrayLength: array is not a live reference"}));
  EXPECT_EQ(a.violations().size(), 1u) << "the call on a was made with an exception pending";
}

// Any function the FakeJvm does not implement stops the test and names the function.
TEST(FakeJvmDeathTest, UnimplementedFunctionsAbortNamingTheFunction) {
  FakeJvm jvm;
  JNIEnv* env = jvm.env();
  jclass cls = env->FindClass("java/lang/Object");
  // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so this
  // process survives the abort and can go on to the second function.
  EXPECT_DEATH(env->GetMethodID(cls, "toString", "()Ljava/lang/String;"), "GetMethodID: not implemented");
  EXPECT_DEATH(env->MonitorEnter(cls), "MonitorEnter: not implemented");
}

}  // namespace
