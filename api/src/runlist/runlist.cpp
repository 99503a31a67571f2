/*
 * Keeps a sorted array of runs, each mapping consecutive positions to consecutive targets or to
 * the marker SPARSE. AddRun overrides what a new run covers, then MergeFrom trims and joins the
 * neighbours, which keeps the order that FindIndex needs for its binary search; Lookup, FindFrom
 * and Truncate build on that search. Capacity and limit count bytes, while m_count counts runs.
 * Arithmetic on T wraps, so a run reaching the top of the range ends at 0, and offsets or last
 * positions are compared instead of ends.
 */
#include "api/runlist.h"
#include <cstring>

namespace api {

namespace {

constexpr uint64_t kNone = ~0ull;

inline bool IsPow2(uint64_t v) { return v && !(v & (v - 1)); }

inline uint64_t FloorPow2(uint64_t v) {
    // Comparing with v / 2 keeps p from overflowing. Both 0 and 1 give 1.
    uint64_t p = 1;
    while (p <= v / 2) p <<= 1;
    return p;
}

} // namespace

template <class T>
void RunListT<T>::Init(IMemoryManager* mm, uint64_t byteLimit) {
    // Must come before m_memMgr is replaced, so that the old array goes back to the manager it
    // came from.
    Release();
    m_memMgr = mm;
    m_limit = byteLimit;
}

template <class T>
void RunListT<T>::Release() {
    // The manager and the limit stay set, so the list can be filled again.
    if (m_runs) m_memMgr->Free(m_runs);
    m_runs = nullptr;
    m_count = 0;
    m_capacity = 0;
}

template <class T>
bool RunListT<T>::GetRun(uint64_t index, T* start, T* target, T* length) const {
    if (index >= m_count) return false;
    const Run& r = m_runs[index];
    if (start) *start = r.start;
    if (target) *target = r.target;
    if (length) *length = r.length;
    return true;
}

template <class T>
bool RunListT<T>::FindIndex(T pos, uint64_t* index) const {
    // On a miss, index is where a run starting at pos would go. With runs at 0 and 20 of lengths
    // 10 and 5, position 22 gives true and 1, 12 gives false and 1, and 30 gives false and 2.
    uint64_t dummy;
    if (!index) index = &dummy;
    if (m_count == 0 || pos < m_runs[0].start) {
        *index = 0;
        return false;
    }
    // Subtracting start instead of adding length stays right for a run whose end wraps to 0.
    if (pos - m_runs[0].start < m_runs[0].length) {
        *index = 0;
        return true;
    }
    const Run& last = m_runs[m_count - 1];
    if (pos >= last.start) {
        const bool in = pos - last.start < last.length;
        *index = in ? m_count - 1 : m_count;
        return in;
    }
    // runs[lo].start <= pos < runs[hi].start
    uint64_t lo = 0, hi = m_count - 1;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (m_runs[mid].start <= pos) lo = mid;
        else hi = mid;
    }
    const bool in = pos - m_runs[lo].start < m_runs[lo].length;
    *index = in ? lo : lo + 1;
    return in;
}

template <class T>
bool RunListT<T>::Lookup(T pos, T* target, T* lengthLeft, uint64_t* index, T* runStart) const {
    uint64_t i;
    if (!FindIndex(pos, &i)) return false;
    const Run& r = m_runs[i];
    const T off = pos - r.start;
    // SPARSE is a marker, not a position, so no offset is added to it.
    if (target) *target = r.target == SPARSE ? SPARSE : T(r.target + off);
    if (lengthLeft) *lengthLeft = r.length - off;
    if (index) *index = i;
    if (runStart) *runStart = r.start;
    return true;
}

template <class T>
bool RunListT<T>::FindFrom(T pos, T limit, T* start, T* target, T* length) const {
    uint64_t i;
    if (FindIndex(pos, &i)) {
        const Run& r = m_runs[i];
        const T off = pos - r.start;
        if (start) *start = pos;
        if (target) *target = r.target == SPARSE ? SPARSE : T(r.target + off);
        if (length) *length = r.length - off;
        return true;
    }
    // pos lies in a gap, so i is the next run. The limit is inclusive and tests only where that
    // run starts; the length is not cut to it.
    if (i >= m_count || m_runs[i].start > limit) return false;
    return GetRun(i, start, target, length);
}

template <class T>
bool RunListT<T>::Reserve(uint64_t n) {
    // Without this test the product could wrap and a huge n would pass as a small one.
    if (n > ~0ull / sizeof(Run)) return false;
    const uint64_t bytes = n * sizeof(Run);
    if (m_capacity >= bytes) return true;
    if (!m_memMgr) return false;
    // The old array is freed only once the new one exists, so a failure leaves the list as it was.
    // m_limit plays no part here.
    Run* runs = static_cast<Run*>(m_memMgr->Alloc(bytes, 0));
    if (!runs) return false;
    if (m_count) std::memcpy(runs, m_runs, m_count * sizeof(Run));
    if (m_runs) m_memMgr->Free(m_runs);
    m_runs = runs;
    m_capacity = bytes;
    return true;
}

