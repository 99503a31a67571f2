// The read side of the v1 B+ table: the descent from the root (seek), the
// in-node binary search, lookups and cursors in both directions.
#include <cstring>
#include "fslib/refs1btable.h"
#include "fslib/refs1cursor.h"
#include "refs/v1/bpnode.h"

namespace VORN {

namespace {

// The node cache is told levels up to 8 as they are, the unknown level as 9
// and other higher ones as 255.
uint32_t CacheLevel(uint32_t level) { return level <= 8 ? level : level == REFS1_LEVEL_UNKNOWN ? 9 : 255; }

// Root reads that meet a node being freed start again, a bounded number of
// times.
constexpr uint32_t kRootRetries = 8;

// One held node on the path of Walk. The index is signed so that stepping left from entry 0 gives
// -1, which counts as used up.
struct PathEntry {
    CmsNode1* node;
    CmsIndexHeader1 h;
    int64_t index;
};

} // namespace

// Loads the node that a parent's entry refers to and checks it before anyone reads its rows. On
// success the caller owns the hold on *node and must release it; on failure nothing stays held.
api::status_t CmsBPlusTable1::ReadChild(CmsTrCtx1* ctx, const CmsRow& entry, uint32_t level, uint32_t readFlags,
                                        CmsNode1** node, uint8_t** header) {
    if (api::status_t st = RefsCheckChildRef1(entry)) return st;
    // The reference is the 8-byte page number followed by a checksum descriptor of variable
    // length.
    const uint32_t refBytes = 8 + RefsChecksumInfoBytes1(entry.value + 8);
    api::status_t st =
        container->LoadNode(ctx, this, entry.value, refBytes, CacheLevel(level), readFlags, node);
    if (st) return st;
    CmsNode1* n = *node;
    // The layout check runs once per cached node, while the level check further down runs on each
    // visit because it depends on the parent the node was reached from.
    if (!n->checked) {
        // A node below the root fills its page: header at 56, key index up
        // to the page's end.
        if (api::GetLe32(n->data + REFS1_PAGE_HEADER) != REFS1_NODE_BODY_HEADER) st = REFS1_ROOT_SHORT;
        else st = RefsCheckNode1(n->data + REFS1_NODE_HEADER_AT, REFS1_NODE_ROOM);
        if (!st && api::GetLe32(n->data + REFS1_NODE_HEADER_AT + 24) != REFS1_NODE_ROOM) st = REFS1_ROOT_SHORT;
        if (!st) n->checked = true;
    }
    // After a failed check this is just a computed pointer; the !st test below keeps it from being
    // read.
    CmsIndexHeader1 h = refs1::NodeHeader(n);
    // A child lies exactly one level below its parent.
    if (!st && h.Level() != level) st = REFS1_ROOT_SHORT;
    // The node is given back as failed and the out pointer cleared, so that a caller's error path
    // has nothing to release a second time.
    if (st) {
        container->ReleaseNode(ctx, n, true);
        *node = nullptr;
        return st;
    }
    n->level = uint8_t(level);
    *header = h.h;
    return api::OK;
}

// Binary search with the key of the top search context, which Seek must have pushed. A miss leaves
// index at the first row above the key, or at count with a null row when all rows are lower. With
// 4 rows and a key between rows 1 and 2, mid goes 1, then 2, and the miss reports index 2.
bool CmsBPlusTable1::SearchNode(CmsTrCtx1* ctx, CmsNodeRef1* pos) {
    CmsIndexHeader1 h{pos->header};
    const uint32_t count = h.Count();
    pos->exact = false;
    pos->row = nullptr;
    pos->index = 0;
    if (!count) return false;
    const CmsSearchContext1* sc = ctx->TopSearchContext();
    uint32_t lo = 0, hi = count - 1, mid = hi / 2;
    for (;;) {
        uint8_t* row = h.Row(mid);
        pos->index = mid;
        pos->row = row;
        // A keyless row has nothing to compare and takes the key as it is. When it stands last,
        // the search gets to it only after the rows before it compared lower, because mid is below
        // hi until lo and hi meet.
        if (refs1::Keyless(row)) return false;
        const CmsRow r = refs1::RowOf(row);
        const int c = sc->routines->Compare(ctx, sc, {r.keyLength, r.key});
        if (c == 0) {
            pos->exact = true;
            return true;
        }
        if (c < 0) {
            // The row at mid stays in the range: it is higher than the key and may be the first
            // such row.
            hi = mid;
            if (lo == mid) return false;
        } else {
            lo = mid + 1;
            mid = lo;
            // The key is above the last candidate, so the answer is the row after it, which may
            // lie past the end of the node.
            if (hi < lo) {
                pos->index = mid;
                pos->row = mid < count ? h.Row(mid) : nullptr;
                return false;
            }
        }
        mid = (lo + hi) / 2;
    }
}

// Descends from the root to targetLevel, holding one node at a time apart from the moment of
// stepping down. On success pos holds the node reached even if the key was not found, and the
// caller releases it; on failure pos comes back without nodes. Since pos is released first, it
// must be zeroed or hold a valid earlier position.
api::status_t CmsBPlusTable1::Seek(CmsTrCtx1* ctx, CmsKey1 key, CmsNodeRef1* pos, uint32_t flags,
                                   uint32_t targetLevel, bool* found) {
    *found = false;
    // An update may move rows, so cursors holding positions in the owner's tables are closed
    // before the descent.
    if (flags & REFS1_SEEK_UPDATE) ctx->CloseTableCursors(m_owner, nullptr);
    ReleaseNodeRef(ctx, pos, false);
    // All ones means that no keyed separator was passed on the way down.
    pos->keyPrefix = ~uint64_t{0};
    CmsSearchContext1* sc = ctx->PushSearchContext(this, key, &schema, flags);
    if (!sc) return REFS1_STACK_FULL;
    if (!sc->routines) {
        ctx->PopSearchContext();
        return REFS_INVALID_PARAMETER;
    }
    const uint32_t readFlags = 0x10 | ((flags & REFS1_SEEK_CACHED_ONLY) ? REFS1_READ_CACHED_ONLY : 0);
    CmsNode1* node = nullptr;
    uint8_t *rec = nullptr, *h = nullptr;
    uint32_t room = 0;
    api::status_t st = REFS_STALE;
    // Only REFS_STALE repeats the read; st starts with that value so the first attempt runs. When
    // all attempts are used up, the caller gets REFS_STALE.
    for (uint32_t attempt = 0; st == REFS_STALE && attempt < kRootRetries; ++attempt)
        st = ReadRootRecord(ctx, readFlags | ((flags & REFS1_SEEK_UPDATE) ? REFS1_READ_UPDATE : 0), &node, &rec, &h,
                            &room);
    // A root page can hold the records of several tables, so the node's checked mark alone does
    // not show that this table's header was checked; m_checkedRoot adds that.
    if (!st && !(node->checked && node == m_checkedRoot)) {
        st = RefsCheckNode1(h, room);
        if (!st) {
            node->checked = true;
            m_checkedRoot = node;
        } else {
            // pos does not know the node yet, so the clean-up at the end would not release it.
            container->ReleaseNode(ctx, node, true);
        }
    }
    if (!st) {
        pos->node = node;
        pos->header = h;
        CmsIndexHeader1 ih{h};
        // The root is the authority on the height. Walk depends on this refresh to know where
        // climbing ends.
        if (ih.Level() != height) height = ih.Level();
        for (;;) {
            const uint32_t count = ih.Count();
            if (flags & (REFS1_SEEK_FIRST | REFS1_SEEK_LAST)) {
                pos->index = (flags & REFS1_SEEK_FIRST) || !count ? 0 : count - 1;
                pos->row = count ? ih.Row(pos->index) : nullptr;
                pos->exact = false;
            } else {
                *found = SearchNode(ctx, pos);
                // Compare has no way to return an error, so a failure is fetched here before the
                // index it led to is used.
                if ((st = ctx->TakeCompareFailure()) != api::OK) break;
            }
            if (ih.Level() == targetLevel) break;
            // Levels fall by exactly one per step, so this can only happen at the root: the tree
            // is lower than the level asked for.
            if (ih.Level() < targetLevel) {
                st = REFS_LEVEL_TOO_HIGH;
                break;
            }
            // Going further down needs an inner node and an entry to follow. An index equal to
            // count means that no child covers the key.
            if (!ih.Inner() || pos->index >= count) {
                st = REFS1_ROOT_SHORT;
                break;
            }
            const CmsRow entry = refs1::RowOf(pos->row);
            // Keeps the first 8 key bytes of the lowest keyed separator on the path; a keyless
            // entry leaves the value from higher up.
            if ((schema.flags & REFS1_SCHEMA_SEPARATORS) && !refs1::Keyless(pos->row) && entry.keyLength >= 8)
                pos->keyPrefix = api::GetLe64(entry.key);
            CmsNode1* child = nullptr;
            uint8_t* ch = nullptr;
            st = ReadChild(ctx, entry, ih.Level() - 1u, readFlags, &child, &ch);
            if (st) break;
            pos->childPage = child->page;
            // The parent is released only now because entry points into its page. Had the child
            // failed to load, pos would still name the parent and the clean-up below would release
            // it.
            container->ReleaseNode(ctx, static_cast<CmsNode1*>(pos->node), false);
            pos->node = child;
            pos->header = ch;
            ih = {ch};
            *found = false;
        }
    }
    ctx->PopSearchContext();
    if (st) ReleaseNodeRef(ctx, pos, true);
    return st;
}

// Clears the pointers after releasing, so a second call does nothing. The index, exact and
// keyPrefix fields keep their values.
void CmsBPlusTable1::ReleaseNodeRef(CmsTrCtx1* ctx, CmsNodeRef1* ref, bool failed) {
    if (ref->node) container->ReleaseNode(ctx, static_cast<CmsNode1*>(ref->node), failed);
    if (ref->node2) container->ReleaseNode(ctx, static_cast<CmsNode1*>(ref->node2), failed);
    ref->node = ref->node2 = nullptr;
    ref->header = nullptr;
    ref->row = nullptr;
}

// Looks up one row at leaf level and hands it to the caller's buffer while the leaf is still held;
// the position is released before returning.
api::status_t CmsBPlusTable1::Find(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags, void* hint) {
    if (api::status_t st = Enlist(ctx)) return st;
    CmsNodeRef1 pos{};
    bool found = false;
    api::status_t st = Seek(ctx, key, &pos, flags | REFS1_SEEK_KEY, 0, &found);
    // The hint is an array of two pointers, and both are written on a miss as well.
    if (hint) {
        static_cast<void**>(hint)[0] = found ? pos.row : nullptr;
        static_cast<void**>(hint)[1] = nullptr;
    }
    if (!st && !found) st = REFS_NOT_FOUND;
    if (!st) st = CopyRowToBuffer(ctx, refs1::RowOf(pos.row), out);
    ReleaseNodeRef(ctx, &pos, st != api::OK);
    return st;
}

api::status_t CmsBPlusTable1::GetLastRow(CmsTrCtx1* ctx, CmsRowBuffer* out) {
    if (api::status_t st = Enlist(ctx)) return st;
    CmsNodeRef1 pos{};
    bool found = false;
    api::status_t st = Seek(ctx, {}, &pos, REFS1_SEEK_LAST, 0, &found);
    // An edge seek compares no keys and leaves found false, so a null row is the sign that there
    // is nothing to return.
    if (!st && !pos.row) st = REFS_NOT_FOUND;
    if (!st) st = out->SetRow(refs1::RowOf(pos.row));
    ReleaseNodeRef(ctx, &pos, st != api::OK);
    return st;
}

// Like Find, but the row is not copied: out points into the leaf that ref holds, so it is usable
// until ref is released. A miss also leaves ref holding the leaf, and the caller has to release
// it.
api::status_t CmsBPlusTable1::FindAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref,
                                     void* hint) {
    if (api::status_t st = Enlist(ctx)) return st;
    bool found = false;
    const uint32_t edge = flags & (REFS1_SEEK_FIRST | REFS1_SEEK_LAST);
    api::status_t st = Seek(ctx, key, ref, flags | REFS1_SEEK_KEY, 0, &found);
    // For a first or last seek, landing on a row counts as finding it.
    if (!st && edge) found = ref->row != nullptr;
    if (hint) {
        static_cast<void**>(hint)[0] = found ? ref->row : nullptr;
        static_cast<void**>(hint)[1] = nullptr;
    }
    if (st) return st;
    if (!found) return REFS_NOT_FOUND;
    if (out) *out = refs1::RowOf(ref->row);
    return api::OK;
}

