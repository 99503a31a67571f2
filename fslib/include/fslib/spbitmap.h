// Sparse bitmap: the bitmap in memory in fragments of at most 4096 bytes; a
// fragment that is all free or all used holds no memory, only its free count.
// File-system family (namespace VORN): the bitmaps a file system keeps of its
// volume. Code outside the file systems tracks with api::CSpBitmap
// (api/bitmap.h), which shares the class name but not the interface.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "fslib/bitmap.h"

namespace VORN {

struct SpUnits;

class CSpBitmap final : public IBitmap, public api::CMemBased<CSpBitmap>, public BitmapFuncs {
public:
    // Made with api::CMemBased<CSpBitmap>::New(mm); the owner sets the flags
    // and the change callback, then calls Init.
    explicit CSpBitmap(api::IMemoryManager* mm);

    // unitBytes: fragment bytes, a power of two (more than 4096 is taken as
    // 4096, less than 8 as 8). Without io the bitmap starts all free.
    api::status_t Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) override;
    void Destroy() override;
    // Stays true once a mark was lost, so that every Flush reports it.
    bool IsDirty() override { return m_changed != 0 || m_lost != 0; }
    uint64_t GetUsedCount() override { return m_bitCount - GetFreeCount(); }
    // The free-reading bits of lost allocations count as used (see MarkLost).
    uint64_t GetFreeCount() override;
    api::status_t GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFirstFree() override;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t* alignment,
                      uint32_t flags, uint64_t* first) override;
    // Counts change without reading bits: MarkFree is for used bits and
    // MarkUsed for free bits only. A mark that finds no memory for a
    // fragment stops there and is lost (see MarkLost).
    void MarkFree(uint64_t first, uint64_t count) override;
    void MarkUsed(uint64_t first, uint64_t count) override;
    // Writes every changed fragment; ERR_NOMEMORY after that when a mark was lost.
    api::status_t Flush(const BitmapIo* io, void* context) override;
    api::status_t Resize(uint64_t newBitCount) override;
    uint64_t GetZoneStart() override { return m_zoneStart; }
    uint64_t GetZoneLength() override { return m_zoneEnd > m_zoneStart ? m_zoneEnd - m_zoneStart : 0; }
    void SetZone(uint64_t start, uint64_t length) override;
    // Lost allocations read used here too.
    void GetFreeRunStats(FreeRunStats* stats) override;
    api::status_t GetUsedCountFrom(uint64_t first, uint64_t* count) override;

    // Piece operations of ApplyToRange: (fragment, offset in it, bit count, argument).
    using PieceOp = bool (CSpBitmap::*)(uint64_t fragment, uint32_t offset, uint32_t count, void* arg);
    // Calls op on each fragment piece of the range until one answers false.
    // False when first is not below the bit count; true for count 0.
    bool ApplyToRange(uint64_t first, uint64_t count, PieceOp op, void* arg);
    // The per-fragment steps of MarkFree/MarkUsed (no change callback) and of IsFree/IsUsed.
    bool FreePiece(uint64_t fragment, uint32_t offset, uint32_t count, void* arg);
    bool UsePiece(uint64_t fragment, uint32_t offset, uint32_t count, void* arg);
    bool IsFreePiece(uint64_t fragment, uint32_t offset, uint32_t count, void* arg);
    bool IsUsedPiece(uint64_t fragment, uint32_t offset, uint32_t count, void* arg);

    // Frees every fragment's memory; without keepTables also both tables.
    void FreeMemory(bool keepTables);
    // Free (used) run from first across fragments, at most limit.
    uint64_t GetFreeRunLength(uint64_t first, uint64_t limit);
    uint64_t GetUsedRunLength(uint64_t first, uint64_t limit);
    // Becomes a copy of source (same bit count, fragment size and bit order); false when memory runs out.
    bool CopyFrom(CSpBitmap* source);
    // Exchanges the contents of two bitmaps of the same geometry.
    void Swap(CSpBitmap* other);
    // Keeps memory for the first budget / fragment-bytes mixed fragments and
    // turns every later mixed fragment all used. Answers the first bit of the
    // first fragment so dropped after fragment 0, or 0.
    uint64_t DropFragments(uint64_t byteBudget);

    void SetChangeCallback(BitmapChangeFn fn, void* context) {
        m_onChange = fn;
        m_onChangeContext = context;
    }
    void SetTailBitsUsed(bool on) { m_tailBitsUsed = on; }
    void SetMsbFirst(bool on) { m_msbFirst = on; }
    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t GetFragmentCount() const { return m_fragCount; }
    uint64_t GetFragmentsInMemory() const { return m_memFragments; }
    uint64_t GetPeakFragmentsInMemory() const { return m_memFragmentsPeak; }
    // A mark stopped for want of memory since Init. A lost free leaves its
    // bits used (they leak); a lost allocation leaves bits free that a file
    // owns, so from then on searches hand nothing out, IsFree, the free runs
    // and GetBits take the span of lost allocations as used, and every Flush
    // answers ERR_NOMEMORY. Only Init clears it.
    bool MarkLost() const { return m_lost != 0; }

