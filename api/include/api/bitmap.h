// Allocation bitmaps of the SDK (set bit = used, clear bit = free): the
// interface, the I/O record through which a bitmap loads and writes its image,
// and the paged sparse implementation.
// SDK family (namespace api): for tracking outside any one file system, as the
// conversion engine does for the clusters and blocks it plans with. A file
// system's own bitmaps are the VORN family of fslib/spbitmap.h and
// fslib/wndbitmap.h, which share the class names but not the interface.
#pragma once
#include <cstdint>
#include "api/bitrun.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"

namespace api {

// Reads or writes `count` bytes of the bitmap image at *offset (the bitmap's
// bytes in its bit order, page after page). 0 on success.
struct BitmapIo {
    status_t (*Read)(void* context, const uint64_t* offset, uint32_t count, void* buffer);
    status_t (*Write)(void* context, const uint64_t* offset, uint32_t count, const void* data);
};

// Told before a range changes: state 0 when it becomes free, 1 when used.
using BitmapChangeFn = void (*)(uint64_t first, uint64_t count, uint32_t state, void* context);

// FindFree flags.
inline constexpr uint32_t BITMAP_FIND_MARK = 0x1;  // mark the run found as used
inline constexpr uint32_t BITMAP_FIND_WHOLE = 0x2; // only a run of the whole wanted length

class IBitmap {
public:
    // io may be null: the bitmap then starts all clear.
    virtual status_t Init(uint64_t bitCount, uint32_t pageBytes, const BitmapIo* io, void* context) = 0; // 0
    virtual void Destroy() = 0;                                                                      // 1
    virtual bool IsDirty() = 0;                                                                      // 2
    virtual uint64_t GetUsedCount() = 0;                                                             // 3
    virtual uint64_t GetFreeCount() = 0;                                                             // 4
    virtual uint64_t GetZoneStart() = 0;                                                             // 5
    virtual uint64_t GetZoneLength() = 0;                                                            // 6
    virtual status_t ReadBits(void* dst, uint64_t byteOffset, uint64_t byteCount) = 0;               // 7
    virtual bool IsRangeFree(uint64_t first, uint64_t count) = 0;                                    // 8
    virtual bool IsRangeUsed(uint64_t first, uint64_t count) = 0;                                    // 9
    // Length found (0 = none); *first is written only when a run is found.
    // limit: null for the bit count. The reserved zone is never returned.
    virtual uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint32_t flags,
                              uint64_t* first) = 0;                                                  // 10
    // The caller clears only set bits and sets only clear bits: the counts
    // follow the range lengths without reading the bits.
    virtual void ClearRange(uint64_t first, uint64_t count) = 0;                                     // 11
    virtual void SetRange(uint64_t first, uint64_t count) = 0;                                       // 12
    virtual status_t Flush(const BitmapIo* io, void* context) = 0;                                   // 13
    virtual status_t Resize(uint64_t bitCount) = 0;                                                  // 14
    virtual void SetZone(uint64_t first, uint64_t count) = 0;                                        // 15
protected:
    ~IBitmap() = default;
};

// Image size in bytes of a bitmap of bitCount bits: the bits in bytes rounded
// up to a multiple of 8 (0x20000000 beyond 0xFFFFFFF8 bits).
uint64_t BitmapImageBytes(uint64_t bitCount);

// 0 when both images are equal, 1 when they differ (in size or content), -1
// when reading one fails.
int CompareBitmaps(IBitmap* a, IBitmap* b);

// The bitmap cut into pages of at most 4096 bytes. A page that is all set or
// all clear holds no memory; every page keeps a 16-bit count of its clear bits.
//
// The owner builds the object (CMemBased<CSpBitmap>::New, or as a member),
// sets the log, change callback and flags, then calls Init. One caller at a
// time; no locks.
class CSpBitmap final : public IBitmap, public CMemBased<CSpBitmap>, public BitmapFuncs {
public:
    explicit CSpBitmap(IMemoryManager* mm, ILog* log = nullptr);
    ~CSpBitmap();
    CSpBitmap(const CSpBitmap&) = delete;
    CSpBitmap& operator=(const CSpBitmap&) = delete;

