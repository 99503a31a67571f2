// Inserting rows into a B+ table: placing a row in its leaf, splitting full
// nodes on the way up and growing a full root, all under undo records in
// one savepoint.
#include <cstring>
#include <new>
#include <utility>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refspositioncache.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsnode.h"
#include "fslib/refsbnode.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kUndoNode = 7;
constexpr uint32_t kUndoRaise = 8;            // a range key raised: {u32 index, the old row}
constexpr uint32_t kNonRootSpare = 128;       // block header, body u32 and index header of a non-root node
constexpr uint32_t kNoGrowthMode = 0x40000;   // transaction mode: the root may not grow
constexpr uint32_t kChildRefRoom = REFS_CHILD_REF_HEADER + 256;

struct Counters {
    uint64_t rows, nodes;
    uint8_t height;
    uint16_t dataChecksum;
};

// Frees a memory-manager buffer when it goes out of scope.
struct Scratch {
    Scratch(api::IMemoryManager* m, uint64_t bytes)
        : mm(m), p(bytes ? static_cast<uint8_t*>(m->Alloc(bytes, 0)) : nullptr) {}
    ~Scratch() {
        if (p) mm->Free(p);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    api::IMemoryManager* mm;
    uint8_t* p;
};

} // namespace

api::status_t CmsBPlusTable::SaveBytes(CmsTrCtx* tr, const CmsNodeRef* hold, const uint8_t* at, uint32_t length) {
    // Saved bytes are about to change: positions cached in the node (rows
    // by their index) no longer hold.
    if (hold && hold->node) ++hold->node->changes[1];
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoNode, length, 0);
    if (!undo) return api::ERR_NOMEMORY;
    tr->PushUndoRecord(undo, hold, at);
    if (undo == REFS_UNDO_DUMMY) return api::OK;
    undo->ref.row = at;
    LeavePins(undo);
    return api::OK;
}

api::status_t CmsBPlusTable::SaveNode(CmsTrCtx* tr, const CmsNodeRef& ref) {
    // The record holds the buffer it restores (the generation's copy when
    // there is one), which a discard of the table's nodes would else free.
    CmsNodeRef hold{};
    hold.node = NewestNode(ref.node);
    if (ref.node != hold.node) ++ref.node->changes[1];
    // An inner node changing moves or drops whole leaves (a split, a merge,
    // a cut subtree): no leaf's cached position is sure to be in the tree.
    CmsNodeView n;
    if (RefsParseNode(NodeData(hold.node), BytesOf(hold.node), &n) || n.level > 0) ++m_hintStamp;
    return SaveBytes(tr, &hold, hold.node->data + REFS_BODY, BytesOf(hold.node) - REFS_BODY);
}

api::status_t CmsBPlusTable::SaveRaisedRow(CmsTrCtx* tr, const CmsNodeRef& ref, uint32_t index,
                                           const uint8_t* record, uint32_t size) {
    // {u32 index, the row as it was}: a rollback puts that row back in
    // place of the raised one. Only whole inner nodes are restored by other
    // records, so the row's new place in the node harms none of them.
    std::vector<uint8_t> saved;
    try {
        saved.resize(4 + size_t{size});
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    api::PutLe32(saved.data(), index);
    std::memcpy(saved.data() + 4, record, size);
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoRaise, static_cast<uint32_t>(saved.size()), 0);
    if (!undo) return api::ERR_NOMEMORY;
    CmsNodeRef hold{};
    hold.node = NewestNode(ref.node);
    ++hold.node->changes[1];
    ++m_hintStamp;
    tr->PushUndoRecord(undo, &hold, saved.data());
    if (undo == REFS_UNDO_DUMMY) return api::OK;
    undo->ref.row = hold.node->data;
    LeavePins(undo);
    return api::OK;
}

