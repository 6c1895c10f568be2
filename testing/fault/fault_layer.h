// The fault layer: makes the platform calls of a loaded module fail on demand, and counts them.
//
// A test loads a shipped file as a user's process does (LoadLibraryA("gvortelleVideo.dll")), then
// fault::attach(module) points every import of that module which the layer's table names at a
// hook of the same signature. Each hook counts the call, fails it when a rule says so (the
// function's own failure result and last error, or the ones the rule gives), and otherwise calls
// the platform. COM methods of platform objects are reached through their interface tables: when
// the hooked CoCreateInstance hands out an object of a class the table knows, the slots of the
// listed methods in that object's interface table are pointed at hooks too, which count and fail
// only the calls that come from an attached module. Monikers are reached through the device
// enumerator's class enumerators, property bags through the monikers' BindToStorage, the source
// filter a graph picks for a file through IGraphBuilder::AddSourceFilter.
// IPropertyBag::Read failed with a success code (Failure{S_OK}) answers a null string.
//
// Names: "kernel32.dll!CreateFileW" (DLL in lower case), "ole32.dll!CoCreateInstance" (every
// class) or "ole32.dll!CoCreateInstance(FilterGraph)" (one class; unknown classes by their GUID
// in braces), "IGraphBuilder::Connect". fault::hookable() lists them all.
//
// Test code only; nothing here ships. Thread-safe: calls are counted on whatever thread makes them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fault {

// How a failing call answers. What is left unset takes the function's own failure form from the
// table (fault::defaultFailure): the return value (FALSE, NULL, INVALID_HANDLE_VALUE, an MMRESULT,
// an HRESULT, 0 items written) and the last error (or errno for the C runtime's functions).
struct Failure {
  std::optional<intptr_t> result;
  std::optional<DWORD> lastError;
};

// Points MODULE's imports that the table names at the layer's hooks (once per module; again is a
// no-op). Returns how many import slots it patched. With ONLY given, just the imports of those
// names: so a test program can attach itself for a few calls (the layer's own code, which
// allocates, then stays off its hooks).
int attach(HMODULE module, const std::vector<std::string>& only = {});
// Puts MODULE's import slots back (and, with the last module, the interface table slots).
void detach(HMODULE module);
void detachAll();

// Every name the layer can count and fail.
std::vector<std::string> hookable();
// True when NAME is hookable (class-qualified CoCreateInstance names of any class included).
bool isHookable(const std::string& name);
// The table's failure form of NAME (result and last error filled in).
Failure defaultFailure(const std::string& name);

// Rules. Each names one function; a new rule for the same name replaces the old one.
// The NTH call of NAME from now fails (1: the next one); the calls before and after go through.
void failCall(const std::string& name, unsigned nth, Failure how = {});
// The NTH call from now and every later one fail.
void failFrom(const std::string& name, unsigned nth, Failure how = {});
// Every call from now fails.
void failEvery(const std::string& name, Failure how = {});
// Drops every rule (counts stay).
void disarm();

// Calls made since the last resetCounts(), by name; only names with calls, sorted by name.
// CoCreateInstance is counted under its plain name and under its class-qualified one.
struct CallCount {
  std::string name;
  unsigned calls;
};
std::vector<CallCount> counts();
unsigned count(const std::string& name);
void resetCounts();

// Calls failed by rules since the last disarm(), each with its name and its number among the
// calls of that name since the rule was made (1-based).
struct FiredCall {
  std::string name;
  unsigned call;
};
std::vector<FiredCall> fired();

// What the attached modules hold of the C runtime's heap through their own malloc, calloc,
// realloc, _strdup and free (and operator new and delete, which a statically linked C++ runtime
// makes of them): blocks and bytes allocated while attached and not yet freed.
struct HeapHeld {
  size_t blocks;
  size_t bytes;
};
HeapHeld heapHeld();
// The blocks held, each with its size (for telling which allocation a leak is).
std::vector<std::pair<const void*, size_t>> heapBlocks();

// Name of a class the table knows, as used in "ole32.dll!CoCreateInstance(NAME)", or its GUID in
// braces.
std::string className(REFCLSID clsid);

}  // namespace fault
