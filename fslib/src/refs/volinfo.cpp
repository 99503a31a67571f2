// The volume's label, read at mount from the volume information table the
// object table names, and the record's marks of a read-write mount.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsglobal.h"
#include "fslib/refsmeta.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolrecord.h"
#include "fslib/refsvolume.h"

namespace VORN {

api::status_t CFileSystemRefs::ReadLabel() {
    if (!m_objects || !m_tr) return api::OK;
    const uint64_t id[2] = {0, REFS_VOLUME_INFO_ID};
    uint8_t ref[REFS_ROOT_REFERENCE_MAX];
    uint32_t refLength = 0, dataLength = 0;
    uint64_t kept = 0;
    uint8_t* data = nullptr;
    api::status_t st = m_objects->Lookup(m_tr, id, ref, &refLength, &kept, &data, &dataLength);
    if (data) m_memMgr->Free(data);
    // A volume without the table has no label.
    if (st == REFS_NOT_FOUND) st = api::OK, refLength = 0;
    if (st || !refLength) {
        (void)m_tr->End();
        return st;
    }
    const uint8_t* schema = m_schemas->Find(REFS_VOLUME_INFO_SCHEMA);
    if (!schema) return REFS_INVALID_PARAMETER;
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global,
                               m_geometry.checksumSet};
    CmsBPlusTable* table = RefsCreateWithCowRoot(store, schema, ref, refLength);
    if (!table) return api::ERR_NOMEMORY;
    st = table->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(id), 1);
    uint8_t key[8];
    api::PutLe64(key, REFS_VOLINFO_LABEL);
    CmsRow row{};
    CmsNodeRef node{};
    if (!st) st = table->FindAt(m_tr, {sizeof(key), key, 0, nullptr}, 0, &row, &node, nullptr);
    if (!st && row.keyLength == sizeof(key) && api::GetLe64(row.key) == REFS_VOLINFO_LABEL) {
        // Whole units only, no more than a label holds.
        const uint32_t bytes = (row.valueLength > REFS_LABEL_MAX_BYTES ? REFS_LABEL_MAX_BYTES : row.valueLength) & ~1u;
        if (bytes) {
            m_label = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
            if (!m_label) st = api::ERR_NOMEMORY;
            else std::memcpy(m_label, row.value, bytes), m_labelBytes = bytes;
        }
    } else if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK || !st) {
        st = api::OK;
    }
    m_tr->ReleaseNodeRef(&node);
    table->ReleaseCachedNodes(m_tr);
    (void)m_tr->End();
    table->Release();
    return st;
}

api::status_t CFileSystemRefs::OpenVolumeRecord(CmsTrCtx* tr, CRefsVolumeInfo* info, CmsBPlusTable** table,
                                                uint8_t* record) {
    *table = nullptr;
    const api::status_t st = OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, table);
    if (st || !*table) {
        *table = nullptr;
        return st == REFS_NOT_FOUND ? api::OK : st;
    }
    return info->ReadVolumeInfoRecord(tr, *table, record);
}

// Written only when something changes: later writable mounts write
// nothing here. A volume without the record (or with one too short to
// hold the marks) is left as found.
api::status_t CFileSystemRefs::MarkMountedReadWrite(CmsTrCtx* tr) {
    CRefsVolumeInfo info(m_memMgr);
    uint8_t record[REFS_VOLINFO_RECORD_BYTES];
    CmsBPlusTable* table = nullptr;
    api::status_t st = OpenVolumeRecord(tr, &info, &table, record);
    if (!table) return st;
    if (st == REFS_NOT_FOUND || st == REFS_RECORD_TOO_SHORT) st = api::OK;
    else if (!st && RefsMarkMountedReadWrite(record, m_major, m_minor))
        st = info.WriteVolumeInfoRecord(tr, table, record);
    table->Release();
    return st;
}

} // namespace VORN
