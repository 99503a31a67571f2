// Deleting rows from a B+ table: the row taken out of its node, then the
// underfull leaf merged with a neighbour, empty nodes taken out of their
// parents and a root with one small child collapsed onto it, all under undo
// records in one savepoint.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Takes one row out of its node, then repairs the tree from that node upward. The delete records
// the counters and the node for undo, marks the row dead, and then either queues the leaf for a
// later merge or rebalances at once. Rebalancing walks up a level at a time, finding each node
// again by the deleted row's key, because earlier steps may have moved rows or dropped nodes. Each
// structural step saves a node before writing to it, so the one rollback in DeleteAtLevel can undo
// the row and its merges together.
constexpr uint32_t kNonRootSpare = 128;

uint32_t Capacity(const CmsNodeView& n) { return n.keyIndexEnd > n.firstRow ? n.keyIndexEnd - n.firstRow : 0; }
// Yields 0 instead of wrapping when the free count exceeds the capacity.
uint32_t Used(const CmsNodeView& n) { return Capacity(n) > n.freeBytes ? Capacity(n) - n.freeBytes : 0; }

} // namespace

// True from 60 percent free upward: with a capacity of 1000, 600 free bytes count as underfull and
// 599 do not. The products are taken in 64 bits so they cannot overflow.
bool RefsNodeUnderfull(const CmsNodeView& n) { return uint64_t{n.freeBytes} * 100 >= uint64_t{Capacity(n)} * 60; }

api::status_t CmsBPlusTable::Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) {
    return DeleteAtLevel(tr, &key, deleteFlags | REFS_DELETE_KEY, 0);
}

// Without REFS_DELETE_KEY the key is ignored and the seek goes to the rightmost row of the level.
// Only a delete at level 0 changes the row count and leads to a merge.
api::status_t CmsBPlusTable::DeleteAtLevel(CmsTrCtx* tr, const CmsRow* key, uint32_t deleteFlags, uint32_t level) {
    if ((deleteFlags & REFS_DELETE_KEY) && !key) return REFS_INVALID_PARAMETER;
    (void)Enlist(tr);
    // As for inserts: a failure rolls back to the start, success keeps the
    // records for the enclosing savepoint or transaction.
    CmsUndoRecord* mark = tr->UndoHead();
    CmsNodeRef ref{};
    bool found = false;
    const bool byKey = deleteFlags & REFS_DELETE_KEY;
    api::status_t st = Seek(tr, byKey ? key : nullptr, &ref, REFS_SEEK_UPDATE | (byKey ? 0 : REFS_SEEK_RIGHTMOST),
                            level, &found);
    if (!st && !found) st = REFS_NOT_FOUND;
    // The deleted row's key stays inside its node's range: it finds the node
    // again for the rebalancing.
    uint8_t* held = nullptr;
    CmsRow at{};
    // Must come before any counter changes: the merges below also alter the node count and height,
    // and this record is what restores them.
    if (!st) st = SaveCounters(tr, 2);
    if (!st) {
        CmsNodeView n;
        CmsNodeRow row;
        if (RefsParseNode(NodeData(ref.node), BytesOf(ref.node), &n)) st = REFS_DISK_CORRUPT;
        else st = RefsNodeRowAt(n, RefsPositionOf(&ref)->index, CompactRows() && n.level == 0, &row);
        // A keyless row leaves `held` null, which also turns off both the queueing and the
        // rebalancing below. The key is copied because the delete may move or overwrite the bytes
        // it lies in.
        if (!st && row.view.keyLength) {
            held = static_cast<uint8_t*>(GetMemoryManager()->Alloc(row.view.keyLength, 0));
            if (!held) st = api::ERR_NOMEMORY;
            else std::memcpy(held, row.view.key, row.view.keyLength);
            at = {row.view.keyLength, held, 0, nullptr};
        }
    }
    if (!st) st = SaveNode(tr, ref);
    if (!st) st = MarkRowDead(&ref, RefsPositionOf(&ref)->index);
    // A queued leaf is only noted here and Rebalance is skipped; a table of height 0 has no
    // neighbours to merge with, so it does neither.
    const bool queue = level == 0 && m_height > 0 && held && QueuesMerges(tr, deleteFlags);
    if (!st && queue) st = QueueIfUnderfull(&ref, at);
    tr->ReleaseNodeRef(&ref);
    if (!st && level == 0) {
        if (m_rows) --m_rows;
        if (m_height > 0 && held && !queue) st = Rebalance(tr, at);
    }
    // `at` points into this buffer, so it can go only after the queueing and rebalancing are done.
    if (held) GetMemoryManager()->Free(held);
    if (!st) st = RootBytesChanged(tr);
    if (st) (void)tr->Rollback(mark);
    return st;
}

