// The mounted ReFS v3 volume's directory tables: opened or made under
// their directory id in the object table, their attribute tables kept in
// their rows, and their write-back into the object table's rows ahead of
// each checkpoint.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsglobal.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsschema.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {
constexpr uint32_t kDirectorySchema = 0x130;
constexpr uint32_t kUndoNewTable = 16;   // handed to the owner on commit and rollback
constexpr uint32_t kUndoGone = 17;       // a directory deleted: its table stays on rollback
}

class CFileSystemRefs::DirTableUndo final : public CmsUndoOwner {
public:
    DirTableUndo(api::IMemoryManager* mm, CFileSystemRefs* volume) : CmsUndoOwner(mm), volume(volume) {}
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override {
        if (volume && record->type == kUndoNewTable) volume->DropNewDirectoryTable(tr, api::GetLe64(record->data));
        if (volume && record->type == kUndoGone) volume->KeepDirectoryTable(api::GetLe64(record->data));
        return api::OK;
    }
    CFileSystemRefs* volume;
};

void CFileSystemRefs::DropNewDirectoryTable(CmsTrCtx* tr, uint64_t id) {
    for (uint32_t i = 0; i < m_dirTableCount; ++i) {
        // Only a table made in the transaction rolling back has the record.
        if (m_dirTables[i].id != id) continue;
        CmsBPlusTable* t = m_dirTables[i].table;
        m_dirTables[i] = m_dirTables[--m_dirTableCount];
        // Nothing of it is left to write. Undoing its first changes, after
        // this record, may list it in its group again: parked, it leaves
        // that list at each flush until nothing else holds it.
        t->ReleaseCachedNodes(tr);
        if (LetGoDirectoryTable(t)) return;
        t->UnlistAll();
        t->Release();
        return;
    }
}

void CFileSystemRefs::KeepDirectoryTable(uint64_t id) {
    for (uint32_t i = 0; i < m_dirTableCount; ++i)
        if (m_dirTables[i].id == id && !m_dirTables[i].given) m_dirTables[i].gone = false;
}

api::status_t CFileSystemRefs::DirectoryGone(CmsTrCtx* tr, uint64_t directoryId) {
    for (uint32_t i = 0; i < m_dirTableCount; ++i) {
        DirectoryTable& d = m_dirTables[i];
        if (d.id != directoryId || d.gone) continue;
        if (!m_dirUndo) m_dirUndo = CmsReferenced::New<DirTableUndo>(m_memMgr, this);
        CmsUndoRecord* undo = m_dirUndo ? tr->NewUndoRecord(m_dirUndo, kUndoGone, 8, 0) : nullptr;
        if (!undo) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (undo != REFS_UNDO_DUMMY) {
            uint8_t idBytes[8];
            api::PutLe64(idBytes, directoryId);
            tr->PushUndoRecord(undo, nullptr, idBytes);
        }
        d.gone = true;
        return api::OK;
    }
    return api::OK;
}

void CFileSystemRefs::WireObjectReserve() {
    if (!m_space || !m_account) return;
    m_account->objectTable = m_space;
    m_space->context = m_account;
    m_space->check = [](void* context, CmsTrCtx* tr, uint64_t clusters) -> api::status_t {
        auto* account = static_cast<CmsSpaceAccount*>(context);
        uint64_t wanted = clusters;
        RefsAccountRecord record{};
        if (api::status_t st = account->CheckFreeSpace(tr, &wanted, true, &record, false, false)) return st;
        // The grant becomes the object table's reserve at once; later
        // checks move it to what the rewrites still need.
        record.flags = REFS_ACCOUNT_TAKE_GRANTED | REFS_ACCOUNT_ADD_OBJECT_RESERVE;
        account->Account(&record);
        return api::OK;
    };
}

int64_t CFileSystemRefs::Now() { return m_time ? int64_t(m_time->GetTime()) : 0; }

