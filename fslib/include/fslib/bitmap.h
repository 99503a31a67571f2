// The allocation-bitmap interface of the file systems. A set bit means used,
// a clear bit free.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/bitfuncs.h"

namespace VORN {

// How a bitmap reads and writes its on-disk image. The context is the
// caller's and comes back unchanged.
struct BitmapIo {
    api::status_t (*read)(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer);
    api::status_t (*write)(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer);
};

// Called by MarkFree (kind 0) and MarkUsed (kind 1) before they change anything.
using BitmapChangeFn = void (*)(uint64_t first, uint64_t count, uint32_t kind, void* context);

// FindFree flags.
inline constexpr uint32_t BITMAP_FIND_MARK = 0x1;  // mark the returned run used
inline constexpr uint32_t BITMAP_FIND_WHOLE = 0x2; // the whole wanted count or nothing

class IBitmap {
public:
    virtual api::status_t Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) = 0; // 0
    virtual void Destroy() = 0;                                                            // 1
    virtual bool IsDirty() = 0;                                                            // 2
    virtual uint64_t GetUsedCount() = 0;                                                   // 3
    virtual uint64_t GetFreeCount() = 0;                                                   // 4
    virtual api::status_t GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) = 0; // 5
    virtual bool IsFree(uint64_t first, uint64_t count) = 0;                               // 6
    virtual bool IsUsed(uint64_t first, uint64_t count) = 0;                               // 7
    virtual uint64_t FindFirstFree() = 0;                                                  // 8
    // Length found (0: none); its first bit in *first. limit null: the bit
    // count; alignment (a power of two) is used by the windowed bitmap only.
    virtual uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t* alignment,
                              uint32_t flags, uint64_t* first) = 0;                         // 9
    virtual void MarkFree(uint64_t first, uint64_t count) = 0;                             // 10
    virtual void MarkUsed(uint64_t first, uint64_t count) = 0;                             // 11
    virtual api::status_t Flush(const BitmapIo* io, void* context) = 0;                    // 12
    virtual api::status_t Resize(uint64_t newBitCount) = 0;                                // 13
    virtual uint64_t GetZoneStart() = 0;                                                   // 14
    virtual uint64_t GetZoneLength() = 0;                                                  // 15
    // A reserved range that FindFree never returns.
    virtual void SetZone(uint64_t start, uint64_t length) = 0;                             // 16
    virtual void GetFreeRunStats(FreeRunStats* stats) = 0;                                 // 17
    virtual api::status_t GetUsedCountFrom(uint64_t first, uint64_t* count) = 0;           // 18
protected:
    ~IBitmap() = default;
};

// 0 equal, 1 different (sizes or bytes), -1 when reading either fails.
int CompareBitmaps(IBitmap* a, IBitmap* b);

// Bytes of the image of a bitmap of bitCount bits: whole bytes rounded up to
// a multiple of 8; 0xFFFFFFF9 bits or more are held as 2^32 bits.
uint64_t BitmapImageBytes(uint64_t bitCount);

} // namespace VORN
