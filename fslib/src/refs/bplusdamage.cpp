// Cutting the row that leads to an unreadable node out of a B+ table (the
// subtree below it is lost, the rest of the table reads again) and the key
// range such a cut lost.
#include <new>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Every restart moves up a level or follows a cut row out of its parent;
// the bound only guards a tree whose levels or rows cannot be trusted.
constexpr uint32_t kCutRestarts = 1024;

api::status_t Copy(std::vector<uint8_t>* to, const uint8_t* from, uint32_t length) {
    try {
        to->assign(from, from + length);
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    return api::OK;
}

} // namespace

api::status_t CmsBPlusTable::CutDamagedSubtree(CmsTrCtx* tr, CmsDamageRecord* record) {
    (void)Enlist(tr);
    record->first.clear();
    record->second.clear();
    record->flags &= ~(REFS_DAMAGE_DONE | REFS_DAMAGE_NOTHING_TO_CUT);
    // As for deletes: what a cut that does not happen changed is undone,
    // a cut keeps its records for the enclosing savepoint or transaction.
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = api::OK;
    bool cut = false;
    std::vector<uint8_t> first;
    for (uint32_t restart = 0; restart <= kCutRestarts; ++restart) {
        const bool leafRow = record->flags & REFS_DAMAGE_LEAF_ROW;
        if (!leafRow && record->level >= m_height) break;
        // A leaf row is known by its key only: without one nothing names it.
        if (leafRow && record->key.empty()) break;
        if (leafRow && record->keyBefore) {
            // Named by the row before it: the row after that one (first in
            // the next leaf, maybe) is cut by its own key.
            st = KeyAfter(tr, record);
            if (RefsIsMediaStatus(st)) {
                st = api::OK;
                if (!TakeMetDamage(tr, record)) break;
                continue;
            }
            if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
            if (st || record->keyBefore) break;
        }
        const uint32_t level = leafRow ? 0 : record->level + 1u;
        const bool keyed = !record->key.empty();
        const CmsRow key{uint32_t(record->key.size()), record->key.data(), 0, nullptr};
        CmsNodeRef ref{};
        bool found = false;
        st = Seek(tr, keyed ? &key : nullptr, &ref,
                  REFS_SEEK_UPDATE | (keyed ? REFS_SEEK_LOOKUP : REFS_SEEK_RIGHTMOST), level, &found);
        if (RefsIsMediaStatus(st)) {
            // A node on the way to the parent is unreadable too: cutting
            // the row leading to it takes the first one's subtree along.
            tr->ReleaseNodeRef(&ref);
            st = api::OK;
            if (!TakeMetDamage(tr, record)) break;
            continue;
        }
        if (!st && leafRow && !found) {   // the row is gone already
            tr->ReleaseNodeRef(&ref);
            break;
        }
        bool once = false;
        uint32_t at = 0;
        if (!st) st = CutRow(tr, &ref, record, &once, &at);
        if (!st && once && !cut) first.swap(record->first);
        cut = cut || once;
        // The walk goes on with the next row: its node unreadable too, it
        // goes as well (the lost range grows); readable, the cut is done.
        const bool next = !st && once && !leafRow && NextUnreadable(tr, &ref, at, record);
        tr->ReleaseNodeRef(&ref);
        if (!next) break;
    }
    // The lost range starts before the first row cut. A leaf's first row
    // has the row before it in the leaf before.
    if (cut && (record->flags & REFS_DAMAGE_LEAF_ROW) && first.empty() && !record->second.empty()) {
        CmsNodeRef ref{};
        CmsRow before{};
        const CmsRow key{uint32_t(record->second.size()), record->second.data(), 0, nullptr};
        if (GetNextFrom(tr, key, 0, &before, &ref, nullptr) == api::OK && before.keyLength)
            st = Copy(&first, before.key, before.keyLength);
        tr->ReleaseNodeRef(&ref);
    }
    if (cut) record->first.swap(first);
    if (!st && cut) st = RootBytesChanged(tr);
    if (st || !cut) {
        record->first.clear();
        record->second.clear();
        (void)tr->Rollback(mark);
    }
    if (st) return st;
    if (!cut) {
        record->flags |= REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY;
        return (record->flags & REFS_DAMAGE_META_ALLOCATION) ? REFS_NODE_UNREADABLE : api::OK;
    }
    record->flags |= REFS_DAMAGE_DONE;
    return api::OK;
}