    // Page size: a power of two of at least 8 bytes, clipped to 4096.
    status_t Init(uint64_t bitCount, uint32_t pageBytes, const BitmapIo* io, void* context) override;
    void Destroy() override;
    bool IsDirty() override { return m_dirty; }
    uint64_t GetUsedCount() override { return m_bitCount - m_freeCount; }
    uint64_t GetFreeCount() override { return m_freeCount; }
    uint64_t GetZoneStart() override { return m_zoneStart; }
    uint64_t GetZoneLength() override { return m_zoneEnd - m_zoneStart; }
    status_t ReadBits(void* dst, uint64_t byteOffset, uint64_t byteCount) override;
    bool IsRangeFree(uint64_t first, uint64_t count) override;
    bool IsRangeUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint32_t flags,
                      uint64_t* first) override;
    void ClearRange(uint64_t first, uint64_t count) override;
    void SetRange(uint64_t first, uint64_t count) override;
    status_t Flush(const BitmapIo* io, void* context) override;
    status_t Resize(uint64_t bitCount) override;
    void SetZone(uint64_t first, uint64_t count) override;

    // Set before Init.
    void SetLog(ILog* log) { m_log = log; }
    void SetChangeCallback(BitmapChangeFn fn, void* context) {
        m_changeFn = fn;
        m_changeContext = context;
    }
    void SetMsbFirst(bool on) { m_msbFirst = on; }
    // Bits after the last bit, up to the next multiple of 64, read and are
    // written as set (else as clear).
    void SetTailSet(bool on) { m_tailSet = on; }

    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t GetPageCount() const { return m_pageCount; }
    uint64_t GetPagesWithStorage() const { return m_pagesWithStorage; }

    // Run of clear (set) bits from first, at most max, across pages.
    uint64_t GetFreeRunLength(uint64_t first, uint64_t max);
    uint64_t GetUsedRunLength(uint64_t first, uint64_t max);

    // Page-level workers: (page, offset in page, length, argument) -> go on.
    using PageOp = bool (CSpBitmap::*)(uint64_t page, uint32_t offset, uint32_t length, void* arg);
    // Calls op on each page piece of [first, first + count) in ascending order
    // (cut at the bit count) until it answers false. False when first is at or
    // past the bit count or a call answered false.
    bool ForEachPage(uint64_t first, uint64_t count, PageOp op, void* arg);
    // The bodies of ClearRange, SetRange, IsRangeFree and IsRangeUsed; used
    // with ForEachPage they skip the change callback.
    bool ClearInPage(uint64_t page, uint32_t offset, uint32_t length, void* arg);
    bool SetInPage(uint64_t page, uint32_t offset, uint32_t length, void* arg);
    bool PageRangeIsClear(uint64_t page, uint32_t offset, uint32_t length, void* arg);
    bool PageRangeIsSet(uint64_t page, uint32_t offset, uint32_t length, void* arg);

    // Gives back every page's storage; unless keepTables also both tables.
    // The bitmap must be initialised again before any other use.
    void ReleasePages(bool keepTables);
    // Makes this bitmap a copy of src (same bit count and page size); the
    // copied pages are clean. False without memory (this bitmap is then
    // released and must be initialised again).
    bool CopyFrom(const CSpBitmap& src);
    // Exchanges contents with a bitmap of the same bit count and page size.
    void Swap(CSpBitmap& other);

private:
    uint32_t PageBits(uint64_t page) const { return page + 1 == m_pageCount ? m_lastPageBits : m_pageBits; }
    uint8_t* Storage(uint64_t page) const { return reinterpret_cast<uint8_t*>(m_pages[page] & ~1ull); }
    uint32_t PageBytes() const { return m_pageBits / 8; }
    void FreePages();
    void FreeTables();
    uint64_t RunLength(uint64_t first, uint64_t max, bool set);
    // One scan of [from, to) for `wanted` clear bits outside the zone.
    bool ScanPass(uint64_t from, uint64_t to, uint64_t wanted, uint64_t* found, uint64_t* longest,
                  uint64_t* longestStart);
    void FixTail(uint8_t* pageData, uint32_t bits);

    uint64_t m_bitCount = 0;
    BitmapChangeFn m_changeFn = nullptr;
    void* m_changeContext = nullptr;
    ILog* m_log;
    uint64_t* m_pages = nullptr;        // storage address | dirty mark (bit 0)
    uint16_t* m_clearCounts = nullptr;  // clear bits per page
    uint32_t m_pageBits = 0;
    uint8_t m_pageShift = 0;
    uint64_t m_freeCount = 0;
    uint32_t m_lastPageBits = 0;
    uint64_t m_pageCount = 0;
    bool m_tailSet = false;
    bool m_msbFirst = false;
    uint64_t m_pagesWithStorage = 0;
    uint64_t m_zoneStart = 0;
    uint64_t m_zoneEnd = 0;
    bool m_dirty = false;
};

} // namespace api
