// The ext block and inode allocation bitmaps: one manager per kind and
// volume (CExtGroupBitmap) that keeps the superblock and group-descriptor
// counters, the uninitialised-group flags and the bitmap checksums in step,
// over a windowed bitmap (CExtWndBitmap) that holds one group's bitmap in
// memory and knows every other group only by its free count, and the
// sparse bitmap of a volume being grown (CExtSpBitmap). Set bit = used,
// LSB-first, as every ext bitmap.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "fslib/bitmap.h"
#include "fslib/fsobject.h"
#include "fslib/heldmarks.h"

namespace VORN::ExtFS2 {

class CExtSuperBlock;

// FindFree flag beyond BITMAP_FIND_MARK and BITMAP_FIND_WHOLE: search from
// the hint up to the limit only, never from the start again.
inline constexpr uint32_t EXT_FIND_NOWRAP = 0x4;

// Bitmap kinds.
inline constexpr uint32_t EXT_BITMAP_BLOCKS = 0;
inline constexpr uint32_t EXT_BITMAP_INODES = 1;

// One window (a group's bitmap) in memory at a time. A window whose free
// count says all used or all free is never read: its image is made up.
class CExtWndBitmap final : public IBitmap, public UMemBased<CExtWndBitmap>, public BitmapFuncs {
public:
    explicit CExtWndBitmap(api::IMemoryManager* mm);

    // unitBytes: the bytes of one window. With io the free counts start at 0
    // for the owner to fill; without, every bit is free.
    api::status_t Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) override;
    void Destroy() override;
    bool IsDirty() override { return m_dirty != 0 || m_held.Count() != 0; }
    uint64_t GetUsedCount() override { return m_bitCount - m_freeCount; }
    uint64_t GetFreeCount() override { return m_freeCount; }
    // The image as the next Flush leaves it: held marks applied.
    api::status_t GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFirstFree() override;
    // alignment is not used. Flags: BITMAP_FIND_MARK, BITMAP_FIND_WHOLE, EXT_FIND_NOWRAP.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t* alignment,
                      uint32_t flags, uint64_t* first) override;
    // The counts move without looking at the bits: callers pass runs whose
    // bits are all in the other state. What a read or write failure keeps
    // from being applied is held (held used bits read as used, held free
    // ones as used until applied) and applied at the next Flush.
    void MarkFree(uint64_t first, uint64_t count) override;
    void MarkUsed(uint64_t first, uint64_t count) override;
    // Applies the held marks and writes the window in memory. Answers the
    // first failure of a mark since the last Flush that still cannot be
    // applied, else the write status.
    api::status_t Flush(const BitmapIo* io, void* context) override;
    api::status_t Resize(uint64_t newBitCount) override;
    uint64_t GetZoneStart() override { return m_zoneStart; }
    uint64_t GetZoneLength() override { return m_zoneEnd > m_zoneStart ? m_zoneEnd - m_zoneStart : 0; }
    void SetZone(uint64_t start, uint64_t length) override;
    void GetFreeRunStats(FreeRunStats*) override {}
    api::status_t GetUsedCountFrom(uint64_t first, uint64_t* count) override;

    api::status_t LoadWindow(uint64_t index);
    api::status_t StoreWindow();
    // Frees the window buffer and the count table.
    void ReleaseBuffers();

    void SetTailBitsUsed(bool on) { m_tailSet = on ? 1 : 0; }
    void SetLog(api::ILog* log) { m_log = log; }
    void SetFreeCount(uint64_t count) { m_freeCount = count; }
    void SetWindowFreeCount(uint64_t index, uint16_t count) {
        if (index < m_winCount) m_counts[index] = count;
    }
    uint16_t WindowFreeCount(uint64_t index) const { return index < m_winCount ? m_counts[index] : 0; }
    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t WindowCount() const { return m_winCount; }
    uint32_t WindowBits(uint64_t index) const { return index + 1 == m_winCount ? m_lastWinBits : m_winBits; }
    uint64_t CurrentWindow() const { return m_current; }
    // Marks waiting for the next Flush.
    uint32_t HeldCount() const { return m_held.Count(); }

    ~CExtWndBitmap();

