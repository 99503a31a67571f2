// Leaves left underfull by deletes wait in the table's queue and are merged
// at the write-back, so that a burst of deletes rebalances each leaf once;
// leaves whose rows adjoin wait to be joined at the write-back; and two
// neighbouring leaf rows replaced by one.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kUndoDequeued = 35;   // a leaf taken from the queue (data: its key)

} // namespace

bool CmsBPlusTable::QueuesMerges(const CmsTrCtx* tr, uint32_t deleteFlags) const {
    return !(flags & REFS_BTABLE_DELEGATED) || (deleteFlags & REFS_DELETE_QUEUE) ||
           (flags & REFS_BTABLE_QUEUE_MERGES) || (tr->mode & REFS_MODE_QUEUE_MERGES);
}

api::status_t CmsBPlusTable::QueueIfUnderfull(CmsNodeRef* ref, const CmsRow& key) {
    CmsNode* node = NewestNode(ref->node);
    CmsNodeView n;
    if (RefsParseNode(node->data, BytesOf(node), &n)) return REFS_DISK_CORRUPT;
    if (n.level != 0 || (n.count > 0 && !RefsNodeUnderfull(n))) return api::OK;
    return QueueLeaf(node, key);
}

api::status_t CmsBPlusTable::QueueLeaf(CmsNode* node, const CmsRow& key) {
    try {
        const std::vector<uint8_t> bytes(key.key, key.key + key.keyLength);
        if (auto it = m_queued.find(node); it != m_queued.end()) {
            // Once empty, only the row deleted last still names its range.
            m_queue[it->second].key = bytes;
            return api::OK;
        }
        m_queue.reserve(m_queue.size() + 1);
        m_queued.emplace(node, m_queue.size());
        m_queue.push_back({node, bytes});
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    m_composite->Hold(node);
    return api::OK;
}

void CmsBPlusTable::DropQueue() {
    for (const QueuedLeaf& q : m_queue) m_composite->Drop(q.node);
    m_queue.clear();
    m_queued.clear();
}

api::status_t CmsBPlusTable::RebalanceQueued(CmsTrCtx* tr) {
    if (m_queue.empty()) return api::OK;
    (void)Enlist(tr);
    std::vector<QueuedLeaf> queue;
    queue.swap(m_queue);
    m_queued.clear();
    api::status_t last = api::OK;
    for (QueuedLeaf& q : queue) {
        // A leaf still holding rows is found by its first key (a split since
        // may have moved the deleted one away); an empty or thrown-away one
        // by the key deleted from it last.
        CmsRow key{static_cast<uint32_t>(q.key.size()), q.key.data(), 0, nullptr};
        CmsNodeView n;
        CmsNodeRow first;
        const uint8_t* data = q.node->dead ? nullptr : NodeData(q.node);
        if (data && !RefsParseNode(data, BytesOf(q.node), &n) && n.level == 0 && n.count > 0 &&
            !RefsNodeRowAt(n, 0, CompactRows(), &first) && first.view.keyLength)
            key = {first.view.keyLength, first.view.key, 0, nullptr};
        std::vector<uint8_t> copy;
        try {
            copy.assign(key.key, key.key + key.keyLength);
        } catch (const std::bad_alloc&) {
            last = api::ERR_NOMEMORY;
            continue;
        }
        if (copy.empty()) continue;
        key.key = copy.data();
        // Rolling back past this point queues the leaf again, so that an
        // enclosing savepoint's rollback leaves no empty leaf unqueued.
        CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoDequeued, static_cast<uint32_t>(copy.size()), 0);
        if (!undo) {
            last = api::ERR_NOMEMORY;
            continue;
        }
        CmsNodeRef hold{};
        hold.node = q.node;
        tr->PushUndoRecord(undo, &hold, copy.data());
        LeavePins(undo);
        // A root that became a leaf has nothing left to merge.
        if (m_height == 0) continue;
        CmsUndoRecord* mark = tr->UndoHead();
        api::status_t st = Rebalance(tr, key);
        if (!st) st = RootBytesChanged(tr);
        if (st) {
            (void)tr->Rollback(mark);
            last = st;
        }
    }
    for (const QueuedLeaf& q : queue) m_composite->Drop(q.node);
    return last;
}