bool CmsBPlusTable::RollbackRaisedRow(const CmsUndoRecord* r, api::status_t* st) {
    if (r->type != kUndoRaise) return false;
    *st = api::OK;
    if (!r->data || r->length < 4 || !r->ref.node || !r->ref.row) return true;
    uint8_t* data = const_cast<uint8_t*>(r->ref.row);
    const uint32_t bytes = BytesOf(r->ref.node);
    const uint32_t index = api::GetLe32(r->data);
    // The record is made only once the raise went through, and later
    // changes are undone first: the raised row is at its index.
    *st = RefsIndexDeleteEntry(data, bytes, index, nullptr, nullptr);
    if (!*st) *st = RefsNodePlaceRecord(data, bytes, index, r->data + 4, r->length - 4, 0, false);
    BumpShapeVersion();
    return true;
}

api::status_t CmsBPlusTable::SaveCounters(CmsTrCtx* tr, uint32_t type) {
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, type, sizeof(Counters), 0);
    if (!undo) return api::ERR_NOMEMORY;
    const Counters c{m_rows, m_nodes, m_height, m_dataChecksum};
    tr->PushUndoRecord(undo, nullptr, reinterpret_cast<const uint8_t*>(&c));
    return api::OK;
}

bool CmsBPlusTable::RollbackCounters(const CmsUndoRecord* r) {
    if ((r->type != 2 && r->type != 4) || !r->data || r->length != sizeof(Counters)) return false;
    Counters c;
    std::memcpy(&c, r->data, sizeof c);
    m_rows = c.rows;
    m_nodes = c.nodes;
    m_height = c.height;
    m_dataChecksum = c.dataChecksum;
    ++m_shape;
    return true;
}

api::status_t CmsBPlusTable::Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                                    const uint8_t**, void* prepared, CmsTablePosition* position) {
    if (prepared) return REFS_INVALID_PARAMETER;
    if (position && position->hint) return InsertHinted(tr, row, 50, zeroTail, insertFlags, position->hint);
    return InsertSplit(tr, row, 50, zeroTail);
}

api::status_t CmsBPlusTable::InsertSplit(CmsTrCtx* tr, const CmsRow& row, uint32_t percent, uint32_t zeroTail,
                                         uint64_t* nextFree, CmsPositionHint* hint, const CmsPositionHint* from,
                                         uint32_t hintMode) {
    if (!percent || percent > 100 || zeroTail > row.valueLength) return REFS_INVALID_PARAMETER;
    const uint64_t size = RefsRowRecordSize(row, CompactRows());
    if (!size) return REFS_INVALID_PARAMETER;
    if (size > uint64_t{RowLimit()} + 16) return REFS_ROW_TOO_LARGE;
    // Every split must be able to place any mix of rows in two nodes: a leaf
    // row takes at most half a node, an inner row (key and reference) a
    // quarter, so that an inner node always holds three rows to split.
    const uint64_t capacity = m_composite->NodeBytes() - kNonRootSpare;
    if ((size + 4) * 2 > capacity || (uint64_t{row.keyLength} + 24 + kChildRefRoom + 4) * 4 > capacity)
        return REFS_ROW_TOO_LARGE;
    (void)Enlist(tr);
    // Releasing a savepoint commits what it covers, which an enclosing
    // savepoint could then no longer undo: a failure rolls back to the
    // records present at the start instead, and success keeps them all.
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = PlaceRow(tr, row, percent, zeroTail, nextFree, hint, from, hintMode);
    if (!st) st = RootBytesChanged(tr);
    // Joining adjoining rows can wait for a later insert: without memory
    // for the note the row stays as it is.
    if (!st) (void)NoteAdjoining(tr, row);
    if (st) (void)tr->Rollback(mark);
    return st;
}