// Takes a single step with a temporary cursor and hands its position over to ref. What ref held
// before is released even when the step fails.
api::status_t CmsBPlusTable1::GetNextFrom(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, uint32_t, CmsRow* out,
                                          CmsNodeRef1* ref, CmsNodeRef1* position) {
    CmsMatchAllCursor1 cursor(GetMemoryManager());
    cursor.Retarget(ctx, this, key, nullptr);
    cursor.flags |= flags;
    api::status_t st = CursorNext(ctx, &cursor, 0);
    if (ref) {
        ReleaseNodeRef(ctx, ref, false);
        *ref = {};
    }
    if (!st) {
        if (out) *out = cursor.inPlace;
        if (ref) {
            *ref = cursor.position;
            // The node now belongs to ref; without this CloseCursor would release it as well.
            cursor.position = {};
        }
    }
    CloseCursor(ctx, &cursor);
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    if (position) *position = {};
    return st == REFS_END_OF_WALK ? REFS_NOT_FOUND : st;
}

// Gives up the node but leaves the cursor's current key alone, from which Walk can seek the place
// again.
void CmsBPlusTable1::CloseCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor) {
    ReleaseNodeRef(ctx, &cursor->position, false);
    ctx->UnlinkCursor(cursor);
    cursor->openOn = nullptr;
}

