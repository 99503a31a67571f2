// The schema list of a ReFS v1 volume: the schema records its tables are
// made with, sorted by id, loaded from and saved to the volume's schema
// table (object id 1, schema 0xE060, one row per schema: key the u32 id,
// value the record as fixed up when it joined the list).
#pragma once
#include <cstdint>
#include "fslib/refs1btable.h"
#include "fslib/refs1schema.h"

namespace VORN {

// List flags.
inline constexpr uint32_t REFS1_SCHEMAS_SAVE_PENDING = 0x1; // rows are written by Save
inline constexpr uint32_t REFS1_SCHEMAS_CREATE = 0x2;       // the schema table must be created
inline constexpr uint32_t REFS1_SCHEMA_TABLE_ID = 0xE060;

class CmsSchemaTable1 {
public:
    explicit CmsSchemaTable1(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CmsSchemaTable1();
    CmsSchemaTable1(const CmsSchemaTable1&) = delete;
    CmsSchemaTable1& operator=(const CmsSchemaTable1&) = delete;

    // A copy of a record joins the list: REFS_NAME_COLLISION for an id
    // present, REFS_INVALID_PARAMETER for a record failing the checks (root
    // area a multiple of 8, 16 KiB nodes, a range table with room or leave
    // for an empty extra root area), or the status of writing its row.
    api::status_t AddSchema(CmsTrCtx1* ctx, uint32_t id, const uint8_t* record, uint32_t length);
    // The eight store schemas; mounting, then every schema row not yet
    // present (the transaction is committed or rolled back). The schema
    // table's root is in container, its nodes come from pages.
    api::status_t Load(CmsTrCtx1* ctx, bool mount, CmsContainer1* container, CmsAllocator1* pages);
    // The five file-system schemas; ids present count as added.
    api::status_t AddFileSystemSchemas(CmsTrCtx1* ctx);
    api::status_t Open(CmsTrCtx1* ctx, bool mount);
    // Creates the table when asked to, then writes the rows of the listed
    // schemas; a read-only volume stops at the first missing row.
    api::status_t Save(CmsTrCtx1* ctx, bool readOnly);
    api::status_t WriteRecord(CmsTrCtx1* ctx, uint32_t id, const uint8_t* record, uint32_t length);

    // The fixed-up descriptor of an id, or null.
    const CmsSchemaDesc1* Find(uint32_t id) const;
    uint32_t Count() const { return m_count; }
    uint32_t IdAt(uint32_t i) const { return m_entries[i].id; }
    uint32_t flags = 0;
    CmsBPlusTable1* table = nullptr;

private:
    struct Entry {
        uint32_t id;
        uint32_t length;
        uint8_t* record;
        CmsSchemaDesc1 desc;
    };
    void Remove(uint32_t index);

    api::IMemoryManager* m_mm;
    Entry* m_entries = nullptr;
    uint16_t m_count = 0, m_capacity = 0;
    CmsContainer1* m_container = nullptr;
    CmsAllocator1* m_pages = nullptr;
};

} // namespace VORN
