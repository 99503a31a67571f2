// The object order every defragmenter shares: access keys, the comparison
// of two objects under the sort flags and the in-place quicksort over index
// callbacks.
#include "fslib/defrag.h"

namespace VORN {

namespace {

// 2000-01-01 00:00:00 UTC in 100 ns units since 1601.
constexpr uint64_t kEpoch2000 = 125911584000000000ull;
// Ranges of up to this many elements are finished by selection instead of being partitioned.
constexpr uint64_t kShortRange = 8;
// Enough for one pending range per halving: the sort goes on with the smaller side, so the current
// range holds at most count / 2^depth elements.
constexpr uint32_t kStackDepth = 30;

} // namespace

// Turns an access time into whole seconds since 2000 with the directory flag on top, so one 32-bit
// value carries both. Times before 2000 all give 0 and compare as equal; the cap keeps late times
// from wrapping round to early ones. Ten seconds after the epoch gives 10.
uint32_t DefragAccessKey(uint64_t lastAccess, bool directory) {
    uint64_t seconds = lastAccess < kEpoch2000 ? 0 : (lastAccess - kEpoch2000) / 10000000;
    if (seconds > 0x7FFFFFFF) seconds = 0x7FFFFFFF;
    return static_cast<uint32_t>(seconds) | (directory ? DEFRAG_KEY_DIRECTORY : 0);
}

// Negative means A goes first. Directory placement is tried before size, and size before access
// time; a rule without its flag is passed over, so differing sizes without a size flag leave the
// choice to time. If both flags of a pair are set, the first one tested wins.
int32_t CompareDefragKeys(uint32_t clustersA, uint32_t keyA, uint32_t clustersB, uint32_t keyB, uint64_t sortFlags) {
    const bool dirA = (keyA & DEFRAG_KEY_DIRECTORY) != 0, dirB = (keyB & DEFRAG_KEY_DIRECTORY) != 0;
    if ((sortFlags & (DEFRAG_SORT_DIRS_FIRST | DEFRAG_SORT_DIRS_LAST)) && dirA != dirB) {
        const bool aFirst = (sortFlags & DEFRAG_SORT_DIRS_FIRST) ? dirA : !dirA;
        return aFirst ? -1 : 1;
    }
    if (clustersA != clustersB) {
        if (sortFlags & DEFRAG_SORT_SMALLEST) return clustersA < clustersB ? -1 : 1;
        if (sortFlags & DEFRAG_SORT_LARGEST) return clustersA > clustersB ? -1 : 1;
    }
    const uint32_t timeA = keyA & ~DEFRAG_KEY_DIRECTORY, timeB = keyB & ~DEFRAG_KEY_DIRECTORY;
    if (timeA != timeB) {
        if (sortFlags & DEFRAG_SORT_OLDEST) return timeA < timeB ? -1 : 1;
        if (sortFlags & DEFRAG_SORT_NEWEST) return timeA > timeB ? -1 : 1;
    }
    return 0;
}

// Quicksort over positions 0 to count - 1, without recursion: elements are seen only through the
// two callbacks. Equal elements may change their relative order.
void SortDefragElements(uint64_t count, DefragCompareFn compare, DefragSwapFn swap, void* context) {
    if (count < 2) return;
    int64_t lowStack[kStackDepth], highStack[kStackDepth];
    uint32_t depth = 0;
    int64_t lo = 0, hi = static_cast<int64_t>(count) - 1;
    auto cmp = [&](int64_t a, int64_t b) { return compare(context, static_cast<uint64_t>(a), static_cast<uint64_t>(b)); };
    auto swp = [&](int64_t a, int64_t b) {
        if (a != b) swap(context, static_cast<uint64_t>(a), static_cast<uint64_t>(b));
    };
    for (;;) {
        const int64_t size = hi - lo + 1;
        if (size <= static_cast<int64_t>(kShortRange)) {
            // Selection: the largest goes to the end, the range shrinks.
            for (int64_t end = hi; end > lo; --end) {
                int64_t max = lo;
                for (int64_t p = lo + 1; p <= end; ++p)
                    if (cmp(p, max) > 0) max = p;
                swp(max, end);
            }
        } else {
            // Median of three: after these swaps lo, mid and hi are in order, so the pivot at mid
            // has a bound on either side.
            int64_t mid = lo + size / 2;
            if (cmp(lo, mid) > 0) swp(lo, mid);
            if (cmp(lo, hi) > 0) swp(lo, hi);
            if (cmp(mid, hi) > 0) swp(mid, hi);
            int64_t low = lo, high = hi + 1;
            for (;;) {
                // The upward scan is split at the pivot so that it is not compared with itself:
                // first up to mid, then on from the element behind it.
                if (mid > low) {
                    do ++low;
                    while (low < mid && cmp(low, mid) <= 0);
                }
                if (mid <= low) {
                    do ++low;
                    while (low <= hi && cmp(low, mid) <= 0);
                }
                do --high;
                while (high > mid && cmp(high, mid) > 0);
                if (high < low) break;
                swp(low, high);
                // The swap may have moved the pivot itself; mid follows it, or the scans would
                // compare with another element.
                if (mid == high) mid = low;
            }
            // Elements equal to the pivot are already in place and drop out of the left range.
            // With ten equal elements low ends at 10 and high runs down to 0, so nothing is left
            // to sort after one pass.
            ++high;
            if (mid < high) {
                do --high;
                while (high > mid && cmp(high, mid) == 0);
            }
            if (mid >= high) {
                do --high;
                while (high > lo && cmp(high, mid) == 0);
            }
            // [lo, high] and [low, hi] are left; the larger waits on the stack.
            const bool leftLarger = high - lo >= hi - low;
            int64_t pushLo = leftLarger ? lo : low, pushHi = leftLarger ? high : hi;
            int64_t nextLo = leftLarger ? low : lo, nextHi = leftLarger ? hi : high;
            if (pushLo < pushHi && depth < kStackDepth) {
                lowStack[depth] = pushLo;
                highStack[depth] = pushHi;
                ++depth;
            }
            if (nextLo < nextHi) {
                lo = nextLo;
                hi = nextHi;
                continue;
            }
        }
        if (depth == 0) return;
        --depth;
        lo = lowStack[depth];
        hi = highStack[depth];
    }
}

} // namespace VORN