// Moves the cursor one entry at the given level. It first tries the node at hand, seeking the
// current key again if none is held, and otherwise looks for a neighbouring node through the
// levels above. REFS_END_OF_WALK means there is no entry left on that side.
api::status_t CmsBPlusTable1::Walk(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t level, bool forward) {
    const uint32_t option = (cursor->flags & REFS1_CURSOR_IGNORE_CASE) ? REFS1_SEEK_IGNORE_CASE : 0;
    const CmsKey1 key{cursor->current.keyLength, cursor->current.key};
    CmsNodeRef1& pos = cursor->position;
    bool exact = true;
    if (!pos.node) {
        if (api::status_t st = Seek(ctx, key, &pos, REFS1_SEEK_KEY | option, level, &exact)) return st;
    }
    int64_t index = pos.index;
    // Without this flag the entry at index is itself the answer. With it, a hit at 2 leads to 3
    // forward or 1 backward, while a miss reported at 3 leads to 3 forward or 2 backward.
    if (cursor->flags & REFS1_CURSOR_CONTINUE) {
        // After a miss the index already names the next higher entry; the
        // entry before it is the next lower one.
        if (forward) index += exact ? 1 : 0;
        else index -= 1;
    }
    CmsIndexHeader1 h{pos.header};
    if (index >= 0 && index < int64_t(h.Count())) {
        pos.index = uint32_t(index);
        pos.row = h.Row(pos.index);
        return api::OK;
    }
    ReleaseNodeRef(ctx, &pos, false);
    // Climb to the nearest level with an entry on this side, then descend
    // through it; nodes without entries are passed over.
    static constexpr uint32_t kMaxDepth = 256;
    PathEntry path[kMaxDepth];
    const int64_t step = forward ? 1 : -1;
    for (uint32_t up = level + 1;; ++up) {
        // Above the root there is nothing to climb to, so the walk is over.
        if (up > height) return REFS_END_OF_WALK;
        CmsNodeRef1 parentPos{};
        bool hit = false;
        if (api::status_t st = Seek(ctx, key, &parentPos, REFS1_SEEK_KEY | REFS1_SEEK_STEP | option, up, &hit))
            return st;
        uint32_t depth = 1;
        // Starts beside the entry that leads to the key, since the subtree under that entry has
        // nothing more on this side.
        path[0] = {static_cast<CmsNode1*>(parentPos.node), {parentPos.header}, int64_t(parentPos.index) + step};
        while (depth) {
            PathEntry& top = path[depth - 1];
            // This node is used up, so its parent moves on by one entry. When the seeked node
            // itself runs out, depth reaches 0 and the outer loop tries one level higher.
            if (top.index < 0 || top.index >= int64_t(top.h.Count())) {
                container->ReleaseNode(ctx, top.node, false);
                if (--depth) path[depth - 1].index += step;
                continue;
            }
            if (top.h.Level() == level) {
                // Only the ancestors are released; the hold on the bottom node passes to the
                // cursor.
                for (uint32_t i = 0; i + 1 < depth; ++i) container->ReleaseNode(ctx, path[i].node, false);
                pos = {};
                pos.node = top.node;
                pos.header = top.h.h;
                pos.index = uint32_t(top.index);
                pos.row = top.h.Row(pos.index);
                pos.exact = true;
                pos.keyPrefix = ~uint64_t{0};
                return api::OK;
            }
            CmsNode1* child = nullptr;
            uint8_t* ch = nullptr;
            api::status_t st = depth < kMaxDepth ? ReadChild(ctx, refs1::RowOf(top.h.Row(uint32_t(top.index))),
                                                             top.h.Level() - 1u, 0x10, &child, &ch)
                                                 : REFS1_ROOT_SHORT;
            // A failed ReadChild has released the child itself, so only the nodes on the path
            // remain to be given back.
            if (st) {
                for (uint32_t i = 0; i < depth; ++i) container->ReleaseNode(ctx, path[i].node, true);
                return st;
            }
            CmsIndexHeader1 chh{ch};
            // Backward walks enter a child at its last entry. An empty child gives index -1 and is
            // passed over in the next round.
            path[depth++] = {child, chh, forward ? 0 : int64_t(chh.Count()) - 1};
        }
    }
}

