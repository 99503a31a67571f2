// The read side of the B+ table: the seek from the root to a position, the
// lookups built on it and the cursor walk across nodes.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refspositioncache.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// A tree that keeps changing shape under a seek is given up on.
constexpr uint32_t kRestarts = 16;
// Child references hold at most a 64 KiB node's CRC-32C values.
constexpr uint32_t kLongestReference = 256;
// Seek flags that only reach the search context.
constexpr uint32_t kCompareModes = ~0x1FFFu;

void Unlink(CmsTableCursor* c) {
    c->link.prev->next = c->link.next;
    c->link.next->prev = c->link.prev;
    c->link.prev = c->link.next = &c->link;
}

} // namespace

CmsNode* CmsBPlusTable::NewestNode(const CmsNode* node) const {
    CmsNode* newer = CmsNodeCache::NewerCopyFor(const_cast<CmsNode*>(node), m_generation);
    return newer ? newer : const_cast<CmsNode*>(node);
}

uint32_t CmsBPlusTable::BytesOf(const CmsNode* node) const {
    return node && (node->flags & REFS_NODE_ROW_ROOT) ? m_composite->RootBytes() : m_composite->NodeBytes();
}

void CmsBPlusTable::NoteDamage(CmsTrCtx* tr, const CmsNodeView& parent, uint32_t index, const CmsRow& row,
                               uint64_t address) {
    // A keyless row is found again through the key of the row before it.
    const uint8_t* key = row.key;
    uint32_t keyLength = row.keyLength;
    CmsNodeRow before;
    const bool keyBefore = !keyLength && index > 0 && !RefsNodeRowAt(parent, index - 1, CompactRows(), &before);
    if (keyBefore) key = before.view.key, keyLength = before.view.keyLength;
    // Without memory the read still fails; only the repair is lost.
    if (CmsDamageRecord* r = RefsNewDamageRecord(static_cast<uint8_t>(parent.level - 1), address, key, keyLength,
                                                 keyBefore))
        tr->NoteDamage(r);
}

api::status_t CmsBPlusTable::ReadChildOf(CmsTrCtx* tr, const CmsNodeView& parent, uint32_t index,
                                         uint64_t* upperBound, CmsNodeRef* child, bool forUpdate) {
    CmsNodeRow row;
    if (api::status_t st = RefsNodeRowAt(parent, index, CompactRows(), &row)) return st;
    if ((RefsSchemaFlags(schema) & REFS_SCHEMA_FLAG_2) && row.view.keyLength >= 8)
        *upperBound = api::GetLe64(row.view.key);
    uint32_t length = 0;
    if (api::status_t st = RefsChildReferenceLength(row.view, &length)) return st;
    if (length > kLongestReference) return REFS_DISK_CORRUPT;
    uint8_t reference[kLongestReference];
    std::memcpy(reference, row.view.value, length);
    const uint32_t shape = m_shape;
    uint8_t* data = nullptr;
    api::status_t st = m_composite->ReadChild(tr, Request(0xF9), reference, length, forUpdate, &child->node, &data);
    if (!st) st = CheckNodeHeader(tr, child->node, data);
    if (RefsIsMediaStatus(st) && parent.level > 0) {
        tr->ReleaseNodeRef(child);
        NoteDamage(tr, parent, index, row.view, api::GetLe64(reference));
        return REFS_NODE_UNREADABLE;
    }
    if (!st && shape != m_shape) st = REFS_STALE;
    CmsNodeView n;
    if (!st && RefsParseNode(data, m_composite->NodeBytes(), &n)) st = REFS_DISK_CORRUPT;
    // Levels fall by one on every step down: no path returns to a node.
    if (!st && (parent.level == 0 || n.level != parent.level - 1)) st = REFS_DISK_CORRUPT;
    if (st) {
        tr->ReleaseNodeRef(child);
        return st;
    }
    CmsBPlusPosition* p = RefsPositionOf(child);
    for (int i = 0; i < 4; ++i) p->childAddresses[i] = api::GetLe64(reference, 8 * i);
    p->level = n.level;
    return api::OK;
}

