// The copy-on-write write-back of a B+ table: the nodes changed in this
// generation, each already at its own new clusters, take their places in
// their parent rows children first (every parent row taking its child's new
// reference and checksum, the root last), then are written in cluster
// order.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsfailover.h"
#include "fslib/refslog.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kReferenceRoom = 168;
constexpr uint32_t kUndoRemovedPlaces = 36;   // places of a node that left the tree (data: them)
// Write record flags of a clean table that still mark its row as written.
constexpr uint32_t kRowNews = REFS_WRITE_RECORD_TOUCHED | REFS_WRITE_RECORD_ATTRIBUTES_SAVED |
                              REFS_WRITE_RECORD_ATTRIBUTES_AT_WRITE | REFS_WRITE_RECORD_EXTERNAL_DATA;

// Whether count more places may be noted: a table whose root lives in a
// parent row keeps its notes to a bound (past it the places stay allocated).
bool RoomForNotes(uint32_t tableFlags, size_t noted, size_t count) {
    return !(tableFlags & REFS_BTABLE_ROOT_IN_ROW) || noted + count <= CmsBPlusTable::kRowRootPlaceNotes;
}

} // namespace

// A parent row's child reference as it was before the write-back put the
// child's new place into it.
struct CmsBPlusTable::RewrittenReference {
    uint8_t* value;
    uint32_t length;
    uint8_t bytes[kReferenceRoom];
};

void CmsBPlusTable::PutBackReferences(const std::vector<RewrittenReference>& rewritten) {
    for (size_t i = rewritten.size(); i-- > 0;)
        std::memcpy(rewritten[i].value, rewritten[i].bytes, rewritten[i].length);
}

bool CmsBPlusTable::Dirty(const CmsNode* node) const {
    node = NewestNode(node);
    return !node->dead && node->writePin == m_generation;
}

api::status_t CmsBPlusTable::WriteChildren(CmsTrCtx* tr, uint8_t* data, uint32_t bytes, uint32_t depth,
                                          std::vector<RewrittenReference>* rewritten, std::vector<NodeWrite>* writes) {
    const uint32_t nodeBytes = m_composite->NodeBytes();
    CmsNodeView n;
    if (RefsParseNode(data, bytes, &n)) return REFS_DISK_CORRUPT;
    if (n.level == 0) return api::OK;
    if (depth > m_height) return REFS_DISK_CORRUPT;
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        if (api::status_t st = RefsNodeRowAt(n, i, false, &row)) return st;
        uint32_t length = 0;
        if (api::status_t st = RefsChildReferenceLength(row.view, &length)) return st;
        CmsNode* cached = m_composite->Cached(api::GetLe64(row.view.value));
        if (!cached || !Dirty(cached)) continue;   // unchanged: its place and checksum stand
        CmsNode* node = NewestNode(cached);
        CmsNodeView child;
        if (!node->data || RefsParseNode(node->data, nodeBytes, &child) || child.level + 1 != n.level)
            return REFS_DISK_CORRUPT;
        if (api::status_t st = WriteChildren(tr, node->data, nodeBytes, depth + 1, rewritten, writes)) return st;
        // A row naming the copy itself (a row-kept root whose list failed
        // after the row took it): the place left is the copied node's.
        CmsNode* const older = cached == node && node->older ? node->older : cached;
        uint8_t reference[kReferenceRoom];
        const uint32_t made = RefsMakePageReference(tr->Volume(), node->where, node->data,
                                                    static_cast<uint8_t>(m_childChecksum), reference);
        if (made != length) return REFS_DISK_CORRUPT;
        // Only a moved child's reference is saved: its old place stays as it
        // was on disk, so the old reference still holds. One written where
        // it stood keeps the new reference, the only one that matches.
        try {
            if (cached->where.addresses[0] != node->where.addresses[0]) {
                rewritten->push_back({const_cast<uint8_t*>(row.view.value), made, {}});
                std::memcpy(rewritten->back().bytes, row.view.value, made);
            }
            writes->push_back({older, node});
        } catch (const std::bad_alloc&) {
            return api::ERR_NOMEMORY;
        }
        std::memcpy(const_cast<uint8_t*>(row.view.value), reference, made);
    }
    return api::OK;
}

