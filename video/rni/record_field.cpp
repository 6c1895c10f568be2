/*
 * Turns a record pointer into a 32-bit value and back. Where pointers have 32 bits the address
 * itself is the value; otherwise a process-wide list, guarded by one mutex in both directions,
 * gives each record its position plus one. Entries are never removed or reordered, so a value once
 * given keeps its meaning.
 */
#include "record_field.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace rni {

#if UINTPTR_MAX == 0xFFFFFFFFu

int32_t recordToField(void* record) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(record));
}

void* recordFromField(int32_t value) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(value)));
}

#else

namespace {
std::mutex& tableLock() {
  static std::mutex lock;
  return lock;
}
std::vector<void*>& table() {
  static std::vector<void*> records;
  return records;
}
}  // namespace

int32_t recordToField(void* record) {
  if (record == nullptr) return 0;
  std::lock_guard<std::mutex> hold(tableLock());
  auto& records = table();
  // A record is registered once; asking again gives the same token.
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i] == record) return static_cast<int32_t>(i + 1);
  records.push_back(record);
  return static_cast<int32_t>(records.size());
}

void* recordFromField(int32_t value) {
  if (value <= 0) return nullptr;
  std::lock_guard<std::mutex> hold(tableLock());
  const auto& records = table();
  // With two records, 2 gives index 1, and 3 gives index 2 and so null.
  const auto index = static_cast<size_t>(value) - 1;
  return index < records.size() ? records[index] : nullptr;
}

#endif

}  // namespace rni
