// The catalogue of the machine's video compressors, walked through the system device enumerator
// in the platform's order: the names for gvortelle.video.VideoExportInfo, and GetCompressor, which
// binds the compressor at a position for the window export.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>

#include "rni.h"

// Byte position of VideoExportInfo's list field.
constexpr int kExportInfoListField = 4;

struct CompressorList {
  static constexpr int32_t kCapacity = 1000;
  char* names[kCapacity] = {};  // ANSI copies, owned; null for an empty entry
  int32_t count = 0;
  int32_t capacity = kCapacity;
};

// Fills LIST (may be null: the walk still runs) with the names of the category's compressors.
HRESULT EnumerateCompressors(CompressorList* list);
// *FILTER receives the compressor at INDEX of the category, or stays null.
void GetCompressor(int index, IBaseFilter** filter);

// Bodies of the VideoExportInfo natives.
void CompressorCatalogueInit(RniObject* self);
int32_t CompressorCatalogueCount(RniObject* self);
RniString* CompressorCatalogueName(RniObject* self, int32_t index);