api::status_t CmsBPlusTable::WriteNodeList(CmsTrCtx* tr, std::vector<NodeWrite>* writes, uint32_t* written) {
    // Every node has its own new clusters, none named by the tree on disk:
    // the order of the writes is free, and ascending addresses serve the
    // device best. A long list keeps its order rather than pay for a sort.
    if (writes->size() <= kSortedWrites)
        std::stable_sort(writes->begin(), writes->end(), [](const NodeWrite& a, const NodeWrite& b) {
            return a.node->where.addresses[0] < b.node->where.addresses[0];
        });
    for (const NodeWrite& w : *writes) {
        if (api::status_t st = RefsWriteNodeClusters(tr->Volume(), w.node->where, w.node->data)) {
            tr->Volume()->failed = true;
            return st;
        }
        ++*written;
    }
    return api::OK;
}

api::status_t CmsBPlusTable::PendingChildren(CmsTrCtx* tr, const uint8_t* data, uint32_t bytes, uint32_t depth,
                                            std::vector<RefsNodeLocation>* out) {
    const uint32_t nodeBytes = m_composite->NodeBytes();
    CmsNodeView n;
    if (RefsParseNode(data, bytes, &n)) return REFS_DISK_CORRUPT;
    if (n.level == 0) return api::OK;
    if (depth > m_height) return REFS_DISK_CORRUPT;
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        if (api::status_t st = RefsNodeRowAt(n, i, false, &row)) return st;
        CmsNode* cached = m_composite->Cached(api::GetLe64(row.view.value));
        if (!cached || !Dirty(cached)) continue;
        const CmsNode* node = NewestNode(cached);
        CmsNodeView child;
        if (!node->data || RefsParseNode(node->data, nodeBytes, &child) || child.level + 1 != n.level)
            return REFS_DISK_CORRUPT;
        if (api::status_t st = PendingChildren(tr, node->data, nodeBytes, depth + 1, out)) return st;
        const CmsNode* const older = cached == node && node->older ? node->older : cached;
        if (older != node && older->where.addresses[0] != node->where.addresses[0]) out->push_back(older->where);
    }
    return api::OK;
}

api::status_t CmsBPlusTable::PendingMovedPlaces(CmsTrCtx* tr, std::vector<RefsNodeLocation>* out) {
    out->clear();
    CmsNodeRef root{};
    uint8_t* data = nullptr;
    api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), false, &root.node, &data);
    if (!st) st = CheckNodeHeader(tr, root.node, data);
    if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
    const CmsNode* node = st ? nullptr : NewestNode(root.node);
    try {
        if (node && Dirty(node)) {
            st = PendingChildren(tr, node->data, BytesOf(node), 1, out);
            const CmsNode* older = node->older ? node->older : root.node;
            if (!st && older != node && older->where.addresses[0] != node->where.addresses[0])
                out->push_back(older->where);
        }
    } catch (const std::bad_alloc&) {
        st = api::ERR_NOMEMORY;
    }
    tr->ReleaseNodeRef(&root);
    return st;
}

// A table as its write-back prepared it.
struct CmsBPlusTable::PreparedWrite {
    enum class Kind {
        Left,      // the step rules leave its nodes
        Clean,     // nothing changed
        RowRoot,   // a root kept in a parent row, which has taken it
        Root,      // a root that is a node of its own, written last
    };
    CmsBPlusTable* table = nullptr;
    Kind kind = Kind::Left;
    CmsWriteStepInputs in{};
    bool giveBack = false;
    size_t moved = 0;             // the table's moved places before this write-back
    CmsUndoRecord* mark = nullptr;
    CmsNodeRef root{};            // a root that is a node: held until settled
    CmsNode* node = nullptr;      // the root's newest copy
    uint32_t recordFlags = 0;     // a row-kept table's record before its row took the root
    std::vector<RewrittenReference> rewritten;
    std::vector<NodeWrite> writes;
    uint8_t made[kReferenceRoom]{};
    uint32_t madeLength = 0;
};

