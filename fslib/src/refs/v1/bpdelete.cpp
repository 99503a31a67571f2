// Deletion from the v1 B+ table with the merging that follows it (at once for
// auxiliary tables, else in the pass before write-back), root collapse, and
// update in place or by delete and insert.
#include <cstring>
#include "fslib/refs1btable.h"
#include "refs/v1/bpnode.h"

namespace VORN {

namespace {

// Takes rows out of the tree and then repairs the levels above. DeleteKey seeks to the leaf and
// lets DeleteAt unlink the entry. RebalanceAfterDelete then climbs from that leaf:
// MergeWithSibling replaces two neighbours by one new node, and the next turn of the climb
// corrects the parent, again through DeleteAt. CollapseRoot ends the climb when the root has a
// single child that fits into it. RebalancePass starts the same climb from the dirty leaves in the
// cache. The steps share height, nodeCount and the flags of the context, so each structural change
// must adjust the counters in the same step.
constexpr uint32_t kUsable = REFS1_NODE_ROOM - REFS1_INDEX_HEADER; // N - 88
// Bit of ctx->flags that RebalanceAfterDelete raises while it works and returns to the caller's
// setting at its end.
constexpr uint32_t kAccountingMode = 0x1000000;

// Both bits are masked and compared with one, so a table that also carries REFS1_TABLE_ON_REQUEST
// does not count as auxiliary.
bool IsAuxiliary(uint32_t tableFlags) {
    return (tableFlags & (REFS1_TABLE_AUXILIARY | REFS1_TABLE_ON_REQUEST)) == REFS1_TABLE_AUXILIARY;
}

// At least 60 % of the usable area free.
bool Underfull(CmsIndexHeader1 h) {
    // The room comes from the node's own key index end, not from kUsable, so the ratio also holds
    // for a node with less room.
    const uint64_t usable = h.KeyIndexEnd() - REFS1_INDEX_HEADER;
    // Integer form of free / usable >= 0.6, taken in 64 bits. With 1000 usable bytes, 600 free
    // gives 60000 >= 60000 and counts as underfull; 599 does not.
    return uint64_t{h.Free()} * 100 >= usable * 60;
}

// A value too short for a page number gives all ones, which MergeWithSibling then sees as a
// mismatch with its node's page.
uint64_t ChildPage(CmsIndexHeader1 h, uint32_t i) {
    const CmsRow e = refs1::RowOf(h.Row(i));
    return e.valueLength >= 8 ? api::GetLe64(e.value) : ~uint64_t{0};
}

} // namespace

api::status_t CmsBPlusTable1::Delete(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) {
    return DeleteKey(ctx, key, flags | REFS1_SEEK_KEY);
}

// Enlists the table, finds the leaf row and removes it. The position stays held until after the
// rebalance, because that is handed the node it refers to.
api::status_t CmsBPlusTable1::DeleteKey(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) {
    if (api::status_t st = Enlist(ctx)) return st;
    CmsNodeRef1 pos{};
    bool found = false;
    api::status_t st = Seek(ctx, key, &pos, flags | REFS1_SEEK_UPDATE, 0, &found);
    if (st) return st;
    if (!found) st = REFS_NOT_FOUND;
    if (!st) st = DeleteAt(ctx, &pos, false);
    if (!st) {
        // Counted here and not in DeleteAt, which also removes inner entries that are no rows of
        // the table.
        --rowCount;
        st = MarkDirty(ctx, 1);
        if (!st && ctx->RecordsUndo() && (IsAuxiliary(tableFlags) || (container->containerFlags & 2))) {
            // Merging is an optimisation: only a damaged node fails the delete.
            const api::status_t merged = RebalanceAfterDelete(ctx, static_cast<CmsNode1*>(pos.node));
            if (merged == REFS1_CHECKSUM_MISMATCH) st = merged;
        }
    }
    ReleaseNodeRef(ctx, &pos, st != api::OK);
    return st;
}

// Removes one entry, of a leaf or an inner node, without touching rowCount or looking at the fill
// of the node. With forceKind a leaf row gets the same undo type as in auxiliary tables.
api::status_t CmsBPlusTable1::DeleteAt(CmsTrCtx1* ctx, CmsNodeRef1* pos, bool forceKind) {
    CmsIndexHeader1 h{pos->header};
    auto* node = static_cast<CmsNode1*>(pos->node);
    const uint32_t count = h.Count();
    uint32_t index = pos->index;
    if (index >= count) return REFS1_ROOT_SHORT;
    const bool leaf = !h.Inner();
    if (!leaf && index == count - 1) {
        if (count >= 2) {
            // The keyless last entry stays last: it takes the child of the
            // entry before it, which goes instead.
            if (!ctx->SwapChildReferences(refs1::RowOf(h.Row(count - 1)), refs1::RowOf(h.Row(count - 2))))
                return REFS1_ROOT_SHORT;
            // Example: of k1→A, k2→B, keyless→C the last is to go. The swap gives k2→C and
            // keyless→B, and removing index 1 leaves k1→A, keyless→B.
            index = count - 2;
        } else if ((h.Flags() & REFS1_NODE_ROOT) && h.Level() == height) {
            // The root loses its sole child, so it becomes an empty leaf and the tree has height
            // 0. The entry itself is still removed below, and since leaf was read before this
            // change, no undo record is made for it.
            height = 0;
            h.SetLevel(0);
            h.SetFlags(h.Flags() & ~REFS1_NODE_INNER);
        }
    }
    // Rows of leaves are restored by a roll-back; inner entries go with the
    // merges that remove them, which stay.
    if (leaf) {
        // The record is made while the row is still live and before the node changes, so a failure
        // returns with the node untouched.
        const uint32_t type = forceKind || IsAuxiliary(tableFlags) || (container->containerFlags & 2)
                                  ? REFS1_UNDO_ROW_DELETED_INNER
                                  : REFS1_UNDO_ROW_DELETED;
        if (api::status_t st = PushUndo(ctx, type, refs1::RowOf(h.Row(index)))) return st;
    }
    refs1::RemoveEntry(h, index);
    ++node->generation;
    container->MarkNodeChanged(node);
    return api::OK;
}

// Pulls the rows of the root's single child up into the root, which keeps its page. The caller
// must have made sure that there is no second child, since the root's present entries are wiped.
api::status_t CmsBPlusTable1::CollapseRoot(CmsTrCtx1* ctx, CmsNodeRef1* rootPos, CmsNode1* child) {
    CmsIndexHeader1 root{rootPos->header};
    const CmsIndexHeader1 ch = refs1::NodeHeader(child);
    const uint32_t end = root.KeyIndexEnd();
    uint64_t need = 0;
    for (uint32_t i = 0; i < ch.Count(); ++i) need += refs1::Weight(ch.Row(i));
    // Tested before the first change, so that REFS1_NO_FIT leaves both nodes and the height
    // intact. The limit is the root's own room, which may be smaller than the child's.
    if (need > end - REFS1_INDEX_HEADER) return REFS1_NO_FIT;
    // Lowered first because the new height is also the root's level: going from 1 to 0 makes it a
    // leaf, without REFS1_NODE_INNER.
    --height;
    root.Init(end, uint8_t(height), uint8_t(REFS1_NODE_ROOT | (height ? REFS1_NODE_INNER : 0)));
    for (uint32_t i = 0; i < ch.Count(); ++i) {
        const uint8_t* row = ch.Row(i);
        // The keyless flag is carried over, so the last entry of an inner child remains the
        // open-ended one in the root.
        refs1::InsertIntoNode(root, i, refs1::RowOf(row), refs1::RowFlags(row) & REFS1_ROW_KEYLESS, 0);
    }
    container->MarkNodeChanged(static_cast<CmsNode1*>(rootPos->node));
    container->MarkNodeDropped(ctx, child);
    --nodeCount;
    return api::OK;
}

// Tries to join the node at pos with its left (direction 0) or right (direction 1) neighbour under
// the same parent. Both are replaced by a new node whose page goes out through merged. The parent
// is only read here; the caller must redirect its entries. REFS1_NO_SIBLING and REFS1_NO_FIT mean
// that nothing was changed.
api::status_t CmsBPlusTable1::MergeWithSibling(CmsTrCtx1* ctx, CmsNodeRef1* pos, CmsKey1 key, uint32_t level,
                                               int direction, uint64_t* merged, uint32_t* rootRoom) {
    CmsNodeRef1 pp{};
    bool found = false;
    if (api::status_t st = Seek(ctx, key, &pp, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, level + 1, &found)) return st;
    const CmsIndexHeader1 ph{pp.header};
    auto* ours = static_cast<CmsNode1*>(pos->node);
    const uint32_t count = ph.Count(), index = pp.index;
    api::status_t st = api::OK;
    // The key must lead back to the very node being merged; otherwise the neighbours found here
    // would belong to another one.
    if (index >= count || ChildPage(ph, index) != ours->page) st = REFS1_ROOT_SHORT;
    // Signed, so that the left neighbour of index 0 is -1 and not a huge index.
    const int64_t sibling = direction ? int64_t(index) + 1 : int64_t(index) - 1;
    if (!st && (sibling < 0 || sibling >= int64_t(count))) {
        // Tells the caller that this node is the root's sole child and how many bytes the root can
        // hold, which is what a collapse needs.
        if (level + 1 == height && count == 1) *rootRoom = ph.KeyIndexEnd() - REFS1_INDEX_HEADER;
        st = REFS1_NO_SIBLING;
    }
    const uint32_t leftIndex = direction ? index : uint32_t(sibling);
    const CmsRow separator = st ? CmsRow{} : refs1::RowOf(ph.Row(leftIndex));
    // Leaf rows carry their own keys, so a separator costs room only when inner nodes are joined.
    const uint32_t K = level ? separator.keyLength : 0;
    CmsNode1* sib = nullptr;
    uint8_t* sh = nullptr;
    if (!st) st = ReadChild(ctx, refs1::RowOf(ph.Row(uint32_t(sibling))), level, 0x10, &sib, &sh);
    if (st) {
        ReleaseNodeRef(ctx, &pp, false);
        return st;
    }
    const CmsIndexHeader1 oh{pos->header}, sibh{sh};
    const CmsIndexHeader1 left = direction ? oh : sibh, right = direction ? sibh : oh;
    const uint64_t fl = left.Free(), fr = right.Free(), cl = left.Count(), cr = right.Count();
    // If one side is empty nothing but the separator is added to the other, so the stricter tests
    // below do not apply.
    const bool emptyFit = (cl == 0 && fr >= K) || (cr == 0 && fl >= K);
    // First the loose test, then the exact one; the separator a merged inner
    // node takes is stored padded to 8 bytes.
    const bool loose = fl + fr >= uint32_t(kUsable * 120) / 100 + uint64_t{K};
    // Example with 1000 usable bytes and K = 16: the loose test wants 1200 + 16 free bytes in the
    // two nodes. With 700 and 516 it just passes, and the exact sum is 300 + 484 + 16 = 800, so
    // the merged node starts at most about four fifths full.
    const bool exact = (kUsable - fl) + (kUsable - fr) + RefsRound8(K) <= kUsable;
    CmsNode1* target = nullptr;
    if (!emptyFit && !(loose && exact)) st = REFS1_NO_FIT;
    // The new node is had before either old one is given up, so a failure here leaves the tree as
    // it was.
    if (!st) st = container->NewNode(ctx, this, &target);
    if (!st) {
        ++nodeCount;
        CmsIndexHeader1 th = refs1::InitNode(target, uint8_t(level), left.Flags() & REFS1_NODE_INNER);
        for (uint32_t i = 0; i < cl; ++i) {
            const uint8_t* row = left.Row(i);
            CmsRow r = refs1::RowOf(row);
            uint16_t flags = refs1::RowFlags(row) & REFS1_ROW_KEYLESS;
            // The left node's keyless entry no longer ends the node and needs a bound, which is
            // the parent's separator. Left a→1, keyless→2 and right p→3, keyless→4 with separator
            // m become a→1, m→2, p→3, keyless→4.
            if (left.Inner() && i + 1 == cl && K) {
                r.key = separator.key;
                r.keyLength = K;
                flags = 0;
            }
            refs1::InsertIntoNode(th, th.Count(), r, flags, 0);
        }
        for (uint32_t i = 0; i < cr; ++i) {
            const uint8_t* row = right.Row(i);
            refs1::InsertIntoNode(th, th.Count(), refs1::RowOf(row), refs1::RowFlags(row) & REFS1_ROW_KEYLESS, 0);
        }
        container->MarkNodeChanged(target);
        *merged = target->page;
        container->ReleaseNode(ctx, target, false);
        // The old pages are given up after their rows were copied. With the increment above, the
        // merge lowers nodeCount by one.
        container->MarkNodeDropped(ctx, sib);
        container->MarkNodeDropped(ctx, ours);
        nodeCount -= 2;
    }
    // A merge that does not fit is an ordinary outcome, so the sibling is not released as failed.
    // The parent is held until here because separator points into it.
    if (sib) container->ReleaseNode(ctx, sib, st != api::OK && st != REFS1_NO_FIT);
    ReleaseNodeRef(ctx, &pp, false);
    return st;
}

// Climbs from a leaf towards the root for as long as nodes are freed or merged. Roots and nodes
// that are not leaves are left alone. The caller keeps its own reference to node.
api::status_t CmsBPlusTable1::RebalanceAfterDelete(CmsTrCtx1* ctx, CmsNode1* node) {
    if (!node || node->level != 0 || height == 0) return api::OK;
    CmsIndexHeader1 h = refs1::NodeHeader(node);
    if (h.Flags() & REFS1_NODE_ROOT) return api::OK;
    // The row the walk seeks by: the first entry's, or for an empty node the
    // row removed last, whose entry lies just below the key index.
    uint32_t at = 0;
    // RemoveEntry moves the key index up by 4 without erasing the slot. If the index ended at 1000
    // and held one entry at 996, it now starts at 1000 and the old offset can still be read at
    // 996. The size test keeps this read out of the header.
    if (h.Count()) at = h.EntryOffset(0);
    else if (h.KeyIndex() >= REFS1_INDEX_HEADER + 4) at = api::GetLe16(h.h + h.KeyIndex() - 4);
    const uint32_t limit = h.KeyIndex();
    bool sane = at >= REFS1_INDEX_HEADER && uint64_t{at} + REFS1_ROW_HEADER <= limit;
    CmsRow row{};
    if (sane) {
        const uint8_t* r = h.h + at;
        const uint32_t size = refs1::RowSize(r), keyAt = api::GetLe16(r + 4), keyLength = api::GetLe16(r + 6);
        const uint32_t valueAt = api::GetLe16(r + 10), valueLength = api::GetLe32(r + 12);
        // The bytes may be those of a removed row, so each offset and length is checked against
        // the row and the key index before the key is used.
        sane = uint64_t{at} + size <= limit && keyAt >= REFS1_ROW_HEADER && keyAt < size &&
               uint64_t{keyAt} + keyLength <= size && valueAt >= REFS1_ROW_HEADER &&
               uint64_t{valueAt} + valueLength <= size && !refs1::Keyless(r);
        if (sane) row = {keyLength, r + keyAt, 0, nullptr};
    }
    // Comes before the fill test, so a damaged node is reported even when it would not need a
    // merge.
    if (!sane) return REFS1_CHECKSUM_MISMATCH;
    if (!Underfull(h)) return api::OK;
    const uint32_t keepFlags = ctx->flags;
    ctx->flags |= kAccountingMode;
    // The key is used for every seek up to the root, long after the leaf that held it may have
    // been dropped.
    CmsRowBuffer keyCopy(GetMemoryManager());
    api::status_t st = keyCopy.SetRow(row);
    const CmsKey1 key{keyCopy.View().keyLength, keyCopy.View().key};
    CmsNodeRef1 pos{};
    bool found = false;
    if (!st) st = Seek(ctx, key, &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, 0, &found);
    enum { kNone, kMerged, kFreed } action = kNone;
    int direction = 0;
    uint64_t mergedPage = 0;
    // Each turn first corrects the node at this level for what happened to its child, then decides
    // about the node itself.
    for (uint32_t level = 0; !st; ++level) {
        CmsIndexHeader1 ih{pos.header};
        if (level > 0 && action == kMerged) {
            // The right one of the two parent entries survives, since its key bounds the merged
            // node from above. For k1→A, k2→B, keyless→C with B and C merged into M, entry 2
            // becomes keyless→M and entry 1 is deleted, leaving k1→A, keyless→M.
            const uint32_t right = direction ? pos.index + 1 : pos.index;
            if (right == 0 || right >= ih.Count()) {
                st = REFS1_ROOT_SHORT;
                break;
            }
            api::PutLe64(const_cast<uint8_t*>(refs1::RowOf(ih.Row(right)).value), mergedPage);
            pos.index = right - 1;
            st = DeleteAt(ctx, &pos, true);
        } else if (level > 0 && action == kFreed) {
            st = DeleteAt(ctx, &pos, true);
        }
        // The root has no parent to correct. DeleteAt may also have set height to 0, which ends
        // the climb here too.
        if (st || level >= height) break;
        ih = {pos.header};
        auto* current = static_cast<CmsNode1*>(pos.node);
        action = kNone;
        // An empty node needs no merge: it is dropped, and the next turn removes its entry from
        // the parent.
        if (ih.Count() == 0) {
            container->MarkNodeDropped(ctx, current);
            --nodeCount;
            action = kFreed;
        } else {
            if (!Underfull(ih)) break;
            uint32_t rootRoom = 0;
            st = MergeWithSibling(ctx, &pos, key, level, 0, &mergedPage, &rootRoom);
            direction = 0;
            // The right neighbour is tried when the left one is absent or too full; other errors
            // end the climb.
            if (st == REFS1_NO_SIBLING || st == REFS1_NO_FIT) {
                st = MergeWithSibling(ctx, &pos, key, level, 1, &mergedPage, &rootRoom);
                direction = 1;
            }
            if (st == REFS1_NO_SIBLING || st == REFS1_NO_FIT) {
                st = api::OK;
                const uint64_t used = (ih.KeyIndexEnd() - REFS1_INDEX_HEADER) - ih.Free();
                // The sole child moves into the root if it fills at most 80 % of the root's room:
                // with room for 500 bytes, 400 used bytes pass and 401 do not.
                if (rootRoom && level + 1 == height && used * 100 <= uint64_t{rootRoom} * 80) {
                    CmsNodeRef1 rootPos{};
                    st = Seek(ctx, key, &rootPos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, height, &found);
                    if (!st) st = CollapseRoot(ctx, &rootPos, current);
                    // CollapseRoot gives this answer before changing anything, so the tree stays
                    // valid one level higher.
                    if (st == REFS1_NO_FIT) st = api::OK;
                    ReleaseNodeRef(ctx, &rootPos, st != api::OK);
                }
                break;
            }
            if (st) break;
            action = kMerged;
        }
        st = Seek(ctx, key, &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, level + 1, &found);
    }
    ReleaseNodeRef(ctx, &pos, st != api::OK);
    // Just the one bit is put back; changes to other flags made meanwhile are kept.
    ctx->flags = (ctx->flags & ~kAccountingMode) | (keepFlags & kAccountingMode);
    return st;
}

namespace {

// Holds page numbers instead of node pointers, because a merge may drop nodes that are still on
// the list. Owns its array.
struct PageList {
    api::IMemoryManager* mm;
    uint64_t* pages = nullptr;
    uint32_t count = 0, capacity = 0;
    bool failed = false;
    ~PageList() {
        if (pages) mm->Free(pages);
    }
    static bool Add(void* data, CmsNode1* node) {
        auto* l = static_cast<PageList*>(data);
        // Returning true passes over the node and lets the walk continue; false is kept for lack
        // of memory.
        if (node->level != 0 || !node->dirty || !node->checked) return true;
        if (l->count == l->capacity) {
            const uint32_t grown = l->capacity ? l->capacity * 2 : 64;
            auto* p = static_cast<uint64_t*>(l->mm->Alloc(uint64_t{grown} * sizeof(uint64_t), 0));
            if (!p) {
                l->failed = true;
                return false;
            }
            if (l->pages) {
                std::memcpy(p, l->pages, l->count * sizeof(uint64_t));
                l->mm->Free(l->pages);
            }
            l->pages = p;
            l->capacity = grown;
        }
        l->pages[l->count++] = node->page;
        return true;
    }
};

} // namespace

api::status_t CmsBPlusTable1::RebalancePass(CmsTrCtx1* ctx) {
    if (!dirty || (tableFlags & REFS1_TABLE_DROPPED)) return api::OK;
    // Merged leaves are new nodes that the current list lacks, so the cache is listed again until
    // a pass frees nothing, for at most 64 passes.
    for (uint32_t pass = 0; pass < 64 && height; ++pass) {
        PageList list{GetMemoryManager()};
        container->ForEachCachedNode(this, PageList::Add, &list);
        if (list.failed) return api::ERR_NOMEMORY;
        bool freed = false;
        for (uint32_t i = 0; i < list.count && height; ++i) {
            CmsNode1* node = container->CachedNode(this, list.pages[i]);
            // An earlier merge of this pass may have dropped the page.
            if (!node) continue;
            if (node->level == 0 && !(refs1::NodeHeader(node).Flags() & REFS1_NODE_ROOT)) {
                const uint64_t before = nodeCount;
                // One savepoint for each leaf, so that a failed merge is rolled back without
                // losing those before it.
                const CmsSavepoint1 sp = ctx->CreateSavepoint(false);
                const api::status_t st = RebalanceAfterDelete(ctx, node);
                // A failed merge leaves the node as it was; the walk goes on.
                static_cast<void>(st ? ctx->RollbackToSavepoint(sp) : ctx->ReleaseSavepoint(sp));
                freed = freed || nodeCount < before;
            }
            container->ReleaseNode(ctx, node, false);
        }
        if (!freed) break;
    }
    return api::OK;
}

// A value of unchanged length is overwritten where it lies; otherwise the row is deleted and
// inserted anew, which leaves rowCount as it was.
api::status_t CmsBPlusTable1::Update(CmsTrCtx1* ctx, const CmsRow& row) {
    if (api::status_t st = Enlist(ctx)) return st;
    const CmsKey1 key{row.keyLength, row.key};
    CmsNodeRef1 pos{};
    bool found = false;
    api::status_t st = Seek(ctx, key, &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, 0, &found);
    if (st) return st;
    if (!found) {
        ReleaseNodeRef(ctx, &pos, true);
        return REFS_NOT_FOUND;
    }
    const CmsRow old = refs1::RowOf(pos.row);
    if (old.valueLength == row.valueLength) {
        // The old row must be recorded before its value is overwritten.
        st = PushUndo(ctx, REFS1_UNDO_VALUE, old);
        if (!st) {
            // A memmove, since the new value may overlap the stored one.
            if (row.valueLength) std::memmove(const_cast<uint8_t*>(old.value), row.value, row.valueLength);
            container->MarkNodeChanged(static_cast<CmsNode1*>(pos.node));
            st = MarkDirty(ctx, 1);
        }
        ReleaseNodeRef(ctx, &pos, st != api::OK);
        return st;
    }
    // The caller's row may point into the stored one: keep a copy across the
    // delete.
    CmsRowBuffer copy(GetMemoryManager());
    st = copy.SetRow(row);
    // DeleteKey and Insert seek for themselves, so this position is given up first.
    ReleaseNodeRef(ctx, &pos, false);
    if (!st) st = DeleteKey(ctx, {copy.View().keyLength, copy.View().key}, REFS1_SEEK_KEY);
    if (!st) st = Insert(ctx, copy.View(), 50, 0, nullptr, nullptr);
    return st;
}

} // namespace VORN