// Expects the caller to have saved the node. Leaves and the earlier rows of an inner node are
// deleted directly; the last row of an inner node needs care because it carries no key and must
// stay last.
api::status_t CmsBPlusTable::MarkRowDead(CmsNodeRef* ref, uint32_t index) {
    const uint32_t nodeBytes = BytesOf(ref->node);
    uint8_t* data = NodeData(ref->node);
    CmsNodeView n;
    if (RefsParseNode(data, nodeBytes, &n) || index >= n.count) return REFS_DISK_CORRUPT;
    if (n.level > 0 && index == n.count - 1) {
        if (n.count == 1) {
            // The only row goes: the node is empty, and a root becomes an
            // empty leaf.
            if (api::status_t st = RefsIndexDeleteEntry(data, nodeBytes, index, nullptr, nullptr)) return st;
            // Height 0 also ends the loop in Rebalance. An inner node that is not the root stays
            // empty at its level, and the next pass of Rebalance removes it from its parent.
            if (n.flags & REFS_NODE_ROOT) {
                uint8_t* h = data + n.header;
                h[12] = 0;
                h[13] = static_cast<uint8_t>(n.flags & ~REFS_NODE_INNER);
                m_height = 0;
                BumpShapeVersion();
            }
            return api::OK;
        }
        // The keyless last row takes the child of the row before, which goes.
        CmsNodeRow last, before;
        if (api::status_t st = RefsNodeRowAt(n, index, false, &last)) return st;
        if (api::status_t st = RefsNodeRowAt(n, index - 1, false, &before)) return st;
        // The reference is overwritten in place, so both must have the same length.
        if (last.view.valueLength != before.view.valueLength) return REFS_DISK_CORRUPT;
        // With three rows and index 2, row 2 receives row 1's child and row 1 is deleted: two rows
        // remain, the keyless one still last.
        std::memmove(const_cast<uint8_t*>(last.view.value), before.view.value, before.view.valueLength);
        --index;
    }
    return RefsIndexDeleteEntry(data, nodeBytes, index, nullptr, nullptr);
}