struct CmsBPlusTable::GroupWrite {
    uint32_t flags;                    // the write-back's, 0 counting as 1
    const CmsBPlusTable* flushTable;   // the table it was asked for (S)
    std::vector<PreparedWrite> tables;
};

api::status_t CmsBPlusTable::WriteDirtyNodes(CmsTrCtx* tr, uint8_t* reference, uint32_t* length,
                                             uint32_t* written, uint32_t writeBack, const CmsBPlusTable* flushTable) {
    *written = 0;
    if (length) *length = 0;
    GroupWrite group{writeBack ? writeBack : REFS_WRITEBACK_WRITE, flushTable ? flushTable : this, {}};
    if (api::status_t st = PrepareWrite(tr, &group)) return st;
    if (api::status_t st = WriteGroupNodes(tr, &group, written)) return st;
    return FinishWrite(tr, &group.tables.front(), reference, length);
}

api::status_t CmsBPlusTable::PrepareWrite(CmsTrCtx* tr, GroupWrite* group) {
    // Queued rows are joined and leaves merged on the way: no hint survives.
    ++m_hintStamp;
    // A volume refusing writes (a replay refused, say) may hold nodes in
    // memory that no log on disk can stand behind: none reaches the disk.
    if (RefsLogRefusesWrites(tr->Volume())) return REFS_VOLUME_FAILED;
    if (tr->Volume()->readOnly) return REFS_NOT_SUPPORTED;
    // Its entry first: nothing changes in the table until it has one.
    try {
        group->tables.emplace_back();
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    PreparedWrite& p = group->tables.back();
    p.table = this;
    const auto fail = [&](api::status_t st) {
        group->tables.pop_back();
        return ReleaseAfterError(tr, st);
    };
    CmsDirtyTableEntry* record = WriteRecordEntry();
    if (record) FillWriteRecord(record);
    // What the step rules read, once for the whole write-back.
    p.in = StepInputs(tr, group->flushTable, group->flags, record);
    // Writing the nodes and putting their references into the parent rows
    // go together: a node written without its reference would be lost.
    if (!WriteStepApplies(CmsWriteStep::WriteNodes, p.in) || !WriteStepApplies(CmsWriteStep::ParentReferences, p.in))
        return api::OK;
    p.giveBack = WriteStepApplies(CmsWriteStep::GiveBack, p.in);
    // What the write-back writes is the tree as it stands, changes not yet
    // committed included: from here on no rollback may take the tree in
    // memory back behind what stands on disk (and in a parent row), nor a
    // removed node's places back from where they were handed on.
    tr->CommitUndoRecords(nullptr);
    p.mark = tr->UndoHead();
    // Queued leaves join their adjoining rows and merge first. One that
    // cannot is rolled back and stays as it is, which the tree allows: the
    // write-back goes on.
    if (WriteStepApplies(CmsWriteStep::JoinRows, p.in)) (void)JoinQueuedRows(tr);
    p.in.mergesAtOnce = MergesAtOnce();   // joining may have queued leaves
    if (WriteStepApplies(CmsWriteStep::Rebalance, p.in)) (void)RebalanceQueued(tr);
    // The merges enlist groups; should one ever move this table's listing,
    // its record is the new entry, not the one read above.
    record = WriteRecordEntry();
    // Queued leaves merged just now change the shape the record tells.
    if (record && m_shape != m_shapeWritten) record->writeFlags |= REFS_WRITE_RECORD_SHAPE;
    uint8_t* data = nullptr;
    api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), false, &p.root.node, &data);
    if (!st) st = CheckNodeHeader(tr, p.root.node, data);
    if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
    CmsNode* node = st ? nullptr : NewestNode(p.root.node);
    if (st || !Dirty(node)) {
        tr->ReleaseNodeRef(&p.root);
        if (st) return fail(st);
        tr->CommitUndoRecords(p.mark);
        m_shapeWritten = m_shape;   // the disk holds the tree as it is
        p.kind = PreparedWrite::Kind::Clean;
        return api::OK;
    }
    data = node->data;
    const uint32_t rootBytes = BytesOf(node);
    // A failed pass moves nothing for good: its notes go, and the parent
    // rows of a table whose root an object-table row records name the moved
    // children's old places again, so the retry notes each once more. Notes
    // kept instead would be made a second time by a retry after a rollback
    // that brought an old parent copy back, or by a removal of the child
    // (its older copy), and the place freed twice.
    p.moved = m_moved.size();
    st = WriteChildren(tr, data, rootBytes, 1, &p.rewritten, &p.writes);
    CmsNodeView n;
    if (!st && RefsParseNode(data, rootBytes, &n)) st = REFS_DISK_CORRUPT;
    if (!st && n.bodyOffset >= REFS_ROOT_HEADER_SIZE) {
        uint8_t* header = data + REFS_BODY;
        api::PutLe16(header + 20, m_childChecksum);
        api::PutLe16(header + 22, m_dataChecksum);
        api::PutLe64(header + 24, m_nodes);
        api::PutLe64(header + 32, m_rows);
    }
    const auto undo = [&](api::status_t failed) {
        tr->ReleaseNodeRef(&p.root);
        PutBackReferences(p.rewritten);
        DropNotes(&m_moved, p.moved);
        return fail(failed);
    };
    if (node->flags & REFS_NODE_ROW_ROOT) {
        // The row takes the root with its children's new places before
        // they are written: a parent kept in a row prepared after this
        // table puts its final bytes into its own parent row, and the
        // parent writes them in the same list. The rewrite stays on a
        // rollback: the children are written and clean, the old row would
        // point at checksums they no longer have. The row's new bytes may
        // move the table's listing (and its write record) to the parent's
        // group.
        p.recordFlags = record ? record->writeFlags : 0;
        if (!st) st = RootBytesChanged(tr);
        if (st) return undo(st);
        tr->CommitUndoRecords(p.mark);
        tr->ReleaseNodeRef(&p.root);
        p.kind = PreparedWrite::Kind::RowRoot;
        return api::OK;
    }
    if (!st) {
        p.madeLength = RefsMakePageReference(tr->Volume(), node->where, data, static_cast<uint8_t>(m_childChecksum),
                                             p.made);
        if (!p.madeLength) st = REFS_INVALID_PARAMETER;
    }
    if (!st) {
        try {
            p.writes.push_back({nullptr, node});
        } catch (const std::bad_alloc&) {
            st = api::ERR_NOMEMORY;
        }
    }
    if (st) return undo(st);
    p.node = node;
    p.kind = PreparedWrite::Kind::Root;
    return api::OK;
}

