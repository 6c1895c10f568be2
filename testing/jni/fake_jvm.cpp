// FakeJvm: JNI function table and the object model behind it.
//
// A reference handed to a native is the address of the Object that it names; every call checks
// it against the live objects before using it, so a bad reference becomes a violation instead
// of a crash. Field IDs are addresses of Field records, checked the same way.
#include "fake_jvm.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace orvane::testing {
namespace {

// Tells which members of an Object are in use. resolve() and expect() compare it before a caller
// touches those members, so a string passed as an int[] is refused instead of being read as an
// empty array.
enum class Kind { Instance, Class, String, IntArray, ByteArray };

// One field's value; the field's signature says which member is used.
struct Slot {
  // An int or boolean is widened to jlong here and narrowed again on reading; nothing is lost,
  // because the signature check lets a field be reached through one type only.
  jlong num = 0;  // I, J, Z
  jdouble dbl = 0;
  // A plain address that owns nothing: the object belongs to JvmState::objects.
  jobject ref = nullptr;  // L..., [...
};

struct Object;

// A jfieldID is the address of one of these, so a record must not move while its class exists. The
// class holds it through a unique_ptr, so growing the list moves only the pointers.
struct Field {
  FieldDef def;
  Object* owner;
  // Position in the class's whole field list, static fields included. With fields count, static
  // total and level the indexes are 0, 1 and 2, and an instance has three slots, of which slot 1
  // stays unused.
  std::size_t index;  // into an instance's slots
  Slot staticValue;
};

// One struct serves every kind of Java object, so that a single map can own them all and one
// lookup can check any reference. Which members count depends on kind; the others keep their
// defaults.
struct Object {
  Kind kind;
  Object* cls = nullptr;                       // Instance: its class
  std::string name;                            // Class: "com/x/Name"
  std::vector<std::unique_ptr<Field>> fields;  // Class
  std::vector<Slot> slots;                     // Instance: one per field of its class
  std::string message;                         // Instance made by ThrowNew or by the FakeJvm
  std::vector<jchar> chars;                    // String, as UTF-16
  std::vector<jint> ints;                      // int[]
  std::vector<jbyte> bytes;                    // byte[]
};

// A copy handed to a native by Get...Elements / Get...Chars, until released. Behind the content
// lie a zero terminator (for strings) and guard bytes, which a checking JVM also puts around the
// copies it hands out: a native that writes past the end is caught at the release.
struct Loan {
  static constexpr std::size_t kGuardBytes = 32;
  static constexpr char kGuard = static_cast<char>(0xA5);

  std::string fn;  // the Get function that handed it out
  // findLoan() compares this, the function name and the pointer, so a copy can be released only
  // against the object it was taken from.
  Object* source;
  std::unique_ptr<char[]> data;
  // Excludes terminator and guard. An int[] of 5 elements has 20 here and a buffer of 20 + 2 + 32
  // = 54 bytes.
  std::size_t size;  // bytes of array content to copy back

