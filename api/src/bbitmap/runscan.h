// Run bookkeeping shared by the bitmaps' free-run scans: the current clear run,
// the longest one seen, and whether the wanted length is reached.
#pragma once
#include <cstdint>
#include "api/bitrun.h"

namespace api {

class ClearRunScan {
public:
    ClearRunScan(uint64_t wanted, uint64_t* found, uint64_t* longest, uint64_t* longestStart)
        : m_wanted(wanted), m_found(found), m_longest(longest), m_longestStart(longestStart) {}

    // A used bit (or the zone) ends the current run.
    void End() {
        if (m_cur > *m_longest) {
            *m_longest = m_cur;
            *m_longestStart = m_curStart;
        }
        m_cur = 0;
    }
    // Lengthens the current run by len clear bits at 'at'; true once it
    // reaches the wanted length (its start is then in *found).
    bool Add(uint64_t at, uint64_t len) {
        if (m_cur == 0) m_curStart = at;
        if (m_wanted - m_cur <= len) {
            *m_found = m_curStart;
            return true;
        }
        m_cur += len;
        return false;
    }

    // Walks the bits [from, to) of a mapped piece of the bitmap whose first bit
    // is 'base'; true once the wanted length is reached.
    bool Bits(const BitmapFuncs& f, const uint8_t* data, uint64_t base, uint64_t from, uint64_t to) {
        for (uint64_t x = from; x < to;) {
            const uint64_t c = f.getClearRunLength(data, x - base, to - x);
            if (c) {
                if (Add(x, c)) return true;
                x += c;
            }
            if (x < to) {
                End();
                x += f.getSetRunLength(data, x - base, to - x);
            }
        }
        return false;
    }

private:
    uint64_t m_wanted;
    uint64_t* m_found;
    uint64_t* m_longest;
    uint64_t* m_longestStart;
    uint64_t m_cur = 0;
    uint64_t m_curStart = 0;
};

} // namespace api
