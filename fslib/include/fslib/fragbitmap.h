// Fragment bit set: a private LSB-first allocation map kept in fragments like
// the sparse bitmap (uniform fragments hold no memory), without callbacks,
// zone or write-back.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

struct FragUnits;

class CFragBitmap {
public:
    explicit CFragBitmap(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CFragBitmap() { Release(); }
    CFragBitmap(const CFragBitmap&) = delete;
    CFragBitmap& operator=(const CFragBitmap&) = delete;

    // All free. fragmentBytes: a power of two (more than 4096 is taken as
    // 4096, less than 8 as 8). OK, ERR_INVALIDARG or ERR_NOMEMORY.
    api::status_t Init(uint64_t bitCount, uint32_t fragmentBytes);
    void Release();
    // False when first is not below the bit count or the range runs past the end.
    bool IsFree(uint64_t first, uint64_t count);
    // False when first is not below the bit count; the part past the end is not looked at.
    bool IsUsed(uint64_t first, uint64_t count);
    // A mark that finds no memory for a fragment stops there and is lost
    // (see MarkLost).
    void MarkFree(uint64_t first, uint64_t count);
    void MarkUsed(uint64_t first, uint64_t count);
    // As IBitmap::FindFree without zone; the fourth argument is ignored.
    // Answers 0 after a lost allocation.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const void* ignored, uint32_t flags,
                      uint64_t* first);
    api::status_t Resize(uint64_t newBitCount);

    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t GetFragmentCount() const { return m_fragCount; }
    // Number of fragments that hold memory.
    uint64_t GetFragmentsInMemory() const;
    // A mark stopped for want of memory since Init. A lost free leaves its
    // bits used; a lost allocation leaves bits free that are in use, so from
    // then on FindFree hands nothing out and IsFree takes the span of lost
    // allocations as used. Only Init clears it.
    bool MarkLost() const { return m_lost != 0; }

private:
    friend struct FragUnits;
    uint32_t FragBits(uint64_t i) const { return i + 1 == m_fragCount ? m_lastFragBits : m_fragBits; }
    bool FreePiece(uint64_t i, uint32_t o, uint32_t n);
    bool UsePiece(uint64_t i, uint32_t o, uint32_t n);
    // The rest [first, end) of a mark whose piece found no memory.
    void LoseMark(uint64_t first, uint64_t end, bool used);

    api::IMemoryManager* m_mm;
    uint8_t** m_frags = nullptr;
    uint16_t* m_freeCounts = nullptr;
    uint64_t m_bitCount = 0;
    uint64_t m_fragCount = 0;
    uint16_t m_fragBits = 0;
    uint16_t m_lastFragBits = 0;
    uint8_t m_fragLog = 0;
    uint8_t m_lost = 0;
    uint64_t m_lostFirst = 0; // the span of every lost allocation (empty: none)
    uint64_t m_lostEnd = 0;
};

} // namespace VORN