api::status_t CmsBPlusTable::WriteGroupNodes(CmsTrCtx* tr, GroupWrite* group, uint32_t* written) {
    // Every node lies at its own new clusters, which no tree on disk names
    // (a reference to them becomes live only once the table recording the
    // root or the checkpoint is written after this list): the order of the
    // writes is free, and ascending addresses serve the device best. The
    // list runs in preparation order, each table's children before its
    // root, which a list too long to sort keeps.
    std::vector<NodeWrite> all;
    bool joined = group->tables.size() < 2;
    if (!joined) {
        size_t count = 0;
        for (const PreparedWrite& p : group->tables) count += p.writes.size();
        try {
            all.reserve(count);
            for (const PreparedWrite& p : group->tables) all.insert(all.end(), p.writes.begin(), p.writes.end());
            joined = true;
        } catch (const std::bad_alloc&) {
            // Each table's own list then, in the same order: the rows kept
            // in parents name these nodes already, so they are written.
        }
    }
    api::status_t st = api::OK;
    if (joined && !all.empty()) {
        st = WriteNodeList(tr, &all, written);
    } else {
        for (size_t i = 0; i < group->tables.size() && !st; ++i)
            st = WriteNodeList(tr, &group->tables[i].writes, written);
    }
    if (!st) return api::OK;
    // Nothing prepared is on disk for good: the volume refuses every later
    // write, and the references each table made are taken back.
    for (size_t i = group->tables.size(); i-- > 0;)
        group->tables[i].table->AbandonWrite(tr, &group->tables[i], st);
    group->tables.clear();
    return st;
}

