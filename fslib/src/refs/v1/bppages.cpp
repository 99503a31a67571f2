// The pages a v1 B+ table's tree occupies, found by a read-only walk.
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"
#include "fslib/refsstatus.h"
#include "refs/v1/bpnode.h"

namespace VORN {

namespace {

// Inner levels of a tree; no tree is deeper.
constexpr uint32_t kMaxLevels = 64;

} // namespace

// Depth-first walk from an already checked node. Each child's page is appended before its own
// subtree is walked, so parents come before descendants; the root's page is not added here.
api::status_t CmsBPlusTable1::CollectLevel(CmsTrCtx1* ctx, uint8_t* header, uint32_t depth,
                                           std::vector<uint64_t>* pages,
                                           std::vector<std::vector<uint8_t>>* tableRows) {
    const CmsIndexHeader1 h{header};
    if (h.Inner()) {
        // An inner node at level 0 would make the child level below wrap around, and the depth
        // limit stops a reference cycle from recursing without end.
        if (depth >= kMaxLevels || h.Level() == 0) return REFS_DISK_CORRUPT;
        for (uint32_t i = 0; i < h.Count(); ++i) {
            CmsNode1* child = nullptr;
            uint8_t* below = nullptr;
            if (api::status_t st = ReadChild(ctx, refs1::RowOf(h.Row(i)), h.Level() - 1u, 0, &child, &below))
                return st;
            pages->push_back(child->page);
            const api::status_t st = CollectLevel(ctx, below, depth + 1, pages, tableRows);
            // The child stays held through the recursion because below points into its page.
            container->ReleaseNode(ctx, child, st != api::OK);
            if (st) return st;
        }
        return api::OK;
    }
    if (!tableRows) return api::OK;
    for (uint32_t i = 0; i < h.Count(); ++i) {
        const uint8_t* row = h.Row(i);
        if (!(refs1::RowFlags(row) & REFS1_ROW_TABLE_ROOT)) continue;
        const CmsRow r = refs1::RowOf(row);
        // The key bytes are copied, since the leaf is released once this call returns.
        tableRows->emplace_back(r.key, r.key + r.keyLength);
    }
    return api::OK;
}

api::status_t CmsBPlusTable1::CollectPages(CmsTrCtx1* ctx, std::vector<uint64_t>* pages,
                                           std::vector<std::vector<uint8_t>>* tableRows) {
    CmsNode1* root = nullptr;
    uint8_t* record = nullptr;
    uint8_t* header = nullptr;
    uint32_t room = 0;
    if (api::status_t st = ReadRootRecord(ctx, 0, &root, &record, &header, &room)) return st;
    // ReadRootRecord only locates the header; children get the same check in ReadChild.
    api::status_t st = RefsCheckNode1(header, room);
    if (!st) st = CollectLevel(ctx, header, 0, pages, tableRows);
    container->ReleaseNode(ctx, root, st != api::OK);
    return st;
}

} // namespace VORN