bool CmsBPlusTable::TakeMetDamage(CmsTrCtx* tr, CmsDamageRecord* record) {
    CmsDamageRecord* met = tr->TakeDamage();
    if (!met) return false;
    record->level = met->level;
    record->address = met->address;
    record->key.swap(met->key);
    record->keyBefore = met->keyBefore;
    record->flags = (record->flags & ~(REFS_DAMAGE_NO_KEY | REFS_DAMAGE_LEAF_ROW)) | (met->flags & REFS_DAMAGE_NO_KEY);
    RefsFreeDamageRecord(met);
    return true;
}

api::status_t CmsBPlusTable::KeyAfter(CmsTrCtx* tr, CmsDamageRecord* record) {
    CmsNodeRef ref{};
    CmsRow next{};
    const CmsRow key{uint32_t(record->key.size()), record->key.data(), 0, nullptr};
    api::status_t st = GetNextFrom(tr, key, REFS_STEP_FORWARD, &next, &ref, nullptr);
    if (!st && !next.keyLength) st = REFS_NOT_FOUND;
    if (!st) st = Copy(&record->key, next.key, next.keyLength);
    if (!st) {
        record->keyBefore = false;
        record->flags &= ~REFS_DAMAGE_NO_KEY;
    }
    tr->ReleaseNodeRef(&ref);
    return st;
}

bool CmsBPlusTable::NextUnreadable(CmsTrCtx* tr, CmsNodeRef* parent, uint32_t index, CmsDamageRecord* record) {
    CmsNodeView n;
    if (RefsParseNode(NodeData(parent->node), BytesOf(parent->node), &n) || n.level == 0) return false;
    if (index >= n.count) return FirstChildOfNextUnreadable(tr, n, record);
    CmsNodeRef child{};
    uint64_t upperBound = 0;
    const api::status_t st = ReadChildOf(tr, n, index, &upperBound, &child, false);
    tr->ReleaseNodeRef(&child);
    return st == REFS_NODE_UNREADABLE && TakeMetDamage(tr, record);
}

bool CmsBPlusTable::FirstChildOfNextUnreadable(CmsTrCtx* tr, const CmsNodeView& parent, CmsDamageRecord* record) {
    // The node after the parent's last child lies below the nearest
    // ancestor with a row after the one leading here (found by the key of
    // the parent's first row, level by level up to the root); from there
    // the first rows lead down to the cut node's level.
    if (parent.level == 0 || parent.level >= m_height || !parent.count) return false;
    CmsNodeRow first;
    if (RefsNodeRowAt(parent, 0, CompactRows(), &first) || !first.view.keyLength) return false;
    std::vector<uint8_t> copy;
    if (Copy(&copy, first.view.key, first.view.keyLength)) return false;
    const CmsRow key{uint32_t(copy.size()), copy.data(), 0, nullptr};
    for (uint32_t up = parent.level + 1u; up <= m_height; ++up) {
        CmsNodeRef ancestor{};
        bool found = false;
        api::status_t st = Seek(tr, &key, &ancestor, REFS_SEEK_LOOKUP, up, &found);
        CmsNodeView a;
        if (!st && RefsParseNode(NodeData(ancestor.node), BytesOf(ancestor.node), &a)) st = REFS_DISK_CORRUPT;
        const uint32_t at = st ? 0 : RefsPositionOf(&ancestor)->index + 1;
        if (st || at >= a.count) {
            tr->ReleaseNodeRef(&ancestor);
            // A node on the way up unreadable: the run goes on with it.
            if (RefsIsMediaStatus(st)) return TakeMetDamage(tr, record);
            if (st) return false;
            continue;
        }
        const bool unreadable = FirstDescendantUnreadable(tr, a, at, parent.level - 1u);
        tr->ReleaseNodeRef(&ancestor);
        return unreadable && TakeMetDamage(tr, record);
    }
    return false;   // the parent's subtree ends the table
}