api::status_t CmsBPlusTable::Descend(CmsTrCtx* tr, const CmsRow* key, CmsNodeRef* ref, uint32_t seekFlags,
                                     uint32_t level, bool* found) {
    tr->ReleaseNodeRef(ref);
    CmsBPlusPosition* p = RefsPositionOf(ref);
    *p = {};
    p->upperBound = ~uint64_t{0};
    ref->row = nullptr;
    const uint32_t shape = m_shape;
    uint8_t* data = nullptr;
    api::status_t st =
        m_composite->ReadRoot(tr, Request(0xF9), (seekFlags & REFS_SEEK_UPDATE) != 0, &ref->node, &data);
    if (!st) st = CheckNodeHeader(tr, ref->node, data);
    if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
    if (!st && shape != m_shape) st = REFS_STALE;
    // Whether every step down took the first (last) row: the node reached
    // is then the table's first (last) at its level.
    bool first = true, last = true;
    while (!st) {
        CmsNodeView n;
        if (RefsParseNode(data, BytesOf(ref->node), &n)) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        if (level > n.level) {
            st = REFS_LEVEL_TOO_HIGH;
            break;
        }
        uint32_t index = 0;
        bool hit = false;
        if (seekFlags & REFS_SEEK_LEFTMOST) {
            hit = n.count > 0;
        } else if (seekFlags & REFS_SEEK_RIGHTMOST) {
            index = n.count ? n.count - 1 : 0;
            hit = n.count > 0;
        } else if (!key) {
            st = REFS_INVALID_PARAMETER;
            break;
        } else if ((st = RefsSearchNode(tr, schema, this, n, {key->keyLength, key->key}, seekFlags & kCompareModes,
                                        CompactRows(), &index, &hit))) {
            break;
        }
        if (n.level == level) {
            p->index = index;
            p->found = hit;
            p->level = n.level;
            p->edges = uint8_t((first ? REFS_HINT_FIRST_LEAF : 0) | (last ? REFS_HINT_LAST_LEAF : 0));
            *found = hit;
            CmsNodeRow row;
            if (index < n.count && !(st = RefsNodeRowAt(n, index, CompactRows(), &row))) ref->row = row.record;
            break;
        }
        if (n.count == 0) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        // Past the last separator: the last child covers the rest.
        if (index >= n.count) index = n.count - 1;
        first = first && index == 0;
        last = last && index + 1 == n.count;
        CmsNodeRef child{};
        st = ReadChildOf(tr, n, index, &p->upperBound, &child, (seekFlags & REFS_SEEK_UPDATE) != 0);
        tr->ReleaseNodeRef(ref);
        if (st) break;
        const uint64_t bound = p->upperBound;
        *ref = child;
        p->upperBound = bound;
        data = NodeData(ref->node);
    }
    if (st) {
        tr->ReleaseNodeRef(ref);
        ref->row = nullptr;
        *found = false;
    }
    return st;
}