// Counters are changed here but not saved, so the caller must have recorded them. The height is
// read again on every pass, as a step may lower it.
api::status_t CmsBPlusTable::Rebalance(CmsTrCtx* tr, const CmsRow& key) {
    api::status_t st = api::OK;
    // Each pass works at one level and ends at the root; a level that
    // changes nothing ends the walk.
    for (uint32_t level = 0; level < m_height && !st;) {
        CmsNodeRef ref{};
        bool found = false;
        // `found` is not checked: the key is normally gone, and only the node whose range covers
        // it matters.
        if ((st = Seek(tr, &key, &ref, REFS_SEEK_UPDATE, level, &found))) break;
        CmsNodeView n;
        if (RefsParseNode(NodeData(ref.node), BytesOf(ref.node), &n)) st = REFS_DISK_CORRUPT;
        if (!st && n.count == 0) {
            // An empty node leaves its parent; held until then, its places go back.
            CmsNodeRef parent{};
            if (!(st = Seek(tr, &key, &parent, REFS_SEEK_UPDATE, level + 1, &found))) {
                if (!(st = SaveNode(tr, parent))) st = MarkRowDead(&parent, RefsPositionOf(&parent)->index);
                if (!st) ++ref.node->changes[1];
                if (!st) st = NoteRemovedNode(tr, ref.node);
                tr->ReleaseNodeRef(&parent);
            }
            tr->ReleaseNodeRef(&ref);
            if (st) break;
            if (m_nodes) --m_nodes;
            BumpShapeVersion();
            // The parent has just lost a row and may now be empty or underfull itself.
            ++level;
            continue;
        }
        tr->ReleaseNodeRef(&ref);
        if (st || !RefsNodeUnderfull(n)) break;
        st = MergeWithSibling(tr, key, level, false);
        // The right neighbour is tried only when the left one is absent or too full; any other
        // failure ends the walk.
        if (st == REFS_NO_SIBLING || st == REFS_NO_FIT) st = MergeWithSibling(tr, key, level, true);
        if (!st) {
            ++level;
            continue;
        }
        if (st != REFS_NO_SIBLING && st != REFS_NO_FIT) break;
        bool collapsed = false;
        // Having no neighbour or no fit is not an error for the delete: this call's status
        // replaces it, so the caller does not roll back.
        st = CollapseRoot(tr, key, level, &collapsed);
        break;
    }
    return st;
}

