// Commit of a v1 table group: prepare every registered table, then write
// them back; a failed preparation writes nothing.
#include "fslib/refs1groupcommit.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// The registered tables of a group, each with a reference held.
struct Members {
    explicit Members(api::IMemoryManager* m) : mm(m) {}
    ~Members() {
        for (uint32_t i = 0; i < count; ++i) tables[i]->Release();
        if (tables) mm->Free(tables);
    }
    api::status_t Gather(const CmsTableState1* group) {
        uint64_t n = 0;
        for (const CmsDirtyTableBlock1* b = group->blocks; b; b = b->next)
            for (CmsBPlusTable1* t : b->slots) n += t != nullptr;
        if (!n) return api::OK;
        tables = static_cast<CmsBPlusTable1**>(mm->Alloc(n * sizeof(CmsBPlusTable1*), 0));
        if (!tables) return api::ERR_NOMEMORY;
        for (const CmsDirtyTableBlock1* b = group->blocks; b; b = b->next)
            for (CmsBPlusTable1* t : b->slots) {
                if (!t) continue;
                t->AddRef();
                tables[count++] = t;
            }
        return api::OK;
    }
    api::IMemoryManager* mm;
    CmsBPlusTable1** tables = nullptr;
    uint32_t count = 0;
};

api::status_t Prepare(CmsTrCtx1* ctx, CmsBPlusTable1* t) {
    if (t->tableFlags & REFS1_TABLE_DROPPED) return api::OK;
    if (!dynamic_cast<CmsCowRootContainer*>(t->container)) return REFS_NOT_SUPPORTED;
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
        const api::status_t st = Prepare(ctx, members.tables[i]);
        if (st && !first) first = st;
    }
    if (first) return first;

    for (uint32_t i = 0; i < members.count; ++i) {
        CmsBPlusTable1* t = members.tables[i];
        if (t->tableFlags & REFS1_TABLE_DROPPED) continue;
        // Without the flag the caller writes the committing table itself.
        if (t == table && !(flags & REFS1_COMMIT_ALL)) continue;
        uint32_t pages = 0;
        api::status_t st =
            RefsWriteBackTable1(ctx, t, static_cast<CmsCowRootContainer*>(t->container), wb, &pages);
        if (!st) st = ctx->Commit(false);
        if (written) *written += pages;
        if (st && !first) first = st;
    }
    // A table whose write failed keeps its changed nodes in the cache and
    // the checkpoints refuse to name it until a later pass writes it whole.
    if (!first) {
        // The committing table stays registered when the caller writes it.
        if (flags & REFS1_COMMIT_ALL) table->ForgetGroup();
    }
    return first;
}

} // namespace VORN
