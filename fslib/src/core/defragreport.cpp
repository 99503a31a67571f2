// The report every defragmenter hands out: the list of the most fragmented
// objects and its packing behind the statistics.
#include <cstring>
#include "fslib/defrag.h"

namespace VORN {

namespace {

// The record after which an object of that rank goes, or null for the head.
CNameList* Rank(CNameList* head, uint64_t bytes, uint32_t fragments, bool byBytes) {
    // The two orders differ only here: by fragments the shared search in CNameList decides, by
    // size the loop below does.
    if (!byBytes) return CNameList::Find(head, bytes, fragments);
    CNameList* after = nullptr;
    // Equal records stay ahead of a newcomer. With (bytes, fragments) records (100,3), (50,9),
    // (50,4), an offer of (50,5) passes the first two and lands before (50,4).
    for (CNameList* n = head; n && (n->key > bytes || (n->key == bytes && n->count >= fragments)); n = n->next)
        after = n;
    return after;
}

} // namespace

// A list with room takes any object; a full one takes it only if its rank puts it ahead of some
// record.
bool DefragReportTakes(CNameList* head, uint32_t count, uint32_t limit, uint64_t bytes, uint32_t fragments,
                       bool byBytes) {
    if (!limit) return false;
    if (count < limit) return true;
    CNameList* after = Rank(head, bytes, fragments, byBytes);
    return (after ? after->next : head) != nullptr;
}

api::status_t OfferDefragReport(CNameList** head, uint32_t* count, uint32_t limit, const char* name,
                                uint32_t nameLength, uint64_t bytes, uint32_t fragments, api::IMemoryManager* mm,
                                bool byBytes) {
    if (!DefragReportTakes(*head, *count, limit, bytes, fragments, byBytes)) return api::OK;
    // Fixed before the insertion: the flag goes to Add and also decides whether the count grows,
    // which stays put at the limit.
    const bool full = *count >= limit;
    CNameList* after = Rank(*head, bytes, fragments, byBytes);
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
    // Pack must leave sizeof(stats) bytes at the head of its block, since the statistics are
    // written over them.
    std::memcpy(packed, &stats, sizeof(stats));
    // A short buffer gets the front part: of 5000 packed bytes, 4096 fit a length of 4096.
    const uint64_t n = size < length ? size : length;
    std::memcpy(buffer, packed, n);
    mm->Free(packed);
    return n;
}

} // namespace VORN