api::status_t CmsBPlusTable::InsertHinted(CmsTrCtx* tr, const CmsRow& row, uint32_t percent, uint32_t zeroTail,
                                          uint32_t insertFlags, CmsPositionHint* hint) {
    // The place given is tried from a copy: the hint records the new one.
    const CmsPositionHint given = hint ? *hint : CmsPositionHint{};
    const uint32_t mode = insertFlags & REFS_INSERT_HINT_MODES;
    if (hint) *hint = {};
    api::status_t st = InsertSplit(tr, row, percent, zeroTail, nullptr, hint, given.sequence ? &given : nullptr, mode);
    if (st && hint) *hint = {};
    if (st || !hint || hint->sequence) return st;
    // A split moved the row: a lookup of its key records its place.
    CmsNodeRef ref{};
    bool found = false;
    *hint = {};
    st = Seek(tr, &row, &ref, REFS_SEEK_LOOKUP, 0, &found, hint);
    tr->ReleaseNodeRef(&ref);
    // The row is in: a hint that could not be recorded only costs a walk.
    if (st || !found) *hint = {};
    return api::OK;
}

namespace {

// The last number a range key names: {start, length} with the length in 4
// bytes for 12-byte keys; a length of 0 counts as 1 (a separator's form).
uint64_t LastNumber(const uint8_t* key, uint32_t keyLength) {
    const uint64_t start = api::GetLe64(key);
    uint64_t length = keyLength < 12 ? 1 : keyLength < 16 ? api::GetLe32(key + 8) : api::GetLe64(key + 8);
    if (!length) length = 1;
    return length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
}

} // namespace

bool CmsBPlusTable::RangeKeys() const {
    const CmsKeyRoutines* routines = RefsKeyRoutinesForSchema(schema);
    return (RefsSchemaFlags(schema) & REFS_SCHEMA_FLAG_2) && routines && routines->CoverIndexKey;
}

api::status_t CmsBPlusTable::PastUpperBound(CmsTrCtx* tr, const CmsNodeRef& leaf, const CmsRow& row, uint64_t* bound,
                                            bool* past) {
    *past = false;
    if (!m_height || row.keyLength < 12 || !RangeKeys()) return api::OK;
    CmsNodeView n;
    if (RefsParseNode(NodeData(leaf.node), BytesOf(leaf.node), &n) || n.level != 0) return REFS_DISK_CORRUPT;
    const CmsBPlusPosition* p = RefsPositionOf(const_cast<CmsNodeRef*>(&leaf));
    if (p->index != n.count) return api::OK;
    const uint64_t last = LastNumber(row.key, row.keyLength);
    if (last <= p->upperBound) return api::OK;
    // The bound is the first number of the nearest keyed row on the way
    // down (a keyless last row leaves it to the row above); a key that is a
    // whole range (the left part's last key) reaches further.
    for (uint32_t level = 1; level <= m_height; ++level) {
        CmsNodeRef parent{};
        bool found = false;
        api::status_t st = Seek(tr, &row, &parent, 0, level, &found);
        CmsNodeView pn;
        if (!st && RefsParseNode(NodeData(parent.node), BytesOf(parent.node), &pn)) st = REFS_DISK_CORRUPT;
        const uint32_t index = st ? 0 : RefsPositionOf(&parent)->index;
        CmsNodeRow r;
        if (!st && index < pn.count) st = RefsNodeRowAt(pn, index, false, &r);
        const bool keyed = !st && index < pn.count && r.view.keyLength >= 8;
        if (keyed) {
            *bound = LastNumber(r.view.key, r.view.keyLength);
            *past = last > *bound;
        }
        tr->ReleaseNodeRef(&parent);
        if (st || keyed) return st;
    }
    return api::OK;
}

