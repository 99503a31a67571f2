// Fragment bit set (LSB-first).
#include "fslib/fragbitmap.h"

#include <cstring>

#include "bitmap_common.h"
#include "fslib/bitfuncs.h"
#include "fslib/bitmap.h"
#include "freerun_search.h"

namespace VORN {

namespace {
const BitmapFuncs& LsbFuncs() {
    // Built once on first use and shared by the searches of all bitmaps.
    static const BitmapFuncs funcs = [] {
        BitmapFuncs f;
        f.Init(false);
        return f;
    }();
    return funcs;
}
} // namespace

// Shows the fragments to the free-run search as units. A fragment with a buffer is mixed; one
// without is uniform, and its free count tells which way: 0 is all used, FragBits(i) all free. Any
// other count without a buffer is inconsistent, and View refuses it.
struct FragUnits {
    CFragBitmap* bm;
    uint64_t UnitOf(uint64_t bit) const { return bit >> bm->m_fragLog; }
    uint64_t UnitStart(uint64_t i) const { return i << bm->m_fragLog; }
    uint64_t UnitBits(uint64_t i) const { return bm->FragBits(i); }
    const BitmapFuncs& Funcs() const { return LsbFuncs(); }
    bool View(uint64_t i, detail::UnitKind* kind, const uint8_t** data) const {
        if (bm->m_frags[i]) {
            *kind = detail::UnitKind::Mixed;
            *data = bm->m_frags[i];
            return true;
        }
        const uint16_t c = bm->m_freeCounts[i];
        if (c == 0) *kind = detail::UnitKind::Used;
        else if (c == bm->FragBits(i)) *kind = detail::UnitKind::Free;
        else return false;
        return true;
    }
};

// Also cleans up after a half-done Init, when one table may be null and the fragment count is
// still 0. The fragment size is kept, so Resize can build the map again.
void CFragBitmap::Release() {
    if (m_frags) {
        for (uint64_t i = 0; i < m_fragCount; ++i)
            if (m_frags[i]) m_mm->Free(m_frags[i]);
        m_mm->Free(m_frags);
    }
    if (m_freeCounts) m_mm->Free(m_freeCounts);
    m_frags = nullptr;
    m_freeCounts = nullptr;
    m_fragCount = 0;
    m_bitCount = 0;
    m_lost = 0;
    m_lostFirst = m_lostEnd = 0;
}

uint64_t CFragBitmap::GetFragmentsInMemory() const {
    uint64_t n = 0;
    for (uint64_t i = 0; i < m_fragCount; ++i) n += m_frags[i] != nullptr;
    return n;
}

// Everything starts free, and no bit buffers are allocated: the counts alone say so. With 4096-bit
// fragments, 10000 bits make three fragments, the last with 1808 bits.
api::status_t CFragBitmap::Init(uint64_t bitCount, uint32_t fragmentBytes) {
    Release();
    uint32_t bytes;
    if (!detail::NormaliseUnitBytes(fragmentBytes, &bytes)) return api::ERR_INVALIDARG;
    m_fragBits = uint16_t(bytes * 8);
    m_fragLog = detail::Log2(m_fragBits);
    const uint64_t n = detail::ClampBitCount(bitCount);
    uint64_t count;
    uint32_t last;
    detail::UnitGeometry(n, m_fragBits, &count, &last);
    if (count) {
        // Must be zeroed, since a null entry is what marks a fragment as uniform; the counts are
        // all filled in below.
        m_frags = static_cast<uint8_t**>(m_mm->Alloc(count * sizeof(uint8_t*), api::MEM_ZERO));
        m_freeCounts = static_cast<uint16_t*>(m_mm->Alloc(count * 2, 0));
        if (!m_frags || !m_freeCounts) {
            Release();
            return api::ERR_NOMEMORY;
        }
    }
    m_bitCount = n;
    m_fragCount = count;
    m_lastFragBits = uint16_t(last);
    for (uint64_t i = 0; i < count; ++i) m_freeCounts[i] = FragBits(i);
    return api::OK;
}

// True only if the whole range lies in the map and is free. A range that touches the window of
// lost allocations is refused, whatever its bits say.
bool CFragBitmap::IsFree(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    // Subtracting instead of adding count to first avoids overflow. With a window from 100, a
    // range from 90 touches it at 11 bits but not at 10.
    if (m_lostEnd > m_lostFirst && first < m_lostEnd && (first >= m_lostFirst || count > m_lostFirst - first))
        return false;
    uint64_t pos = first, left = count;
    while (left) {
        if (pos >= m_bitCount) return false; // runs past the last fragment
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        uint64_t n = FragBits(i) - o;
        if (n > left) n = left;
        const uint16_t c = m_freeCounts[i];
        if (c == 0) return false;
        if (m_frags[i]) {
            if (!AreBitsClear(m_frags[i], o, n)) return false;
        } else if (c != FragBits(i)) {
            return false;
        }
        pos += n;
        left -= n;
    }
    return true;
}

// Unlike IsFree, it ignores the part of the range beyond the last bit; only a start beyond it
// gives false.
bool CFragBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    uint64_t pos = first, left = count;
    while (left && pos < m_bitCount) {
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        uint64_t n = FragBits(i) - o;
        if (n > left) n = left;
        const uint16_t c = m_freeCounts[i];
        if (c != 0) {
            if (!m_frags[i] || !AreBitsSet(m_frags[i], o, n)) return false;
        }
        pos += n;
        left -= n;
    }
    return true;
}

