// Write-back of a v1 table in a copy-on-write root container.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1noderuns.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refs1table.h"
#include "fslib/refs1writeback.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Inner levels of a tree; no tree is deeper.
constexpr uint32_t kMaxDepth = 64;
// Moving passes of one write-back: each that moves something dirties at
// most a few allocator rows; a table that never settles is damage.
constexpr uint32_t kMaxPasses = 64;

struct Batch {
    explicit Batch(api::IMemoryManager* m) : mm(m) {}
    ~Batch() {
        if (nodes) mm->Free(nodes);
    }
    bool Contains(const CmsNode1* node) const {
        for (uint32_t i = 0; i < count; ++i)
            if (nodes[i] == node) return true;
        return false;
    }
    bool Add(CmsNode1* node) {
        if (Contains(node)) return true;
        if (count == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 16;
            auto* more = static_cast<CmsNode1**>(mm->Alloc(uint64_t{grown} * sizeof(CmsNode1*), 0));
            if (!more) return false;
            if (nodes) {
                std::memcpy(more, nodes, count * sizeof(CmsNode1*));
                mm->Free(nodes);
            }
            nodes = more;
            capacity = grown;
        }
        nodes[count++] = node;
        return true;
    }
    api::IMemoryManager* mm;
    CmsNode1** nodes = nullptr;
    uint32_t count = 0, capacity = 0;
};

struct Pass {
    CmsTrCtx1* ctx;
    const CmsWriteBack1& wb;
    CmsBPlusTable1* table;
    Batch& batch;
    Batch& seen; // every node walked in this pass, so that none is reached twice
    // Sealing pass: checksums are computed, nothing moves any more.
    bool sealing = false;

    // Header, checksum into its describing reference.
    api::status_t Seal(CmsNode1* node, uint8_t* descriptor) {
        RefsWritePageHeader1(node->data, node->page, wb.sequence, wb.identity);
        const CmsChecksumMethod1* m = RefsChecksumMethod1(descriptor[2]);
        if (!m) return REFS_DISK_CORRUPT;
        m->Compute(node->data, REFS1_PAGE_BYTES, 0, descriptor);
        return api::OK;
    }

    // The children of the checked node at h, deepest first; *changed when a
    // child reference in it was rewritten. Moving a node may change others
    // (its new page comes from an allocator whose rows may live in this
    // very table): the moving passes run until one moves nothing, and only
    // then does the sealing pass compute the checksums, children first.
    api::status_t Walk(uint8_t* h, uint32_t depth, bool* changed) {
        const CmsIndexHeader1 header{h};
        if (!header.Inner()) return api::OK;
        if (depth > kMaxDepth) return REFS_DISK_CORRUPT;
        for (uint32_t i = 0; i < header.Count(); ++i) {
            uint8_t* r = header.Row(i);
            CmsRow row{};
            if (!RefsParseRow1(r, api::GetLe32(r), &row) || RefsCheckChildRef1(row)) continue;
            CmsNode1* child = wb.cache->Lookup(api::GetLe64(row.value));
            if (!child) continue;
            // A child link into a page another open table holds: writing it
            // would seal that table's node under this one. A node whose
            // table is gone (kept for its changes) is this tree's.
            if (child->table && child->table != table) return REFS_DISK_CORRUPT;
            child->table = table;
            // A node reached twice would be a cycle or a shared child.
            if (seen.Contains(child)) return REFS_DISK_CORRUPT;
            if (!seen.Add(child)) return api::ERR_NOMEMORY;
            const uint32_t body = api::GetLe32(child->data + REFS1_PAGE_HEADER);
            if (body > REFS1_PAGE_BYTES - REFS1_PAGE_HEADER - REFS1_INDEX_HEADER) return REFS_DISK_CORRUPT;
            uint8_t* ch = child->data + REFS1_PAGE_HEADER + body;
            const uint32_t childRoom = REFS1_PAGE_BYTES - REFS1_PAGE_HEADER - body;
            if (RefsCheckNode1(ch, childRoom)) return REFS_DISK_CORRUPT;
            bool below = false;
            if (api::status_t st = Walk(ch, depth + 1, &below)) return st;
            if (below) child->dirty = true;
            if (!child->dirty) continue;
            uint8_t* value = const_cast<uint8_t*>(row.value);
            if (sealing) {
                // Everything moved in the passes before.
                if (!batch.Contains(child) || api::GetLe64(value) != child->page) return api::ERR_INCONSISTENT;
                if (api::status_t st = Seal(child, value + 8)) return st;
                continue;
            }
            if (api::status_t st = wb.cache->Relocate(ctx, child)) return st;
            if (api::GetLe64(value) != child->page) {
                api::PutLe64(value, child->page);
                *changed = true;
            }
            if (!batch.Contains(child)) {
                if (!batch.Add(child)) return api::ERR_NOMEMORY;
                *changed = true;
            }
        }
        return api::OK;
    }
};