api::status_t CmsBPlusTable::RaiseRangeKeys(CmsTrCtx* tr, const CmsRow& row, uint64_t bound) {
    const uint64_t last = LastNumber(row.key, row.keyLength);
    // The row after it is the first the leaf past the bound holds: a raised
    // key reaching its first number would lead past it, out of reach.
    if (bound < UINT64_MAX && row.keyLength >= 12 && row.keyLength <= 16) {
        uint8_t probe[16] = {};
        api::PutLe64(probe, bound + 1);
        if (row.keyLength < 16) api::PutLe32(probe + 8, 1);
        else api::PutLe64(probe + 8, 1);
        const CmsRow at{row.keyLength, probe, 0, nullptr};
        CmsNodeRef next{};
        bool found = false;
        api::status_t st = Seek(tr, &at, &next, 0, 0, &found);
        CmsNodeView n;
        if (!st && RefsParseNode(NodeData(next.node), BytesOf(next.node), &n)) st = REFS_DISK_CORRUPT;
        const uint32_t index = st ? 0 : RefsPositionOf(&next)->index;
        CmsNodeRow r;
        if (!st && index < n.count) st = RefsNodeRowAt(n, index, false, &r);
        if (!st && index < n.count && (r.view.keyLength < 8 || api::GetLe64(r.view.key) <= last)) st = REFS_OVERLAP;
        tr->ReleaseNodeRef(&next);
        if (st) return st;
    }
    for (uint32_t level = 1; level <= m_height; ++level) {
        CmsNodeRef ref{};
        bool found = false;
        api::status_t st = Seek(tr, &row, &ref, REFS_SEEK_UPDATE, level, &found);
        CmsNodeView n;
        if (!st && RefsParseNode(NodeData(ref.node), BytesOf(ref.node), &n)) st = REFS_DISK_CORRUPT;
        const uint32_t index = st ? 0 : RefsPositionOf(&ref)->index;
        CmsNodeRow r;
        if (!st && index < n.count) st = RefsNodeRowAt(n, index, false, &r);
        // A keyless row has no bound of its own (the one above it counts);
        // a range key of either width (a 4- or 8-byte length) is raised.
        const bool rangeKey = !st && index < n.count && (r.view.keyLength == 12 || r.view.keyLength == 16);
        if (rangeKey && LastNumber(r.view.key, r.view.keyLength) < last) {
            uint8_t* data = NodeData(ref.node);
            const uint32_t bytes = BytesOf(ref.node);
            const uint32_t size = RefsRecordBytes(r.record, data + bytes - r.record);
            const uint32_t keyAt = api::GetLe16(r.record + 4);
            std::vector<uint8_t> record, raised, before;
            if (!size || uint64_t{keyAt} + r.view.keyLength > size) st = REFS_DISK_CORRUPT;
            if (!st) {
                try {
                    record.assign(r.record, r.record + size);
                    raised = record;
                    before.assign(data, data + bytes);
                } catch (const std::bad_alloc&) {
                    st = api::ERR_NOMEMORY;
                }
            }
            // The key becomes {last, 1}: everything up to the new row's last
            // number leads here. The row goes in again at its index, so the
            // key deltas of a numeric node are worked out anew.
            if (!st) {
                api::PutLe64(raised.data() + keyAt, last);
                if (r.view.keyLength < 16) api::PutLe32(raised.data() + keyAt + 8, 1);
                else api::PutLe64(raised.data() + keyAt + 8, 1);
                // Delete and place go through together or not at all: a place
                // refused after the delete would leave the node a row short.
                st = RefsIndexDeleteEntry(data, bytes, index, nullptr, nullptr);
                if (!st) st = RefsNodePlaceRecord(data, bytes, index, raised.data(), size, 0, false);
                // The undo record goes in only for a raise that happened.
                if (!st) st = SaveRaisedRow(tr, ref, index, record.data(), size);
                if (st) std::memcpy(data, before.data(), bytes);
            }
        }
        tr->ReleaseNodeRef(&ref);
        if (st) return st;
    }
    return api::OK;
}

