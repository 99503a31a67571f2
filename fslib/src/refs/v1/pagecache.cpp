// The v1 volume's page cache.
#include <cstring>
#include "fslib/refs1btable.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {
// A retired page whose allocation goes back when its last pin does: by
// then the tree names the copy, so the allocator's own table, changed by
// the free, is not led to the retired page.
constexpr uint32_t kFreeAtRelease = 0x200000;
} // namespace

struct CmsVolumePageCache1::Desc {
    CmsNode1 node;
    uint32_t flags;
    uint64_t newer; // the page a retired node was copied to
    Desc* next;
};

CmsVolumePageCache1::CmsVolumePageCache1(api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                                         CmsCheckpoints1* checkpoints)
    : m_mm(mm), m_device(device), m_checkpoints(checkpoints) {}

CmsVolumePageCache1::~CmsVolumePageCache1() {
    while (m_head) Unlink(m_head);
}

CmsVolumePageCache1::Desc* CmsVolumePageCache1::Find(uint64_t page) const {
    for (Desc* d = m_head; d; d = d->next)
        if (d->node.page == page) return d;
    return nullptr;
}

CmsVolumePageCache1::Desc* CmsVolumePageCache1::Make(CmsBPlusTable1* table, uint64_t page, bool zero) {
    Desc* d = static_cast<Desc*>(m_mm->Alloc(sizeof(Desc), api::MEM_ZERO));
    if (!d) return nullptr;
    d->node.data = static_cast<uint8_t*>(m_mm->Alloc(REFS1_PAGE_BYTES, zero ? api::MEM_ZERO : 0));
    if (!d->node.data) {
        m_mm->Free(d);
        return nullptr;
    }
    d->node.page = page;
    d->node.table = table;
    d->node.level = REFS1_LEVEL_UNKNOWN;
    d->next = m_head;
    m_head = d;
    ++m_count;
    return d;
}

void CmsVolumePageCache1::Unlink(Desc* d) {
    for (Desc** p = &m_head; *p; p = &(*p)->next) {
        if (*p == d) {
            *p = d->next;
            break;
        }
    }
    m_mm->Free(d->node.data);
    m_mm->Free(d);
    --m_count;
}

api::status_t CmsVolumePageCache1::GetPage(CmsTrCtx1*, CmsBPlusTable1* table, uint64_t page, uint32_t flags,
                                           const uint8_t* descriptor, CmsNode1** node) {
    Desc* d = Find(page);
    if (d) {
        if (d->flags & REFS1_PAGE_RETIRED) return REFS_UNSUCCESSFUL;
        if (d->flags & REFS1_PAGE_BAD) return REFS1_CHECKSUM_MISMATCH;
        if (d->flags & REFS1_PAGE_DROPPED) return REFS_STALE;
        ++d->node.pins;
        *node = &d->node;
        return api::OK;
    }
    if (flags & REFS1_READ_CACHED_ONLY) return REFS_MOVED;
    if (page > ~uint64_t{0} / REFS1_PAGE_BYTES) return REFS_DISK_CORRUPT;
    d = Make(table, page, false);
    if (!d) return api::ERR_NOMEMORY;
    const uint64_t at = page * REFS1_PAGE_BYTES;
    api::status_t st = m_device->ReadBytes(&at, d->node.data, REFS1_PAGE_BYTES, 0);
    if (!st && descriptor) {
        if (RefsCheckChecksumInfo1(descriptor, REFS1_PAGE_DESCRIPTOR_BYTES, REFS1_PAGE_BYTES)) {
            st = REFS1_CHECKSUM_MISMATCH;
        } else {
            const CmsChecksumMethod1* m = RefsChecksumMethod1(descriptor[2]);
            st = m ? m->Verify(d->node.data, REFS1_PAGE_BYTES, 0, descriptor, nullptr, nullptr)
                   : REFS1_CHECKSUM_MISMATCH;
        }
    }
    if (!st) st = RefsCheckPageHeader1(d->node.data, page);
    if (st) {
        Unlink(d);
        return st == REFS1_CHECKSUM_MISMATCH ? api::ERR_INCONSISTENT : st;
    }
    ++reads;
    d->node.pins = 1;
    *node = &d->node;
    return api::OK;
}

api::status_t CmsVolumePageCache1::GiveBack(CmsTrCtx1* ctx, CmsBPlusTable1* table, const Desc* d) {
    // A page a checkpoint may still name waits for the next one.
    if (m_checkpoints && !(d->flags & REFS1_PAGE_NEW))
        if (api::status_t st = m_checkpoints->AddPendingFree(ctx, d->node.page, 1)) return st;
    if (table && table->allocator) table->allocator->FreePage(ctx, table, d->node.page);
    return api::OK;
}

