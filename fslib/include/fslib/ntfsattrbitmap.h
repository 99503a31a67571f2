// Bitmaps kept as attribute values (index $BITMAP, the $MFT bitmap, $Bitmap):
// bit operations and searches straight on the value, one cluster at a time,
// and the storage callbacks of the library's in-memory bitmaps. Bits are
// LSB-first; bytes between the initialized and the data size read as zero.
#pragma once
#include <cstdint>
#include "fslib/bitmap.h"

namespace VORN {

class CAttribute;

inline constexpr uint64_t NTFS_NO_BIT = ~uint64_t{0};

bool AttrBitmapTestFree(uint64_t bit, CAttribute* attr);
bool AttrBitmapClearBit(uint64_t bit, CAttribute* attr);
bool AttrBitmapSetBit(uint64_t bit, CAttribute* attr);
uint64_t AttrBitmapFindFirstFree(CAttribute* attr);
uint64_t AttrBitmapFindNextUsed(uint64_t start, CAttribute* attr);
uint64_t AttrBitmapFindLastUsed(CAttribute* attr);

// Context: the CAttribute. A read that ends at the data size zero-fills the
// rest of the buffer, so a window never keeps stale bytes.
api::status_t AttrBitmapStorageRead(void* attr, uint64_t* offset, uint32_t count, void* buffer);
api::status_t AttrBitmapStorageWrite(void* attr, uint64_t* offset, uint32_t count, void* buffer);
inline constexpr BitmapIo AttrBitmapStorage = {AttrBitmapStorageRead, AttrBitmapStorageWrite};

} // namespace VORN
