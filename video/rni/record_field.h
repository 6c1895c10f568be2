// A native record's reference as it is kept in a 32-bit field of its Java object.
//
// On 32-bit Windows the field holds the record's address. A 64-bit heap lies above 4 GB, so the
// 64-bit build stores a token instead: a small number that maps back to the record. Records are
// registered once and live as long as the process (the library never frees a record while its
// object may still call in). Nothing outside this pair of functions knows the difference.
#pragma once

#include <cstdint>

namespace rni {

// The 32-bit value to store for RECORD (never 0 for a record; 0 for null).
int32_t recordToField(void* record);
// The record a field value names; null for 0 or a value that names no record.
void* recordFromField(int32_t value);

}  // namespace rni