api::status_t CmsBPlusTable::TryHint(CmsTrCtx* tr, const CmsRow* key, CmsNodeRef* ref, uint32_t seekFlags,
                                     const CmsPositionHint& hint, bool* found) {
    constexpr uint32_t kNeighbour = REFS_SEEK_HINT_NEXT | REFS_SEEK_HINT_PREVIOUS;
    // Edge seeks ask for the first or last row, not for the hinted one.
    // A compare mode other than the plain one would not look for the
    // hinted row's key.
    if (!tr->Nodes() || (seekFlags & (REFS_SEEK_UPDATE | REFS_SEEK_LEFTMOST | REFS_SEEK_RIGHTMOST | kCompareModes)) ||
        hint.stamp != m_hintStamp)
        return REFS_UNSUCCESSFUL;
    CmsCachedPosition* e = tr->Positions().FindBySequence(nullptr, this, hint.sequence);
    if (!e || e->level != 0 || NewestNode(e->node) != e->node || !NodeData(e->node)) return REFS_UNSUCCESSFUL;
    CmsNodeView n;
    if (RefsParseNode(NodeData(e->node), BytesOf(e->node), &n) || n.level != 0) return REFS_UNSUCCESSFUL;
    uint32_t index = hint.index;
    // A neighbour step starts from the hinted row only while that row still
    // has the key asked from: an insert or a move in the leaf shifts rows
    // under an index the position entry survives.
    if (key && (seekFlags & kNeighbour)) {
        CmsNodeRow from{};
        if (index >= n.count || RefsNodeRowAt(n, index, CompactRows(), &from) ||
            from.view.keyLength != key->keyLength || std::memcmp(from.view.key, key->key, key->keyLength) != 0)
            return REFS_UNSUCCESSFUL;
    }
    if (seekFlags & REFS_SEEK_HINT_NEXT) {
        if (index + 1 >= n.count) return REFS_UNSUCCESSFUL;
        ++index;
    } else if (seekFlags & REFS_SEEK_HINT_PREVIOUS) {
        if (index == 0 || index > n.count) return REFS_UNSUCCESSFUL;
        --index;
    } else if (index > n.count || (index == n.count && !(seekFlags & REFS_SEEK_HINT_PLACE))) {
        return REFS_UNSUCCESSFUL;
    }
    CmsNodeRow row{};
    const bool hasRow = index < n.count;
    if (hasRow && RefsNodeRowAt(n, index, CompactRows(), &row)) return REFS_UNSUCCESSFUL;
    // A keyed lookup of the hinted row takes it only when the key is that
    // row's: a hint kept for another key must not answer with its row.
    if (key && !(seekFlags & (kNeighbour | REFS_SEEK_HINT_PLACE)) &&
        (row.view.keyLength != key->keyLength || std::memcmp(row.view.key, key->key, key->keyLength) != 0))
        return REFS_UNSUCCESSFUL;
    // A step lands beyond the row it leaves, as a cursor's does: a leaf out
    // of order would send a caller stepping row by row back to where it was.
    // A compare that cannot run (search stack full, no compare routine)
    // says nothing about the leaf: give up the hint and let the walk answer.
    if (key && (seekFlags & kNeighbour)) {
        CmsSearchContext* c = tr->PushSearchContext({key->keyLength, key->key}, schema, nullptr, 0);
        if (!c) return REFS_UNSUCCESSFUL;
        const bool canCompare = c->routines && c->routines->Compare;
        const int cmp = canCompare ? c->routines->Compare(tr, c, {row.view.keyLength, row.view.key}) : 0;
        tr->PopSearchContext();
        if (!canCompare) return REFS_UNSUCCESSFUL;
        if ((seekFlags & REFS_SEEK_HINT_NEXT) ? cmp >= 0 : cmp <= 0) return REFS_DISK_CORRUPT;
    }
    tr->ReleaseNodeRef(ref);
    tr->Nodes()->AddRef(e->node, &tr->pins, 0);
    ref->node = e->node;
    ref->row = hasRow ? row.record : nullptr;
    CmsBPlusPosition* p = RefsPositionOf(ref);
    *p = {};
    p->upperBound = ~uint64_t{0};
    p->index = index;
    p->edges = hint.edges;
    p->found = hasRow && !(seekFlags & REFS_SEEK_HINT_PLACE);
    *found = p->found;
    return api::OK;
}

void CmsBPlusTable::RecordHint(CmsTrCtx* tr, CmsNodeRef* ref, CmsPositionHint* hint) {
    *hint = {};
    // A node outside the cache (a root kept in its parent row) belongs to
    // its composite, which may go before the transaction lets go of it.
    if (!tr->Nodes() || !ref->node || (ref->node->flags & REFS_NODE_UNHASHED)) return;
    const CmsBPlusPosition* p = RefsPositionOf(ref);
    const CmsPositionCache::Place place{this, ref->node, nullptr, m_generation, 0, nullptr, 0, false};
    const uint32_t sequence = tr->Positions().Add(place, CmsPositionCache::kForNodeWalk, 0);
    // Without room in the cache there is no hint: the next seek walks.
    if (!sequence) return;
    *hint = {ref->row, sequence, p->index, m_hintStamp, p->edges};
}