private:
    static constexpr uint64_t kNone = ~0ull;

    // The windows as units of the free-run search.
    struct Units;
    void ApplyTail(uint8_t* window, uint64_t index) const;
    // Makes window index current without reading it: used bits outside the
    // part when used is set, free ones otherwise.
    api::status_t Synthesise(uint64_t index, uint32_t partFirst, uint32_t partCount, bool outsideUsed);
    // Marks [first, end) around the held marks; holds what cannot be applied.
    void MarkAround(uint64_t first, uint64_t end, bool used);
    // Marks [first, first + count) in the windows; answers the bits applied.
    uint64_t MarkRange(uint64_t first, uint64_t count, bool used);
    // A held list that could not grow: the failure waits for Flush.
    void Held(bool ok);
    bool ZoneOverlaps(uint64_t first, uint64_t end) const {
        return m_zoneEnd > m_zoneStart && first < m_zoneEnd && end > m_zoneStart;
    }

    uint64_t m_bitCount = 0;
    uint64_t m_freeCount = 0;
    uint32_t m_winBits = 0;
    uint64_t m_winCount = 0;
    uint32_t m_lastWinBits = 0;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferBytes = 0;
    uint16_t* m_counts = nullptr;
    uint64_t m_countsSize = 0;
    uint64_t m_current = kNone;
    uint8_t m_dirty = 0;
    uint8_t m_tailSet = 0;
    uint8_t m_initialised = 0;
    BitmapIo m_io = {nullptr, nullptr};
    void* m_context = nullptr;
    uint64_t m_zoneStart = 0;
    uint64_t m_zoneEnd = 0;
    api::ILog* m_log = nullptr;
    api::status_t m_markError = api::OK; // first failure of a mark, for Flush
    CHeldMarks m_held;
};

// The whole volume's block bitmap in memory while the volume grows: one
// fragment per group, and only fragments that mix used and free bits hold
// memory. Counts always follow the bits actually changed.
class CExtSpBitmap final : public IBitmap, public UMemBased<CExtSpBitmap>, public BitmapFuncs {
public:
    explicit CExtSpBitmap(api::IMemoryManager* mm);

    // unitBytes: the bytes of one fragment (at most 8191, the counts are 16
    // bits wide). With io every fragment is read once; without, all free.
    api::status_t Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) override;
    void Destroy() override;
    // Stays true once a mark was lost, so that every Flush reports it.
    bool IsDirty() override { return m_dirty != 0 || m_outOfMemory != 0; }
    uint64_t GetUsedCount() override { return m_bitCount - GetFreeCount(); }
    // The free-reading bits of lost allocations count as used (see OutOfMemory).
    uint64_t GetFreeCount() override;
    api::status_t GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFirstFree() override;
    // Flags: BITMAP_FIND_MARK, BITMAP_FIND_WHOLE (against the free count
    // alone); a search that finds nothing after the hint goes on from bit 0
    // up to hint + wanted.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t* alignment,
                      uint32_t flags, uint64_t* first) override;
    // A mark that finds no memory for a fragment stops there and is lost
    // (see OutOfMemory).
    void MarkFree(uint64_t first, uint64_t count) override;
    void MarkUsed(uint64_t first, uint64_t count) override;
    // Writes every dirty fragment whole (the last one with its tail bits);
    // ERR_NOMEMORY after that when a mark was lost.
    api::status_t Flush(const BitmapIo* io, void* context) override;
    api::status_t Resize(uint64_t newBitCount) override;
    uint64_t GetZoneStart() override { return m_zoneStart; }
    uint64_t GetZoneLength() override { return m_zoneEnd > m_zoneStart ? m_zoneEnd - m_zoneStart : 0; }
    void SetZone(uint64_t start, uint64_t length) override;
    // Lost allocations read used here too.
    void GetFreeRunStats(FreeRunStats* stats) override;
    api::status_t GetUsedCountFrom(uint64_t first, uint64_t* count) override;

    // Gives back every fragment's memory; without keepTables the tables too.
    void FreeMemory(bool keepTables);
    // A MarkUsed or MarkFree stopped for want of memory since Init (the
    // interface answers no status): the bitmap no longer says what was asked.
    // A lost free leaves its bits used (they leak); a lost allocation leaves
    // bits free that a file owns, so from then on searches hand nothing out,
    // IsFree and GetBits take the span of lost allocations as used, and
    // every Flush answers ERR_NOMEMORY. Only Init clears it.
    bool OutOfMemory() const { return m_outOfMemory != 0; }
    void SetTailBitsUsed(bool on) { m_tailSet = on ? 1 : 0; }
    void SetLog(api::ILog* log) { m_log = log; }
    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t FragmentCount() const { return m_fragCount; }
    uint32_t FragmentBits(uint64_t index) const { return index + 1 == m_fragCount ? m_lastFragBits : m_fragBits; }
    uint16_t FragmentFreeCount(uint64_t index) const { return index < m_fragCount ? m_counts[index] : 0; }
    bool FragmentHasMemory(uint64_t index) const { return index < m_fragCount && Memory(index) != nullptr; }
    uint64_t FragmentsInMemory() const { return m_memFragments; }
    uint64_t PeakFragmentsInMemory() const { return m_memPeak; }

    ~CExtSpBitmap();