// Frees n bits from offset o, all within fragment i. False means that no buffer could be had or
// the count is inconsistent; the fragment is then unchanged.
bool CFragBitmap::FreePiece(uint64_t i, uint32_t o, uint32_t n) {
    const uint32_t bits = FragBits(i);
    const uint16_t c = m_freeCounts[i];
    if (c == bits && !m_frags[i]) return true;
    if (m_frags[i]) {
        // Bits of a lost allocation read free already: freeing them again
        // must not count them, or the fragment turns all free over used bits.
        const uint64_t at = (i << m_fragLog) + o;
        // With 4000 of 4096 bits free, freeing 100 bits of which 50 read free already gives 4050;
        // adding all 100 would pass 4096 and drop a buffer with 46 used bits.
        const uint32_t freed = m_lostEnd > m_lostFirst && at < m_lostEnd && at + n > m_lostFirst
                                   ? uint32_t(CountSetBits(m_frags[i], o, n))
                                   : n;
        if (uint32_t(c) + freed >= bits) {
            m_mm->Free(m_frags[i]);
            m_frags[i] = nullptr;
            m_freeCounts[i] = uint16_t(bits);
            return true;
        }
        ClearBits(m_frags[i], o, n);
        m_freeCounts[i] = uint16_t(c + freed);
        return true;
    } else if (c != 0) {
        return false;
    } else if (n != bits) {
        // A fully used fragment turns mixed: its buffer starts all ones, also past the last valid
        // bit of a short fragment, and the piece is cut out.
        uint8_t* buf = static_cast<uint8_t*>(m_mm->Alloc(m_fragBits / 8, 0));
        if (!buf) return false;
        std::memset(buf, 0xFF, m_fragBits / 8);
        ClearBits(buf, o, n);
        m_frags[i] = buf;
    }
    // A whole used fragment freed at once comes straight here and goes from 0 to all free without
    // a buffer.
    m_freeCounts[i] = uint16_t(c + n);
    return true;
}

// Mirror of FreePiece. The n bits are expected to be free, since the count drops by n without
// looking at them.
bool CFragBitmap::UsePiece(uint64_t i, uint32_t o, uint32_t n) {
    const uint32_t bits = FragBits(i);
    const uint16_t c = m_freeCounts[i];
    if (c == 0 && !m_frags[i]) return true;
    if (m_frags[i]) {
        // No free bit is left, so the buffer goes and the fragment becomes uniform.
        if (c <= n) {
            m_mm->Free(m_frags[i]);
            m_frags[i] = nullptr;
            m_freeCounts[i] = 0;
            return true;
        }
        SetBits(m_frags[i], o, n);
    } else if (c != bits) {
        return false;
    } else if (n != bits) {
        uint8_t* buf = static_cast<uint8_t*>(m_mm->Alloc(m_fragBits / 8, 0));
        if (!buf) return false;
        std::memset(buf, 0, m_fragBits / 8);
        SetBits(buf, o, n);
        m_frags[i] = buf;
    }
    m_freeCounts[i] = uint16_t(c - n);
    return true;
}

// Cuts the range at fragment borders: with 4096-bit fragments, 200 bits from 4000 become 96 in
// fragment 0 and 104 in fragment 1. The first piece that fails ends the work, and the whole rest
// is reported as lost.
void CFragBitmap::MarkFree(uint64_t first, uint64_t count) {
    for (uint64_t pos = first, left = count; left && pos < m_bitCount;) {
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        uint64_t n = FragBits(i) - o;
        if (n > left) n = left;
        if (!FreePiece(i, o, uint32_t(n))) {
            LoseMark(pos, pos + left, false);
            return;
        }
        pos += n;
        left -= n;
    }
}

void CFragBitmap::MarkUsed(uint64_t first, uint64_t count) {
    for (uint64_t pos = first, left = count; left && pos < m_bitCount;) {
        const uint64_t i = pos >> m_fragLog;
        const uint32_t o = uint32_t(pos - (i << m_fragLog));
        uint64_t n = FragBits(i) - o;
        if (n > left) n = left;
        if (!UsePiece(i, o, uint32_t(n))) {
            LoseMark(pos, pos + left, true);
            return;
        }
        pos += n;
        left -= n;
    }
}