api::status_t CmsBPlusTable::Seek(CmsTrCtx* tr, const CmsRow* key, CmsNodeRef* ref, uint32_t seekFlags,
                                  uint32_t level, bool* found, CmsPositionHint* hint) {
    *found = false;
    if (hint && hint->sequence && level == 0 && !(tr->Volume() && tr->Volume()->failed)) {
        const api::status_t st = TryHint(tr, key, ref, seekFlags, *hint, found);
        if (st == api::OK) return st;
        *hint = {};
        if (st != REFS_UNSUCCESSFUL) {
            tr->ReleaseNodeRef(ref);
            ref->row = nullptr;
            return st;
        }
    }
    // A failed volume's trees in memory may be ahead of the disk: they take
    // no walk, except reads of a read-only mount, whose trees were read
    // from the device as it is and which writes nothing.
    const CmsVolumeIo* io = tr->Volume();
    for (uint32_t attempt = 1;; ++attempt) {
        if (io && io->failed && (!io->readOnly || (seekFlags & REFS_SEEK_UPDATE))) {
            tr->ReleaseNodeRef(ref);
            return REFS_VOLUME_FAILED;
        }
        const api::status_t st = Descend(tr, key, ref, seekFlags, level, found);
        if (st != REFS_STALE) {
            if (!st && hint && level == 0) RecordHint(tr, ref, hint);
            return st;
        }
        if ((seekFlags & REFS_SEEK_FAIL_ON_CHANGE) && level > 0 && !(seekFlags & REFS_SEEK_UPDATE)) return st;
        if (attempt >= kRestarts) return st;
    }
}

api::status_t CmsBPlusTable::Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                                  CmsTablePosition* position) {
    (void)Enlist(tr);
    CmsNodeRef ref{};
    bool found = false;
    api::status_t st =
        Seek(tr, &key, &ref, searchFlags | REFS_SEEK_LOOKUP, 0, &found, position ? position->hint : nullptr);
    if (!st && !found) st = REFS_NOT_FOUND;
    if (!st) st = ReadFullRow(tr, ref.row, 0, out);
    tr->ReleaseNodeRef(&ref);
    return st;
}

api::status_t CmsBPlusTable::FindHinted(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                                        CmsPositionHint* hint) {
    (void)Enlist(tr);
    CmsNodeRef ref{};
    bool found = false;
    api::status_t st = Seek(tr, &key, &ref, searchFlags | REFS_SEEK_LOOKUP, 0, &found, hint);
    if (!st && !found) st = REFS_NOT_FOUND;
    if (!st) st = ReadFullRow(tr, ref.row, 0, out);
    tr->ReleaseNodeRef(&ref);
    return st;
}

api::status_t CmsBPlusTable::GetLastRow(CmsTrCtx* tr, CmsRowBuffer* out) {
    (void)Enlist(tr);
    CmsNodeRef ref{};
    bool found = false;
    api::status_t st = Seek(tr, nullptr, &ref, REFS_SEEK_RIGHTMOST, 0, &found);
    if (!st && !found) st = REFS_NOT_FOUND;
    if (!st) st = ReadFullRow(tr, ref.row, REFS_READ_KEEP_HEADER, out);
    tr->ReleaseNodeRef(&ref);
    return st;
}

api::status_t CmsBPlusTable::FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out,
                                    CmsNodeRef* ref, CmsTablePosition* position) {
    CmsNodeRef local{};
    CmsNodeRef* r = ref ? ref : &local;
    tr->ReleaseNodeRef(r);
    (void)Enlist(tr);
    bool found = false;
    api::status_t st =
        Seek(tr, &key, r, searchFlags | REFS_SEEK_LOOKUP, 0, &found, position ? position->hint : nullptr);
    if (!st && !found) st = REFS_NOT_FOUND;
    if (!st) {
        if (out) *out = RefsRowRecordRow(r->row);
        if (position) {
            position->record = r->row;
            position->node = r->node;
            position->kind = REFS_POS_EXACT;
        }
    }
    if (st || !ref) tr->ReleaseNodeRef(r);
    return st;
}