void CmsBPlusTable::AbandonWrite(CmsTrCtx* tr, PreparedWrite* p, api::status_t st) {
    if (p->kind == PreparedWrite::Kind::Root) {
        tr->ReleaseNodeRef(&p->root);
        PutBackReferences(p->rewritten);
        DropNotes(&m_moved, p->moved);
    }
    // A root kept in a row took its children's new places into the row
    // before the list was written, and the failed volume refuses the row's
    // rewrite: the row keeps naming the copies, which stay cached by their
    // write pins, and the next write-back notes the places they were
    // copied from (WriteChildren).
    (void)ReleaseAfterError(tr, st);
}

api::status_t CmsBPlusTable::FinishWrite(CmsTrCtx* tr, PreparedWrite* p, uint8_t* reference, uint32_t* length) {
    const uint32_t writeBack = p->in.flags;
    const uint32_t written = static_cast<uint32_t>(p->writes.size());
    // The moved children's old places, once they are written.
    const auto noteChildren = [&] {
        if (p->giveBack)
            for (const NodeWrite& w : p->writes)
                if (w.older) NoteMovedPlace(w.older, w.node);
    };
    switch (p->kind) {
    case PreparedWrite::Kind::Left:
        ReleaseAfterWrite(tr, writeBack, 0);
        return api::OK;
    case PreparedWrite::Kind::Clean:
        // A table kept in a row whose nodes stand as they are still tells
        // that its row carries news of its own: it was touched, or its
        // root attributes or external root data changed.
        if (CmsDirtyTableEntry* entry = WriteRecordEntry();
            entry && (flags & REFS_BTABLE_ROOT_IN_ROW) && (entry->writeFlags & kRowNews) &&
            WriteStepApplies(CmsWriteStep::MarkRecord, p->in))
            entry->writeFlags |= REFS_WRITE_RECORD_ROW_WRITTEN;
        ReleaseAfterWrite(tr, writeBack, 0);
        return api::OK;
    case PreparedWrite::Kind::RowRoot:
        noteChildren();
        // The parent row now holds what this table wrote.
        if (CmsDirtyTableEntry* entry = WriteRecordEntry()) {
            entry->writeFlags |= p->recordFlags;
            if ((flags & REFS_BTABLE_ROOT_IN_ROW) && WriteStepApplies(CmsWriteStep::MarkRecord, p->in))
                entry->writeFlags |= REFS_WRITE_RECORD_ROW_WRITTEN;
        }
        break;
    case PreparedWrite::Kind::Root: {
        noteChildren();
        // A root an object-table row records: the row takes the new
        // reference before the composite does, so a failure here leaves the
        // tree dirty and the next write-back records it again.
        api::status_t st = m_composite->RecordRoot(tr, m_identity, p->made, p->madeLength);
        if (st == REFS_NOT_SUPPORTED) st = api::OK;
        if (!st) st = m_composite->RootWritten(p->made, p->madeLength);
        // The root read may hand out the copy itself: the place the
        // reference named is that of the copy's older node.
        if (!st && p->giveBack) NoteMovedPlace(p->node->older ? p->node->older : p->root.node, p->node);
        tr->ReleaseNodeRef(&p->root);
        if (st) {
            PutBackReferences(p->rewritten);
            DropNotes(&m_moved, p->moved);
            return ReleaseAfterError(tr, st);
        }
        tr->CommitUndoRecords(p->mark);
        if (reference) std::memcpy(reference, p->made, p->madeLength);
        if (length) *length = p->madeLength;
        break;
    }
    }
    SettlePlaces();
    (void)AdvanceGeneration();
    m_shapeWritten = m_shape;
    ReleaseAfterWrite(tr, writeBack, written);
    return api::OK;
}