bool CmsBPlusTable::TryPlaceHint(CmsTrCtx* tr, const CmsRow& row, CmsNodeRef* ref, uint32_t hintMode,
                                 const CmsPositionHint& hint, uint32_t length) {
    if (!tr->Nodes() || !hint.sequence || hint.stamp != m_hintStamp || (tr->Volume() && tr->Volume()->failed))
        return false;
    CmsCachedPosition* e = tr->Positions().FindBySequence(nullptr, this, hint.sequence);
    if (!e || e->level != 0) return false;
    CmsNode* leaf = e->node;
    // The newest copy, taken for update in this generation: the update walk
    // copied every node on its path then, and nothing has moved it since.
    if (!NodeData(leaf) || NewestNode(leaf) != leaf || leaf->dead || leaf->writePin != m_generation ||
        (leaf->flags & REFS_NODE_COW_PENDING))
        return false;
    CmsNodeView n;
    if (RefsParseNode(NodeData(leaf), BytesOf(leaf), &n) || n.level != 0) return false;
    // A split needs the path the walk records.
    if (uint64_t{n.freeBytes} < uint64_t{length} + 4) return false;
    uint32_t at = hint.index;
    if (hintMode & REFS_INSERT_HINT_AFTER) {
        if (at >= n.count) return false;
        ++at;
    } else if (hintMode & REFS_INSERT_HINT_BEFORE) {
        // Just before the hinted row: the row takes its index.
        if (at >= n.count) return false;
    } else if (!(hintMode & REFS_INSERT_HINT_AT) || at > n.count) {
        return false;
    }
    // Inside the leaf the rows around the place must bracket the key; past
    // its first or last row only the table's own edge leaves no row unseen.
    // A range row going last is checked against its parent's bound, which
    // only the walk knows.
    if (at == 0 && !(hint.edges & REFS_HINT_FIRST_LEAF)) return false;
    if (at == n.count && (!(hint.edges & REFS_HINT_LAST_LEAF) || (m_height && RangeKeys()))) return false;
    const RefsKey key{row.keyLength, row.key};
    CmsNodeRow around;
    // An equal key (or a compare that cannot tell) is for the walk to find.
    if (at > 0 && (RefsNodeRowAt(n, at - 1, CompactRows(), &around) ||
                   RefsCompareKeys(tr, schema, 0, key, {around.view.keyLength, around.view.key}) <= 0))
        return false;
    if (at < n.count && (RefsNodeRowAt(n, at, CompactRows(), &around) ||
                         RefsCompareKeys(tr, schema, 0, key, {around.view.keyLength, around.view.key}) >= 0))
        return false;
    // The walk's first step stays: the root taken for update reserves its
    // rewrite and refuses a damaged table.
    CmsNodeRef root{};
    uint8_t* rootData = nullptr;
    const api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), true, &root.node, &rootData);
    tr->ReleaseNodeRef(&root);
    if (st || NewestNode(leaf) != leaf || leaf->writePin != m_generation) return false;
    tr->ReleaseNodeRef(ref);
    tr->Nodes()->AddRef(leaf, &tr->pins, 0);
    ref->node = leaf;
    ref->row = nullptr;
    CmsBPlusPosition* p = RefsPositionOf(ref);
    *p = {};
    p->upperBound = ~uint64_t{0};
    p->index = at;
    p->edges = hint.edges;
    return true;
}