template <class T>
void RunListT<T>::Truncate(T pos) {
    if (m_count == 0) return;
    const Run& last = m_runs[m_count - 1];
    if (pos >= last.start && pos - last.start >= last.length) return;
    // Emptying, the common case of a list about to be refilled.
    if (pos <= m_runs[0].start) {
        Release();
        return;
    }
    uint64_t i;
    if (FindIndex(pos, &i)) {
        Run& r = m_runs[i];
        // For a run at 20 of length 5, cutting at 22 leaves length 2, while cutting at 20 drops
        // the run whole.
        if (r.start == pos) {
            m_count = i;
        } else {
            r.length = pos - r.start;
            m_count = i + 1;
        }
    } else {
        m_count = i;
    }
    if (m_count == 0) Release();
}

template <class T>
void RunListT<T>::MergeFrom(uint64_t index) {
    if (index >= m_count) return;
    // The run at c wins over those after it: covered ones are dropped, and an overlapping one
    // loses its head. As start, target, length, C {0, 100, 10} turns F {5, 200, 10} into {10, 205,
    // 5}. The loop stops at a gap or at a target that does not continue C, so callers restart it
    // at the next index.
    uint64_t c = index, f = index + 1;
    auto drop = [&](uint64_t at) {
        std::memmove(m_runs + at, m_runs + at + 1, (m_count - at - 1) * sizeof(Run));
        --m_count;
    };
    // Ends are compared by last positions: a run reaching the top of the
    // address space ends at 0.
    while (f < m_count) {
        Run& C = m_runs[c];
        Run& F = m_runs[f];
        const T cEnd = C.start + C.length;
        if (T(F.start - C.start) > C.length) break;
        const T fEnd = F.start + F.length;
        if (T(F.start + (F.length - 1)) <= T(C.start + (C.length - 1))) {
            drop(f);
            continue;
        }
        if (T(F.start - C.start) < C.length) {
            const T cut = cEnd - F.start;
            F.start = cEnd;
            F.length -= cut;
            if (F.target != SPARSE) F.target += cut;
        }
        const bool cSparse = C.target == SPARSE, fSparse = F.target == SPARSE;
        if (cSparse != fSparse) {
            c = f++;
            continue;
        }
        if (!cSparse && F.target != T(C.target + C.length)) break;
        if (C.start == 0 && fEnd == 0) { // one run would not fit its length
            c = f++;
            continue;
        }
        // Also right when fEnd is 0: the subtraction wraps to the true length, as C.start is not 0
        // here.
        C.length = fEnd - C.start;
        drop(f);
    }
}

template <class T>
uint64_t RunListT<T>::GrownCapacity() const {
    // The result is in bytes. Growth is geometric until the runs exceed 64 KiB, then goes in steps
    // of 64 KiB. When the capacity is no power of two, a size of 96 gives 64 << 2 = 256. The limit
    // may push the result below what is needed, so AddRun checks it again.
    const uint64_t size = m_count * sizeof(Run);
    uint64_t c;
    if (m_count == 0) c = 64;
    else if (size > 0x10000) c = m_capacity + 0x10000;
    else if (IsPow2(m_capacity)) c = 2 * m_capacity;
    else c = FloorPow2(size) << 2;
    if (m_capacity < m_limit && c > m_limit) c = m_limit;
    if (m_count == 0 && c < sizeof(Run)) c = sizeof(Run);   // the first array holds one run at least
    return c;
}

template <class T>
void RunListT<T>::InsertAt(uint64_t index, const Run& run) {
    // The array has room: AddRun grows it first when needed.
    std::memmove(m_runs + index + 1, m_runs + index, (m_count - index) * sizeof(Run));
    m_runs[index] = run;
    ++m_count;
}