void CmsBPlusTable::ReleaseAfterWrite(CmsTrCtx* tr, uint32_t writeBack, uint32_t written) {
    if (!(writeBack & REFS_WRITEBACK_RELEASE) || (tr->mode & REFS_MODE_KEEP_GROUP)) return;
    if ((writeBack & REFS_WRITEBACK_KEEP_WRITTEN) && written) return;
    if (!(writeBack & REFS_WRITEBACK_RELEASE_GROUP)) {
        ReleaseCachedNodes(tr);
        return;
    }
    ReleaseGroupNodes(tr);
}

void CmsBPlusTable::ReleaseGroupNodes(CmsTrCtx* tr) {
    // Only the held roots go: nodes still to be written stay cached by
    // their write pin (a root kept in a row by its composite), so no change
    // is dropped, and the next write-back reads them back from the cache.
    CmsBPlusTable* m = Master();
    m->ReleaseCachedNodes(tr);
    for (const CmsDirtyTableBlock* b = m->m_blocks; b; b = b->next)
        for (const CmsDirtyTableEntry& e : b->entries)
            if (e.table && e.table != m) e.table->ReleaseCachedNodes(tr);
}

api::status_t CmsBPlusTable::ReleaseAfterError(CmsTrCtx* tr, api::status_t st) {
    // A failed write-back lets go of what the group holds cached; a retry
    // reads it again. (One on a volume refusing writes answers before it
    // holds anything, and releases nothing.) A table whose parent row is
    // gone did not fail: its caller gives its tree back.
    if (st == REFS_NOT_FOUND) return st;
    ReleaseCachedNodes(tr);
    ReleaseGroupNodes(tr);
    return st;
}

api::status_t CmsBPlusTable::Flush(CmsTrCtx* tr, uint32_t writeBack, bool* written) {
    bool ignored = false;
    if (!written) written = &ignored;
    *written = false;
    // A root only a caller taking the reference records would be written
    // where nothing names it: the caller writes such a table itself.
    if (!tr || (!(flags & REFS_BTABLE_ROOT_IN_ROW) && !m_composite->RecordingTable())) return api::ERR_NOTSUPPORTED;
    uint32_t nodes = 0;
    if (!(writeBack & REFS_FLUSH_COMMIT_FIRST)) {
        const api::status_t st = WriteDirtyNodes(tr, nullptr, nullptr, &nodes, writeBack);
        *written = nodes > 0;
        return st;
    }
    if (api::status_t st = Enlist(tr)) return st;
    // The transaction's changes go to the group from here: the caller has
    // something to write even when this write-back leaves the table.
    *written = true;
    if (api::status_t st = tr->Commit()) return st;
    const uint32_t noPreload = tr->mode & REFS_MODE_NO_PRELOAD;
    tr->mode &= ~REFS_MODE_NO_PRELOAD;
    const api::status_t st = WriteDirtyNodes(tr, nullptr, nullptr, &nodes, writeBack & ~REFS_FLUSH_COMMIT_FIRST);
    tr->mode |= noPreload;
    return st;
}

api::status_t CmsBPlusTable::RootBytesChanged(CmsTrCtx* tr) {
    const api::status_t st = m_composite->RootChanged(tr);
    // Without memory for the list the table is written with a later change.
    // A table whose reference an object-table row records is listed there
    // too, so that the writer rewrites the row before the object table goes.
    // Listed in another group already (a touch, a root attribute): it moves
    // there, as only the recording table's group is written with the row.
    if (!st && !m_composite->ReadOnly())
        if (CmsBPlusTable* parent = (flags & REFS_BTABLE_ROOT_IN_ROW) ? RowParent() : RecordParent())
            (void)(m_listed ? MoveListing(parent->Master()) : ListIn(parent->Master()));
    return st;
}

namespace {
// A table whose root a row of `recording` records; never one of the
// recording table's own copies, which the checkpoint itself records.
bool RecordedIn(const CmsTable* recording, const CmsTable* t) {
    if (!recording || recording == t) return false;
    if (const auto* pair = dynamic_cast<const CmsFailoverBPlusTable*>(recording))
        return pair->First() != t && pair->Second() != t;
    return true;
}
} // namespace