api::status_t CmsBPlusTable::PlaceRow(CmsTrCtx* tr, const CmsRow& row, uint32_t percent, uint32_t zeroTail,
                                      uint64_t* nextFree, CmsPositionHint* hint, const CmsPositionHint* from,
                                      uint32_t hintMode) {
    const uint32_t nodeBytes = m_composite->NodeBytes();
    CmsNodeRef ref{};
    bool found = false;
    const uint64_t rowBytes = RefsRowRecordSize(row, CompactRows());
    const bool hinted = from && hintMode && rowBytes <= nodeBytes &&
                        TryPlaceHint(tr, row, &ref, hintMode, *from, static_cast<uint32_t>(rowBytes));
    api::status_t st = hinted ? api::OK : Seek(tr, &row, &ref, REFS_SEEK_UPDATE, 0, &found);
    if (st || found) {
        tr->ReleaseNodeRef(&ref);
        return st;
    }
    uint64_t bound = 0;
    bool past = false;
    if ((st = PastUpperBound(tr, ref, row, &bound, &past))) {
        tr->ReleaseNodeRef(&ref);
        return st;
    }
    if (past) {
        if (nextFree) {
            tr->ReleaseNodeRef(&ref);
            *nextFree = bound + 1;
            return REFS_OVERLAP;
        }
        tr->ReleaseNodeRef(&ref);
        st = RaiseRangeKeys(tr, row, bound);
        // Keys now lead to other leaves than the cached positions of the
        // table say: they go, and so does the held root.
        if (!st) {
            tr->Positions().Purge(this, nullptr, 0);
            ReleaseCachedNodes(tr);
        }
        if (!st) st = Seek(tr, &row, &ref, REFS_SEEK_UPDATE, 0, &found);
        if (!st && found) st = REFS_DISK_CORRUPT;
        if (st) {
            tr->ReleaseNodeRef(&ref);
            return st;
        }
    }
    st = SaveCounters(tr, 4);
    // The record on its way up: the row, then each split's separator (a
    // key of the node and a child reference, so at most a node's bytes).
    uint32_t length = static_cast<uint32_t>(RefsRowRecordSize(row, CompactRows()));
    Scratch record(GetMemoryManager(), length);
    if (!st && !record.p) st = api::ERR_NOMEMORY;
    if (!st) RefsBuildRowRecord(row, CompactRows(), zeroTail, 0, record.p);
    Scratch separator(GetMemoryManager(), 0);
    bool fullRecord = false;
    CmsRow key{row.keyLength, row.key, 0, nullptr};
    uint32_t level = 0;
    while (!st) {
        uint8_t* data = NodeData(ref.node);
        const uint32_t bytes = BytesOf(ref.node);
        CmsNodeView n;
        if (RefsParseNode(data, bytes, &n)) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        const uint32_t at = RefsPositionOf(&ref)->index;
        if (uint64_t{n.freeBytes} >= uint64_t{length} + 4) {
            if (!(st = SaveNode(tr, ref)))
                st = RefsNodePlaceRecord(data, bytes, at, record.p, length, 0, CompactRows());
            if (!st) ++m_rows;
            // The row went in where the seek left it: that is its place.
            CmsNodeRow placed;
            if (!st && hint && level == 0 && !RefsParseNode(data, bytes, &n) &&
                !RefsNodeRowAt(n, at, CompactRows(), &placed)) {
                ref.row = placed.record;
                RecordHint(tr, &ref, hint);
            }
            break;
        }
        if (n.flags & REFS_NODE_ROOT) {
            if (!(st = GrowRoot(tr, &ref))) st = Seek(tr, &key, &ref, REFS_SEEK_UPDATE, level, &found);
            continue;
        }
        uint32_t separatorLength = 0;
        uint64_t right[4] = {};
        if (!separator.p && !(separator.p = static_cast<uint8_t*>(GetMemoryManager()->Alloc(nodeBytes, 0)))) {
            st = api::ERR_NOMEMORY;
            break;
        }
        if ((st = SplitNode(tr, &ref, record.p, length, at, percent, separator.p, &separatorLength, right))) break;
        // The separator goes one level up, before the parent's row for the
        // split node, which now leads to the right part.
        std::swap(record.p, separator.p);
        if (!fullRecord) {
            // The row's own small buffer: the next split gets a whole one.
            GetMemoryManager()->Free(separator.p);
            separator.p = nullptr;
            fullRecord = true;
        }
        length = separatorLength;
        key = RefsRowRecordRow(record.p);
        key.value = nullptr;
        key.valueLength = 0;
        ++level;
        if ((st = Seek(tr, &key, &ref, REFS_SEEK_UPDATE, level, &found))) break;
        CmsNodeView p;
        CmsNodeRow parentRow;
        data = NodeData(ref.node);
        if (RefsParseNode(data, BytesOf(ref.node), &p) || RefsPositionOf(&ref)->index >= p.count) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        if ((st = RefsNodeRowAt(p, RefsPositionOf(&ref)->index, false, &parentRow))) break;
        if (parentRow.view.valueLength < REFS_CHILD_REF_HEADER) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        if ((st = SaveNode(tr, ref))) break;
        for (int i = 0; i < 4; ++i) api::PutLe64(const_cast<uint8_t*>(parentRow.view.value) + 8 * i, right[i]);
    }
    tr->ReleaseNodeRef(&ref);
    return st;
}

