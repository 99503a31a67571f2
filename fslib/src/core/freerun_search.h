// First-fit search for a free run over a bitmap kept in equal units
// (fragments or windows), shared by the file-system bitmaps.
#pragma once
#include <cstdint>
#include "fslib/bitfuncs.h"

namespace VORN::detail {

enum class UnitKind { Used, Free, Mixed };

// Source: uint64_t UnitOf(uint64_t bit); uint64_t UnitStart(uint64_t index);
//         uint64_t UnitBits(uint64_t index);
//         bool View(uint64_t index, UnitKind* kind, const uint8_t** data) (false: error);
//         const BitmapFuncs& Funcs().
// A pass carries a free run from unit to unit; a run ended by used bits, the
// zone or the pass's end becomes a candidate, which replaces the best one only
// when strictly longer. The search ends as soon as a run holds `wanted` bits.
template <class Source>
class FreeRunSearch {
public:
    FreeRunSearch(Source& src, uint64_t wanted, uint64_t zoneStart, uint64_t zoneEnd)
        : m_src(src), m_wanted(wanted), m_zoneStart(zoneStart), m_zoneEnd(zoneEnd) {}

    // Searches [a, b) outside the zone; false on a source error.
    bool Pass(uint64_t a, uint64_t b) {
        m_runLen = 0;
        if (m_zoneEnd > m_zoneStart) {
            const uint64_t e1 = b < m_zoneStart ? b : m_zoneStart;
            if (a < e1) {
                if (!Segment(a, e1)) return false;
                if (found) return true;
                Close(); // the run is dropped at the zone
            }
            const uint64_t s2 = a > m_zoneEnd ? a : m_zoneEnd;
            if (s2 < b && !Segment(s2, b)) return false;
        } else if (a < b && !Segment(a, b)) {
            return false;
        }
        if (!found) Close();
        return true;
    }

    // A FindFree's search: from the hint to end, then, when nothing was found
    // after a non-zero hint, from 0 to hint + wanted (at most wrapEnd); false
    // on a source error.
    bool Search(uint64_t hint, uint64_t end, uint64_t wrapEnd) {
        if (!Pass(hint, end)) return false;
        if (found || hint == 0) return true;
        uint64_t second = hint + m_wanted;
        if (second < hint || second > wrapEnd) second = wrapEnd;
        return Pass(0, second);
    }

    // The run a FindFree answers: the wanted count where found, else the
    // longest candidate; false for none (or no full run when whole is set).
    bool Answer(bool whole, uint64_t* start, uint64_t* length) const {
        if (found) {
            *start = foundStart;
            *length = m_wanted;
            return true;
        }
        if (whole || !bestLen) return false;
        *start = bestStart;
        *length = bestLen;
        return true;
    }

    bool found = false;
    uint64_t foundStart = 0;
    uint64_t bestStart = 0;
    uint64_t bestLen = 0;

private:
    void Close() {
        if (m_runLen > bestLen) {
            bestStart = m_runStart;
            bestLen = m_runLen;
        }
        m_runLen = 0;
    }

    // Adds n free bits from start (right after the carried run); true once
    // the run reaches the wanted count.
    bool Extend(uint64_t start, uint64_t n) {
        if (!m_runLen) m_runStart = start;
        if (m_runLen + n >= m_wanted) {
            found = true;
            foundStart = m_runStart;
            return true;
        }
        m_runLen += n;
        return false;
    }

    bool Segment(uint64_t a, uint64_t b) {
        const BitmapFuncs& fn = m_src.Funcs();
        uint64_t pos = a;
        while (pos < b) {
            const uint64_t idx = m_src.UnitOf(pos);
            const uint64_t base = m_src.UnitStart(idx);
            uint64_t end = base + m_src.UnitBits(idx);
            if (end > b) end = b;
            UnitKind kind;
            const uint8_t* data = nullptr;
            if (!m_src.View(idx, &kind, &data)) return false;
            if (kind == UnitKind::Used) {
                Close();
            } else if (kind == UnitKind::Free) {
                if (Extend(pos, end - pos)) return true;
            } else {
                uint64_t o = pos - base;
                const uint64_t e = end - base;
                while (o < e) {
                    const uint64_t u = fn.GetSetRunLength(data, o, e - o);
                    if (u) {
                        Close();
                        o += u;
                        if (o >= e) break;
                    }
                    uint64_t cap = e - o;
                    if (cap > m_wanted - m_runLen) cap = m_wanted - m_runLen;
                    const uint64_t f = fn.GetClearRunLength(data, o, cap);
                    if (Extend(base + o, f)) return true;
                    o += f;
                }
            }
            pos = end;
        }
        return true;
    }

    Source& m_src;
    uint64_t m_wanted;
    uint64_t m_zoneStart;
    uint64_t m_zoneEnd;
    uint64_t m_runStart = 0;
    uint64_t m_runLen = 0;
};

} // namespace VORN::detail