api::status_t CmsBPlusTable::WriteRowKeptTables(CmsTrCtx* tr, uint32_t* written, uint32_t writeBack) {
    struct Kept {
        CmsBPlusTable* table;
        int depth;
    };
    // How many rows deep a table's root is kept: the hops up its row
    // parents. Counted rather than taken from the row composite, which
    // knows its depth only when it was made with its parent's composite.
    auto nesting = [](const CmsBPlusTable* t) {
        constexpr int kMost = 64;   // past any real nesting: a cycle
        int depth = 0;
        while (t && (t->flags & REFS_BTABLE_ROOT_IN_ROW) && depth < kMost) {
            t = t->RowParent();
            ++depth;
        }
        return depth;
    };
    std::vector<Kept> kept;
    GroupWrite group{writeBack ? writeBack : REFS_WRITEBACK_WRITE, this, {}};
    try {
        for (const CmsDirtyTableBlock* b = Master()->DirtyBlocks(); b; b = b->next)
            for (const CmsDirtyTableEntry& e : b->entries)
                if (e.table && (e.table->flags & REFS_BTABLE_ROOT_IN_ROW)) {
                    if (e.table->m_composite->RowComposite()) kept.push_back({e.table, nesting(e.table)});
                } else if (e.table && e.table != this && RecordedIn(e.table->m_composite->RecordingTable(), e.table)) {
                    // Its reference lives in an object-table row: prepared
                    // after the tables kept in its rows.
                    kept.push_back({e.table, -1});
                }
        group.tables.reserve(kept.size());
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    // A write-back rewrites parent rows, which may list more tables: the
    // ones collected are held while they are written.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.depth > b.depth; });
    for (const Kept& k : kept) k.table->AddRef();
    // Written (or clean), a table leaves the list, so it is not read again
    // at every checkpoint and does not hold its parent for good. A later
    // change lists it again. One whose parent deleted the row, and with it
    // the only way to the table, has nothing left to write: its nodes go
    // back.
    const auto settled = [&](CmsBPlusTable* t, api::status_t st) {
        if (st == REFS_NOT_FOUND) {
            t->GiveBackTree(tr);
            st = api::OK;
        }
        if (!st && t->m_listedIn) t->m_listedIn->Unlist(t);
        return st;
    };
    // The first failure ends the preparation; what was prepared before it
    // is still written: its parent rows name the new places already.
    api::status_t st = api::OK;
    for (const Kept& k : kept) {
        const size_t prepared = group.tables.size();
        st = k.table->PrepareWrite(tr, &group);
        if (st && group.tables.size() == prepared) st = settled(k.table, st);
        if (st) break;
    }
    uint32_t nodes = 0;
    api::status_t wrote = WriteGroupNodes(tr, &group, &nodes);
    *written += nodes;
    for (PreparedWrite& p : group.tables) {
        const api::status_t done = settled(p.table, p.table->FinishWrite(tr, &p, nullptr, nullptr));
        if (!wrote) wrote = done;
    }
    if (!st) st = wrote;
    for (const Kept& k : kept) k.table->Release();
    return st;
}

void CmsBPlusTable::NoteMovedPlace(const CmsNode* older, const CmsNode* newest) {
    if (!older || older == newest || older->where.addresses[0] == newest->where.addresses[0]) return;
    if (!RoomForNotes(flags, m_moved.size(), 1)) return;
    try {
        m_moved.push_back({older->where, nullptr});
    } catch (const std::bad_alloc&) {
        // Not remembered: the place stays allocated, which only costs space.
    }
}

api::status_t CmsBPlusTable::NoteRemovedNode(CmsTrCtx* tr, const CmsNode* node) {
    const CmsNode* newest = NewestNode(node);
    RefsNodeLocation places[2];
    uint32_t count = 0;
    // A copy not written yet: the place it was copied from is on disk and
    // no write-back will note it now. It goes back first, as it lets go of
    // the copy that holds it; the copy's own place after it.
    const CmsNode* older = newest->older;
    if (Dirty(newest) && older && older->where.addresses[0] != newest->where.addresses[0])
        places[count++] = older->where;
    places[count++] = newest->where;
    if (!RoomForNotes(flags, m_moved.size(), count)) return api::OK;
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoRemovedPlaces, count * sizeof(RefsNodeLocation), 0);
    if (!undo) return api::ERR_NOMEMORY;
    try {
        for (uint32_t i = 0; i < count; ++i) m_moved.push_back({places[i], nullptr});
    } catch (const std::bad_alloc&) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        return api::ERR_NOMEMORY;
    }
    tr->PushUndoRecord(undo, nullptr, reinterpret_cast<const uint8_t*>(places));
    return api::OK;
}