api::status_t CFileSystemRefs::OpenEmbeddedTable(CmsTrCtx* tr, CmsBPlusTable* parent, const CmsRow& key,
                                                 bool existing, CmsBPlusTable** out) {
    if (!m_schemas) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    return RefsOpenAttributeTable(m_memMgr, m_schemas, tr, parent, key, existing, out);
}

api::status_t CFileSystemRefs::OpenDirectoryTable(CmsTrCtx* tr, uint64_t directoryId, bool create,
                                                  CmsBPlusTable** out) {
    *out = nullptr;
    if (!m_storeOpen || !m_objects || !m_schemas) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // The volume information table is kept and written back the same way.
    const uint8_t* schema = m_schemas->Find(directoryId == REFS_VOLUME_INFO_ID ? REFS_VOLUME_INFO_SCHEMA : kDirectorySchema);
    if (!schema) return API_ERR(m_log, REFS_INVALID_PARAMETER);
    return OpenRegisteredTable(tr, directoryId, schema, create, out);
}

api::status_t CFileSystemRefs::OpenRegisteredTable(CmsTrCtx* tr, uint64_t directoryId, const uint8_t* schema,
                                                   bool create, CmsBPlusTable** out) {
    *out = nullptr;
    for (uint32_t i = 0; i < m_dirTableCount; ++i)
        if (m_dirTables[i].id == directoryId) {
            // A deleted directory's table is on its way back.
            if (m_dirTables[i].gone) return REFS_NOT_FOUND;
            // One object, one kind of table.
            if (m_dirTables[i].table->schema != schema) return API_ERR(m_log, REFS_DISK_CORRUPT);
            m_dirTables[i].table->AddRef();
            *out = m_dirTables[i].table;
            return api::OK;
        }
    if (!m_storeOpen || !m_objects) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_dirTableCount == m_dirTableRoom) {
        const uint32_t room = m_dirTableRoom ? 2 * m_dirTableRoom : 16;
        auto* grown = static_cast<DirectoryTable*>(m_memMgr->Alloc(uint64_t{room} * sizeof(DirectoryTable), 0));
        if (!grown) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (m_dirTableCount) std::memcpy(grown, m_dirTables, m_dirTableCount * sizeof(DirectoryTable));
        if (m_dirTables) m_memMgr->Free(m_dirTables);
        m_dirTables = grown;
        m_dirTableRoom = room;
    }
    const uint64_t id[2] = {0, directoryId};
    uint8_t ref[REFS_ROOT_REFERENCE_MAX];
    uint32_t refLength = 0, dataLength = 0;
    uint64_t kept = 0;
    uint8_t* data = nullptr;
    api::status_t st = m_objects->Lookup(tr, id, ref, &refLength, &kept, &data, &dataLength);
    if (data) m_memMgr->Free(data);
    const bool found = !st;
    if (st == REFS_NOT_FOUND) {
        if (!create) return REFS_NOT_FOUND;
        if (m_io.readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
        const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global,
                                   m_geometry.checksumSet};
        if ((st = RefsAllocateRootReference(tr, store, 0, ref))) return API_ERR(m_log, st);
        refLength = REFS_ROOT_REFERENCE_MAX;
        kept = 0;
    } else if (st) {
        return API_ERR(m_log, st);
    }
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global,
                               m_geometry.checksumSet};
    CmsBPlusTable* table = RefsCreateWithCowRoot(store, schema, ref, refLength);
    if (!table) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The flush writes directory tables before each checkpoint and gives
    // their moved places back itself.
    static_cast<CmsCowRootComposite*>(table->GetComposite())->SetObjectTable(m_objects, true);
    if ((st = table->Open(tr, nullptr, reinterpret_cast<const uint8_t*>(id), found ? 1 : 0))) {
        table->LeaveList();
        table->ReleaseCachedNodes(tr);
        table->UnlistAll();
        table->Release();
        return API_ERR(m_log, st);
    }
    // A new table's row is made with it, in the same transaction: every
    // write-back of the table then records its new root in that row before
    // the root is taken (a row missing there means the directory is gone).
    // A rollback takes the row back and the table off the list (its root's
    // clusters went back with it).
    if (!found && (st = m_objects->InsertRow(tr, id, ref, refLength, &kept, nullptr, 0, nullptr))) {
        table->LeaveList();
        table->ReleaseCachedNodes(tr);
        table->UnlistAll();
        table->Release();
        return API_ERR(m_log, st);
    }
    if (!found) {
        if (!m_dirUndo) m_dirUndo = CmsReferenced::New<DirTableUndo>(m_memMgr, this);
        CmsUndoRecord* undo = m_dirUndo ? tr->NewUndoRecord(m_dirUndo, kUndoNewTable, 8, 0) : nullptr;
        if (!undo) {
            table->LeaveList();
            table->ReleaseCachedNodes(tr);
            table->UnlistAll();
            table->Release();
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (undo != REFS_UNDO_DUMMY) {
            uint8_t idBytes[8];
            api::PutLe64(idBytes, directoryId);
            tr->PushUndoRecord(undo, nullptr, idBytes);
        }
    }
    m_dirTables[m_dirTableCount++] = {directoryId, table, true, kept, 0, {}, false, false, false, false};
    table->AddRef();
    *out = table;
    return api::OK;
}

