// The schema list of a v1 volume and its schema table.
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1schemalist.h"

namespace VORN {

namespace {

// Keeps a volume's schemas in an array sorted by id, with a parsed descriptor and an own copy of
// the record for each, and keeps the schema table on the volume in step. Load adds the built-ins
// while saving is still pending, so AddSchema touches memory alone. On a mount it then opens the
// table and adds the rows it finds; otherwise the first Save creates the table. Save writes what
// the table lacks, and once it clears the pending flag AddSchema writes new schemas at once.
constexpr uint32_t kSplit = 98;

api::status_t CheckRecord(const CmsSchemaDesc1& d) {
    if (d.rootArea % 8) return REFS_INVALID_PARAMETER;
    if (d.nodeSize != REFS1_NODE_BYTES && d.nodeSize != REFS1_NODE_DEFAULT) return REFS_INVALID_PARAMETER;
    // A schema of ranges must reserve extra root bytes unless its flags say that zero is meant.
    if ((d.flags & REFS1_SCHEMA_RANGES) && !(d.flags & REFS1_SCHEMA_ZERO_EXTRA) && !d.extraRoot)
        return REFS_INVALID_PARAMETER;
    return api::OK;
}

// Ends the caller's transaction the way a list operation does.
api::status_t Finish(CmsTrCtx1* ctx, api::status_t st) {
    if (st) {
        ctx->Abort();
        return st;
    }
    return ctx->Commit(false);
}

} // namespace

CmsSchemaTable1::~CmsSchemaTable1() {
    for (uint32_t i = 0; i < m_count; ++i) m_mm->Free(m_entries[i].record);
    if (m_entries) m_mm->Free(m_entries);
    // The table goes before the page allocator and the container it was opened over.
    if (table) {
        table->ForgetGroup();
        table->Release();
    }
    if (m_pages) m_pages->Release();
    if (m_container) m_container->Release();
}

// The result points into the array, so a later AddSchema may move or free what it points to.
const CmsSchemaDesc1* CmsSchemaTable1::Find(uint32_t id) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_entries[i].id == id) return &m_entries[i].desc;
    return nullptr;
}

void CmsSchemaTable1::Remove(uint32_t index) {
    m_mm->Free(m_entries[index].record);
    std::memmove(m_entries + index, m_entries + index + 1, sizeof(Entry) * (m_count - index - 1));
    --m_count;
}

api::status_t CmsSchemaTable1::AddSchema(CmsTrCtx1* ctx, uint32_t id, const uint8_t* record, uint32_t length) {
    if (Find(id)) return REFS_NAME_COLLISION;
    CmsSchemaDesc1 desc{};
    if (api::status_t st = RefsReadSchemaRecord1(record, length, &desc)) return st;
    if (api::status_t st = CheckRecord(desc)) return st;
    // Grows by 4 while one slot is still free: with a capacity of 4, the fourth schema already
    // brings it to 8. The test below keeps the 16-bit capacity from wrapping.
    if (m_count + 1u >= m_capacity) {
        if (m_capacity > 0xFFFF - 4) return api::ERR_NOMEMORY;
        auto* grown = static_cast<Entry*>(m_mm->Alloc(sizeof(Entry) * (m_capacity + 4u), api::MEM_ZERO));
        if (!grown) return api::ERR_NOMEMORY;
        if (m_count) std::memcpy(grown, m_entries, sizeof(Entry) * m_count);
        if (m_entries) m_mm->Free(m_entries);
        m_entries = grown;
        m_capacity = uint16_t(m_capacity + 4);
    }
    // Both numbers were checked by RefsReadSchemaRecord1 above, so the copy and the write at this
    // offset stay within the record.
    const uint32_t recordLength = api::GetLe32(record), at = api::GetLe32(record + 4);
    const uint32_t copyLength = (recordLength + 7) & ~7u;
    auto* copy = static_cast<uint8_t*>(m_mm->Alloc(copyLength, api::MEM_ZERO));
    if (!copy) return api::ERR_NOMEMORY;
    std::memcpy(copy, record, recordLength);
    // The fixed-up descriptor goes into the array and into the copied record, so the table later
    // receives resolved sizes and not the placeholders.
    RefsFixUpSchema1(&desc, id);
    RefsWriteSchemaDesc1(desc, copy + at);
    uint32_t index = 0;
    while (index < m_count && m_entries[index].id < id) ++index;
    // Opens a gap at the sorted place; the growth step above left room for one more entry.
    std::memmove(m_entries + index + 1, m_entries + index, sizeof(Entry) * (m_count - index));
    m_entries[index] = {id, recordLength, copy, desc};
    ++m_count;
    // While saving is pending, Save will write the record. Otherwise it is written now, and a
    // failure takes the entry out again so that the list holds nothing the table lacks.
    if (!(flags & REFS1_SCHEMAS_SAVE_PENDING)) {
        if (api::status_t st = WriteRecord(ctx, id, copy, recordLength)) {
            Remove(index);
            return st;
        }
    }
    return api::OK;
}