bool CmsBPlusTable::RollbackRemovedPlaces(const CmsUndoRecord* r) {
    if (r->type != kUndoRemovedPlaces) return false;
    if (!r->data) return true;
    // The node is in the tree again: its places are not to be given back.
    for (uint32_t i = 0; i < r->length / sizeof(RefsNodeLocation); ++i) {
        RefsNodeLocation where;
        std::memcpy(&where, r->data + i * sizeof(where), sizeof(where));
        for (size_t k = m_moved.size(); k-- > 0;)
            if (!m_moved[k].from && m_moved[k].where.addresses[0] == where.addresses[0]) {
                m_moved.erase(m_moved.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
    }
    return true;
}

void CmsBPlusTable::ReleaseHeldPlaces(CmsTrCtx* tr) {
    for (const PlaceNote& note : m_held) (note.from ? note.from : m_composite)->FreePlace(tr, this, note.where);
    DropNotes(&m_held, 0);
}

void CmsBPlusTable::HoldMovedPlaces() {
    try {
        m_held.insert(m_held.end(), m_moved.begin(), m_moved.end());
    } catch (const std::bad_alloc&) {
        return;   // they stay moved and are held by a later checkpoint
    }
    m_moved.clear();   // their references went with them
}

void CmsBPlusTable::DropNotes(std::vector<PlaceNote>* notes, size_t from) {
    for (size_t i = from; i < notes->size(); ++i)
        if ((*notes)[i].from) (*notes)[i].from->Release();
    notes->resize(std::min(from, notes->size()));
}

namespace {

// Both copies of a failover parent hold the row; the one reads go to takes
// the places (its write-back comes in the same checkpoint).
CmsBPlusTable* CopyInService(CmsTable* parent) {
    if (auto* failover = dynamic_cast<CmsFailoverBPlusTable*>(parent))
        parent = failover->Current() ? failover->Current() : failover->First();
    return dynamic_cast<CmsBPlusTable*>(parent);
}

} // namespace

CmsBPlusTable* CmsBPlusTable::RowParent() const {
    CmsEmbeddedComposite* row = m_composite->RowComposite();
    return CopyInService(row ? row->Parent() : nullptr);
}

CmsBPlusTable* CmsBPlusTable::RecordParent() const { return CopyInService(m_composite->RecordingTable()); }

void CmsBPlusTable::SettlePlaces() {
    // This write-back put the rows of the tables below on disk, and with
    // them their new places: the old ones go the way of this table's own.
    try {
        m_moved.insert(m_moved.end(), m_rowPlaces.begin(), m_rowPlaces.end());
        m_rowPlaces.clear();
    } catch (const std::bad_alloc&) {
        // They wait for the next write-back.
    }
    // A root kept in a parent row, or one whose reference a parent row
    // records (an object table's): only the parent's next write-back puts
    // the rewritten row on disk, and with it the end of the old places.
    CmsBPlusTable* parent = (flags & REFS_BTABLE_ROOT_IN_ROW) ? RowParent() : RecordParent();
    if (!parent || parent == this) return;
    CmsCompositeBase* placer = m_composite->NodePlacer();
    for (PlaceNote& note : m_moved)
        if (!note.from) {
            note.from = placer;
            placer->AddRef();
        }
    try {
        parent->m_rowPlaces.insert(parent->m_rowPlaces.end(), m_moved.begin(), m_moved.end());
    } catch (const std::bad_alloc&) {
        return;   // kept here: handed over after a later write-back
    }
    m_moved.clear();
}

} // namespace VORN
