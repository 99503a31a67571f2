// Insertion into the v1 B+ table: in-node insertion with compaction, node
// splits at a chosen percentage, and the root pushed down into a child when
// it is full.
#include <cstring>
#include "fslib/refs1btable.h"
#include "refs/v1/bpnode.h"

namespace VORN {

// The state of one insertion. Every page and buffer a run of splits may need
// is taken before the first node changes, so that a failure leaves the tree
// as it was.
struct CmsBPlusInsert1 {
    // Caps the nodes that Prepare reserves and, doubled, the turns of the loop in Run.
    static constexpr uint32_t kMaxSpares = 258;

    CmsBPlusInsert1(CmsBPlusTable1* table, CmsTrCtx1* context)
        : t(table), ctx(context), sep{CmsRowBuffer(table->GetMemoryManager()), CmsRowBuffer(table->GetMemoryManager())} {}
    // Gives back the spares no split used. They were never in nodeCount, which TakeSpare raises,
    // so nothing is subtracted here.
    ~CmsBPlusInsert1() {
        while (spareCount) {
            CmsNode1* n = spares[--spareCount];
            t->container->MarkNodeDropped(ctx, n);
            t->container->ReleaseNode(ctx, n, false);
        }
        if (base) t->GetMemoryManager()->Free(base);
    }

    // Called by Run when it first meets a node without room, so an insertion that fits at once
    // reserves nothing.
    api::status_t Prepare() {
        // Worst case for height 1: one node for the leaf split, one for pushing the root down, one
        // for splitting that new child, which is height + 2 = 3.
        const uint32_t n = t->height + 2 < kMaxSpares ? t->height + 2 : kMaxSpares;
        while (spareCount < n) {
            if (api::status_t st = t->container->NewNode(ctx, t, &spares[spareCount])) return st;
            // Counted after success, so the destructor returns exactly the nodes that were
            // obtained.
            ++spareCount;
        }
        base = static_cast<uint8_t*>(t->GetMemoryManager()->Alloc(REFS1_PAGE_BYTES, 0));
        if (!base) return api::ERR_NOMEMORY;
        for (CmsRowBuffer& b : sep) {
            if (api::status_t st = b.Allocate(REFS1_PAGE_BYTES, 0, 0, 0)) return st;
        }
        prepared = true;
        return api::OK;
    }

    // Needs spareCount above 0, which Run tests before each split or push-down. The reference
    // passes to the caller, who must release it.
    CmsNode1* TakeSpare() {
        ++t->nodeCount;
        return spares[--spareCount];
    }

    api::status_t Run(CmsNodeRef1* pos, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail, CmsNodeRef1* hint);
    api::status_t Split(CmsNodeRef1* pos, const CmsRow& r, uint32_t size, uint32_t zeroTail, uint32_t percent,
                        CmsRow* sepRow, uint64_t* rightPage, CmsNodeRef1* hint);
    api::status_t PushDownRoot(CmsNodeRef1* pos);