api::status_t CmsBPlusTable::SplitNode(CmsTrCtx* tr, CmsNodeRef* ref, const uint8_t* record, uint32_t length,
                                       uint32_t at, uint32_t percent, uint8_t* separator,
                                       uint32_t* separatorLength, uint64_t right[4]) {
    const uint32_t nodeBytes = m_composite->NodeBytes();
    uint8_t* data = NodeData(ref->node);
    CmsNodeView n;
    if (RefsParseNode(data, nodeBytes, &n) || at > n.count) return REFS_DISK_CORRUPT;
    const bool inner = n.level > 0;
    const bool compactLeaf = CompactRows() && !inner;
    // The rows in key order with the new one at `at`, copied aside: the
    // node is laid out again from its start.
    Scratch copy(GetMemoryManager(), nodeBytes + length);
    if (!copy.p) return api::ERR_NOMEMORY;
    struct Item {
        uint32_t offset, length;
    };
    std::vector<Item> items;
    items.reserve(n.count + 1);
    uint32_t used = 0;
    for (uint32_t i = 0; i <= n.count; ++i) {
        const uint8_t* from = record;
        uint32_t bytes = length;
        if (i != at) {
            CmsNodeRow row;
            if (api::status_t st = RefsNodeRowAt(n, i < at ? i : i - 1, compactLeaf, &row)) return st;
            from = row.record;
            bytes = RefsRecordBytes(row.record, data + nodeBytes - row.record);
            if (!bytes) return REFS_DISK_CORRUPT;
        }
        if (uint64_t{used} + bytes > nodeBytes + length) return REFS_DISK_CORRUPT;
        std::memcpy(copy.p + used, from, bytes);
        items.push_back({used, bytes});
        used += bytes;
    }
    const int64_t c = n.count;
    if (c < 1 || (inner && c < 3)) return REFS_DISK_CORRUPT;
    // The left part: rows are counted until the new row's room is found
    // (the fit point) and the share asked for is reached.
    const int64_t target = int64_t{percent} * (int64_t{n.keyIndex} - 40) / 100;
    const int64_t need = int64_t{length} - int64_t{n.freeBytes} + 20;
    int64_t sum = 0, fit = -1, j = 0;
    for (j = 0; j <= c; ++j) {
        sum += items[j].length + 4;
        if (fit < 0 && sum >= need) fit = j;
        if (fit >= 0 && (sum >= target || j == c)) break;
    }
    if (j > c) j = c;
    int64_t h = fit == j ? j : j - 1;
    if (inner) {
        if (h < int64_t{at} && h == 0) h = 1;
        if (h >= int64_t{at} && h > c - 2) h = c - 2;
    }
    // Both parts hold a row and fit an empty node.
    const int64_t capacity = int64_t{nodeBytes} - kNonRootSpare;
    auto bytes = [&](int64_t from, int64_t to) {
        int64_t total = 0;
        for (int64_t i = from; i <= to; ++i) total += items[i].length + 4;
        return total;
    };
    if (h < 0) h = 0;
    if (h > c - 1) h = c - 1;
    while (h > 0 && bytes(0, h) > capacity) --h;
    while (h < c - 1 && bytes(h + 1, c) > capacity) ++h;
    if (bytes(0, h) > capacity || bytes(h + 1, c) > capacity) return REFS_ROW_TOO_LARGE;

    // The separator: the left part's last key, leading to the split node.
    CmsRow last;
    if (RefsRowRecordView(copy.p + items[h].offset, items[h].length, &last) ||
        (api::GetLe16(copy.p + items[h].offset + 8) & REFS_ROW_END) || !last.keyLength)
        return REFS_DISK_CORRUPT;
    uint8_t reference[kChildRefRoom];
    const uint32_t referenceLength = RefsMakeChildReference(reference, RefsPositionOf(ref)->childAddresses,
                                                            static_cast<uint8_t>(m_childChecksum),
                                                            &tr->Volume()->checksum, nodeBytes);
    if (!referenceLength) return REFS_INVALID_PARAMETER;
    const CmsRow sep{last.keyLength, last.key, referenceLength, reference};
    const uint64_t sepBytes = RefsRowRecordSize(sep, false);
    if (!sepBytes || sepBytes > nodeBytes) return REFS_ROW_TOO_LARGE;
    RefsBuildRowRecord(sep, false, 0, 0, separator);
    *separatorLength = static_cast<uint32_t>(sepBytes);

    if (api::status_t st = SaveNode(tr, *ref)) return st;
    CmsNodeRef fresh{};
    uint8_t* target2 = nullptr;
    if (api::status_t st = m_composite->NewNode(tr, Request(n.level), &fresh.node, &target2)) return st;
    RefsInitNodeBody(target2, nodeBytes, n.level, n.flags & ~REFS_NODE_DELTAS);
    RefsInitNodeBody(data, nodeBytes, n.level, n.flags & ~REFS_NODE_DELTAS);
    api::status_t st = api::OK;
    for (int64_t i = 0; i <= c && !st; ++i) {
        uint8_t* to = i <= h ? data : target2;
        CmsNodeView t;
        (void)RefsParseNode(to, nodeBytes, &t);
        // An inner node's left part ends with a keyless row.
        const uint16_t mark = inner && i == h ? REFS_ROW_END : 0;
        st = RefsNodePlaceRecord(to, nodeBytes, t.count, copy.p + items[i].offset, items[i].length, mark,
                                 compactLeaf);
    }
    for (int i = 0; i < 4; ++i) right[i] = fresh.node->where.addresses[i];
    tr->ReleaseNodeRef(&fresh);
    if (st) return st;
    ++m_nodes;
    BumpShapeVersion();
    return api::OK;
}

