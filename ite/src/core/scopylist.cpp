// The sorted copy list: insertion keeps equal keys in the order of addition.
#include <cstring>
#include "api/trace.h"
#include "ite/copylist.h"

namespace ite {

// Must run before the first Add, which relies on the empty ring closing on its own head.
void SCopyList::Setup(api::IMemoryManager* m, api::ILog* l) {
    mm = m;
    log = l;
    head.next = head.prev = &head;
}

api::status_t SCopyList::Add(const CopyRun& run) {
    // A new chunk is due whenever the earlier ones are full, starting with count 0. If the
    // allocation fails the list is unchanged. Chunks are not moved, so the links between runs stay
    // valid.
    if (count % COPY_CHUNK_RUNS == 0) {
        void* chunk = mm->Alloc(COPY_CHUNK_BYTES, api::MEM_ZERO);
        if (!chunk) return API_ERR(log, api::ERR_NOMEMORY);
        std::memcpy(chunk, &chunks, sizeof chunks);
        chunks = chunk;
    }
    // The first 8 bytes of a chunk hold the pointer to the chunk before it, which Clear follows.
    auto* slots = reinterpret_cast<CopyRun*>(static_cast<uint8_t*>(chunks) + 8);
    CopyRun* r = &slots[count % COPY_CHUNK_RUNS];
    *r = run;
    totalBytes += r->Bytes();
    const uint32_t key = Key(r);
    CopyRun* at = head.next;
    // The index is filled for the first time when count reaches COPY_INDEX_SLOTS. Later additions
    // make it coarser but not wrong, as it only supplies a starting point for the walk.
    if (count >= COPY_INDEX_SLOTS) {
        // The last slot whose key is below the new one.
        uint32_t lo = 0, hi = COPY_INDEX_SLOTS;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (index[mid] && Key(index[mid]) < key) lo = mid + 1;
            else hi = mid;
        }
        if (lo > 0 && index[lo - 1]) at = index[lo - 1];
    }
    while (at != &head && Key(at) <= key) at = at->next;
    r->next = at;
    r->prev = at->prev;
    at->prev->next = r;
    at->prev = r;
    ++count;
    if (count % COPY_INDEX_SLOTS == 0) RebuildIndex();
    return api::OK;
}

void SCopyList::RebuildIndex() {
    // At three times COPY_INDEX_SLOTS runs the step is 3, and the slots point to positions 0, 3, 6
    // and so on.
    const uint32_t step = count / COPY_INDEX_SLOTS;
    uint32_t pos = 0, slot = 0;
    for (CopyRun* r = head.next; r != &head && slot < COPY_INDEX_SLOTS; r = r->next, ++pos)
        if (pos == slot * step) index[slot++] = r;
}

// Only logs overlaps and changes nothing. With 4096-byte clusters, a run of 9 sectors covers 4608
// bytes, so the next key must be at least 2 higher.
void SCopyList::Check() {
    uint64_t sectors = 0;
    uint32_t prevKey = 0, prevLen = 0;
    const uint64_t cs = keySide ? sourceClusterSize : targetClusterSize;
    for (CopyRun* r = First(); r; r = Next(r)) {
        const uint32_t key = Key(r), len = r->length >> 1;
        if (r != First() && prevKey != 0 && prevKey != ZERO_FILL && cs &&
            key < prevKey + (uint64_t(prevLen) * 512 + cs - 1) / cs && log)
            log->Print(api::LOG_T, 6, "SCopyList ERR pc=0x%x pl=0x%x c=0x%x l=0x%x", prevKey, prevLen, key, len);
        prevKey = key;
        prevLen = len;
        sectors += len;
    }
    if (log) log->Print(api::LOG_T, 6, "SCopyList check %d sect(512)=0x%llx", count, static_cast<unsigned long long>(sectors));
}

void SCopyList::Clear() {
    Check();
    uint32_t n = 0;
    while (chunks) {
        void* next;
        std::memcpy(&next, chunks, sizeof next);
        mm->Free(chunks);
        chunks = next;
        ++n;
    }
    if (log)
        log->Print(api::LOG_T, 6, "SCopyList count=%d num=%d size=%lu", count, n,
                   static_cast<unsigned long>(n * COPY_CHUNK_BYTES));
    count = 0;
    head.next = head.prev = &head;
    // The slots point into the chunks just freed.
    std::memset(index, 0, sizeof index);
}

void SCopyList::Reset(uint8_t side, uint64_t sourceCs, uint64_t targetCs, uint32_t source0, uint32_t target0,
                      uint64_t shift, uint64_t sourceSize) {
    // Comes before the new values are stored, because Clear runs Check, which needs the key side
    // and cluster sizes the old runs were added with.
    Clear();
    keySide = side;
    sourceClusterSize = sourceCs;
    targetClusterSize = targetCs;
    sourceCluster0 = source0;
    targetCluster0 = target0;
    sectorShift = shift;
    sourceSectors = sourceSize;
    totalBytes = 0;
}

} // namespace ite