    CmsBPlusTable1* t;
    CmsTrCtx1* ctx;
    // A stack whose top is spareCount; each entry holds a node reference.
    CmsNode1* spares[kMaxSpares]{};
    uint32_t spareCount = 0;
    bool prepared = false;
    // Page-sized copy of the node being split, from which its rows are read while the node is
    // refilled.
    uint8_t* base = nullptr;
    // Two buffers in turn: the separator made by one split is the row being inserted by the next,
    // and must survive while that one builds its own.
    CmsRowBuffer sep[2];
    uint8_t sepValue[2][REFS1_CHILD_REF_BYTES]{};
    // Index of the separator buffer and child reference that the next Split writes.
    uint32_t flip = 0;
};

namespace {

// The caller's position record learns where the new row went.
void SetHint(CmsNodeRef1* hint, uint8_t* row) {
    // Just the row pointer is set; the other fields stay as the caller had them.
    if (hint) hint->row = row;
}

} // namespace

// Spreads the node's entries and the new row r over the node and one spare. The node keeps its
// page and takes the lower part, entries 0 to L, and the spare takes the rest. sepRow is the
// parent entry for the lower part, and rightPage must replace the node's page in the existing
// parent entry, which Run does.
api::status_t CmsBPlusInsert1::Split(CmsNodeRef1* pos, const CmsRow& r, uint32_t size, uint32_t zeroTail,
                                     uint32_t percent, CmsRow* sepRow, uint64_t* rightPage, CmsNodeRef1* hint) {
    auto* node = static_cast<CmsNode1*>(pos->node);
    CmsIndexHeader1 h{pos->header};
    std::memcpy(base, node->data, REFS1_PAGE_BYTES);
    // The index header lies at the same offset in the copy as in the page.
    const CmsIndexHeader1 b{base + (h.h - node->data)};
    const uint32_t count = b.Count(), p = pos->index, level = b.Level();
    const bool inner = b.Inner();
    // The entries with r placed at p, count + 1 of them.
    auto weight = [&](uint32_t v) { return v == p ? size + 4 : refs1::Weight(b.Row(v < p ? v : v - 1)); };
    // Maps a position in the combined sequence to its source. With p = 2 and three old rows, 0 and
    // 1 are the old rows 0 and 1, 2 is r, and 3 is old row 2.
    auto rowAt = [&](uint32_t v) { return v == p ? r : refs1::RowOf(b.Row(v < p ? v : v - 1)); };
    auto flagsAt = [&](uint32_t v) -> uint16_t {
        return v == p ? 0 : refs1::RowFlags(b.Row(v < p ? v : v - 1)) & REFS1_ROW_KEYLESS;
    };
    const uint32_t T = uint32_t((b.KeyIndex() - REFS1_INDEX_HEADER) * percent) / 100;
    // Weight that the left part must reach before the percentage target T may stop the loop; it
    // grows as the node's free space shrinks.
    const int64_t need = int64_t(size) + 4 + 16 - int64_t(b.Free());
    int64_t acc = 0, total = 0;
    uint32_t m = 0, i = 0;
    for (uint32_t v = 0; v <= count; ++v) total += weight(v);
    for (uint32_t v = 0; v <= count; ++v) {
        acc += weight(v);
        i = v + 1;
        if (!m && acc >= need) m = i;
        if (m && acc >= int64_t(T)) break;
    }
    // The entry that crosses T goes to the right part, unless the left needs it to reach need.
    // With ten entries of weight 100, T = 457 and need = 66, m is 1 and the sum passes T at the
    // fifth entry, so i = 5 and last = 3: four entries stay, six move.
    int64_t last = i <= m ? int64_t(i) - 1 : int64_t(i) - 2;
    // There are count + 1 entries, so stopping at count - 1 leaves at least one for the right
    // part.
    if (last > int64_t(count) - 1) last = int64_t(count) - 1;
    if (last < 0) last = 0;
    // Both halves must fit an empty node.
    const int64_t cap = REFS1_NODE_ROOM - REFS1_INDEX_HEADER;
    // The percentage gives way to the room: entries move across the boundary one at a time until
    // both sides fit or no further move is possible.
    int64_t left = 0;
    for (uint32_t v = 0; v <= uint32_t(last); ++v) left += weight(v);
    while (left > cap && last > 0) left -= weight(uint32_t(last--));
    while (total - left > cap && last + 1 < int64_t(count)) left += weight(uint32_t(++last));
    // Up to here only the copy was written, so the node is still whole when the row is refused.
    if (left > cap || total - left > cap) return REFS1_ROW_TOO_LARGE;
    const uint32_t L = uint32_t(last);
    const CmsRow a = rowAt(L), bRow = rowAt(L + 1);
    CmsRowBuffer& sb = sep[flip];
    api::status_t st;
    if (!inner) {
        const CmsKeyRoutines1* routines = RefsKeyRoutines1(RefsEffectiveKeyType1(t->schema));
        // In a leaf the separator is made from the two keys beside the boundary. An inner node
        // instead hands up the key of entry L, which goes keyless below.
        st = routines->MakeSeparator(ctx, &t->schema, &sb, {a.keyLength, a.key}, {bRow.keyLength, bRow.key});
    } else {
        st = sb.Allocate(a.keyLength, 0, 0, 0);
        if (!st && a.keyLength) std::memcpy(sb.Key(), a.key, a.keyLength);
    }
    if (st) return st;
    // The separator leads to the node's own page, because the lower part stays there.
    refs1::BuildChildRef(sepValue[flip], node->page, t->childMethod);
    *sepRow = {sb.View().keyLength, sb.Key(), REFS1_CHILD_REF_BYTES, sepValue[flip]};
    // sepRow points into the buffers just filled, so the next Split must write the other pair.
    flip ^= 1;

    CmsNode1* right = TakeSpare();
    const uint8_t nodeFlags = inner ? REFS1_NODE_INNER : 0;
    CmsIndexHeader1 rh = refs1::InitNode(right, uint8_t(level), nodeFlags);
    // From here on the old rows exist only in the copy.
    h.Init(REFS1_NODE_ROOM, uint8_t(level), nodeFlags);
    for (uint32_t v = 0; v <= count; ++v) {
        CmsRow row = rowAt(v);
        uint16_t flags = flagsAt(v);
        // The left half's last entry of an inner node stands for every key
        // up to the separator.
        if (inner && v == L) {
            row.key = nullptr;
            row.keyLength = 0;
            flags = REFS1_ROW_KEYLESS;
        }
        // Appending in sequence order keeps both key indexes sorted. The zero tail belongs to the
        // new row alone.
        CmsIndexHeader1 into = v <= L ? h : rh;
        uint8_t* built = refs1::InsertIntoNode(into, into.Count(), row, flags, v == p ? zeroTail : 0);
        if (v == p) SetHint(hint, built);
    }
    ++node->generation;
    t->container->MarkNodeChanged(node);
    t->container->MarkNodeChanged(right);
    *rightPage = right->page;
    t->container->ReleaseNode(ctx, right, false);
    return api::OK;
}

// Makes the tree one level higher. The root's rows move to a spare of the same level, and the root
// is opened again one level up with a single entry that has no key and leads to that child. The
// position is stale afterwards, so Run seeks again.
api::status_t CmsBPlusInsert1::PushDownRoot(CmsNodeRef1* pos) {
    // Refused before a spare is taken or anything is written.
    if (ctx->flags & REFS1_CTX_NO_ROOT_GROWTH) return REFS1_NO_ROOT_GROWTH;
    const CmsIndexHeader1 root{pos->header};
    const uint8_t level = root.Level();
    CmsNode1* child = TakeSpare();
    CmsIndexHeader1 ch = refs1::InitNode(child, level, root.Flags() & ~REFS1_NODE_ROOT);
    for (uint32_t i = 0; i < root.Count(); ++i) {
        const uint8_t* row = root.Row(i);
        refs1::InsertIntoNode(ch, i, refs1::RowOf(row), refs1::RowFlags(row) & REFS1_ROW_KEYLESS, 0);
    }
    t->container->MarkNodeChanged(child);
    uint8_t value[16]{};
    api::PutLe64(value, child->page);
    t->container->ReleaseNode(ctx, child, false);
    const CmsRow initial{0, nullptr, sizeof(value), value};
    return t->Open(ctx, nullptr, 0, false, level + 1u, &initial, true);
}

// Inserts row at pos and carries each separator one level up until a node has room. The caller
// must have positioned pos where the key belongs.
api::status_t CmsBPlusInsert1::Run(CmsNodeRef1* pos, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                                   CmsNodeRef1* hint) {
    CmsRow place = row;
    uint32_t size = RefsRowSize1(row), level = 0, zt = zeroTail;
    for (uint32_t guard = 0; guard < 2 * kMaxSpares; ++guard) {
        CmsIndexHeader1 h{pos->header};
        auto* node = static_cast<CmsNode1*>(pos->node);
        // Free also counts dead rows, which InsertIntoNode reclaims if the gap is too short. The 4
        // bytes are the key index entry.
        if (h.Free() >= size + 4) {
            uint8_t* built = refs1::InsertIntoNode(h, pos->index, place, 0, zt);
            t->container->MarkNodeChanged(node);
            // Above level 0 the row placed is a separator, which the caller's hint must not name.
            // A leaf split sets the hint inside Split.
            if (!level) SetHint(hint, built);
            return api::OK;
        }
        if (!prepared) {
            if (api::status_t st = Prepare()) return st;
        }
        if (!spareCount) return api::ERR_NOMEMORY;
        bool found = false;
        // The root's page stays where it is, so it is not split itself. After the push-down, level
        // names the new child, and the next turn tests its room afresh before splitting it.
        if (h.Flags() & REFS1_NODE_ROOT) {
            if (api::status_t st = PushDownRoot(pos)) return st;
            if (api::status_t st =
                    t->Seek(ctx, {place.keyLength, place.key}, pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, level, &found))
                return st;
            continue;
        }
        CmsRow sepRow{};
        uint64_t rightPage = 0;
        // Kept because the seek below moves pos to the parent.
        const uint64_t splitPage = node->page;
        if (api::status_t st = Split(pos, place, size, zt, splitPercent, &sepRow, &rightPage, level ? nullptr : hint))
            return st;
        if (api::status_t st = t->Seek(ctx, {sepRow.keyLength, sepRow.key}, pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY,
                                       level + 1, &found))
            return st;
        // The parent's entry of the split node now leads to the right half;
        // the separator row before it leads to the left half.
        CmsIndexHeader1 ph{pos->header};
        auto childOf = [&](uint32_t i) {
            const CmsRow e = refs1::RowOf(ph.Row(i));
            return e.valueLength >= 8 ? api::GetLe64(e.value) : ~uint64_t{0};
        };
        uint32_t at = pos->index;
        // The seek usually ends on the entry of the split node; if it does not, the parent is
        // searched for the page.
        if (at >= ph.Count() || childOf(at) != splitPage) {
            for (at = 0; at < ph.Count() && childOf(at) != splitPage; ++at) {
            }
            if (at >= ph.Count()) return REFS1_ROOT_SHORT;
            pos->index = at;
        }
        // Example: the parent holds m→P, and P splits at g with its upper part in Q. The entry
        // becomes m→Q, and the next turn puts g→P before it.
        api::PutLe64(const_cast<uint8_t*>(refs1::RowOf(ph.Row(at)).value), rightPage);
        t->container->MarkNodeChanged(static_cast<CmsNode1*>(pos->node));
        place = sepRow;
        size = RefsRowSize1(sepRow);
        // The zero tail was for the caller's row, not for separators.
        zt = 0;
        ++level;
    }
    return REFS1_ROOT_SHORT;
}

// Inserts a row whose key must not exist yet. Size and duplicates are tested before the tree
// changes, and rowCount and the undo list are touched after Run has succeeded.
api::status_t CmsBPlusTable1::Insert(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                                     CmsNodeRef1* hint, void* prebuilt) {
    // A prebuilt row is not accepted.
    if (prebuilt) return REFS_INVALID_PARAMETER;
    const uint32_t size = RefsRowSize1(row);
    // In 64 bits: a maximum of all ones (no limit) plus 16 must not wrap.
    if (!size || size > uint64_t{schema.maxRow} + 16 || size + 4 > REFS1_NODE_ROOM - REFS1_INDEX_HEADER)
        return REFS1_ROW_TOO_LARGE;
    if (api::status_t st = Enlist(ctx)) return st;
    const CmsKey1 key{row.keyLength, row.key};
    CmsNodeRef1 pos{};
    bool found = false;
    api::status_t st = Seek(ctx, key, &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, 0, &found);
    if (st) return st;
    if (found) {
        ReleaseNodeRef(ctx, &pos, false);
        return REFS_KEY_EXISTS;
    }
    // Concerns keys that hold a start and a length, when the new row goes behind the last one of
    // its leaf. A separator above could then end inside the new range.
    if ((schema.flags & REFS1_SCHEMA_SEPARATORS) && height > 0 && row.keyLength >= 16 &&
        pos.index >= CmsIndexHeader1{pos.header}.Count()) {
        // Last unit of the range: start 100 and length 8 give 107.
        const uint64_t last = api::GetLe64(row.key) + api::GetLe64(row.key + 8) - 1;
        if (pos.keyPrefix < last) {
            // The separators above must cover the new range's last unit.
            const CmsKeyRoutines1* routines = RefsKeyRoutines1(REFS1_KEY_RANGE);
            CmsRowBuffer raised(GetMemoryManager());
            // Walks from the leaf's parent to the root. A keyless entry has no bound to raise and
            // is passed over, and the walk stops at the first entry that RaiseKey declines.
            for (uint32_t level = 1; level <= height && !st; ++level) {
                st = Seek(ctx, key, &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, level, &found);
                if (st || !pos.row || refs1::Keyless(pos.row)) continue;
                const CmsRow entry = refs1::RowOf(pos.row);
                if (!routines->RaiseKey(ctx, &raised, entry, key, &st) || st) break;
                // Overwrites the first 8 bytes of the key in place, so the length of the entry and
                // the node layout do not change.
                api::PutLe64(const_cast<uint8_t*>(entry.key), last);
                container->MarkNodeChanged(static_cast<CmsNode1*>(pos.node));
            }
            // The walk left pos on an upper level, and Run needs the leaf position.
            if (!st) st = Seek(ctx, key, &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, 0, &found);
            if (st) {
                ReleaseNodeRef(ctx, &pos, true);
                return st;
            }
        }
    }
    // The record that undoes the whole insertion is had before anything
    // changes.
    CmsUndoRecord1* undo = nullptr;
    if (ctx->RecordsUndo()) {
        // The key alone is saved, since undoing an insertion means finding the row and removing
        // it.
        undo = ctx->NewUndoRecord(this, this, REFS1_UNDO_ROW_INSERTED, refs1::SavedRowBytes({key.length, key.data, 0, nullptr}));
        if (!undo) {
            ReleaseNodeRef(ctx, &pos, true);
            return api::ERR_NOMEMORY;
        }
        refs1::SaveRow(undo->data, {key.length, key.data, 0, nullptr});
    }
    {
        // The block ends the operation's life here, so unused spares are returned before the
        // position is released.
        CmsBPlusInsert1 op(this, ctx);
        st = op.Run(&pos, row, splitPercent, zeroTail, hint);
    }
    ReleaseNodeRef(ctx, &pos, st != api::OK);
    if (st) {
        // The record was never pushed, so its table reference and memory are given back by hand.
        if (undo) {
            undo->table->Release();
            ctx->memMgr->Free(undo);
        }
        return st;
    }
    if (undo) ctx->PushUndoRecord(undo);
    ++rowCount;
    return MarkDirty(ctx, 1);
}

} // namespace VORN