api::status_t CmsBPlusTable::GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out,
                                         CmsNodeRef* ref, CmsTablePosition* position) {
    CmsNodeRef local{};
    CmsNodeRef* r = ref ? ref : &local;
    tr->ReleaseNodeRef(r);
    auto* c = CmsTableCursor::New<CmsMatchAllCursor>(GetMemoryManager());
    if (!c) return api::ERR_NOMEMORY;
    c->table = this;
    c->schema = schema;
    c->start = {key.keyLength, key.key};
    c->flags = REFS_CURSOR_INITIAL | REFS_CURSOR_CONTINUE |
               ((stepFlags & REFS_STEP_FORWARD) ? REFS_CURSOR_UP : REFS_CURSOR_DOWN);
    c->position = r;
    (void)Enlist(tr);
    api::status_t st = CursorNextAt(tr, c, 0);
    if (st == REFS_END_OF_WALK) st = REFS_NOT_FOUND;
    if (!st) {
        if (out) *out = RefsRowRecordRow(c->current);
        if (position) *position = {c->current, r->node, REFS_POS_EXACT};
    }
    // The node reference goes to the caller; the cursor goes.
    c->position = nullptr;
    c->~CmsMatchAllCursor();
    GetMemoryManager()->Free(c);
    if (st || !ref) tr->ReleaseNodeRef(r);
    return st;
}

api::status_t CmsBPlusTable::Update(CmsTrCtx* tr, const CmsRow& row) {
    (void)Enlist(tr);
    CmsUndoRecord* mark = tr->UndoHead();
    CmsNodeRef ref{};
    bool found = false;
    api::status_t st = Seek(tr, &row, &ref, REFS_SEEK_UPDATE | REFS_SEEK_LOOKUP, 0, &found);
    if (!st && !found) st = REFS_NOT_FOUND;
    const CmsRow old = st ? CmsRow{} : RefsRowRecordRow(ref.row);
    if (!st && old.valueLength != row.valueLength) st = REFS_NOT_SUPPORTED;
    // The record holds the node, so a rollback after the table's nodes were
    // thrown away still writes to live bytes.
    if (!st) st = SaveBytes(tr, &ref, ref.row, RefsRecordBytes(ref.row, UINT32_MAX));
    if (!st) std::memmove(const_cast<uint8_t*>(old.value), row.value, row.valueLength);
    tr->ReleaseNodeRef(&ref);
    if (!st && (st = RootBytesChanged(tr))) (void)tr->Rollback(mark);
    return st;
}

api::status_t CmsBPlusTable::CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool) {
    api::status_t st = CursorNextAt(tr, cursor, 0);
    if (!st) st = cursor->SaveCurrentRow();
    if (st == api::ERR_NOMEMORY) CloseCursor(tr, cursor);
    return st;
}

void CmsBPlusTable::CloseCursor(CmsTrCtx* tr, CmsTableCursor* c) {
    if (auto* ref = static_cast<CmsNodeRef*>(c->position)) {
        tr->ReleaseNodeRef(ref);
        tr->FreeNodeRef(ref);
        c->position = nullptr;
    }
    Unlink(c);
}

api::status_t CmsBPlusTable::SetPosition(CmsNodeRef* ref, int64_t index) {
    CmsNodeView n;
    if (RefsParseNode(NodeData(ref->node), BytesOf(ref->node), &n)) return REFS_DISK_CORRUPT;
    if (index < 0 || index >= n.count) return REFS_NOT_FOUND;
    CmsNodeRow row;
    if (api::status_t st = RefsNodeRowAt(n, static_cast<uint32_t>(index), CompactRows(), &row)) return st;
    RefsPositionOf(ref)->index = static_cast<uint32_t>(index);
    RefsPositionOf(ref)->found = 1;
    ref->row = row.record;
    return api::OK;
}

api::status_t CmsBPlusTable::DescendEdge(CmsTrCtx* tr, CmsNodeRef* ref, uint32_t index, uint32_t level,
                                         bool forward) {
    // ref holds the parent; it keeps it and receives the node at `level`.
    CmsNodeView n;
    if (RefsParseNode(NodeData(ref->node), BytesOf(ref->node), &n)) return REFS_DISK_CORRUPT;
    CmsNodeRef at{};
    uint64_t bound = ~uint64_t{0};
    if (api::status_t st = ReadChildOf(tr, n, index, &bound, &at, false)) return st;
    for (;;) {
        if (RefsParseNode(NodeData(at.node), BytesOf(at.node), &n)) {
            tr->ReleaseNodeRef(&at);
            return REFS_DISK_CORRUPT;
        }
        if (n.count == 0) {
            // An empty node: the walk goes on with the parent's next row.
            tr->ReleaseNodeRef(&at);
            return REFS_NOT_FOUND;
        }
        const uint32_t edge = forward ? 0 : n.count - 1;
        if (n.level == level) {
            tr->ReleaseNodeRef(ref);
            *ref = at;
            RefsPositionOf(ref)->upperBound = bound;
            return SetPosition(ref, edge);
        }
        CmsNodeRef child{};
        const api::status_t st = ReadChildOf(tr, n, edge, &bound, &child, false);
        tr->ReleaseNodeRef(&at);
        if (st) return st;
        at = child;
    }
}

