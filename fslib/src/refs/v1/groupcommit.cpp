// Commit of a v1 table group: prepare every registered table, then write
// them back; a failed preparation writes nothing.
#include <algorithm>
#include "fslib/refs1groupcommit.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// How deep a table's root lies: 0 in a copy-on-write root container, one
// more for each table row it is kept in. A chain of embedded roots that does
// not end in a copy-on-write root cannot be written (kMaxDepth).
constexpr uint32_t kMaxDepth = 64;
uint32_t Depth(const CmsBPlusTable1* t) {
    uint32_t d = 0;
    while (t && d < kMaxDepth) {
        if (dynamic_cast<CmsCowRootContainer*>(t->container)) return d;
        const auto* row = dynamic_cast<const CmsEmbeddedContainer*>(t->container);
        if (!row) break;
        t = row->ParentTable();
        ++d;
    }
    return kMaxDepth;
}

// The registered tables of a group, each with a reference held and the
// depth of its root, found once per commit.
struct Members {
    struct Entry {
        CmsBPlusTable1* table;
        uint32_t depth;
    };
    explicit Members(api::IMemoryManager* m) : mm(m) {}
    ~Members() {
        for (uint32_t i = 0; i < count; ++i) entries[i].table->Release();
        if (entries) mm->Free(entries);
    }
    api::status_t Gather(const CmsTableState1* group) {
        uint64_t n = 0;
        for (const CmsDirtyTableBlock1* b = group->blocks; b; b = b->next)
            for (CmsBPlusTable1* t : b->slots) n += t != nullptr;
        if (!n) return api::OK;
        entries = static_cast<Entry*>(mm->Alloc(n * sizeof(Entry), 0));
        if (!entries) return api::ERR_NOMEMORY;
        for (const CmsDirtyTableBlock1* b = group->blocks; b; b = b->next)
            for (CmsBPlusTable1* t : b->slots) {
                if (!t) continue;
                t->AddRef();
                entries[count++] = {t, Depth(t)};
            }
        return api::OK;
    }
    api::IMemoryManager* mm;
    Entry* entries = nullptr;
    uint32_t count = 0;
};

api::status_t Prepare(CmsTrCtx1* ctx, CmsBPlusTable1* t, uint32_t depth) {
    if (t->tableFlags & REFS1_TABLE_DROPPED) return api::OK;
    if (depth >= kMaxDepth) return REFS_NOT_SUPPORTED;
    // A root kept in a row: the row must be there for the root to go with it.
    if (!dynamic_cast<CmsCowRootContainer*>(t->container)) {
        CmsNode1* node = nullptr;
        uint8_t* area = nullptr;
        uint32_t bytes = 0;
        if (api::status_t st = t->container->ReadRoot(ctx, t, 0, &node, &area, &bytes)) return st;
        t->container->ReleaseNode(ctx, node, false);
    }
    if (api::status_t st = t->RebalancePass(ctx)) return st;
    return ctx->Commit(false);
}

} // namespace

api::status_t RefsCommitGroup1(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t flags, const CmsWriteBack1& wb,
                               uint32_t* written) {
    if (written) *written = 0;
    if (!flags) flags = REFS1_COMMIT_ALL;
    CmsBPlusTable1* master = table->GroupMaster();
    CmsTableState1* group = master && master->state ? master->state->group : nullptr;
    if (!group) return api::OK;
    Members members(table->GetMemoryManager());
    if (api::status_t st = members.Gather(group)) return st;

    // Every table is prepared; the first failure stops the commit before
    // anything reaches the disk.
    api::status_t first = api::OK;
    for (uint32_t i = 0; i < members.count; ++i) {
        const api::status_t st = Prepare(ctx, members.entries[i].table, members.entries[i].depth);
        if (st && !first) first = st;
    }
    if (first) return first;

    // Deepest roots first: a table kept in a row of another is written
    // before that table, whose write then carries the row with its new root.
    uint32_t deepest = 0;
    for (uint32_t i = 0; i < members.count; ++i) deepest = std::max(deepest, members.entries[i].depth);
    for (uint32_t depth = deepest + 1; depth-- > 0;) {
        for (uint32_t i = 0; i < members.count; ++i) {
            CmsBPlusTable1* t = members.entries[i].table;
            if ((t->tableFlags & REFS1_TABLE_DROPPED) || members.entries[i].depth != depth) continue;
            // Without the flag the caller writes the committing table itself.
            if (t == table && !(flags & REFS1_COMMIT_ALL)) continue;
            uint32_t pages = 0;
            auto* cow = dynamic_cast<CmsCowRootContainer*>(t->container);
            api::status_t st = cow ? RefsWriteBackTable1(ctx, t, cow, wb, &pages)
                                   : RefsWriteBackEmbedded1(ctx, t, wb, &pages);
            if (!st) st = ctx->Commit(false);
            if (written) *written += pages;
            if (st && !first) first = st;
        }
    }
    // A table whose write failed keeps its changed nodes in the cache and
    // the checkpoints refuse to name it until a later pass writes it whole.
    if (!first) {
        // Without either flag the committing table stays registered: the
        // caller writes it and the group with it later.
        if (flags & (REFS1_COMMIT_ALL | REFS1_COMMIT_DISSOLVE)) table->ForgetGroup();
    }
    return first;
}

} // namespace VORN