// Lost allocations are kept as one window that grows to cover them all, gaps included: [100, 200)
// and [500, 600) become [100, 600). While it is not empty, FindFree finds nothing.
void CFragBitmap::LoseMark(uint64_t first, uint64_t end, bool used) {
    m_lost = 1;
    if (!used) return; // the bits stay used: nothing is handed out twice
    if (end > m_bitCount) end = m_bitCount;
    if (m_lostEnd <= m_lostFirst || first < m_lostFirst) m_lostFirst = first;
    if (end > m_lostEnd) m_lostEnd = end;
}

// Returns the length of the run, or 0 for none, and writes *first only on success. A limit past
// the end is cut to the bit count, and a hint at or past the limit starts from 0.
uint64_t CFragBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const void*, uint32_t flags,
                               uint64_t* first) {
    if (!wanted || !m_fragCount) return 0;
    // After a lost allocation free bits may be in use: no space.
    if (m_lostEnd > m_lostFirst) return 0;
    uint64_t L = limit ? *limit : m_bitCount;
    if (L > m_bitCount) L = m_bitCount;
    if (hint >= L) hint = 0;
    FragUnits units{this};
    detail::FreeRunSearch<FragUnits> search(units, wanted, 0, 0);
    uint64_t start, len;
    if (!search.Search(hint, L, L) || !search.Answer(flags & BITMAP_FIND_WHOLE, &start, &len)) return 0;
    if (flags & BITMAP_FIND_MARK) {
        MarkUsed(start, len);
        // A run that could not be marked is not handed out.
        if (m_lostEnd > m_lostFirst) return 0;
    }
    *first = start;
    return len;
}

// Bits gained are free, bits cut off are forgotten. A map that has no fragment size yet is
// refused.
api::status_t CFragBitmap::Resize(uint64_t newBitCount) {
    const uint64_t n = detail::ClampBitCount(newBitCount);
    if (n == m_bitCount) return api::OK;
    if (!m_fragBits) return api::ERR_INVALIDARG;
    uint64_t nfc;
    uint32_t nlast;
    detail::UnitGeometry(n, m_fragBits, &nfc, &nlast);
    const uint64_t oldFc = m_fragCount;

    auto retable = [&](uint64_t keep) { return detail::RetableFragments(m_mm, nfc, keep, &m_frags, &m_freeCounts); };

    if (n > m_bitCount) {
        // The tables grow before anything else changes, so a failure here leaves the map as it
        // was.
        if (nfc > oldFc && !retable(oldFc)) return api::ERR_NOMEMORY;
        if (oldFc && m_lastFragBits < m_fragBits) {
            const uint64_t i = oldFc - 1;
            const uint32_t oldBits = m_lastFragBits;
            // Growing 10000 bits to 11000 with 4096-bit fragments adds 1000 bits to the last one;
            // growing to 20000 fills it up with 2288, and the rest goes to new fragments.
            const uint32_t added = (nfc == oldFc ? nlast : m_fragBits) - oldBits;
            if (m_frags[i]) {
                // Buffer bits past the old end may be set, as FreePiece fills whole buffers with
                // ones, so they have to be cleared.
                ClearBits(m_frags[i], oldBits, added);
            } else if (m_freeCounts[i] == 0) {
                // An all used fragment turns mixed once free bits join it and needs a buffer; an
                // all free one only gets a larger count.
                uint8_t* buf = static_cast<uint8_t*>(m_mm->Alloc(m_fragBits / 8, api::MEM_ZERO));
                if (!buf) return api::ERR_NOMEMORY;
                SetBits(buf, 0, oldBits);
                m_frags[i] = buf;
            }
            m_freeCounts[i] = uint16_t(m_freeCounts[i] + added);
        }
        for (uint64_t i = oldFc; i < nfc; ++i) {
            m_frags[i] = nullptr;
            m_freeCounts[i] = uint16_t(i + 1 == nfc ? nlast : m_fragBits);
        }
    } else {
        const uint32_t r = uint32_t(n & (m_fragBits - 1u));
        if (r) {
            const uint64_t i = n >> m_fragLog;
            if (m_frags[i]) {
                // The old count includes free bits that are cut off, so it is taken anew from the
                // r bits that stay.
                m_freeCounts[i] = uint16_t(r - CountSetBits(m_frags[i], 0, r));
                // What is left of it may be uniform: uniform fragments hold no memory.
                if (m_freeCounts[i] == 0 || m_freeCounts[i] == r) {
                    m_mm->Free(m_frags[i]);
                    m_frags[i] = nullptr;
                }
            } else if (m_freeCounts[i] != 0) {
                m_freeCounts[i] = uint16_t(r);
            }
        }
        // The buffers past the new end are freed while the old table still holds their pointers.
        for (uint64_t i = nfc; i < oldFc; ++i) {
            if (m_frags[i]) m_mm->Free(m_frags[i]);
            m_frags[i] = nullptr;
        }
        if (!retable(nfc)) return api::ERR_NOMEMORY;
    }
    m_bitCount = n;
    m_fragCount = nfc;
    m_lastFragBits = uint16_t(nlast);
    if (m_lostEnd > n) m_lostEnd = n; // lost allocations past the end go with their bits
    return api::OK;
}

} // namespace VORN