protected:
    ~CSpBitmap() = default;
    friend class api::CMemBased<CSpBitmap>;
    friend struct SpUnits;

private:
    static constexpr uint64_t kChanged = 1;
    static constexpr uint8_t kLostAny = 1;
    static constexpr uint8_t kLostUse = 2;

    uint8_t* FragData(uint64_t i) const { return reinterpret_cast<uint8_t*>(m_frags[i] & ~kChanged); }
    uint32_t FragBits(uint64_t i) const { return i + 1 == m_fragCount ? m_lastFragBits : m_fragBits; }
    // Length of the run of free (or used) bits from first, at most limit.
    uint64_t RunLength(uint64_t first, uint64_t limit, bool used);
    uint32_t FragBytes() const { return m_fragBits >> 3; }
    void MarkFragChanged(uint64_t i) {
        m_frags[i] |= kChanged;
        m_changed = 1;
    }
    uint8_t* AllocFrag();
    void FreeFragMemory(uint64_t i);
    void SetFragMemory(uint64_t i, uint8_t* data);
    // Bits of the last fragment from its last valid bit to the next multiple of 64.
    void FixTail(uint8_t* data, uint64_t tailStartBit, uint64_t tailEndBit, bool used);
    void Geometry(uint64_t bitCount, uint64_t* fragCount, uint32_t* lastBits) const;
    // A mark that found no memory: [first, end) stays as it was.
    void LoseMark(uint64_t first, uint64_t end, bool used);
    bool LostUseOverlaps(uint64_t first, uint64_t end) const {
        return (m_lost & kLostUse) && first < m_lostEnd && end > m_lostFirst;
    }
    // The bits from first on that read free inside the span of lost allocations.
    uint64_t LostFreeBits(uint64_t first) const;

    uint64_t m_bitCount = 0;
    BitmapChangeFn m_onChange = nullptr;
    void* m_onChangeContext = nullptr;
    uint64_t* m_frags = nullptr;        // address | changed mark; 0 or 1: no memory
    uint16_t* m_freeCounts = nullptr;
    uint32_t m_fragBits = 0;
    uint8_t m_fragLog = 0;
    uint64_t m_freeCount = 0;
    uint32_t m_lastFragBits = 0;
    uint64_t m_fragCount = 0;
    uint8_t m_tailBitsUsed = 0;
    uint8_t m_msbFirst = 0;
    uint64_t m_memFragments = 0;
    uint64_t m_memFragmentsPeak = 0;
    uint64_t m_zoneStart = 0;
    uint64_t m_zoneEnd = 0;
    uint8_t m_changed = 0;
    uint8_t m_lost = 0;          // kLostAny | kLostUse
    uint8_t m_pieceNoMemory = 0; // set by a piece step that found no memory
    uint64_t m_lostFirst = 0;    // the span of every lost allocation
    uint64_t m_lostEnd = 0;
};

} // namespace VORN