api::status_t CmsBPlusTable::GrowRoot(CmsTrCtx* tr, CmsNodeRef* root) {
    if (tr->mode & kNoGrowthMode) return REFS_NO_ROOT_GROWTH;
    const uint32_t nodeBytes = m_composite->NodeBytes();
    const uint32_t rootBytes = BytesOf(root->node);
    uint8_t* data = NodeData(root->node);
    CmsNodeView n;
    if (RefsParseNode(data, rootBytes, &n) || n.level == 0xFF) return REFS_DISK_CORRUPT;
    if (api::status_t st = SaveNode(tr, *root)) return st;
    CmsNodeRef child{};
    uint8_t* body = nullptr;
    if (api::status_t st = m_composite->NewNode(tr, Request(n.level), &child.node, &body)) return st;
    RefsInitNodeBody(body, nodeBytes, n.level, n.flags & ~(REFS_NODE_ROOT | REFS_NODE_DELTAS));
    api::status_t st = RefsIndexAppendRows(body, nodeBytes, data, rootBytes, n.count, false);
    if (!st) RefsNodeResetDeltas(body, nodeBytes, CompactRows());
    uint8_t value[REFS_CHILD_REF_HEADER] = {};
    for (int i = 0; i < 4; ++i) api::PutLe64(value + 8 * i, child.node->where.addresses[i]);
    tr->ReleaseNodeRef(&child);
    if (st) return st;
    // The root keeps its area and header; its index starts again one level up.
    const CmsRow first{0, nullptr, REFS_CHILD_REF_HEADER, value};
    const CmsNewRoot layout{m_usable, n.bodyOffset, static_cast<uint8_t>(n.level + 1),
                            (RefsSchemaFlags(schema) & REFS_SCHEMA_FLAG_2) != 0, &first,
                            static_cast<uint8_t>(m_childChecksum), nodeBytes, &tr->Volume()->checksum};
    if ((st = RefsInitRootIndex(data, rootBytes, layout))) return st;
    if (n.bodyOffset >= REFS_ROOT_HEADER_SIZE) api::PutLe16(data + REFS_BODY + 22, 0);
    m_dataChecksum = 0;
    ++m_height;
    ++m_nodes;
    BumpShapeVersion();
    return api::OK;
}

} // namespace VORN
