// The five calls of the Java runtime's Raw Native Interface that the video library uses, with the
// runtime's data shapes as the natives see them. Our own declarations: the runtime ships no
// header for MinGW. All five are cdecl and live in msjava.dll (import library from msjava.def).
//
// Shapes, the same on both targets:
// - A Java object is memory whose first word is reserved for the runtime; the instance fields
//   follow at fixed byte positions (32-bit ints, 64-bit doubles), read and written in place.
// - An int array is a 32-bit reserved word, a 32-bit length word, then the elements.
// - A handle is the address of a cell holding the object's current address; the runtime updates
//   the cell when its collector moves the object.
// - Strings are opaque and reached only through the calls below.
#pragma once

#include <cstdint>

extern "C" {

struct RniObject;  // opaque: a Java object in the runtime's heap
struct RniString;  // opaque: a java.lang.String

// Copies the string into BUFFER as zero-terminated bytes, at most SIZE - 1 of them; returns BUFFER.
char* __cdecl javaString2CString(RniString* string, char* buffer, int size);
// The string's UTF-16 characters, ending with a zero.
const uint16_t* __cdecl javaStringStart(RniString* string);
// A new string from COUNT ANSI bytes.
RniString* __cdecl makeJavaString(const char* bytes, int count);
// A handle for OBJECT: the address of a cell that always holds the object's current address.
RniObject** __cdecl GCNewHandle(RniObject* object);
// Gives the handle's cell back to the runtime.
void __cdecl GCFreeHandle(RniObject** handle);

}  // extern "C"

// The int array shape.
struct RniIntArray {
  uint32_t reserved;
  uint32_t length;
  int32_t elements[1];  // `length` of them
};