api::status_t CFileSystemRefs::WriteDirectoryTables() {
    for (uint32_t i = 0; i < m_dirTableCount; ++i) {
        DirectoryTable& d = m_dirTables[i];
        d.dropped = d.rowDeleted = false;
        uint32_t nodes = 0;
        // The attribute tables in its rows first: their roots are its rows.
        if (!d.given)
            if (api::status_t st = d.table->WriteRowKeptTables(m_tr, &nodes)) return API_ERR(m_log, st);
        if (d.gone) {
            // Deleted: its row goes; once that is committed, its places.
            if (d.given) continue;
            uint8_t key[16];
            api::PutLe64(key, 0);
            api::PutLe64(key + 8, d.id);
            api::status_t st = RefsDeletePlain(m_objects->Table(), m_tr, {sizeof(key), key, 0, nullptr});
            if (st && st != REFS_NOT_FOUND) return API_ERR(m_log, st);
            d.pendingLength = 0;
            d.dropped = true;
            d.rowDeleted = st == api::OK;
            continue;
        }
        uint8_t written[REFS_ROOT_REFERENCE_MAX] = {};
        uint32_t length = 0;
        if (api::status_t st = d.table->WriteDirtyNodes(m_tr, written, &length, &nodes)) return API_ERR(m_log, st);
        // The table now counts as clean: its new root is kept until a
        // committed row names it.
        if (length) {
            std::memcpy(d.pending, written, length);
            d.pendingLength = length;
        }
        if (!d.pendingLength) continue;   // unchanged
        const uint64_t id[2] = {0, d.id};
        api::status_t st =
            d.registered
                ? m_objects->UpdateRow(m_tr, id, d.pending, d.pendingLength, &d.kept, nullptr, 0, nullptr)
                : m_objects->InsertRow(m_tr, id, d.pending, d.pendingLength, &d.kept, nullptr, 0, nullptr);
        if (st) return API_ERR(m_log, st);
    }
    return api::OK;
}

CmsBPlusTable* CFileSystemRefs::ObjectPlaceHolder() const {
    return m_roots[REFS_ROOT_OBJECTS] ? m_roots[REFS_ROOT_OBJECTS] : m_roots[REFS_ROOT_OBJECTS_COPY];
}