// The first call seeks the start key and takes the first row at or above it, or the last one at or
// below it when going backward. Later calls step on with Walk.
api::status_t CmsBPlusTable1::CursorNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t level) {
    const uint32_t option = (cursor->flags & REFS1_CURSOR_IGNORE_CASE) ? REFS1_SEEK_IGNORE_CASE : 0;
    // Forward wins when both direction flags are set or neither is.
    const bool forward = !(cursor->flags & REFS1_CURSOR_BACKWARD) || (cursor->flags & REFS1_CURSOR_FORWARD);
    api::status_t st = Enlist(ctx);
    if (st) return st;
    bool haveRow = false;
    if (cursor->flags & REFS1_CURSOR_UNPOSITIONED) {
        const CmsKey1 key{cursor->current.keyLength, cursor->current.key};
        const CmsKeyRoutines1* own = RefsKeyRoutines1(schema.keyType);
        if (!own || !own->IsValidKey(key)) return REFS_INVALID_PARAMETER;
        CmsNodeRef1& pos = cursor->position;
        bool found = false;
        st = Seek(ctx, key, &pos, REFS1_SEEK_KEY | option, level, &found);
        if (st) return st;
        // Cleared only after a successful seek, so a failed one can be tried again from the start
        // key.
        cursor->flags &= ~REFS1_CURSOR_UNPOSITIONED;
        CmsIndexHeader1 h{pos.header};
        const uint32_t count = h.Count();
        if (found) {
            haveRow = true;
        } else if (!forward) {
            // The index of a miss names the next higher row, so the one before it is the next
            // lower.
            if (pos.index > 0) {
                --pos.index;
                haveRow = true;
            } else if (count) {
                // A key below a leaf's first row: the row before it lies in
                // the leaf to the left. Only below the table's first row
                // does the cursor start at that first row.
                pos.exact = true;
                // Makes Walk step from index 0 to -1, out of this leaf and into its left
                // neighbour.
                cursor->flags |= REFS1_CURSOR_CONTINUE;
                st = Walk(ctx, cursor, level, false);
                if (st == api::OK) {
                    haveRow = true;
                } else if (st == REFS_END_OF_WALK) {
                    // Walk released the position before it found the end, so the leaf has to be
                    // sought again.
                    st = Seek(ctx, key, &pos, REFS1_SEEK_KEY | option, level, &found);
                    if (st) return st;
                    haveRow = CmsIndexHeader1{pos.header}.Count() != 0;
                    pos.index = 0;
                } else {
                    return st;
                }
            }
        } else {
            // An index equal to count lies past this leaf; Walk below then goes on to the right
            // neighbour.
            haveRow = pos.index < count;
        }
        if (haveRow) pos.row = CmsIndexHeader1{pos.header}.Row(pos.index);
        cursor->flags |= REFS1_CURSOR_CONTINUE;
    }
    if (!haveRow) st = Walk(ctx, cursor, level, forward);
    // The cursor is linked even when the step failed or the walk ended.
    ctx->LinkCursor(cursor);
    cursor->openOn = this;
    if (st) return st;
    cursor->inPlace = refs1::RowOf(cursor->position.row);
    cursor->flags |= REFS1_CURSOR_CONTINUE;
    return cursor->LoadRow(ctx, cursor->inPlace);
}

// Writes the counters kept in memory to the root record fields from which Open reads them.
api::status_t CmsBPlusTable1::StoreCounts(CmsTrCtx1* ctx) {
    CmsNode1* node = nullptr;
    uint8_t *rec = nullptr, *h = nullptr;
    uint32_t room = 0;
    if (api::status_t st = ReadRootRecord(ctx, 0x10 | REFS1_READ_UPDATE, &node, &rec, &h, &room)) return st;
    api::PutLe64(rec + 24, nodeCount);
    api::PutLe64(rec + 32, rowCount);
    container->MarkNodeChanged(node);
    container->ReleaseNode(ctx, node, false);
    return api::OK;
}

} // namespace VORN