  // Checks the zero bytes right after the content, then the guard bytes behind them. lend() lays
  // out arrays and strings alike, so one test serves both.
  bool intact() const {
    const char* end = data.get() + size;
    for (std::size_t i = 0; i < sizeof(jchar); ++i)
      if (end[i] != 0) return false;
    for (std::size_t i = 0; i < kGuardBytes; ++i)
      if (end[sizeof(jchar) + i] != kGuard) return false;
    return true;
  }
};

// Decodes UTF-8 and modified UTF-8 (NUL as C0 80, supplementary characters as two 3-byte
// surrogates, or as one 4-byte sequence) into UTF-16; malformed bytes become U+FFFD.
std::vector<jchar> decodeUtf8(const std::string& in) {
  std::vector<jchar> out;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  // True when the n - 1 bytes after i exist and are continuation bytes. The size test comes first,
  // so a sequence cut off by the end of the text counts as malformed and is not read past.
  const auto cont = [&](std::size_t i, std::size_t n) {
    for (std::size_t k = 1; k < n; ++k)
      if (i + k >= in.size() || (byte(i + k) & 0xC0) != 0x80) return false;
    return true;
  };
  for (std::size_t i = 0; i < in.size();) {
    const std::uint32_t c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<jchar>(c));
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && cont(i, 2)) {
      // Overlong forms are let through here, which is what turns C0 80 into the single char 0000.
      out.push_back(static_cast<jchar>(((c & 0x1F) << 6) | (byte(i + 1) & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(i, 3)) {
      out.push_back(static_cast<jchar>(((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F)));
      i += 3;
    } else if ((c & 0xF8) == 0xF0 && cont(i, 4)) {
      const std::uint32_t cp =
          ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
      // Four bytes can also spell values below 10000 or above 10FFFF, which have no surrogate
      // pair; the whole sequence then becomes one U+FFFD.
      if (cp < 0x10000 || cp > 0x10FFFF) {
        out.push_back(0xFFFD);
      } else {
        // For U+1D11E, 1D11E - 10000 = D11E; its upper ten bits give D800 + 34 = D834 and its
        // lower ten DC00 + 11E = DD1E.
        out.push_back(static_cast<jchar>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<jchar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      }
      i += 4;
    } else {
      out.push_back(0xFFFD);
      // Steps over one byte only, so decoding resumes at the next byte that can start a sequence:
      // E2 82 41 gives FFFD, FFFD, 0041.
      i += 1;
    }
  }
  return out;
}

// Decodes what a native hands to NewStringUTF the way the JVM does (measured against OpenJDK 17):
// well-formed 1-, 2- and 3-byte sequences are decoded (so modified UTF-8 round-trips); any other
// byte stands for itself, so ANSI (Latin-1) bytes keep their characters. The length is the number
// of bytes that are not continuation bytes (10xxxxxx), so a standard 4-byte sequence yields a
// short, garbled string, as in the JVM.
std::vector<jchar> decodeNewStringUtf(const std::string& in) {
  // Counted before decoding and used below as a cap on the output. F0 9D 84 9E has one byte that
  // is not a continuation, so decoding stops after the single char 00F0; ED A0 B4 ED B4 9E counts
  // 2 and gives D834 DD1E.
  std::size_t length = 0;
  for (char c : in)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
  // Past the end this reads as 0, which is no continuation byte, so the look-ahead below needs no
  // length test of its own.
  const auto byte = [&](std::size_t i) {
    return i < in.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) : 0u;
  };
  const auto isCont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  std::vector<jchar> out;
  for (std::size_t i = 0; out.size() < length && i < in.size();) {
    const std::uint32_t c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<jchar>(c));
      i += 1;
    } else if ((c >> 4) == 0xC || (c >> 4) == 0xD) {
      if (isCont(i + 1)) {
        out.push_back(static_cast<jchar>(((c & 0x1F) << 6) | (byte(i + 1) & 0x3F)));
        i += 2;
      } else {
        // In Latin-1 text C4 6E is not a sequence, so C4 is kept as the char 00C4 and 6E is
        // decoded next.
        out.push_back(static_cast<jchar>(c));
        i += 1;
      }
    } else if ((c >> 4) == 0xE && isCont(i + 1) && isCont(i + 2)) {
      out.push_back(static_cast<jchar>(((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F)));
      i += 3;
    } else {
      out.push_back(static_cast<jchar>(c));
      i += 1;
    }
  }
  return out;
}

// Encodes UTF-16 as modified UTF-8 (what natives see) or as standard UTF-8 (what tests see).
std::string encodeUtf8(const std::vector<jchar>& in, bool modified) {
  std::string out;
  const auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t c = in[i];
    // Only standard UTF-8 joins a surrogate pair into one code point. In modified form, and for a
    // lone surrogate in either form, each half falls through to the three-byte case.
    const bool pair =
        !modified && c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000;
    if (pair) {
      // D834 DD1E gives 10000 + (34 << 10) + 11E = 1D11E. The ++i consumes the low half, which
      // would otherwise be encoded a second time.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
      put(0xF0 | (c >> 18)), put(0x80 | ((c >> 12) & 0x3F)), put(0x80 | ((c >> 6) & 0x3F)), put(0x80 | (c & 0x3F));
    } else if (c < 0x80 && (c != 0 || !modified)) {
      put(c);
    } else if (c < 0x800) {
      // In modified form NUL also lands here and becomes C0 80, so the result holds no zero byte
      // and a native can find its end by the terminator.
      put(0xC0 | (c >> 6)), put(0x80 | (c & 0x3F));
    } else {
      put(0xE0 | (c >> 12)), put(0x80 | ((c >> 6) & 0x3F)), put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Per element type of a primitive array: its kind, its name in messages, its storage.
template <typename E>
struct ArrayOf;
// The primary template has no body, so an element type without a specialization fails to compile.
// A new array type needs one here, plus a Kind, storage in Object and its entries in
// functionTable().
template <>
struct ArrayOf<jint> {
  static constexpr Kind kind = Kind::IntArray;
  static constexpr const char* word = "Int";
  static std::vector<jint>& of(Object& o) { return o.ints; }
};
template <>
struct ArrayOf<jbyte> {
  static constexpr Kind kind = Kind::ByteArray;
  static constexpr const char* word = "Byte";
  static std::vector<jbyte>& of(Object& o) { return o.bytes; }
};

// Per field access type: the signatures it may touch and where its value lives in a Slot.
template <typename T>
struct FieldOf;
// word completes the function name shown in violations, as in Get + Int + Field. accepts() sees
// only the first character of the signature, which is enough to tell the JVM's types apart.
template <>
struct FieldOf<jint> {
  static constexpr const char* word = "Int";
  static bool accepts(char c) { return c == 'I'; }
  static jint get(const Slot& s) { return static_cast<jint>(s.num); }
  static void put(Slot& s, jint v) { s.num = v; }
};
template <>
struct FieldOf<jlong> {
  static constexpr const char* word = "Long";
  static bool accepts(char c) { return c == 'J'; }
  static jlong get(const Slot& s) { return s.num; }
  static void put(Slot& s, jlong v) { s.num = v; }
};
template <>
struct FieldOf<jdouble> {
  static constexpr const char* word = "Double";
  static bool accepts(char c) { return c == 'D'; }
  static jdouble get(const Slot& s) { return s.dbl; }
  static void put(Slot& s, jdouble v) { s.dbl = v; }
};
template <>
struct FieldOf<jboolean> {
  static constexpr const char* word = "Boolean";
  static bool accepts(char c) { return c == 'Z'; }
  static jboolean get(const Slot& s) { return static_cast<jboolean>(s.num); }
  static void put(Slot& s, jboolean v) { s.num = v; }
};
template <>
struct FieldOf<jobject> {
  static constexpr const char* word = "Object";
  static bool accepts(char c) { return c == 'L' || c == '['; }
  static jobject get(const Slot& s) { return s.ref; }
  static void put(Slot& s, jobject v) { s.ref = v; }
};

// Turns an object's address into the reference type that a native sees. The cast checks nothing,
// so callers pass an object of the fitting kind; a null object becomes a null reference.
template <typename H>
H handle(Object* o) {
  return reinterpret_cast<H>(o);
}

}  // namespace

namespace detail {

struct JvmState;

// The JNIEnv handed to natives, followed by the way back to its FakeJvm's state.
struct EnvLink {
  // Must stay the first member: stateOf() converts the JNIEnv address straight back to the
  // EnvLink, which works only while both start at the same address.
  JNIEnv_ env;
  JvmState* state;
};
static_assert(std::is_standard_layout_v<EnvLink>, "env must be convertible back to its EnvLink");

// Everything one FakeJvm knows, shared by the native functions and the test side. The native side
// reports misuse through violation() and carries on with a null or zero result, while lookups for
// the test throw.
struct JvmState {
  EnvLink link{};
  // Owns every object. Entries are not removed before the whole state goes, so addresses are not
  // reused and a reference stays good throughout; the raw Object pointers elsewhere rely on that.
  std::unordered_map<const void*, std::unique_ptr<Object>> objects;
  std::map<std::string, Object*> classes;
  // Holds the IDs of all classes together, so that an unknown jfieldID is refused before it is
  // dereferenced.
  std::set<const void*> fieldIds;
  std::vector<Loan> loans;
  // A multiset because an object may have several global references: two NewGlobalRef calls on it
  // need two DeleteGlobalRef calls.
  std::multiset<const void*> globals;
  // Null when nothing is pending. Otherwise it is an Instance, since Throw accepts no other kind
  // and the rest come from newInstance(), so its cls can be followed without a check.
  Object* pending = nullptr;
  std::vector<std::string> violations;

  void violation(const std::string& fn, const std::string& what) { violations.push_back(fn + ": " + what); }

  // The key is the object's own heap address, which does not change when the map rehashes, so it
  // can serve as the reference.
  Object* make(Kind kind) {
    auto owned = std::make_unique<Object>();
    Object* o = owned.get();
    o->kind = kind;
    objects.emplace(o, std::move(owned));
    return o;
  }

  // Does not look for an existing class; both callers test the name first. A second definition
  // would redirect the name while older instances kept the old class.
  Object* defineClass(const std::string& name, std::vector<FieldDef> defs) {
    Object* c = make(Kind::Class);
    c->name = name;
    for (auto& def : defs) {
      // fields.size() is read before the push, so the index equals the position: 0 for the first
      // field.
      c->fields.push_back(std::make_unique<Field>(Field{std::move(def), c, c->fields.size(), {}}));
      fieldIds.insert(c->fields.back().get());
    }
    classes[name] = c;
    return c;
  }

  // Platform classes ("java/lang/String", exceptions, "[I") exist as soon as they are named.
  Object* classNamed(const std::string& name) {
    auto it = classes.find(name);
    return it != classes.end() ? it->second : defineClass(name, {});
  }

  // Gives the object one zeroed slot per field, so numbers start at 0, booleans at false and
  // references at null, as in Java. The class's field list must be complete by then, as slots are
  // not added later.
  Object* newInstance(Object* cls) {
    Object* o = make(Kind::Instance);
    o->cls = cls;
    o->slots.resize(cls->fields.size());
    return o;
  }

  // Only instances store their class. For the other kinds it is looked up by name and made on
  // first use, so a kind gives the same class object each time and IsInstanceOf can compare
  // addresses.
  Object* classOf(Object* o) {
    switch (o->kind) {
      case Kind::Instance:
        return o->cls;
      case Kind::Class:
        return classNamed("java/lang/Class");
      case Kind::String:
        return classNamed("java/lang/String");
      case Kind::IntArray:
        return classNamed("[I");
      case Kind::ByteArray:
        return classNamed("[B");
    }
    return nullptr;
  }

  // Replaces an exception that is already pending. Control returns to the native as usual, so the
  // calling function still has to return its own failure value.
  void raise(const std::string& cls, const std::string& message) {
    pending = newInstance(classNamed(cls));
    pending->message = message;
  }

  static std::string describe(const Object* o) {
    switch (o->kind) {
      case Kind::Instance:
        return o->cls->name + (o->message.empty() ? "" : " (" + o->message + ")");
      case Kind::Class:
        return "class " + o->name;
      case Kind::String:
        return "string \"" + encodeUtf8(o->chars, false) + "\"";
      case Kind::IntArray:
        return "int[" + std::to_string(o->ints.size()) + "]";
      case Kind::ByteArray:
        return "byte[" + std::to_string(o->bytes.size()) + "]";
    }
    return "?";
  }

  // A reference from a native: null, dead and wrong-kind references are violations (nullptr).
  // An empty `kinds` accepts any object.
  Object* resolve(const void* ref, const std::string& fn, const char* what, std::initializer_list<Kind> kinds) {
    if (!ref) {
      violation(fn, std::string("null ") + what);
      return nullptr;
    }
    // Looks the address up without dereferencing it, so even a stray pointer can be tested.
    auto it = objects.find(ref);
    if (it == objects.end()) {
      violation(fn, std::string(what) + " is not a live reference");
      return nullptr;
    }
    Object* o = it->second.get();
    if (kinds.size() && std::find(kinds.begin(), kinds.end(), o->kind) == kinds.end()) {
      // Reads, for example, "GetStringLength: expected string, got int[5]".
      violation(fn, std::string("expected ") + what + ", got " + describe(o));
      return nullptr;
    }
    return o;
  }

  // A reference from the test: misuse throws, since the fault is in the test.
  Object& expect(const void* ref, Kind kind, const char* what) const {
    auto it = objects.find(ref);
    if (!ref || it == objects.end() || it->second->kind != kind)
      throw std::invalid_argument(std::string("FakeJvm: not a live ") + what + " reference");
    return *it->second;
  }

  // The slot a native's Get/Set...Field call addresses, or nullptr after recording why not.
  template <typename T>
  Slot* nativeSlot(const std::string& fn, const void* target, jfieldID id, bool isStatic) {
    // Each check relies on the one before: the ID may be cast and read only once it is known in
    // fieldIds, and the slot may be indexed only once the field is known to belong to this class.
    Object* o = resolve(target, fn, isStatic ? "class" : "object", {isStatic ? Kind::Class : Kind::Instance});
    if (!o) return nullptr;
    if (!id || !fieldIds.count(id)) {
      violation(fn, id ? "invalid field ID" : "null field ID");
      return nullptr;
    }
    Field* f = reinterpret_cast<Field*>(id);
    if (f->def.isStatic != isStatic) {
      violation(fn, "field " + f->def.name + (f->def.isStatic ? " is static" : " is not static"));
      return nullptr;
    }
    if (!FieldOf<T>::accepts(f->def.signature[0])) {
      violation(fn, "field " + f->def.name + " has signature " + f->def.signature);
      return nullptr;
    }
    // The class must match exactly, since index has a meaning only within the owner's field list;
    // on another class it could name a different field or lie past the end of the slots.
    if (f->owner != (isStatic ? o : o->cls)) {
      violation(fn, "field " + f->def.name + " of " + f->owner->name + " used on " + describe(o));
      return nullptr;
    }
    return isStatic ? &f->staticValue : &o->slots[f->index];
  }

  // The slot a test names.
  template <typename T>
  Slot& testSlot(const void* target, const std::string& name, bool isStatic) const {
    Object& o = expect(target, isStatic ? Kind::Class : Kind::Instance, isStatic ? "class" : "object");
    Object* cls = isStatic ? &o : o.cls;
    for (auto& f : cls->fields) {
      // isStatic is part of the match, so asking for an instance field by the name of a static one
      // ends in the exception below.
      if (f->def.name != name || f->def.isStatic != isStatic) continue;
      if (!FieldOf<T>::accepts(f->def.signature[0]))
        throw std::invalid_argument("FakeJvm: field " + name + " has signature " + f->def.signature);
      return isStatic ? f->staticValue : o.slots[f->index];
    }
    throw std::invalid_argument("FakeJvm: no " + std::string(isStatic ? "static " : "") + "field " + name + " in " +
                                cls->name);
  }

  template <typename T>
  T read(const void* target, const std::string& name, bool isStatic) const {
    return FieldOf<T>::get(testSlot<T>(target, name, isStatic));
  }

  template <typename T>
  void write(const void* target, const std::string& name, bool isStatic, T value) {
    // A reference is checked before it is stored; null passes, being a valid value for an object
    // field. For primitive types the test is dropped at compile time.
    if constexpr (std::is_same_v<T, jobject>) {
      if (value && !objects.count(value)) throw std::invalid_argument("FakeJvm: value is not a live reference");
    }
    FieldOf<T>::put(testSlot<T>(target, name, isStatic), value);
  }

  // Hands out a zero-terminated copy of `size` bytes that lives until released. The buffer has
  // room for a jchar terminator, so it is never a null pointer, even for empty content.
  void* lend(const std::string& fn, Object* source, const void* content, std::size_t size) {
    // make_unique zeroes the buffer, and that provides the terminator; only the content and the
    // guard bytes are written afterwards.
    Loan loan{fn, source, std::make_unique<char[]>(size + sizeof(jchar) + Loan::kGuardBytes), size};
    // Empty content may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(loan.data.get(), content, size);
    std::memset(loan.data.get() + size + sizeof(jchar), Loan::kGuard, Loan::kGuardBytes);
    // Moving a Loan moves its pointer but not the buffer, so addresses already handed to natives
    // hold when the vector grows or another entry is erased.
    loans.push_back(std::move(loan));
    return loans.back().data.get();
  }

  // All three must match, so a GetStringChars pointer released through ReleaseStringUTFChars is
  // not found. A null pointer matches nothing, as every loan has a buffer.
  std::vector<Loan>::iterator findLoan(const void* p, const std::string& getFn, const Object* source) {
    return std::find_if(loans.begin(), loans.end(),
                        [&](const Loan& l) { return l.data.get() == p && l.fn == getFn && l.source == source; });
  }
};

}  // namespace detail

namespace {

using detail::EnvLink;
using detail::JvmState;

// Works only for an env that sits in an EnvLink. Functions that JNI allows while an exception is
// pending call this directly; the others go through enter().
JvmState& stateOf(JNIEnv* env) { return *reinterpret_cast<EnvLink*>(env)->state; }

// Entry of every function that JNI forbids while an exception is pending.
JvmState& enter(JNIEnv* env, const std::string& fn) {
  JvmState& s = stateOf(env);
  // The misuse is recorded but the call goes on, so later violations in the same native are still
  // seen.
  if (s.pending) s.violation(fn, "called with " + JvmState::describe(s.pending) + " pending");
  return s;
}

// ---- Unimplemented slots --------------------------------------------------------------------

constexpr const char* kSlotNames[] = {
#include "jni_slot_names.inc"
};
// The table consists of pointers only, so its size divided by that of one pointer is the number of
// slots. The assertion ties the name list to it, since trap() finds a slot's name by index.
constexpr std::size_t kSlots = sizeof(JNINativeInterface_) / sizeof(void*);
static_assert(sizeof(kSlotNames) / sizeof(kSlotNames[0]) == kSlots, "slot names out of step with jni.h");

// There is one instantiation per slot, so N is known without help from the caller. It reads only
// env, the first argument of every JNI function, and must not return, as the caller may expect a
// value of any type.
template <std::size_t N>
void JNICALL trap(JNIEnv* env) {
  const std::string what =
      std::string(kSlotNames[N]) + ": not implemented by FakeJvm (table slot " + std::to_string(N) + ")";
  stateOf(env).violations.push_back(what);
  // Printed as well as recorded, because after abort() no test is left to read the violations.
  std::fprintf(stderr, "FakeJvm: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

template <std::size_t... N>
void fillTraps(JNINativeInterface_& table, std::index_sequence<N...>) {
  using Trap = void(JNICALL*)(JNIEnv*);
  // Expands to &trap<0>, &trap<1> and so on in table order. The slots have many different function
  // types, so the pointers are copied in as bytes instead of being assigned.
  const Trap traps[] = {&trap<N>...};
  static_assert(sizeof(traps) == sizeof(JNINativeInterface_), "every slot is one pointer");
  std::memcpy(&table, traps, sizeof(traps));
}

// ---- Versions, classes, exceptions, references ----------------------------------------------

jint JNICALL getVersion(JNIEnv* env) {
  enter(env, "GetVersion");
  return JNI_VERSION_1_6;
}

jclass JNICALL findClass(JNIEnv* env, const char* name) {
  JvmState& s = enter(env, "FindClass");
  if (!name) {
    s.violation("FindClass", "null name");
    return nullptr;
  }
  auto it = s.classes.find(name);
  if (it != s.classes.end()) return handle<jclass>(it->second);
  // A name outside java/ has to be in classes already. An undefined com/x/Metre gives null and a
  // pending NoClassDefFoundError with that name as its message.
  if (std::strncmp(name, "java/", 5) == 0) return handle<jclass>(s.classNamed(name));
  s.raise("java/lang/NoClassDefFoundError", name);
  return nullptr;
}

jclass JNICALL getObjectClass(JNIEnv* env, jobject obj) {
  JvmState& s = enter(env, "GetObjectClass");
  Object* o = s.resolve(obj, "GetObjectClass", "object", {});
  return o ? handle<jclass>(s.classOf(o)) : nullptr;
}

jboolean JNICALL isInstanceOf(JNIEnv* env, jobject obj, jclass clazz) {
  JvmState& s = enter(env, "IsInstanceOf");
  // The class is checked before the object, so a bad class gives false even for a null object;
  // with a good class, null counts as an instance, as JNI defines it.
  Object* c = s.resolve(clazz, "IsInstanceOf", "class", {Kind::Class});
  if (!c) return JNI_FALSE;
  if (!obj) return JNI_TRUE;
  Object* o = s.resolve(obj, "IsInstanceOf", "object", {});
  // Compares class objects by address. Classes here record no superclass, so an object matches its
  // own class and no ancestor of it.
  return o && s.classOf(o) == c ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL throwObject(JNIEnv* env, jthrowable obj) {
  JvmState& s = enter(env, "Throw");
  // Accepts an instance of any class. A string, array or class object is refused with -1, and
  // whatever was pending stays pending.
  Object* o = s.resolve(obj, "Throw", "throwable", {Kind::Instance});
  if (!o) return -1;
  s.pending = o;
  return 0;
}

jint JNICALL throwNew(JNIEnv* env, jclass clazz, const char* msg) {
  JvmState& s = enter(env, "ThrowNew");
  Object* c = s.resolve(clazz, "ThrowNew", "class", {Kind::Class});
  if (!c) return -1;
  s.pending = s.newInstance(c);
  // A null message is stored as empty text, because a std::string cannot be built from a null
  // pointer.
  s.pending->message = msg ? msg : "";
  return 0;
}

// This and the next three functions skip enter(), since a native must be able to call them while
// an exception is pending. Fetching the exception does not clear it.
jthrowable JNICALL exceptionOccurred(JNIEnv* env) { return handle<jthrowable>(stateOf(env).pending); }
jboolean JNICALL exceptionCheck(JNIEnv* env) { return stateOf(env).pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL exceptionClear(JNIEnv* env) { stateOf(env).pending = nullptr; }

void JNICALL exceptionDescribe(JNIEnv* env) {
  JvmState& s = stateOf(env);
  if (s.pending) std::fprintf(stderr, "FakeJvm: exception %s\n", JvmState::describe(s.pending).c_str());
  s.pending = nullptr;  // as in Java, describing clears it
}

// Returns the same address, as an object has just one reference value here; the entry in globals
// is what marks it global. Null gives null and no entry.
jobject JNICALL newGlobalRef(JNIEnv* env, jobject obj) {
  JvmState& s = enter(env, "NewGlobalRef");
  if (!obj || !s.resolve(obj, "NewGlobalRef", "object", {})) return nullptr;
  s.globals.insert(obj);
  return obj;
}

void JNICALL deleteGlobalRef(JNIEnv* env, jobject obj) {
  JvmState& s = stateOf(env);
  if (!obj) return;
  auto it = s.globals.find(obj);
  if (it == s.globals.end()) return s.violation("DeleteGlobalRef", "not a global reference");
  // Erases by iterator, so one count goes; erasing by value would drop every global reference to
  // the object.
  s.globals.erase(it);
}

// Only checks the reference: the object stays in objects, so its address still resolves
// afterwards.
void JNICALL deleteLocalRef(JNIEnv* env, jobject obj) {
  JvmState& s = stateOf(env);
  if (obj) s.resolve(obj, "DeleteLocalRef", "object", {});
}

jobject JNICALL newLocalRef(JNIEnv* env, jobject obj) {
  JvmState& s = enter(env, "NewLocalRef");
  return obj && s.resolve(obj, "NewLocalRef", "object", {}) ? obj : nullptr;
}

// Comparing addresses is enough because local and global references to an object are equal here.
// The arguments are not resolved, so nulls can be compared too, and two of them are the same.
jboolean JNICALL isSameObject(JNIEnv* env, jobject a, jobject b) {
  enter(env, "IsSameObject");
  return a == b ? JNI_TRUE : JNI_FALSE;
}

// ---- Fields ---------------------------------------------------------------------------------

template <bool Static>
jfieldID JNICALL getFieldId(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
  const char* fn = Static ? "GetStaticFieldID" : "GetFieldID";
  JvmState& s = enter(env, fn);
  Object* c = s.resolve(clazz, fn, "class", {Kind::Class});
  if (!c) return nullptr;
  if (!name || !sig) {
    s.violation(fn, name ? "null signature" : "null name");
    return nullptr;
  }
  // Name, signature and staticness must all match. Asking for level with J when it is defined with
  // D finds nothing and leads to NoSuchFieldError.
  for (auto& f : c->fields)
    if (f->def.name == name && f->def.signature == sig && f->def.isStatic == Static)
      return reinterpret_cast<jfieldID>(f.get());
  // As the JVM words it: an instance lookup names the class, the field and the signature
  // ("com.x.Meter.level J"), a static lookup only the field.
  std::string message = name;
  if (!Static) {
    std::string cls = c->name;
    std::replace(cls.begin(), cls.end(), '/', '.');
    message = cls + "." + name + " " + sig;
  }
  s.raise("java/lang/NoSuchFieldError", message);
  return nullptr;
}

// R is jobject for instance fields and jclass for static ones, as in the table's signatures.
template <typename T, typename R>
T JNICALL getField(JNIEnv* env, R target, jfieldID id) {
  // jclass and jobject are distinct pointer types in C++, so the parameter type alone tells static
  // from instance access at compile time.
  constexpr bool isStatic = std::is_same_v<R, jclass>;
  const std::string fn = std::string(isStatic ? "GetStatic" : "Get") + FieldOf<T>::word + "Field";
  Slot* slot = enter(env, fn).nativeSlot<T>(fn, target, id, isStatic);
  // T{} is zero, false or null, the result after a recorded violation.
  return slot ? FieldOf<T>::get(*slot) : T{};
}

template <typename T, typename R>
void JNICALL setField(JNIEnv* env, R target, jfieldID id, T value) {
  constexpr bool isStatic = std::is_same_v<R, jclass>;
  const std::string fn = std::string(isStatic ? "SetStatic" : "Set") + FieldOf<T>::word + "Field";
  JvmState& s = enter(env, fn);
  // Looked up before the value is checked, so a call with both a bad target and a bad value
  // records both. Nothing is written unless both are good.
  Slot* slot = s.nativeSlot<T>(fn, target, id, isStatic);
  if constexpr (std::is_same_v<T, jobject>) {
    if (value && !s.resolve(value, fn, "value", {})) return;
  }
  if (slot) FieldOf<T>::put(*slot, value);
}

// ---- Strings --------------------------------------------------------------------------------

jstring JNICALL newStringUtf(JNIEnv* env, const char* utf) {
  JvmState& s = enter(env, "NewStringUTF");
  if (!utf) {
    s.violation("NewStringUTF", "null text");
    return nullptr;
  }
  Object* o = s.make(Kind::String);
  // The pointer becomes a std::string here, which ends at the first zero byte; a NUL char can
  // therefore arrive only as C0 80.
  o->chars = decodeNewStringUtf(utf);
  return handle<jstring>(o);
}

Object* stringArg(JvmState& s, jstring str, const char* fn) { return s.resolve(str, fn, "string", {Kind::String}); }

jsize JNICALL getStringLength(JNIEnv* env, jstring str) {
  Object* o = stringArg(enter(env, "GetStringLength"), str, "GetStringLength");
  // Counts UTF-16 units, so a supplementary character such as U+1D11E counts as 2.
  return o ? static_cast<jsize>(o->chars.size()) : 0;
}

jsize JNICALL getStringUtfLength(JNIEnv* env, jstring str) {
  Object* o = stringArg(enter(env, "GetStringUTFLength"), str, "GetStringUTFLength");
  // Counts modified UTF-8 without the terminator: NUL takes 2 bytes and a surrogate pair 3 + 3 =
  // 6, where standard UTF-8 would take 1 and 4.
  return o ? static_cast<jsize>(encodeUtf8(o->chars, true).size()) : 0;
}

const char* JNICALL getStringUtfChars(JNIEnv* env, jstring str, jboolean* isCopy) {
  JvmState& s = enter(env, "GetStringUTFChars");
  Object* o = stringArg(s, str, "GetStringUTFChars");
  if (!o) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  const std::string utf = encodeUtf8(o->chars, true);
  return static_cast<const char*>(s.lend("GetStringUTFChars", o, utf.data(), utf.size()));
}

const jchar* JNICALL getStringChars(JNIEnv* env, jstring str, jboolean* isCopy) {
  JvmState& s = enter(env, "GetStringChars");
  Object* o = stringArg(s, str, "GetStringChars");
  if (!o) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  // lend() counts in bytes, so 3 chars are passed as 6.
  const std::size_t bytes = o->chars.size() * sizeof(jchar);
  return static_cast<const jchar*>(s.lend("GetStringChars", o, o->chars.data(), bytes));
}

// Strings are immutable: releasing only ends the loan.
void releaseString(JNIEnv* env, jstring str, const void* chars, const char* fn, const char* getFn) {
  JvmState& s = stateOf(env);
  Object* o = stringArg(s, str, fn);
  if (!o) return;
  // When the pointer does not match, the real loan stays open and also shows up in unreleased().
  auto it = s.findLoan(chars, getFn, o);
  if (it == s.loans.end())
    return s.violation(fn, std::string("pointer was not handed out by ") + getFn + " for this string");
  // An overrun is reported but the loan still ends, so it is not listed as unreleased as well.
  if (!it->intact()) s.violation(fn, "the native wrote past the end of the characters");
  s.loans.erase(it);
}

void JNICALL releaseStringUtfChars(JNIEnv* env, jstring str, const char* chars) {
  releaseString(env, str, chars, "ReleaseStringUTFChars", "GetStringUTFChars");
}
void JNICALL releaseStringChars(JNIEnv* env, jstring str, const jchar* chars) {
  releaseString(env, str, chars, "ReleaseStringChars", "GetStringChars");
}

// ---- Arrays ---------------------------------------------------------------------------------

jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
  Object* o = enter(env, "GetArrayLength").resolve(array, "GetArrayLength", "array", {Kind::IntArray, Kind::ByteArray});
  if (!o) return 0;
  return static_cast<jsize>(o->kind == Kind::IntArray ? o->ints.size() : o->bytes.size());
}

template <typename E, typename A>
A JNICALL newArray(JNIEnv* env, jsize len) {
  JvmState& s = enter(env, std::string("New") + ArrayOf<E>::word + "Array");
  if (len < 0) {
    // A negative length is an exception in Java and not misuse of JNI, so it is raised instead of
    // recorded.
    s.raise("java/lang/NegativeArraySizeException", std::to_string(len));
    return nullptr;
  }
  Object* o = s.make(ArrayOf<E>::kind);
  ArrayOf<E>::of(*o).resize(static_cast<std::size_t>(len));
  return handle<A>(o);
}

template <typename E>
const char* arrayName() {
  return ArrayOf<E>::kind == Kind::IntArray ? "int[]" : "byte[]";
}

template <typename E, typename A>
E* JNICALL getElements(JNIEnv* env, A array, jboolean* isCopy) {
  const std::string fn = std::string("Get") + ArrayOf<E>::word + "ArrayElements";
  JvmState& s = enter(env, fn);
  Object* o = s.resolve(array, fn, arrayName<E>(), {ArrayOf<E>::kind});
  if (!o) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  auto& v = ArrayOf<E>::of(*o);
  // The native works on a copy, so its writes reach the array only through a release with mode 0
  // or JNI_COMMIT.
  return static_cast<E*>(s.lend(fn, o, v.data(), v.size() * sizeof(E)));
}

// Mode 0 copies back and frees, JNI_COMMIT copies back and keeps, JNI_ABORT frees only.
template <typename E, typename A>
void JNICALL releaseElements(JNIEnv* env, A array, E* elems, jint mode) {
  const std::string fn = std::string("Release") + ArrayOf<E>::word + "ArrayElements";
  const std::string getFn = std::string("Get") + ArrayOf<E>::word + "ArrayElements";
  JvmState& s = stateOf(env);
  Object* o = s.resolve(array, fn, arrayName<E>(), {ArrayOf<E>::kind});
  if (!o) return;
  auto it = s.findLoan(elems, getFn, o);
  if (it == s.loans.end()) return s.violation(fn, "pointer was not handed out by " + getFn + " for this array");
  // Refused before anything is copied, and the loan stays open.
  if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT)
    return s.violation(fn, "unknown mode " + std::to_string(mode));
  if (!it->intact()) s.violation(fn, "the native wrote past the end of the elements");
  // The size still fits, because an array keeps its length for life. If two copies of one array
  // are out, the one copied back last wins.
  if (mode != JNI_ABORT && it->size) std::memcpy(ArrayOf<E>::of(*o).data(), it->data.get(), it->size);
  // After JNI_COMMIT the pointer stays usable, and a further release with 0 or JNI_ABORT has to
  // end the loan.
  if (mode != JNI_COMMIT) s.loans.erase(it);
}

// The array behind a Get/Set...ArrayRegion call if the region lies inside it; otherwise leaves
// ArrayIndexOutOfBoundsException pending (or records a violation) and gives nullptr.
template <typename E>
std::vector<E>* region(JvmState& s, const std::string& fn, const void* array, jsize start, jsize len, const void* buf) {
  Object* o = s.resolve(array, fn, arrayName<E>(), {ArrayOf<E>::kind});
  if (!o) return nullptr;
  auto& v = ArrayOf<E>::of(*o);
  // The JVM's own messages: the length is checked first, then the region against the array.
  if (len < 0) {
    s.raise("java/lang/ArrayIndexOutOfBoundsException", "Length " + std::to_string(len) + " is negative");
    return nullptr;
  }
  // The sum is taken in jlong because start + len can exceed a jint. On an int[5], start 3 and len
  // 4 give "Array region 3..7 out of bounds for length 5", while start 5 with len 0 is allowed.
  if (start < 0 || static_cast<jlong>(start) + len > static_cast<jlong>(v.size())) {
    s.raise("java/lang/ArrayIndexOutOfBoundsException",
            "Array region " + std::to_string(start) + ".." + std::to_string(static_cast<jlong>(start) + len) +
                " out of bounds for length " + std::to_string(v.size()));
    return nullptr;
  }
  // The buffer matters only if something is copied, so an empty region may come without one.
  if (len > 0 && !buf) {
    s.violation(fn, "null buffer");
    return nullptr;
  }
  return &v;
}

template <typename E, typename A>
void JNICALL getRegion(JNIEnv* env, A array, jsize start, jsize len, E* buf) {
  const std::string fn = std::string("Get") + ArrayOf<E>::word + "ArrayRegion";
  // region() has already shown that start and len fit the array, so the copy stays inside it; when
  // it gives nullptr, buf is left untouched.
  if (auto* v = region<E>(enter(env, fn), fn, array, start, len, buf)) std::copy_n(v->begin() + start, len, buf);
}

template <typename E, typename A>
void JNICALL setRegion(JNIEnv* env, A array, jsize start, jsize len, const E* buf) {
  const std::string fn = std::string("Set") + ArrayOf<E>::word + "ArrayRegion";
  if (auto* v = region<E>(enter(env, fn), fn, array, start, len, buf)) std::copy_n(buf, len, v->begin() + start);
}

const JNINativeInterface_& functionTable() {
  // Built on the first call and then shared by every FakeJvm, which works because the functions
  // keep no state of their own and find it through env.
  static const JNINativeInterface_ table = [] {
    JNINativeInterface_ t;
    // Must come first, since it overwrites the whole table. The assignments after it replace traps
    // one by one, and a slot left out aborts with its name when called.
    fillTraps(t, std::make_index_sequence<kSlots>{});
    t.GetVersion = getVersion;
    t.FindClass = findClass;
    t.GetObjectClass = getObjectClass;
    t.IsInstanceOf = isInstanceOf;
    t.Throw = throwObject;
    t.ThrowNew = throwNew;
    t.ExceptionOccurred = exceptionOccurred;
    t.ExceptionDescribe = exceptionDescribe;
    t.ExceptionClear = exceptionClear;
    t.ExceptionCheck = exceptionCheck;
    t.NewGlobalRef = newGlobalRef;
    t.DeleteGlobalRef = deleteGlobalRef;
    t.DeleteLocalRef = deleteLocalRef;
    t.NewLocalRef = newLocalRef;
    t.IsSameObject = isSameObject;
    t.GetFieldID = getFieldId<false>;
    t.GetStaticFieldID = getFieldId<true>;
    // The second type argument, jobject here and jclass in the static group below, selects the
    // kind of lookup and must agree with the slot's own signature.
    t.GetIntField = getField<jint, jobject>;
    t.GetLongField = getField<jlong, jobject>;
    t.GetDoubleField = getField<jdouble, jobject>;
    t.GetBooleanField = getField<jboolean, jobject>;
    t.GetObjectField = getField<jobject, jobject>;
    t.SetIntField = setField<jint, jobject>;
    t.SetLongField = setField<jlong, jobject>;
    t.SetDoubleField = setField<jdouble, jobject>;
    t.SetBooleanField = setField<jboolean, jobject>;
    t.SetObjectField = setField<jobject, jobject>;
    t.GetStaticIntField = getField<jint, jclass>;
    t.GetStaticLongField = getField<jlong, jclass>;
    t.GetStaticDoubleField = getField<jdouble, jclass>;
    t.GetStaticBooleanField = getField<jboolean, jclass>;
    t.GetStaticObjectField = getField<jobject, jclass>;
    t.SetStaticIntField = setField<jint, jclass>;
    t.SetStaticLongField = setField<jlong, jclass>;
    t.SetStaticDoubleField = setField<jdouble, jclass>;
    t.SetStaticBooleanField = setField<jboolean, jclass>;
    t.SetStaticObjectField = setField<jobject, jclass>;
    t.NewStringUTF = newStringUtf;
    t.GetStringLength = getStringLength;
    t.GetStringUTFLength = getStringUtfLength;
    t.GetStringUTFChars = getStringUtfChars;
    t.ReleaseStringUTFChars = releaseStringUtfChars;
    t.GetStringChars = getStringChars;
    t.ReleaseStringChars = releaseStringChars;
    t.GetArrayLength = getArrayLength;
    t.NewIntArray = newArray<jint, jintArray>;
    t.NewByteArray = newArray<jbyte, jbyteArray>;
    t.GetIntArrayElements = getElements<jint, jintArray>;
    t.GetByteArrayElements = getElements<jbyte, jbyteArray>;
    t.ReleaseIntArrayElements = releaseElements<jint, jintArray>;
    t.ReleaseByteArrayElements = releaseElements<jbyte, jbyteArray>;
    t.GetIntArrayRegion = getRegion<jint, jintArray>;
    t.GetByteArrayRegion = getRegion<jbyte, jbyteArray>;
    t.SetIntArrayRegion = setRegion<jint, jintArray>;
    t.SetByteArrayRegion = setRegion<jbyte, jbyteArray>;
    return t;
  }();
  return table;
}

}  // namespace

// ---- Test side ------------------------------------------------------------------------------

FakeJvm::FakeJvm() : state_(std::make_unique<detail::JvmState>()) {
  // The link lies inside the heap-allocated state, so the env address holds as long as that state
  // does. Both members must be set before a native uses env: functions to reach a call, state for
  // stateOf().
  state_->link.env.functions = &functionTable();
  state_->link.state = state_.get();
}

FakeJvm::~FakeJvm() = default;

JNIEnv* FakeJvm::env() { return &state_->link.env; }

jintArray FakeJvm::newIntArray(std::vector<jint> values) {
  Object* o = state_->make(Kind::IntArray);
  o->ints = std::move(values);
  return handle<jintArray>(o);
}
// newIntArray({3}) comes here and gives one element, 3, while newIntArray(3) takes the length
// overload below and gives three zeros.
jintArray FakeJvm::newIntArray(std::initializer_list<jint> values) { return newIntArray(std::vector<jint>(values)); }
jintArray FakeJvm::newIntArray(jsize length) {
  return newIntArray(std::vector<jint>(static_cast<std::size_t>(length)));
}

jbyteArray FakeJvm::newByteArray(std::vector<jbyte> values) {
  Object* o = state_->make(Kind::ByteArray);
  o->bytes = std::move(values);
  return handle<jbyteArray>(o);
}
jbyteArray FakeJvm::newByteArray(std::initializer_list<jbyte> values) {
  return newByteArray(std::vector<jbyte>(values));
}
jbyteArray FakeJvm::newByteArray(jsize length) {
  return newByteArray(std::vector<jbyte>(static_cast<std::size_t>(length)));
}

jstring FakeJvm::newString(const std::string& utf8) {
  Object* o = state_->make(Kind::String);
  // Text from a test is standard UTF-8 and may contain zero bytes, so it does not go through the
  // NewStringUTF decoder; a four-byte sequence becomes a proper surrogate pair here.
  o->chars = decodeUtf8(utf8);
  return handle<jstring>(o);
}

std::vector<jint> FakeJvm::intArray(jintArray array) const {
  // Returns a snapshot. What a native has written to an elements copy but not yet copied back is
  // not in it.
  return state_->expect(array, Kind::IntArray, "int[]").ints;
}
std::vector<jbyte> FakeJvm::byteArray(jbyteArray array) const {
  return state_->expect(array, Kind::ByteArray, "byte[]").bytes;
}
std::string FakeJvm::string(jstring str) const {
  return encodeUtf8(state_->expect(str, Kind::String, "string").chars, false);
}

jclass FakeJvm::defineClass(const std::string& name, std::vector<FieldDef> fields) {
  // This also rejects a platform class that FindClass or a raised exception has already brought
  // into being.
  if (state_->classes.count(name)) throw std::invalid_argument("FakeJvm: class " + name + " defined twice");
  for (const auto& f : fields)
    if (f.name.empty() || f.signature.empty()) throw std::invalid_argument("FakeJvm: field without name or signature");
  return handle<jclass>(state_->defineClass(name, std::move(fields)));
}

jobject FakeJvm::newObject(jclass cls) {
  // No constructor runs: the fields start at zero or null, and the test sets them afterwards.
  return handle<jobject>(state_->newInstance(&state_->expect(cls, Kind::Class, "class")));
}

std::string FakeJvm::className(jobject obj) const {
  auto it = state_->objects.find(obj);
  // Any kind of object will do here, so expect(), which insists on one kind, does not fit.
  if (!obj || it == state_->objects.end()) throw std::invalid_argument("FakeJvm: not a live reference");
  return state_->classOf(it->second.get())->name;
}

// The last argument is false for the instance fields here and true for the static ones below.
// Types are not converted: getInt() on a field with signature J throws.
jint FakeJvm::getInt(jobject o, const std::string& f) const { return state_->read<jint>(o, f, false); }
jlong FakeJvm::getLong(jobject o, const std::string& f) const { return state_->read<jlong>(o, f, false); }
jdouble FakeJvm::getDouble(jobject o, const std::string& f) const { return state_->read<jdouble>(o, f, false); }
bool FakeJvm::getBoolean(jobject o, const std::string& f) const { return state_->read<jboolean>(o, f, false); }
jobject FakeJvm::getObject(jobject o, const std::string& f) const { return state_->read<jobject>(o, f, false); }
void FakeJvm::setInt(jobject o, const std::string& f, jint v) { state_->write(o, f, false, v); }
void FakeJvm::setLong(jobject o, const std::string& f, jlong v) { state_->write(o, f, false, v); }
void FakeJvm::setDouble(jobject o, const std::string& f, jdouble v) { state_->write(o, f, false, v); }
// write() deduces its type from the value, and FieldOf has no specialization for bool, so the
// value must become a jboolean first.
void FakeJvm::setBoolean(jobject o, const std::string& f, bool v) { state_->write(o, f, false, jboolean{v}); }
void FakeJvm::setObject(jobject o, const std::string& f, jobject v) { state_->write(o, f, false, v); }

jint FakeJvm::getStaticInt(jclass c, const std::string& f) const { return state_->read<jint>(c, f, true); }
jlong FakeJvm::getStaticLong(jclass c, const std::string& f) const { return state_->read<jlong>(c, f, true); }
jdouble FakeJvm::getStaticDouble(jclass c, const std::string& f) const { return state_->read<jdouble>(c, f, true); }
bool FakeJvm::getStaticBoolean(jclass c, const std::string& f) const { return state_->read<jboolean>(c, f, true); }
jobject FakeJvm::getStaticObject(jclass c, const std::string& f) const { return state_->read<jobject>(c, f, true); }
void FakeJvm::setStaticInt(jclass c, const std::string& f, jint v) { state_->write(c, f, true, v); }
void FakeJvm::setStaticLong(jclass c, const std::string& f, jlong v) { state_->write(c, f, true, v); }
void FakeJvm::setStaticDouble(jclass c, const std::string& f, jdouble v) { state_->write(c, f, true, v); }
void FakeJvm::setStaticBoolean(jclass c, const std::string& f, bool v) { state_->write(c, f, true, jboolean{v}); }
void FakeJvm::setStaticObject(jclass c, const std::string& f, jobject v) { state_->write(c, f, true, v); }

bool FakeJvm::exceptionPending() const { return state_->pending != nullptr; }
// The name keeps its slashes, as in java/lang/NoSuchFieldError, and is empty when nothing is
// pending.
std::string FakeJvm::pendingExceptionClass() const { return state_->pending ? state_->pending->cls->name : ""; }
std::string FakeJvm::pendingExceptionMessage() const { return state_->pending ? state_->pending->message : ""; }
void FakeJvm::clearException() { state_->pending = nullptr; }

// Refers to the live list, which grows as natives run, so a test that wants an earlier state must
// copy it.
const std::vector<std::string>& FakeJvm::violations() const { return state_->violations; }

std::vector<std::string> FakeJvm::unreleased() const {
  std::vector<std::string> out;
  // Gives entries such as "GetIntArrayElements of int[5]". The source can still be read, because
  // objects outlive their loans.
  for (const auto& loan : state_->loans) out.push_back(loan.fn + " of " + detail::JvmState::describe(loan.source));
  return out;
}

// Counts references and not objects, so two on the same object give 2. check() leaves them out, so
// a test has to compare this number itself.
int FakeJvm::liveGlobalRefs() const { return static_cast<int>(state_->globals.size()); }

// An empty result means that no violation was recorded and no loan is open. A pending exception
// does not appear here.
std::string FakeJvm::check() const {
  std::string out;
  for (const auto& v : violations()) out += "violation: " + v + "\n";
  for (const auto& u : unreleased()) out += "unreleased: " + u + "\n";
  return out;
}

}  // namespace orvane::testing
