// Repairing an HFS+ B-tree in place: the node map rewritten from the nodes
// the verification found in use, and unused nodes that still hold bytes
// zeroed.
#include <cstring>
#include "api/byteorder.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

api::status_t CHfsTreeChecker::RepairMap(CTreeHfs* t, IBitmap* nodes, api::IMessage* sink) {
    const uint64_t bits = nodes->GetUsedCount() + nodes->GetFreeCount();
    const uint64_t bytes = (bits + 7) / 8;
    if (!bits) return api::OK;
    if (sink) sink->SetTotal(1, &bytes, "Repairing %s (%u bytes)", HfsTreeLabel(t->m_fileId), unsigned(bytes));
    uint64_t at = 0;
    uint32_t next = 0;
    uint8_t chunk[512];
    for (uint32_t steps = 0; steps <= t->m_totalNodes && at < bytes; steps++) {
        HfsNode* m = nullptr;
        if (api::status_t st = t->GetNode(next, false, &m)) return st;
        HfsRecordRef ref;
        if (t->CheckTable(m) || t->GetRecordRef(m, next == 0 ? 2 : 0, &ref)) {
            t->ReleaseNode(m);
            return api::ERR_INCONSISTENT;
        }
        bool changed = false;
        for (uint32_t o = 0; o < ref.size;) {
            const uint32_t n = ref.size - o < sizeof chunk ? ref.size - o : uint32_t(sizeof chunk);
            const uint64_t have = at + o < bytes ? bytes - (at + o) : 0;
            const uint32_t real = have < n ? uint32_t(have) : n;
            std::memset(chunk, 0, sizeof chunk);
            if (real) {
                if (api::status_t st = nodes->GetBits(chunk, at + o, real)) {
                    t->ReleaseNode(m);
                    return st;
                }
            }
            if (std::memcmp(ref.data + o, chunk, n) != 0) {
                std::memcpy(ref.data + o, chunk, n);
                changed = true;
            }
            o += n;
        }
        if (changed) t->MarkDirty(m);
        at += ref.size;
        const uint32_t link = api::GetBe32(m->data);
        t->ReleaseNode(m);
        HfsCheckAdvance(sink, ref.size);
        if (HfsCheckBreak(sink)) return api::ERR_USERBREAK;
        if (!link || link >= t->m_totalNodes) break;
        next = link;
    }
    return t->Flush();
}

api::status_t CHfsTreeChecker::ClearReserved(CTreeHfs* t) {
    HfsNode* n = nullptr;
    if (api::status_t st = t->GetNode(0, false, &n)) return st;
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
        st = t->m_host->TreeForkIo(t->m_fileId, &t->m_runs, true, uint64_t((*unused)[i]) * t->m_nodeSize, zero,
                                   t->m_nodeSize, &done);
        if (!st && done < t->m_nodeSize) st = api::ERR_INCONSISTENT;
        HfsCheckAdvance(sink, 1);
    }
    t->m_mm->Free(zero);
    return st;
}

} // namespace VORN