bool FindDirty(void* data, CmsNode1* node) {
    if (!node->dirty) return true;
    *static_cast<bool*>(data) = true;
    return false;
}

bool ByPage(const CmsNode1* a, const CmsNode1* b) { return a->page < b->page; }

} // namespace

namespace {

// cow: the copy-on-write root container whose root page moves with the
// write; none for a table whose root lies in a parent row, where the
// parent's node holds the root and goes with the parent's write.
api::status_t WriteBack(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsContainer1* container, CmsCowRootContainer* cow,
                        const CmsWriteBack1& wb, uint32_t* written) {
    if (written) *written = 0;
    // Half-undone tables never reach the disk.
    if (ctx->volume->refusesWrites) return REFS1_REFUSES_WRITES;
    bool any = false;
    wb.cache->ForEachCachedNode(table, FindDirty, &any);
    if (!any) return api::OK;
    if (api::status_t st = table->StoreCounts(ctx)) return st;
    // The root for change: copied to a page no checkpoint names.
    CmsNode1* root = nullptr;
    uint8_t* area = nullptr;
    uint32_t areaBytes = 0;
    if (api::status_t st = container->ReadRoot(ctx, table, REFS1_READ_UPDATE, &root, &area, &areaBytes)) return st;
    Batch batch(table->GetMemoryManager()), seen(table->GetMemoryManager());
    Pass pass{ctx, wb, table, batch, seen};
    api::status_t st = api::OK;
    // Every root record of the page with a node behind it.
    auto walkRecords = [&](bool* changed) {
        pass.seen.count = 0;
        for (uint64_t r = 0; r + REFS1_ROOT_RECORD + REFS1_INDEX_HEADER <= areaBytes;) {
            const uint64_t index = r + api::GetLe32(area + r);
            if (index + REFS1_INDEX_HEADER > areaBytes) break;
            const uint32_t end = api::GetLe32(area + index + 24);
            if (api::GetLe32(area + r) && end <= areaBytes - index &&
                !RefsCheckNode1(area + index, uint32_t(areaBytes - index)))
                if (api::status_t s = pass.Walk(area + index, 0, changed)) return s;
            if (api::GetLe16(area + r + 8) & REFS1_ROOT_LAST) break;
            const uint64_t next = index + ((uint64_t{end} + 7) & ~uint64_t{7});
            if (next <= r) break;
            r = next;
        }
        return api::OK;
    };
    // Moving passes until one moves nothing; the root moves with them.
    for (uint32_t round = 0;; ++round) {
        if (round == kMaxPasses) {
            st = api::ERR_INCONSISTENT;
            break;
        }
        bool changed = false;
        if ((st = walkRecords(&changed)) != api::OK) break;
        if (cow) {
            if ((st = wb.cache->Relocate(ctx, root)) != api::OK) break;
            if (api::GetLe64(cow->ReferenceForUpdate()) != root->page) {
                api::PutLe64(cow->ReferenceForUpdate(), root->page);
                changed = true;
            }
        }
        if (!changed) break;
    }
    if (!st) {
        pass.sealing = true;
        bool changed = false;
        st = walkRecords(&changed);
    }
    if (!st && cow) {
        st = pass.Seal(root, cow->ReferenceForUpdate() + 8);
        if (!st && !batch.Add(root)) st = api::ERR_NOMEMORY;
    }
    if (!st) {
        std::sort(batch.nodes, batch.nodes + batch.count, ByPage);
        auto* runs = static_cast<CmsWriteBatchEntry1*>(
            table->GetMemoryManager()->Alloc(uint64_t{batch.count} * sizeof(CmsWriteBatchEntry1), 0));
        if (!runs) {
            st = api::ERR_NOMEMORY;
        } else {
            for (uint32_t i = 0; i < batch.count; ++i)
                runs[i] = {batch.nodes[i]->page, 1, batch.nodes[i]->data, table, false, false};
            st = RefsWriteNodeRuns1(runs, batch.count, wb.device, true, nullptr);
            table->GetMemoryManager()->Free(runs);
        }
    }
    if (!st) {
        for (uint32_t i = 0; i < batch.count; ++i) wb.cache->MarkWritten(batch.nodes[i]);
        if (written) *written = batch.count;
        // Every changed node of the table is on the disk now, those a failed
        // pass left behind included.
        if (wb.checkpoints) wb.checkpoints->ClearWriteFailure(table);
    } else if (wb.checkpoints) {
        wb.checkpoints->MarkWriteFailed(st, table);
    }
    container->ReleaseNode(ctx, root, false);
    return st;
}

} // namespace

api::status_t RefsWriteBackTable1(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsCowRootContainer* container,
                                  const CmsWriteBack1& wb, uint32_t* written) {
    return WriteBack(ctx, table, container, container, wb, written);
}

api::status_t RefsWriteBackEmbedded1(CmsTrCtx1* ctx, CmsBPlusTable1* table, const CmsWriteBack1& wb,
                                     uint32_t* written) {
    return WriteBack(ctx, table, table->container, nullptr, wb, written);
}

} // namespace VORN