api::status_t CmsBPlusTable::NoteAdjoining(CmsTrCtx* tr, const CmsRow& row) {
    if (!(flags & REFS_BTABLE_JOIN_ROWS) || !m_joiner) return api::OK;
    CmsNodeRef ref{};
    bool found = false;
    api::status_t st = Seek(tr, &row, &ref, 0, 0, &found);
    CmsNodeView n;
    if (!st && (!found || RefsParseNode(NodeData(ref.node), BytesOf(ref.node), &n) || n.level != 0)) {
        tr->ReleaseNodeRef(&ref);
        return st;
    }
    bool adjoins = false;
    const uint32_t at = st ? 0 : RefsPositionOf(&ref)->index;
    CmsNodeRow self, other;
    if (!st && !RefsNodeRowAt(n, at, CompactRows(), &self)) {
        if (at > 0 && !RefsNodeRowAt(n, at - 1, CompactRows(), &other)) adjoins = m_joiner->Adjoin(other.view, self.view);
        if (!adjoins && at + 1 < n.count && !RefsNodeRowAt(n, at + 1, CompactRows(), &other))
            adjoins = m_joiner->Adjoin(self.view, other.view);
    }
    CmsNode* node = st ? nullptr : NewestNode(ref.node);
    tr->ReleaseNodeRef(&ref);
    if (st || !adjoins) return st;
    for (QueuedLeaf& q : m_joinQueue)
        if (q.node == node) return api::OK;   // once
    try {
        m_joinQueue.push_back({node, std::vector<uint8_t>(row.key, row.key + row.keyLength)});
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    m_composite->Hold(node);
    return api::OK;
}

void CmsBPlusTable::AddRowJoiner(CmsRowJoiner* joiner) noexcept {
    if (!joiner) return;
    CmsRowJoiner** at = &m_joiner;
    for (; *at; at = &(*at)->m_nextJoiner)
        if (*at == joiner) return;
    joiner->m_nextJoiner = nullptr;
    *at = joiner;
}

void CmsBPlusTable::RemoveRowJoiner(CmsRowJoiner* joiner) noexcept {
    for (CmsRowJoiner** at = &m_joiner; *at; at = &(*at)->m_nextJoiner)
        if (*at == joiner) {
            *at = joiner->m_nextJoiner;
            joiner->m_nextJoiner = nullptr;
            return;
        }
}

void CmsBPlusTable::DropJoinQueue() {
    for (const QueuedLeaf& q : m_joinQueue) m_composite->Drop(q.node);
    m_joinQueue.clear();
}

api::status_t CmsBPlusTable::JoinQueuedRows(CmsTrCtx* tr) {
    if (m_joinQueue.empty()) return api::OK;
    std::vector<QueuedLeaf> queue;
    queue.swap(m_joinQueue);
    api::status_t last = api::OK;
    if (m_joiner) {
        (void)Enlist(tr);
        for (QueuedLeaf& q : queue) {
            // The leaf is found again by the key queued with it: a split
            // since may have moved its rows, which are joined where they are.
            const CmsRow key{static_cast<uint32_t>(q.key.size()), q.key.data(), 0, nullptr};
            CmsUndoRecord* mark = tr->UndoHead();
            CmsNodeRef ref{};
            bool found = false;
            api::status_t st = Seek(tr, &key, &ref, REFS_SEEK_UPDATE, 0, &found);
            if (!st) st = m_joiner->JoinLeaf(tr, this, &ref);
            tr->ReleaseNodeRef(&ref);
            if (!st) st = RootBytesChanged(tr);
            if (st) {
                (void)tr->Rollback(mark);
                last = st;
            }
        }
    }
    for (const QueuedLeaf& q : queue) m_composite->Drop(q.node);
    return last;
}

api::status_t CmsBPlusTable::NextNodeRow(CmsTrCtx*, CmsNodeRef* ref, CmsRow* out, uint32_t* index) {
    if (!ref || !ref->node || !out || !index) return REFS_INVALID_PARAMETER;
    CmsNodeView n;
    if (RefsParseNode(NodeData(ref->node), BytesOf(ref->node), &n)) return REFS_DISK_CORRUPT;
    if (*index >= n.count) return REFS_END_OF_WALK;
    CmsNodeRow r;
    if (api::status_t st = RefsNodeRowAt(n, *index, CompactRows(), &r)) return st;
    *out = r.view;
    ++*index;
    return api::OK;
}

bool CmsBPlusTable::RollbackDequeued(const CmsUndoRecord* r) {
    if (r->type != kUndoDequeued) return false;
    if (r->nodes[0] && r->data) (void)QueueLeaf(r->nodes[0], {r->length, r->data, 0, nullptr});
    return true;
}

api::status_t CmsBPlusTable::ReplaceRowPair(CmsTrCtx* tr, CmsNodeRef* ref, uint32_t index, const CmsRow& row,
                                            uint32_t zeroTail) {
    if (!ref || !ref->node || zeroTail > row.valueLength) return REFS_INVALID_PARAMETER;
    const uint32_t nodeBytes = BytesOf(ref->node);
    uint8_t* data = NodeData(ref->node);
    CmsNodeView n;
    if (RefsParseNode(data, nodeBytes, &n)) return REFS_DISK_CORRUPT;
    const bool compact = CompactRows();
    if (n.level != 0 || uint64_t{index} + 2 > n.count) return REFS_INVALID_PARAMETER;
    const uint64_t size = RefsRowRecordSize(row, compact);
    if (!size) return REFS_INVALID_PARAMETER;
    uint64_t pair = 0;
    for (uint32_t i = index; i < index + 2; ++i) {
        CmsNodeRow r;
        if (api::status_t st = RefsNodeRowAt(n, i, compact, &r)) return st;
        const uint32_t bytes = RefsRecordBytes(r.record, data + nodeBytes - r.record);
        if (!bytes) return REFS_DISK_CORRUPT;
        pair += bytes;
    }
    if (pair < size) return REFS_INVALID_PARAMETER;
    // The new row takes the pair's place in the key order.
    const RefsKey key{row.keyLength, row.key};
    for (const int64_t i : {int64_t{index} - 1, int64_t{index} + 2}) {
        if (i < 0 || i >= int64_t{n.count}) continue;
        CmsNodeRow r;
        if (api::status_t st = RefsNodeRowAt(n, static_cast<uint32_t>(i), compact, &r)) return st;
        const int cmp = RefsCompareKeys(tr, schema, 0, {r.view.keyLength, r.view.key}, key);
        if (i < index ? cmp >= 0 : cmp <= 0) return REFS_INVALID_PARAMETER;
    }
    std::vector<uint8_t> record;
    try {
        record.resize(size);
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    RefsBuildRowRecord(row, compact, zeroTail, 0, record.data());
    (void)Enlist(tr);
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = SaveCounters(tr, 2);
    if (!st) st = SaveNode(tr, *ref);
    if (!st) st = RefsIndexDeleteEntry(data, nodeBytes, index + 1, nullptr, nullptr);
    if (!st) st = RefsIndexDeleteEntry(data, nodeBytes, index, nullptr, nullptr);
    if (!st) st = RefsNodePlaceRecord(data, nodeBytes, index, record.data(), static_cast<uint32_t>(size), 0, compact);
    if (!st && m_rows) --m_rows;
    // A table that merges at once cannot merge here: the caller still holds
    // the leaf. Its leaf stays as it is until a delete there merges it.
    if (!st && m_height > 0 && QueuesMerges(tr, 0)) st = QueueIfUnderfull(ref, row);
    if (!st) st = RootBytesChanged(tr);
    if (st) (void)tr->Rollback(mark);
    return st;
}

} // namespace VORN