// Merges the node covering the key with its left or right neighbour under the same parent. The
// left node of the pair always survives. REFS_NO_SIBLING and REFS_NO_FIT from the checks come
// before any change, so the other side can still be tried.
api::status_t CmsBPlusTable::MergeWithSibling(CmsTrCtx* tr, const CmsRow& key, uint32_t level, bool right) {
    const uint32_t nodeBytes = m_composite->NodeBytes();
    CmsNodeRef parent{}, left{}, rightRef{};
    bool found = false;
    api::status_t st = Seek(tr, &key, &parent, REFS_SEEK_UPDATE, level + 1, &found);
    CmsNodeView p{};
    uint8_t* pdata = st ? nullptr : NodeData(parent.node);
    if (!st && RefsParseNode(pdata, BytesOf(parent.node), &p)) st = REFS_DISK_CORRUPT;
    const uint32_t index = st ? 0 : RefsPositionOf(&parent)->index;
    if (!st && index >= p.count) st = REFS_DISK_CORRUPT;
    if (!st && (right ? index + 1 >= p.count : index == 0)) st = REFS_NO_SIBLING;
    // The pair is parent rows l and l + 1: for index 3, rows 2 and 3 on the left, 3 and 4 on the
    // right. For index 0 on the left this wraps, but the status set above keeps it from being
    // used.
    const uint32_t l = right ? index : index - 1;
    uint64_t bound = 0;
    if (!st) st = ReadChildOf(tr, p, l, &bound, &left, true);
    if (!st) st = ReadChildOf(tr, p, l + 1, &bound, &rightRef, true);
    CmsNodeView ln{}, rn{};
    CmsNodeRow separator{};
    uint8_t* ldata = st ? nullptr : NodeData(left.node);
    if (!st && (RefsParseNode(ldata, nodeBytes, &ln) || RefsParseNode(NodeData(rightRef.node), nodeBytes, &rn)))
        st = REFS_DISK_CORRUPT;
    if (!st) st = RefsNodeRowAt(p, l, false, &separator);
    const bool inner = !st && ln.level > 0;
    // Merging inner nodes costs this many extra bytes, since the left node's keyless last row gets
    // a key once other rows follow it.
    const uint32_t d = inner ? separator.view.keyLength : 0;
    if (!st && inner && (!d || ln.count == 0)) st = REFS_DISK_CORRUPT;
    // The rows of both, the left node's keyless last row given the
    // separator's key, laid out aside first.
    std::vector<std::pair<const uint8_t*, uint32_t>> rows;
    uint8_t* rebuilt = nullptr;
    uint32_t total = 0;
    if (!st) {
        // Together the two must have 120 percent of a node free, so the result is at most about 80
        // percent full. With a capacity of 1000, 700 and 550 free and a 20-byte key, s is 1230 and
        // passes; the merged node uses about 770. Signed arithmetic lets s go below zero.
        const int64_t s = int64_t{ln.freeBytes} + rn.freeBytes - d;
        const bool fits = s * 100 >= int64_t{120} * Capacity(rn) || (ln.count == 0 && rn.freeBytes >= d) ||
                          (rn.count == 0 && ln.freeBytes >= d);
        if (!fits) st = REFS_NO_FIT;
    }
    for (uint32_t side = 0; side < 2 && !st; ++side) {
        const CmsNodeView& v = side ? rn : ln;
        for (uint32_t i = 0; i < v.count && !st; ++i) {
            CmsNodeRow row;
            if ((st = RefsNodeRowAt(v, i, CompactRows() && v.level == 0, &row))) break;
            // This holds for one row at most, so a single `rebuilt` buffer is enough. The right
            // node's last row is copied as it is and ends the merged node.
            if (inner && !side && i + 1 == v.count) {
                const CmsRow keyed{separator.view.keyLength, separator.view.key, row.view.valueLength, row.view.value};
                const uint64_t bytes = RefsRowRecordSize(keyed, false);
                rebuilt = bytes ? static_cast<uint8_t*>(GetMemoryManager()->Alloc(bytes, 0)) : nullptr;
                if (!rebuilt) {
                    st = bytes ? api::ERR_NOMEMORY : REFS_DISK_CORRUPT;
                    break;
                }
                RefsBuildRowRecord(keyed, false, 0, 0, rebuilt);
                rows.push_back({rebuilt, static_cast<uint32_t>(bytes)});
            } else {
                const uint32_t bytes = RefsRecordBytes(row.record, v.block + nodeBytes - row.record);
                if (!bytes) {
                    st = REFS_DISK_CORRUPT;
                    break;
                }
                rows.push_back({row.record, bytes});
            }
            total += rows.back().second + 4;
        }
    }
    // The percentages above are an estimate; this checks the real record sizes, with 4 bytes more
    // for each row, while both nodes are still untouched.
    if (!st && total > nodeBytes - kNonRootSpare) st = REFS_NO_FIT;
    uint8_t* copy = nullptr;
    if (!st && !(copy = static_cast<uint8_t*>(GetMemoryManager()->Alloc(total, 0)))) st = api::ERR_NOMEMORY;
    if (!st) {
        uint32_t at = 0;
        // The left node is about to be laid out afresh, which would destroy records still pointing
        // into it, so each entry is redirected to its copy.
        for (auto& r : rows) {
            std::memcpy(copy + at, r.first, r.second);
            r.first = copy + at;
            at += r.second;
        }
    }
    // Both nodes written below are saved first. The right node's rows are only read, so it needs
    // no such record.
    if (!st) st = SaveNode(tr, parent);
    if (!st) st = SaveNode(tr, left);
    if (!st) {
        // The merged rows go to the left node; the right node leaves the tree.
        RefsInitNodeBody(ldata, nodeBytes, ln.level, ln.flags & ~(REFS_NODE_DELTAS | REFS_NODE_ROOT));
        // The node is parsed again for each row because its count, which is the next free index,
        // grows with every placement.
        for (const auto& r : rows) {
            CmsNodeView t;
            (void)RefsParseNode(ldata, nodeBytes, &t);
            if ((st = RefsNodePlaceRecord(ldata, nodeBytes, t.count, r.first, r.second, 0, CompactRows()))) break;
        }
    }
    // The right node's parent row now leads to the merged node; the left
    // node's row goes.
    if (!st) {
        // Parent rows k1 to A and k2 to B become k2 to A. The right row is the one kept because
        // its key, or its keyless last place, bounds the merged range.
        CmsNodeRow rightRow;
        if (!(st = RefsNodeRowAt(p, l + 1, false, &rightRow))) {
            if (rightRow.view.valueLength != separator.view.valueLength) st = REFS_DISK_CORRUPT;
            else std::memmove(const_cast<uint8_t*>(rightRow.view.value), separator.view.value,
                              separator.view.valueLength);
        }
    }
    if (!st) st = MarkRowDead(&parent, l);
    // Positions cached in the right node name rows that moved away.
    if (!st) ++rightRef.node->changes[1];
    if (!st) st = NoteRemovedNode(tr, rightRef.node);
    if (!st) {
        if (m_nodes) --m_nodes;
        BumpShapeVersion();
    }
    if (copy) GetMemoryManager()->Free(copy);
    if (rebuilt) GetMemoryManager()->Free(rebuilt);
    tr->ReleaseNodeRef(&left);
    tr->ReleaseNodeRef(&rightRef);
    tr->ReleaseNodeRef(&parent);
    return st;
}

