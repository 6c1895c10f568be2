// The test side of msjava.dll, our stand-in for the Java runtime's Raw Native Interface: Java-like
// objects, int arrays and strings laid out as the video library expects them, and handles that
// are cells the stand-in's "collector" updates when it moves an object.
//
// Every object, array and string lives on pages of its own. Moving an object copies it to new
// pages and updates every handle cell that held its old address; once collected, the old pages
// are inaccessible, so code that kept the old address faults instead of reading stale memory.
// Test code only; nothing here ships.
#pragma once

#include <cstdint>

#include "rni.h"

#ifdef ORVANE_RNI_STANDIN_BUILD
#define RNI_STANDIN_API extern "C" __declspec(dllexport)
#else
#define RNI_STANDIN_API extern "C" __declspec(dllimport)
#endif

// A zeroed object of BYTES bytes (the first word reserved, as in the runtime).
RNI_STANDIN_API RniObject* __cdecl rnitest_newObject(int bytes);
// A zeroed int array of LENGTH elements with its reserved and length words.
RNI_STANDIN_API RniIntArray* __cdecl rnitest_newIntArray(int length);
// A string made from UTF-8 text.
RNI_STANDIN_API RniString* __cdecl rnitest_newString(const char* utf8);
// The string's characters as UTF-8 (a buffer owned by the string).
RNI_STANDIN_API const char* __cdecl rnitest_stringUtf8(RniString* string);
// Moves OBJECT (or an array) to new pages and repoints its handle cells; returns the new
// address. The old copy is filled with 0xDD bytes and stays mapped until rnitest_collect().
RNI_STANDIN_API RniObject* __cdecl rnitest_moveObject(RniObject* object);
// Decommits the old copies of moved objects: any access through an old address faults from now on.
RNI_STANDIN_API void __cdecl rnitest_collect();
// Frees an object's pages (handles to it keep a null cell). Later access through the old address faults.
RNI_STANDIN_API void __cdecl rnitest_freeObject(RniObject* object);
// Handle cells in use, and GCFreeHandle calls with a pointer that was no live cell.
RNI_STANDIN_API int __cdecl rnitest_liveHandles();
RNI_STANDIN_API int __cdecl rnitest_badHandleFrees();
// The cell of a live handle that currently holds OBJECT, or null.
RNI_STANDIN_API RniObject** __cdecl rnitest_handleFor(RniObject* object);