api::status_t CmsSchemaTable1::WriteRecord(CmsTrCtx1* ctx, uint32_t id, const uint8_t* record, uint32_t length) {
    if (!table) return REFS_INVALID_PARAMETER;
    uint8_t key[4];
    api::PutLe32(key, id);
    const api::status_t st = table->Insert(ctx, {4, key, length, record}, kSplit, 0, nullptr, nullptr);
    // A row already there for this id counts as written.
    return st == REFS_KEY_EXISTS ? api::OK : st;
}

api::status_t CmsSchemaTable1::Load(CmsTrCtx1* ctx, bool mount, CmsContainer1* container, CmsAllocator1* pages) {
    // The new reference is taken before the old one is dropped, so passing the same container
    // again cannot free it.
    if (container) container->AddRef();
    if (m_container) m_container->Release();
    m_container = container;
    if (pages) pages->AddRef();
    if (m_pages) m_pages->Release();
    m_pages = pages;
    // Must be set before the built-ins are added, since the table they would be written to is not
    // open yet.
    flags |= REFS1_SCHEMAS_SAVE_PENDING;
    for (const CmsSchemaDesc1& d : kRefs1StoreSchemas) {
        uint8_t record[REFS1_SCHEMA_RECORD_BYTES];
        RefsWriteSchemaRecord1(d, record);
        if (api::status_t st = AddSchema(ctx, d.id, record, sizeof(record))) return st;
    }
    if (!mount) {
        flags |= REFS1_SCHEMAS_CREATE;
        return api::OK;
    }
    if (api::status_t st = Open(ctx, true)) {
        ctx->Abort();
        return st;
    }
    CmsMatchAllCursor1 cursor(m_mm);
    // Starting from id 0 lets the walk cover all rows.
    const uint8_t zero[4]{};
    cursor.Retarget(ctx, table, {4, zero}, nullptr);
    CmsRowBuffer row(m_mm);
    api::status_t st;
    while ((st = table->ReadNext(ctx, &cursor, 1, &row, 0)) == api::OK) {
        const CmsRow& r = row.View();
        if (r.keyLength < 4) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        const uint32_t id = api::GetLe32(r.key);
        // Schemas already in the list, such as the built-ins, win over their stored rows. For the
        // others AddSchema does not write, as saving is still pending, so the table does not
        // change under the cursor.
        if (Find(id)) continue;
        // A row the list cannot take fails the mount.
        if ((st = AddSchema(ctx, id, r.value, r.valueLength)) != api::OK) {
            if (st != api::ERR_NOMEMORY) st = REFS_INVALID_PARAMETER;
            break;
        }
    }
    // Detaches the cursor from the table before the transaction is ended.
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    return Finish(ctx, st == REFS_END_OF_WALK ? api::OK : st);
}

api::status_t CmsSchemaTable1::AddFileSystemSchemas(CmsTrCtx1* ctx) {
    for (const CmsSchemaDesc1& d : kRefs1FileSchemas) {
        uint8_t record[REFS1_SCHEMA_RECORD_BYTES];
        RefsWriteSchemaRecord1(d, record);
        const api::status_t st = AddSchema(ctx, d.id, record, sizeof(record));
        // A schema that is already known, for instance one read at mount, is no failure.
        if (st && st != REFS_NAME_COLLISION && st != REFS_KEY_EXISTS) return st;
    }
    return api::OK;
}

api::status_t CmsSchemaTable1::Open(CmsTrCtx1* ctx, bool mount) {
    if (table) return api::OK;
    // The table's own descriptor comes from the list, so the built-ins must have been added
    // before.
    const CmsSchemaDesc1* desc = Find(REFS1_SCHEMA_TABLE_ID);
    if (!desc || !m_container) return REFS_INVALID_PARAMETER;
    table = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(m_mm, *desc, m_container, nullptr, uint64_t{1}, false);
    if (!table) return api::ERR_NOMEMORY;
    table->childMethod = 2;
    table->tableFlags |= REFS1_TABLE_ON_REQUEST;
    return table->Open(ctx, m_pages, 0, mount, 0, nullptr, false);
}

api::status_t CmsSchemaTable1::Save(CmsTrCtx1* ctx, bool readOnly) {
    // After a Load without mount the table does not exist yet; it is created here and the flag
    // cleared, so that this happens once.
    if (flags & REFS1_SCHEMAS_CREATE) {
        if (api::status_t st = Open(ctx, false)) return Finish(ctx, st);
        flags &= ~REFS1_SCHEMAS_CREATE;
    }
    if (!(flags & REFS1_SCHEMAS_SAVE_PENDING)) return api::OK;
    CmsRowBuffer found(m_mm);
    api::status_t st = api::OK;
    bool complete = true;
    for (uint32_t i = 0; i < m_count && !st; ++i) {
        uint8_t key[4];
        api::PutLe32(key, m_entries[i].id);
        st = table->Find(ctx, {4, key}, &found, 0x8000, nullptr);
        // A read-only save may not add the row. It stops without an error and leaves the pending
        // flag set, so the list still counts as unsaved.
        if (st == REFS_NOT_FOUND && readOnly) {
            st = api::OK;
            complete = false;
            break;
        }
        if (st == REFS_NOT_FOUND) st = WriteRecord(ctx, m_entries[i].id, m_entries[i].record, m_entries[i].length);
    }
    if (!st && complete) flags &= ~REFS1_SCHEMAS_SAVE_PENDING;
    return Finish(ctx, st);
}

} // namespace VORN
