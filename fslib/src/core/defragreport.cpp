// The report every defragmenter hands out: the list of the most fragmented
// objects and its packing behind the statistics.
#include <cstring>
#include "fslib/defrag.h"

namespace VORN {

bool DefragReportTakes(CNameList* head, uint32_t count, uint32_t limit, uint64_t bytes, uint32_t fragments) {
    if (!limit) return false;
    if (count < limit) return true;
    CNameList* after = CNameList::Find(head, bytes, fragments);
    return (after ? after->next : head) != nullptr;
}

api::status_t OfferDefragReport(CNameList** head, uint32_t* count, uint32_t limit, const char* name,
                                uint32_t nameLength, uint64_t bytes, uint32_t fragments, api::IMemoryManager* mm) {
    if (!DefragReportTakes(*head, *count, limit, bytes, fragments)) return api::OK;
    const bool full = *count >= limit;
    CNameList* after = CNameList::Find(*head, bytes, fragments);
    CNameList* added = CNameList::Add(head, after, name, nameLength, mm, full);
    if (!added) return api::ERR_NOMEMORY;
    added->key = bytes;
    added->count = fragments;
    if (!full) ++*count;
    return api::OK;
}

uint64_t WriteDefragReport(const DefragStatistics& stats, const CNameList* list, api::IMemoryManager* mm, void* buffer,
                           uint64_t length) {
    if (!buffer || length < sizeof(DefragStatistics)) return 0;
    uint64_t size = 0;
    void* packed = CNameList::Pack(list, mm, &size);
    if (!packed) return 0;
    std::memcpy(packed, &stats, sizeof(stats));
    const uint64_t n = size < length ? size : length;
    std::memcpy(buffer, packed, n);
    mm->Free(packed);
    return n;
}

} // namespace VORN