// A copy, once made, stays whatever the change that made it becomes: its
// tree names it from then on, and row changes are undone inside it. So the
// page it takes, and the page it leaves, change hands for good; were the
// allocation undone, the page named as the node could be handed out again.
api::status_t CmsVolumePageCache1::AllocateForCopy(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page) {
    CmsUndoRecord1* mark = ctx ? ctx->UndoHead() : nullptr;
    const api::status_t st = table->allocator->AllocatePage(ctx, table, page);
    // Inside the allocator's own allocation the page lands in its working
    // set, which that allocation writes to the table with undo of its own:
    // dropping only the counters' half would part them from the rows.
    if (!st && ctx && !table->allocator->MidAllocation()) ctx->DropUndoRecords(mark);
    if (!st && table->allocator->MidAllocation()) table->allocator->HoldCopyPage(*page, true);
    return st;
}

void CmsVolumePageCache1::FreeForGood(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t page) {
    CmsUndoRecord1* mark = ctx ? ctx->UndoHead() : nullptr;
    table->allocator->HoldCopyPage(page, false);
    table->allocator->FreePage(ctx, table, page);
    if (ctx && !table->allocator->MidAllocation()) ctx->DropUndoRecords(mark);
}

api::status_t CmsVolumePageCache1::GetPageForWrite(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page,
                                                   uint32_t flags, CmsNode1** node, CmsNode1** older) {
    *older = nullptr;
    CmsNode1* cur = nullptr;
    if (api::status_t st = GetPage(ctx, table, *page, flags, nullptr, &cur)) return st;
    Desc* d = Find(*page);
    if (cur->dirty || (d->flags & (REFS1_PAGE_NO_RELOCATE | REFS1_PAGE_NEW))) {
        *node = cur;
        return api::OK;
    }
    // First change since the write-back: the node moves to a new page.
    if (!table || !table->allocator) {
        ReleaseNode(ctx, cur, false);
        return REFS_NOT_SUPPORTED;
    }
    uint64_t fresh = 0;
    if (api::status_t st = AllocateForCopy(ctx, table, &fresh)) {
        ReleaseNode(ctx, cur, false);
        return st;
    }
    if ((d->flags & REFS1_PAGE_RETIRED) && d->newer) {
        // Taking the page changed the allocator's own table, which copied
        // this very node already: that copy holds the change, the page goes
        // back.
        FreeForGood(ctx, table, fresh);
        const uint64_t newer = d->newer;
        ReleaseNode(ctx, cur, false);
        if (api::status_t st = GetPage(ctx, table, newer, REFS1_READ_CACHED_ONLY, nullptr, node)) return st;
        *page = newer;
        return api::OK;
    }
    Desc* copy = Find(fresh) ? nullptr : Make(table, fresh, false);
    if (!copy) {
        FreeForGood(ctx, table, fresh);
        ReleaseNode(ctx, cur, false);
        return Find(fresh) ? REFS_STALE : api::ERR_NOMEMORY;
    }
    // A page a checkpoint may still name waits for the next one.
    if (api::status_t st = m_checkpoints ? m_checkpoints->AddPendingFree(ctx, cur->page, 1) : api::OK) {
        Unlink(copy);
        FreeForGood(ctx, table, fresh);
        ReleaseNode(ctx, cur, false);
        return st;
    }
    std::memcpy(copy->node.data, cur->data, REFS1_PAGE_BYTES);
    api::PutLe64(copy->node.data, fresh);
    copy->node.level = cur->level;
    copy->node.checked = cur->checked;
    copy->node.dirty = true;
    copy->node.pins = 1;
    copy->flags = REFS1_PAGE_NEW;
    d->flags |= REFS1_PAGE_RETIRED | kFreeAtRelease;
    d->newer = fresh;
    ++copies;
    *page = fresh;
    *node = &copy->node;
    *older = cur;
    return api::OK;
}

api::status_t CmsVolumePageCache1::NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) {
    if (!table || !table->allocator) return REFS_NOT_SUPPORTED;
    uint64_t page = 0;
    if (api::status_t st = table->allocator->AllocatePage(ctx, table, &page)) return st;
    Desc* d = Find(page) ? nullptr : Make(table, page, true);
    if (!d) {
        table->allocator->FreePage(ctx, table, page);
        return api::ERR_NOMEMORY;
    }
    static const uint8_t kNoIdentity[16]{};
    RefsWritePageHeader1(d->node.data, page, 0, kNoIdentity);
    d->flags = REFS1_PAGE_NEW;
    d->node.dirty = true;
    d->node.pins = 1;
    *node = &d->node;
    return api::OK;
}

CmsNode1* CmsVolumePageCache1::CachedNode(CmsBPlusTable1* table, uint64_t page) {
    Desc* d = Find(page);
    if (!d || d->node.table != table || (d->flags & (REFS1_PAGE_DROPPED | REFS1_PAGE_RETIRED | REFS1_PAGE_BAD)))
        return nullptr;
    ++d->node.pins;
    return &d->node;
}