bool CmsBPlusTable::FirstDescendantUnreadable(CmsTrCtx* tr, const CmsNodeView& view, uint32_t index, uint32_t level) {
    // A node unreadable on the way is the next of the run too: cutting the
    // row leading to it takes its whole subtree (the lost range grows).
    CmsNodeRef above{}, below{};
    CmsNodeView n = view;
    bool unreadable = false;
    for (;;) {
        uint64_t upperBound = 0;
        const api::status_t st = ReadChildOf(tr, n, index, &upperBound, &below, false);
        tr->ReleaseNodeRef(&above);
        if (st) {
            unreadable = st == REFS_NODE_UNREADABLE;
            break;
        }
        CmsNodeView c;
        if (RefsParseNode(NodeData(below.node), BytesOf(below.node), &c) || c.level <= level || !c.count) break;
        above = below;
        below = {};
        n = c;
        index = 0;
    }
    tr->ReleaseNodeRef(&below);
    tr->ReleaseNodeRef(&above);
    return unreadable;
}

api::status_t CmsBPlusTable::CutRow(CmsTrCtx* tr, CmsNodeRef* ref, CmsDamageRecord* record, bool* cut,
                                    uint32_t* at) {
    CmsNodeView n;
    if (RefsParseNode(NodeData(ref->node), BytesOf(ref->node), &n)) return REFS_DISK_CORRUPT;
    uint32_t index = RefsPositionOf(ref)->index + (record->keyBefore ? 1u : 0u);
    if (record->key.empty()) index = n.count ? n.count - 1 : 0;
    // A parent with this one row would be left empty; a row that no longer
    // names the node (the tree changed since) is not the one to cut.
    if (n.count < 2 || index >= n.count) return api::OK;
    const bool leafRow = record->flags & REFS_DAMAGE_LEAF_ROW;
    if (leafRow != (n.level == 0)) return api::OK;
    CmsNodeRow row;
    if (api::status_t st = RefsNodeRowAt(n, index, CompactRows() && leafRow, &row)) return st;
    uint32_t length = 0;
    // A leaf row is the one the key found; an inner row must still name the node.
    if (!leafRow) {
        if (api::status_t st = RefsChildReferenceLength(row.view, &length)) return st;
        if (length < 8 || api::GetLe64(row.view.value) != record->address) return api::OK;
    }
    if (!row.view.keyLength) {
        record->flags |= REFS_DAMAGE_NO_KEY;
        record->second.clear();   // an earlier cut of the run may have filled it
    } else if (api::status_t st = Copy(&record->second, row.view.key, row.view.keyLength)) return st;
    if (index > 0) {
        CmsNodeRow before;
        if (api::status_t st = RefsNodeRowAt(n, index - 1, CompactRows() && leafRow, &before)) return st;
        if (api::status_t st = Copy(&record->first, before.view.key, before.view.keyLength)) return st;
    }
    if (api::status_t st = SaveCounters(tr, 2)) return st;
    if (api::status_t st = SaveNode(tr, *ref)) return st;
    if (api::status_t st = MarkRowDead(ref, index)) return st;
    // A leaf row is one row of the table; a subtree's rows cannot be counted.
    if (leafRow && m_rows) --m_rows;
    flags |= REFS_BTABLE_CUT;
    BumpShapeVersion();
    *cut = true;
    // The next row moved into the cut one's place (none after a keyless last row).
    *at = row.view.keyLength ? index : n.count;
    return api::OK;
}

api::status_t CmsBPlusTable::DamagedRange(const CmsDamageRecord& r, uint64_t keySpaceEnd, uint64_t* start,
                                          uint64_t* length) {
    uint64_t from = 0;
    if (!r.first.empty()) {
        if (r.first.size() < 16) return REFS_INVALID_PARAMETER;
        from = api::GetLe64(r.first.data()) + api::GetLe64(r.first.data() + 8);
    }
    uint64_t to = keySpaceEnd;
    if (!(r.flags & REFS_DAMAGE_NO_KEY)) {
        if (r.second.size() < 16) return REFS_INVALID_PARAMETER;
        // Separators name the last key of their subtree as {last, 1}: the
        // lost range runs to its end.
        to = api::GetLe64(r.second.data()) + api::GetLe64(r.second.data() + 8);
    }
    if (to < from) return REFS_INVALID_PARAMETER;
    *start = from;
    *length = to - from;
    return api::OK;
}

} // namespace VORN
