// Byte ranges entered inside one interval, answering whether a new range
// overlaps one entered before: how step 1 finds colliding parts of an
// attribute block. Touching ranges are joined.
#include <cstdlib>
#include "extchk_stores.h"

namespace VORN::E2fs {

// Keeps a sorted list of separate ranges, each with its end excluded. region_create sets the
// interval and region_allocate enters ranges one by one, answering 0 when entered, 1 for an
// overlap or an empty length, and -1 when the range leaves the interval or memory runs out;
// region_free releases the whole list.
RegionList* region_create(uint32_t minimum, uint32_t maximum) {
    auto* l = static_cast<RegionList*>(std::malloc(sizeof(RegionList)));
    if (!l) return nullptr;
    *l = {minimum, maximum, nullptr};
    return l;
}

void region_free(RegionList* l) {
    if (!l) return;
    for (RegionEl* r = l->head; r;) {
        RegionEl* next = r->next;
        std::free(r);
        r = next;
    }
    std::free(l);
}

int region_allocate(RegionList* l, uint32_t start, uint32_t length) {
    // Summed in 64 bits: start 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is refused, where
    // 32 bits would wrap to 0x10.
    const uint64_t end = uint64_t(start) + length;
    if (start < l->minimum || end > l->maximum) return -1;
    if (!length) return 1;
    RegionEl* prev = nullptr;
    RegionEl* r = l->head;
    for (; r; prev = r, r = r->next) {
        if ((start >= r->start && start < r->end) || (end > r->start && end <= r->end) ||
            (r->start >= start && r->end <= end))
            return 1;
        if (r->start == end) {
            r->start = start;
            return 0;
        }
        if (r->end == start) {
            // Growing r may reach the next range. With [0,10) and [20,30) held, [10,20) joins both
            // into [0,30), while [10,25) gives 1.
            if (RegionEl* next = r->next) {
                if (next->start < end) return 1;
                if (next->start == end) {
                    r->end = next->end;
                    r->next = next->next;
                    std::free(next);
                    return 0;
                }
            }
            r->end = uint32_t(end);
            return 0;
        }
        if (r->start > start) break;
    }
    auto* n = static_cast<RegionEl*>(std::malloc(sizeof(RegionEl)));
    if (!n) return -1;
    *n = {start, uint32_t(end), r};
    if (prev)
        prev->next = n;
    else
        l->head = n;
    return 0;
}

} // namespace VORN::E2fs