api::status_t CmsBPlusTable::StepCursor(CmsTrCtx* tr, CmsTableCursor* c, CmsNodeRef* ref, uint32_t level) {
    const bool forward = !(c->flags & REFS_CURSOR_DOWN);
    const int64_t dir = forward ? 1 : -1;
    const uint32_t modes = (c->flags & (REFS_CURSOR_OPTION_A | REFS_CURSOR_OPTION_B)) << 12;
    // The key of the row the step leaves: every row a step lands on must
    // sort strictly beyond it, so that no damaged order walks in a circle.
    CmsRowBuffer* from = tr->AllocRowBuffer();
    if (!from) return api::ERR_NOMEMORY;
    bool haveFrom = false;
    auto beyond = [&](const uint8_t* record) {
        if (!haveFrom) return true;
        const CmsRow r = RefsRowRecordRow(record);
        const int cmp = RefsCompareKeys(tr, schema, modes, {from->View().keyLength, from->View().key},
                                        {r.keyLength, r.key});
        return forward ? cmp < 0 : cmp > 0;
    };
    // The current row's key, or before the first row the start key.
    const RefsKey current = c->view.key ? RefsKey{c->view.keyLength, c->view.key} : c->start;
    api::status_t st = api::OK;
    int64_t index;
    bool moved = true;
    if (!ref->node) {
        // The node was let go: find the current row again.
        const CmsRow key{current.length, current.data, 0, nullptr};
        haveFrom = !from->SetRow(key);
        bool found = false;
        st = Seek(tr, &key, ref, modes | REFS_SEEK_LOOKUP, level, &found);
        index = RefsPositionOf(ref)->index;
        if (found) {
            moved = (c->flags & REFS_CURSOR_CONTINUE) != 0;
            index += moved ? dir : 0;
        } else if (!forward) {
            index -= 1;   // the row before the vanished one
        }
    } else {
        moved = (c->flags & REFS_CURSOR_CONTINUE) != 0;
        index = int64_t{RefsPositionOf(ref)->index} + (moved ? dir : 0);
        if (moved && ref->row) {
            const CmsRow r = RefsRowRecordRow(ref->row);
            haveFrom = !from->SetRow({r.keyLength, r.key, 0, nullptr});
        }
    }
    if (!st) st = SetPosition(ref, index);
    if (!st && moved && !beyond(ref->row)) st = REFS_DISK_CORRUPT;
    if (st != REFS_NOT_FOUND) {
        tr->FreeRowBuffer(from);
        return st;
    }
    // Past the node's edge: climb with the node's edge key until a parent
    // has a neighbouring row, then go down its near edge.
    CmsNodeView n;
    CmsRowBuffer* key = tr->AllocRowBuffer();
    st = key ? api::OK : api::ERR_NOMEMORY;
    if (!st && RefsParseNode(NodeData(ref->node), BytesOf(ref->node), &n)) st = REFS_DISK_CORRUPT;
    CmsNodeRow edge{};
    if (!st && n.count) st = RefsNodeRowAt(n, forward ? n.count - 1 : 0, CompactRows(), &edge);
    if (!st) {
        const bool keyed = n.count && edge.view.keyLength;
        st = key->SetRow(keyed ? CmsRow{edge.view.keyLength, edge.view.key, 0, nullptr}
                               : CmsRow{current.length, current.data, 0, nullptr});
        if (!haveFrom && !st) haveFrom = !from->SetRow(key->View());
    }
    tr->ReleaseNodeRef(ref);
    ref->row = nullptr;
    api::status_t result = st ? st : REFS_END_OF_WALK;
    for (uint32_t up = level + 1; !st && up <= m_height; ++up) {
        CmsNodeRef parent{};
        bool found = false;
        const CmsRow k{key->View().keyLength, key->View().key, 0, nullptr};
        api::status_t sst = Seek(tr, &k, &parent, modes | REFS_SEEK_LOOKUP | REFS_SEEK_FAIL_ON_CHANGE, up, &found);
        if (sst == REFS_LEVEL_TOO_HIGH) break;
        CmsNodeView pn;
        if (!sst && RefsParseNode(NodeData(parent.node), BytesOf(parent.node), &pn))
            sst = REFS_DISK_CORRUPT;
        if (sst) {
            tr->ReleaseNodeRef(&parent);
            result = sst;
            break;
        }
        int64_t at = RefsPositionOf(&parent)->index;
        if (pn.count && at >= pn.count) at = pn.count - 1;
        sst = REFS_NOT_FOUND;
        for (at += dir; at >= 0 && at < pn.count && sst == REFS_NOT_FOUND; at += dir) {
            sst = DescendEdge(tr, &parent, static_cast<uint32_t>(at), level, forward);
            if (!sst) {
                *ref = parent;
                parent = {};
                if (!beyond(ref->row)) sst = REFS_DISK_CORRUPT;
            }
        }
        tr->ReleaseNodeRef(&parent);
        if (sst != REFS_NOT_FOUND) {
            result = sst;
            break;
        }
    }
    if (key) tr->FreeRowBuffer(key);
    tr->FreeRowBuffer(from);
    return result;
}