bool CFileSystemRefs::LetGoDirectoryTable(CmsBPlusTable* table) {
    // Its nodes are handed over: nothing is left for its group to write.
    // The volume writes its directory tables itself, so the group's list
    // would hold it until unmount.
    table->LeaveList();
    if (table->RefCount() > 1) {
        // Still held: released at a later flush once nothing else is.
        if (m_parkedCount == m_parkedRoom) {
            const uint32_t room = m_parkedRoom ? 2 * m_parkedRoom : 8;
            auto* grown = static_cast<CmsBPlusTable**>(m_memMgr->Alloc(uint64_t{room} * sizeof(CmsBPlusTable*), 0));
            if (!grown) return false;
            if (m_parkedCount) std::memcpy(grown, m_parkedTables, m_parkedCount * sizeof(*grown));
            if (m_parkedTables) m_memMgr->Free(m_parkedTables);
            m_parkedTables = grown;
            m_parkedRoom = room;
        }
        m_parkedTables[m_parkedCount++] = table;
        return true;
    }
    if (m_tr) table->ReleaseCachedNodes(m_tr);
    table->UnlistAll();
    table->Release();
    return true;
}

void CFileSystemRefs::ReleaseParkedTables(bool all) {
    for (uint32_t i = 0; i < m_parkedCount;) {
        CmsBPlusTable* t = m_parkedTables[i];
        // Listed again since it was parked (a rollback undoing its changes).
        t->LeaveList();
        if (!all && t->RefCount() > 1) {
            ++i;
            continue;
        }
        m_parkedTables[i] = m_parkedTables[--m_parkedCount];
        // Its list lets go of the tables listed in it first: they may hold it.
        if (m_tr) t->ReleaseCachedNodes(m_tr);
        t->UnlistAll();
        if (all) t->LeaveGroup();
        t->Release();
    }
    if (all && m_parkedTables) {
        m_memMgr->Free(m_parkedTables);
        m_parkedTables = nullptr;
        m_parkedRoom = 0;
    }
}

void CFileSystemRefs::DirectoryRowsCommitted() {
    for (uint32_t i = 0; i < m_dirTableCount;) {
        DirectoryTable& d = m_dirTables[i];
        if (d.gone && !d.given && d.dropped && m_tr) {
            d.dropped = false;
            // The rewrite its row would have needed: the committed delete
            // gives it back, once (a retried hand-over finds no row).
            if (d.rowDeleted) {
                static_cast<CmsCowRootComposite*>(d.table->GetComposite())->ReturnRowReservation();
                if (m_account) m_account->SettleObjectReserves();
                d.rowDeleted = false;
            }
            d.registered = false;
            // No row names the table any more: its nodes go the way of
            // moved ones, held by the object table's checkpoints (a failure
            // keeps them, and tries at the next flush).
            CmsBPlusTable* holder = ObjectPlaceHolder();
            if (d.table->TakeTreePlaces(m_tr, holder)) {
                ++i;
                continue;
            }
            d.given = true;
            // Nothing of it is left for the checkpoints: it leaves the list.
            if (holder && LetGoDirectoryTable(d.table)) {
                m_dirTables[i] = m_dirTables[--m_dirTableCount];
                continue;
            }
            ++i;
            continue;
        }
        if (d.pendingLength) {
            d.pendingLength = 0;
            d.registered = true;
        }
        ++i;
    }
    ReleaseParkedTables(false);
}

void CFileSystemRefs::ReleaseDirectoryTables() {
    for (uint32_t i = 0; i < m_dirTableCount; ++i) {
        CmsBPlusTable* t = m_dirTables[i].table;
        if (m_tr) t->ReleaseCachedNodes(m_tr);
        t->UnlistAll();
        t->LeaveGroup();
        t->Release();
    }
    if (m_dirTables) m_memMgr->Free(m_dirTables);
    m_dirTables = nullptr;
    m_dirTableCount = m_dirTableRoom = 0;
    ReleaseParkedTables(true);
    if (m_dirUndo) {
        // Records still naming it find no volume.
        m_dirUndo->volume = nullptr;
        m_dirUndo->Release();
        m_dirUndo = nullptr;
    }
}

} // namespace VORN