private:
    // The fragments as units of the free-run search.
    struct Units;
    // Fragment words: the memory address, with bit 0 as the dirty flag.
    uint8_t* Memory(uint64_t index) const { return reinterpret_cast<uint8_t*>(m_frags[index] & ~uintptr_t(1)); }
    void SetMemory(uint64_t index, uint8_t* memory);
    void Touch(uint64_t index) {
        m_frags[index] |= 1;
        m_dirty = 1;
    }
    // The fragment's image into out (fragment bytes), tail bits applied.
    void Image(uint64_t index, uint8_t* out) const;
    void ApplyTail(uint8_t* image, uint64_t index) const;
    // Sets (used) or clears a part of one fragment; false when memory runs out.
    bool ChangePart(uint64_t index, uint32_t from, uint32_t count, bool used);
    // Drops a fragment's memory once it is all used or all free.
    void Settle(uint64_t index);
    // A mark that found no memory: [first, end) stays as it was.
    void LoseMark(uint64_t first, uint64_t end, bool used);
    bool LostUseOverlaps(uint64_t first, uint64_t end) const {
        return m_lostEnd > m_lostFirst && first < m_lostEnd && end > m_lostFirst;
    }
    // The bits from first on that read free inside the span of lost allocations.
    uint64_t LostFreeBits(uint64_t first) const;
    bool ZoneOverlaps(uint64_t first, uint64_t end) const {
        return m_zoneEnd > m_zoneStart && first < m_zoneEnd && end > m_zoneStart;
    }
    api::status_t Reserve(uint64_t count);

    uint64_t m_bitCount = 0;
    uint64_t m_freeCount = 0;
    uint32_t m_fragBits = 0;
    uint64_t m_fragCount = 0;
    uint32_t m_lastFragBits = 0;
    uintptr_t* m_frags = nullptr;
    uint16_t* m_counts = nullptr;
    uint64_t m_tableSize = 0;
    uint64_t m_memFragments = 0;
    uint64_t m_memPeak = 0;
    uint8_t m_tailSet = 1;
    uint8_t m_dirty = 0;
    uint8_t m_outOfMemory = 0;
    uint64_t m_lostFirst = 0; // the span of every lost allocation (empty: none)
    uint64_t m_lostEnd = 0;
    uint64_t m_zoneStart = 0;
    uint64_t m_zoneEnd = 0;
    api::ILog* m_log = nullptr;
};

// The manager of one kind of bitmap of a volume. Public operations take
// block numbers (blocks) or inode numbers (inodes); bit b is block
// s_first_data_block + b or inode b + 1.
class CExtGroupBitmap {
public:
    explicit CExtGroupBitmap(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CExtGroupBitmap();
    CExtGroupBitmap(const CExtGroupBitmap&) = delete;
    CExtGroupBitmap& operator=(const CExtGroupBitmap&) = delete;

    api::status_t Init(CExtSuperBlock* sb, uint64_t bitCount, uint32_t perGroup, uint32_t kind);
    api::status_t MarkUsed(uint64_t first, uint64_t count);
    void MarkFree(uint64_t first, uint64_t count);
    // Length found; *start the first block or inode number. limit: a bit index.
    uint64_t FindFree(uint64_t count, uint64_t hint, const uint64_t* limit, uint32_t flags, uint64_t* start);
    // The first free block or inode number (the bit count when none).
    uint64_t FindFirstFree();
    bool IsFree(uint64_t first, uint64_t count);
    bool IsUsed(uint64_t first, uint64_t count);
    void ApplyPendingFree();
    api::status_t Flush();
    api::status_t Resize(uint64_t newBitCount);
    api::status_t UpdateBitmapChecksum(uint64_t group);
    api::status_t UpdateAllChecksums();
    // Bitmap checksums of every group a run of bits covers, then their descriptor checksums.
    api::status_t UpdateChecksums(uint64_t firstBit, uint64_t count);
    // Bytes of the bitmap image (pending frees applied first).
    api::status_t GetBits(void* buffer, uint64_t byteOffset, uint64_t count);

    CExtWndBitmap* Window() const { return m_bitmap; }
    uint32_t Kind() const { return m_kind; }
    uint32_t PerGroup() const { return m_perGroup; }
    uint64_t PendingStart() const { return m_pendingStart; }
    uint64_t PendingLength() const { return m_pendingLength; }
    uint64_t BitCount() const { return m_bitmap ? m_bitmap->GetBitCount() : 0; }
    // Bit index of a block or inode number.
    uint64_t ToBit(uint64_t number) const;

    static api::status_t ReadGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer);
    static api::status_t WriteGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer);

private:
    api::ILog* Log() const;
    const char* Name() const { return m_kind == EXT_BITMAP_BLOCKS ? "Block" : "Inode"; }
    uint16_t UninitFlag() const;
    // Makes a group's block bitmap real when it is still uninitialised.
    api::status_t InitBlockBitmap(uint64_t group);
    void AddPendingFree(uint64_t bit, uint64_t count);

    api::IMemoryManager* m_memMgr;
    CExtSuperBlock* m_superBlock = nullptr;
    CExtWndBitmap* m_bitmap = nullptr;
    uint32_t m_kind = EXT_BITMAP_BLOCKS;
    uint32_t m_blockSize = 0;
    uint32_t m_perGroup = 0;
    BitmapIo m_io = {&ReadGroupBitmap, &WriteGroupBitmap};
    uint64_t m_pendingStart = 0;
    uint64_t m_pendingLength = 0;
};

} // namespace VORN::ExtFS2