api::status_t CmsBPlusTable::CursorNextAt(CmsTrCtx* tr, CmsTableCursor* c, uint32_t level) {
    if (!c->table) c->table = this;
    (void)Enlist(tr);
    auto* ref = static_cast<CmsNodeRef*>(c->position);
    if (!ref) {
        if (!(ref = tr->AllocNodeRef())) return api::ERR_NOMEMORY;
        c->position = ref;
    }
    const bool forward = !(c->flags & REFS_CURSOR_DOWN);
    api::status_t st;
    if (c->flags & REFS_CURSOR_INITIAL) {
        const RefsKey key = c->view.key ? RefsKey{c->view.keyLength, c->view.key} : c->start;
        const CmsKeyRoutines* set = RefsKeyRoutinesForSchema(schema);
        if (!set || !set->Compare || (set->CheckKey && !set->CheckKey(key))) return REFS_INVALID_PARAMETER;
        const CmsRow k{key.length, key.data, 0, nullptr};
        const uint32_t modes = (c->flags & (REFS_CURSOR_OPTION_A | REFS_CURSOR_OPTION_B)) << 12;
        bool found = false;
        if ((st = Seek(tr, &k, ref, modes | REFS_SEEK_LOOKUP, level, &found))) return st;
        c->flags &= ~REFS_CURSOR_INITIAL;
        // Held at the lower bound: forwards that is the next row, backwards
        // the row before it (an exact hit is stepped past only to continue).
        if (found) {
            st = (c->flags & REFS_CURSOR_CONTINUE) ? StepCursor(tr, c, ref, level)
                                                   : SetPosition(ref, RefsPositionOf(ref)->index);
        } else {
            const uint32_t saved = c->flags;
            if (forward) c->flags &= ~REFS_CURSOR_CONTINUE;
            else c->flags |= REFS_CURSOR_CONTINUE;
            st = StepCursor(tr, c, ref, level);
            c->flags = saved;
        }
    } else {
        st = StepCursor(tr, c, ref, level);
    }
    for (;;) {
        if (st) return st;
        c->current = ref->row;
        if (!(api::GetLe16(c->current + 8) & REFS_ROW_DELETED)) {
            st = c->Match(tr, RefsRowRecordRow(c->current));
            if (!st) break;
            if (st != REFS_SKIP_ROW) return st;
        }
        c->flags |= REFS_CURSOR_CONTINUE;
        st = StepCursor(tr, c, ref, level);
    }
    if (c->link.next == &c->link) tr->TrackCursor(c);
    c->positionRow = RefsPositionOf(ref)->index;
    return api::OK;
}

} // namespace VORN