// Undoes what GrowRoot does: the rows of the root's only child move into the root and the tree
// loses a level. A root that does not qualify is left alone and the answer is still OK.
api::status_t CmsBPlusTable::CollapseRoot(CmsTrCtx* tr, const CmsRow& key, uint32_t level, bool* done) {
    *done = false;
    if (level + 1 != m_height) return api::OK;
    const uint32_t nodeBytes = m_composite->NodeBytes();
    CmsNodeRef root{}, child{};
    uint32_t rootBytes = 0;
    bool found = false;
    api::status_t st = Seek(tr, &key, &root, REFS_SEEK_UPDATE, level + 1, &found);
    CmsNodeView r{}, c{};
    uint8_t* rdata = st ? nullptr : NodeData(root.node);
    if (!st) rootBytes = BytesOf(root.node);
    if (!st && RefsParseNode(rdata, rootBytes, &r)) st = REFS_DISK_CORRUPT;
    uint64_t bound = 0;
    const bool single = !st && (r.flags & REFS_NODE_ROOT) && r.count == 1;
    if (single) st = ReadChildOf(tr, r, 0, &bound, &child, true);
    if (single && !st && RefsParseNode(NodeData(child.node), nodeBytes, &c)) st = REFS_DISK_CORRUPT;
    const uint32_t rootCapacity = single && !st ? Capacity(r) : 0;
    // The root's area may be smaller than a node, so the child is measured against the root's own
    // capacity. At 500 bytes a child using 400 moves up and one using 401 does not, which leaves
    // the root some room for later rows.
    if (single && !st && uint64_t{Used(c)} * 100 <= uint64_t{80} * rootCapacity && Used(c) <= rootCapacity) {
        if (!(st = SaveNode(tr, root))) {
            const CmsNewRoot layout{m_usable, r.bodyOffset, c.level, (RefsSchemaFlags(schema) & REFS_SCHEMA_FLAG_2) != 0,
                                    nullptr, static_cast<uint8_t>(m_childChecksum), nodeBytes,
                                    &tr->Volume()->checksum};
            st = RefsInitRootIndex(rdata, rootBytes, layout);
        }
        // This is the flag byte MarkRowDead clears when a root becomes a leaf; here the root takes
        // over an inner child's level and needs the flag set.
        if (!st && c.level > 0) rdata[r.header + 13] |= REFS_NODE_INNER;
        if (!st) st = RefsIndexAppendRows(rdata, rootBytes, NodeData(child.node), nodeBytes, c.count, false);
        if (!st) ++child.node->changes[1];
        if (!st) st = NoteRemovedNode(tr, child.node);
        if (!st) {
            RefsNodeResetDeltas(rdata, rootBytes, CompactRows());
            // Changed only after the rows are in the root; the counters saved at the start of the
            // delete restore it on a rollback.
            --m_height;
            if (m_nodes) --m_nodes;
            BumpShapeVersion();
            *done = true;
        }
    }
    tr->ReleaseNodeRef(&child);
    tr->ReleaseNodeRef(&root);
    return st;
}

} // namespace VORN
