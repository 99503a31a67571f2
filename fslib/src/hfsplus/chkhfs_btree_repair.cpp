// Repairing an HFS+ B-tree in place: the node map rewritten from the nodes
// the verification found in use, and unused nodes that still hold bytes
// zeroed.
#include <cstring>
#include "api/byteorder.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

// Brings a tree's node map, header and node bytes in line with what the check found. The map
// rewrite follows the chain from record 2 of node 0 through record 0 of each linked map node, and
// its step limit ends a chain that loops. Changed nodes are marked dirty in the cache and flushed
// once the rewrite succeeds, while clearing the header's reserved field leaves the flush to the
// caller. Erasing goes past the cache straight to the fork, so it empties the cache first.
api::status_t CHfsTreeChecker::RepairMap(CTreeHfs* t, IBitmap* nodes, api::IMessage* sink) {
    const uint64_t bits = nodes->GetUsedCount() + nodes->GetFreeCount();
    const uint64_t bytes = (bits + 7) / 8;
    if (!bits) return api::OK;
    if (sink) sink->SetTotal(1, &bytes, "Repairing %s (%u bytes)", HfsTreeLabel(t->m_fileId), unsigned(bytes));
    // A record's bits are gathered whole before the node changes: a failed
    // read leaves the cached node as the file holds it.
    auto* want = static_cast<uint8_t*>(t->m_mm->Alloc(t->m_nodeSize, 0));
    if (!want) return api::ERR_NOMEMORY;
    constexpr uint32_t kChunk = 512;
    api::status_t st = api::OK;
    uint64_t at = 0;
    uint32_t next = 0;
    for (uint32_t steps = 0; steps <= t->m_totalNodes && at < bytes; steps++) {
        HfsNode* m = nullptr;
        if ((st = t->GetNode(next, false, &m))) break;
        HfsRecordRef ref;
        if (t->CheckTable(m) || t->GetRecordRef(m, next == 0 ? 2 : 0, &ref) || ref.size > t->m_nodeSize) {
            t->ReleaseNode(m);
            st = api::ERR_INCONSISTENT;
            break;
        }
        std::memset(want, 0, ref.size);
        for (uint32_t o = 0; o < ref.size && !st;) {
            const uint32_t n = ref.size - o < kChunk ? ref.size - o : kChunk;
            const uint64_t have = at + o < bytes ? bytes - (at + o) : 0;
            const uint32_t real = have < n ? uint32_t(have) : n;
            // Bytes past the end of the bitmap stay zero from the memset. With 600 bytes in all
            // and a larger first record, the chunk at 0 reads 512 bytes, the one at 512 reads 88,
            // and later ones read nothing.
            if (real) st = nodes->GetBits(want + o, at + o, real);
            o += n;
        }
        if (!st && std::memcmp(ref.data, want, ref.size) != 0) {
            std::memcpy(ref.data, want, ref.size);
            t->MarkDirty(m);
        }
        at += ref.size;
        // The forward link must be read before the node is released, as its data may not outlast
        // that.
        const uint32_t link = api::GetBe32(m->data);
        t->ReleaseNode(m);
        if (st) break;
        HfsCheckAdvance(sink, ref.size);
        if (HfsCheckBreak(sink)) {
            st = api::ERR_USERBREAK;
            break;
        }
        if (!link || link >= t->m_totalNodes) break;
        next = link;
    }
    t->m_mm->Free(want);
    return st ? st : t->Flush();
}

api::status_t CHfsTreeChecker::ClearReserved(CTreeHfs* t) {
    HfsNode* n = nullptr;
    if (api::status_t st = t->GetNode(0, false, &n)) return st;
    // The field lies 30 bytes into the header record, behind the node descriptor. The node is
    // dirtied only if a byte changes.
    uint8_t* reserved1 = n->data + sizeof(HfsNodeDescriptor) + 30;
    if (reserved1[0] || reserved1[1]) {
        reserved1[0] = reserved1[1] = 0;
        t->MarkDirty(n);
    }
    t->ReleaseNode(n);
    return api::OK;
}

api::status_t CHfsTreeChecker::EraseNodes(CTreeHfs* t, const CHfsCheckArray<uint32_t>* unused, api::IMessage* sink) {
    if (!unused->Count()) return api::OK;
    auto* zero = static_cast<uint8_t*>(t->m_mm->Alloc(t->m_nodeSize, api::MEM_ZERO));
    if (!zero) return api::ERR_NOMEMORY;
    const uint64_t total = unused->Count();
    if (sink) sink->SetTotal(1, &total, "Erasing %u unused nodes of %s", unsigned(total), HfsTreeLabel(t->m_fileId));
    // Cached copies of these nodes would be written back over the zeros.
    (void)t->Flush();
    t->DiscardCache();
    api::status_t st = api::OK;
    for (uint32_t i = 0; i < unused->Count() && !st; i++) {
        uint32_t done = 0;
        // The offset is widened before multiplying: node 600000 of 8192 bytes starts at
        // 4915200000, beyond 32 bits. A short write counts as a failure.
        st = t->m_host->TreeForkIo(t->m_fileId, &t->m_runs, true, uint64_t((*unused)[i]) * t->m_nodeSize, zero,
                                   t->m_nodeSize, &done);
        if (!st && done < t->m_nodeSize) st = api::ERR_INCONSISTENT;
        HfsCheckAdvance(sink, 1);
    }
    t->m_mm->Free(zero);
    return st;
}

} // namespace VORN