template <class T>
bool RunListT<T>::AddRun(T s, T t, T n, bool evict) {
    // The new run overrides whatever it overlaps. An empty run changes nothing and succeeds; false
    // means that no array could be obtained.
    if (n == 0) return true;
    const T e = s + n; // 0 for a run reaching the top: ends compare as last positions
    const T eLast = s + (n - 1);
    const bool sparse = t == SPARSE;
    // True when r's mapping, extended to s, yields the same target: {0, 100, 10} is continued at
    // 10 by target 110.
    auto continues = [&](const Run& r) {
        if (sparse || r.target == SPARSE) return sparse && r.target == SPARSE;
        return t == T(r.target + (s - r.start));
    };
    // Decoders add runs in order: a run after the last one that does not
    // continue it is appended as is when the array has room (nothing to
    // search, override or merge); the first run of an empty list likewise.
    if (!(evict && m_limit != NO_LIMIT)) {
        if (m_count == 0) {
            if (m_capacity < sizeof(Run)) {
                const uint64_t cap = GrownCapacity();
                Run* runs = m_memMgr ? static_cast<Run*>(m_memMgr->Alloc(cap, 0)) : nullptr;
                if (!runs) return false;
                if (m_runs) m_memMgr->Free(m_runs);
                m_runs = runs;
                m_capacity = cap;
            }
            m_runs[0] = Run{s, t, n};
            m_count = 1;
            return true;
        }
        const Run& p = m_runs[m_count - 1];
        if (s >= p.start && T(s - p.start) >= p.length && (m_count + 1) * sizeof(Run) <= m_capacity &&
            !(T(p.start + p.length) == s && continues(p))) {
            m_runs[m_count++] = Run{s, t, n};
            return true;
        }
    }
    auto mergeChanged = [&](uint64_t i) {
        // Two passes, because the first may stop between the changed run and the one before it,
        // without reaching those that follow.
        MergeFrom(i == 0 ? 0 : i - 1);
        MergeFrom(i == 0 ? 1 : i);
    };
    bool haveRem = false;
    Run rem{};
    for (;;) {
        uint64_t at = 0; // insertion index
        uint64_t ri = kNone;
        if (m_count && s >= m_runs[0].start) {
            uint64_t i;
            if (FindIndex(s, &i)) {
                ri = i;
            } else {
                // i is at least 1, since s is not below the first start.
                const Run& p = m_runs[i - 1];
                if (T(p.start + p.length) == s && continues(p)) ri = i - 1;
                else at = i;
            }
        }
        if (ri != kNone) {
            Run& r = m_runs[ri];
            const T rEnd = r.start + r.length;
            const T rLast = r.start + (r.length - 1);
            // Joined, unless that makes one run from 0 to the top.
            if (continues(r) && !(r.start == 0 && e == 0)) {
                if (rLast < eLast) r.length = e - r.start;
                mergeChanged(ri);
                break;
            }
            if (eLast < rLast) {
                // The new run ends inside r, so r's tail is set aside. Adding {3, 500, 2} to {0,
                // 100, 10} cuts r to length 3 and saves {5, 105, 5} for later.
                haveRem = true;
                rem = Run{e, r.target == SPARSE ? SPARSE : T(r.target + (e - r.start)), T(rEnd - e)};
            }
            if (s == r.start) {
                // Lengthened in place; a shorter new run is cut back when the
                // remainder is added.
                r.target = t;
                if (rLast < eLast) r.length = e - r.start;
                mergeChanged(ri);
                break;
            }
            r.length = s - r.start;
            at = ri + 1;
        }

        const uint64_t countBefore = m_count;
        if (evict && m_limit != NO_LIMIT && (m_count + 1) * sizeof(Run) >= m_limit) {
            // Forget a third of the runs, away from the insertion point.
            const uint64_t m = m_count, k = m / 3;
            uint64_t from, to;
            if (at < k) {
                from = 0;
                to = 2 * k;
            } else if (at > 2 * k) {
                from = k;
                to = m;
            } else {
                from = k / 2;
                to = 2 * k + k / 2;
            }
            if (from) std::memmove(m_runs, m_runs + from, (to - from) * sizeof(Run));
            m_count = to - from;
            // The shift makes the insertion index stale, so the saved tail goes back in and the
            // search starts over. When only the end was dropped, the index still holds.
            if (from) {
                if (haveRem) {
                    haveRem = false;
                    if (!AddRun(rem.start, rem.target, rem.length, evict)) return false;
                }
                continue;
            }
        }
        const uint64_t need = (countBefore + 1) * sizeof(Run);
        if (m_capacity < need) {
            uint64_t cap = GrownCapacity();
            if (cap < need) cap = need; // a limit below what the runs need
            Run* runs = m_memMgr ? static_cast<Run*>(m_memMgr->Alloc(cap, 0)) : nullptr;
            if (!runs) return false;
            // The copy leaves a gap at the insertion index, which saves moving the later runs a
            // second time.
            if (at) std::memcpy(runs, m_runs, at * sizeof(Run));
            if (m_count > at) std::memcpy(runs + at + 1, m_runs + at, (m_count - at) * sizeof(Run));
            if (m_runs) m_memMgr->Free(m_runs);
            m_runs = runs;
            m_capacity = cap;
            runs[at] = Run{s, t, n};
            ++m_count;
        } else {
            InsertAt(at, Run{s, t, n});
        }
        // The new run overrides those it overlaps, then the runs after it are checked. The run
        // before it needs no pass, as one that continues was lengthened above.
        MergeFrom(at);
        MergeFrom(at + 1);
        break;
    }
    if (haveRem) return AddRun(rem.start, rem.target, rem.length, evict);
    return true;
}

// The member bodies are defined in this source file, so another T needs its own line here to link.
template class RunListT<uint32_t>;
template class RunListT<uint64_t>;

} // namespace api