void CmsVolumePageCache1::ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) {
    for (Desc* d = m_head; d; d = d->next)
        if (d->node.table == table && !(d->flags & (REFS1_PAGE_DROPPED | REFS1_PAGE_RETIRED)) && !fn(data, &d->node))
            return;
}

void CmsVolumePageCache1::ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool) {
    Desc* d = Find(node->page);
    if (!d || &d->node != node) return;
    if (node->pins) --node->pins;
    if (node->pins) return;
    if (d->flags & REFS1_PAGE_DROPPED) {
        static_cast<void>(GiveBack(ctx, node->table, d));
        Unlink(d);
    } else if (d->flags & REFS1_PAGE_RETIRED) {
        CmsBPlusTable1* table = node->table;
        const uint64_t page = node->page;
        const bool free = d->flags & kFreeAtRelease;
        Unlink(d);
        if (free && table && table->allocator) FreeForGood(ctx, table, page);
    }
}

void CmsVolumePageCache1::ForgetTable(const CmsBPlusTable1* table) {
    for (Desc* d = m_head; d; d = d->next)
        if (d->node.table == table) d->node.table = nullptr;
}

void CmsVolumePageCache1::MarkNodeDropped(CmsTrCtx1*, CmsNode1* node) {
    if (Desc* d = Find(node->page); d && &d->node == node) d->flags |= REFS1_PAGE_DROPPED;
}

api::status_t CmsVolumePageCache1::NewPage(CmsBPlusTable1* table, uint64_t page) {
    if (Find(page)) return REFS_NAME_COLLISION;
    Desc* d = Make(table, page, true);
    if (!d) return api::ERR_NOMEMORY;
    static const uint8_t kNoIdentity[16]{};
    RefsWritePageHeader1(d->node.data, page, 0, kNoIdentity);
    d->flags = REFS1_PAGE_NEW;
    d->node.dirty = true;
    return api::OK;
}

api::status_t CmsVolumePageCache1::Relocate(CmsTrCtx1* ctx, CmsNode1* node) {
    Desc* d = Find(node->page);
    if (!d || &d->node != node) return REFS_NOT_FOUND;
    if (d->flags & (REFS1_PAGE_NEW | REFS1_PAGE_NO_RELOCATE)) return api::OK;
    CmsBPlusTable1* table = node->table;
    if (!table || !table->allocator) return REFS_NOT_SUPPORTED;
    // As for a copy, the pages change hands for good: a write-back rolled
    // back after this leaves the node under its new number, which the
    // allocator must not hand out again.
    uint64_t fresh = 0;
    if (api::status_t st = AllocateForCopy(ctx, table, &fresh)) return st;
    if (Find(fresh)) {
        FreeForGood(ctx, table, fresh);
        return REFS_STALE;
    }
    CmsUndoRecord1* mark = ctx ? ctx->UndoHead() : nullptr;
    if (api::status_t st = GiveBack(ctx, table, d)) {
        FreeForGood(ctx, table, fresh);
        return st;
    }
    if (ctx && !table->allocator->MidAllocation()) ctx->DropUndoRecords(mark);
    node->page = fresh;
    api::PutLe64(node->data, fresh);
    d->flags |= REFS1_PAGE_NEW;
    ++copies;
    return api::OK;
}

CmsNode1* CmsVolumePageCache1::Lookup(uint64_t page) const {
    Desc* d = Find(page);
    return d && !(d->flags & (REFS1_PAGE_DROPPED | REFS1_PAGE_RETIRED)) ? &d->node : nullptr;
}

void CmsVolumePageCache1::MarkWritten(CmsNode1* node) {
    if (Desc* d = Find(node->page); d && &d->node == node) {
        d->flags &= ~REFS1_PAGE_NEW;
        node->dirty = false;
    }
}

void CmsVolumePageCache1::Pin(CmsNode1* node) {
    if (Desc* d = Find(node->page); d && &d->node == node) d->flags |= REFS1_PAGE_NO_RELOCATE;
}

bool CmsVolumePageCache1::HasChanges(const CmsBPlusTable1* table) const {
    for (Desc* d = m_head; d; d = d->next)
        if (d->node.table == table && d->node.dirty && !(d->flags & (REFS1_PAGE_DROPPED | REFS1_PAGE_RETIRED)))
            return true;
    return false;
}

void CmsVolumePageCache1::DropPages(CmsBPlusTable1* table, bool discardChanges) {
    for (Desc* d = m_head; d;) {
        Desc* next = d->next;
        // A clean page of a table with changes stays: the write-back reaches
        // the changed nodes through it.
        if ((!table || d->node.table == table) && !d->node.pins &&
            (discardChanges || (!d->node.dirty && !HasChanges(d->node.table))))
            Unlink(d);
        d = next;
    }
}

} // namespace VORN
