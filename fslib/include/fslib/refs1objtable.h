// The object table of a ReFS v1 volume (object id 2, schema 0xE030, keys
// the 16-byte object ids) and its table of object-id pairs (object id 3,
// schema 0xE040, keys two ids), with the space set aside for the
// copy-on-write updates of object-table rows that are still to come.
#pragma once
#include <cstdint>
#include "fslib/refs1allocator.h"
#include "fslib/refs1schemalist.h"

namespace VORN {

inline constexpr uint32_t REFS1_OBJECT_TABLE_ID = 0xE030;
inline constexpr uint32_t REFS1_PAIR_TABLE_ID = 0xE040;
// An object-table value: a 16-byte head whose u32 at 12 is the length of
// what follows; the first 8 bytes are the object's root page.
inline constexpr uint32_t REFS1_OBJECT_HEAD = 16;

class CmsObjectTable1 {
public:
    // second: the volume's second allocator (its unit and table height size
    // the reservation; formats take the tables' root pages from it).
    CmsObjectTable1(api::IMemoryManager* mm, CmsAllocatorHost1* host, CmsAllocator* second);
    ~CmsObjectTable1();
    CmsObjectTable1(const CmsObjectTable1&) = delete;
    CmsObjectTable1& operator=(const CmsObjectTable1&) = delete;

    // Opens (mount) or creates the table; when creating, *rootPage gets a
    // unit of the second allocator. The transaction is committed or rolled back.
    api::status_t OpenObjectTable(CmsTrCtx1* ctx, bool mount, const CmsSchemaTable1& schemas,
                                  CmsContainer1* container, CmsAllocator1* pages, uint64_t* rootPage);
    api::status_t OpenPairTable(CmsTrCtx1* ctx, bool mount, const CmsSchemaTable1& schemas,
                                CmsContainer1* container, CmsAllocator1* pages, uint64_t* rootPage);

    // Sets aside the pages one more update of the object table may need.
    api::status_t ReserveUpdate(CmsTrCtx1* ctx);
    // One pending update is no longer to come (its table went, or its row
    // was rewritten without TouchObject or InsertObject).
    void DropUpdate() { UseUpdate(); }
    // Gives back what no pending update needs into *counter, or tops the
    // reservation up from it.
    void SettleReservation(uint64_t* counter);
    // Copies the path to a row (its nodes become dirty) and uses up one
    // pending update; REFS_NOT_FOUND when the row is absent.
    api::status_t TouchObject(CmsTrCtx1* ctx, const uint8_t id[16]);
    api::status_t TouchPairs(CmsTrCtx1* ctx, const uint8_t a[16], const uint8_t b[16], const uint8_t c[16]);
    api::status_t InsertObject(CmsTrCtx1* ctx, const uint8_t id[16], const uint8_t* value, uint32_t length);
    // Deletes the row {0, objectNumber}; REFS_NOT_FOUND when there is none.
    api::status_t DeleteObject(CmsTrCtx1* ctx, uint64_t objectNumber);
    api::status_t GetObjectRoot(CmsTrCtx1* ctx, const uint8_t id[16], uint64_t* rootPage);
    // The value of the row {0, objectNumber} into buffer (*length in: its
    // size, out: the value's).
    api::status_t ReadObject(CmsTrCtx1* ctx, uint64_t objectNumber, uint8_t* buffer, uint32_t* length);

    // Pages per update of the object table, in whole units of the second allocator.
    uint64_t PagesPerUpdate() const;

    uint64_t lastId[2] = {0, 1280};
    int32_t pending = 0;
    uint64_t reserved = 0; // the volume's reservation for the updates
    CmsBPlusTable1* objectTable = nullptr;
    CmsBPlusTable1* pairTable = nullptr;

private:
    api::status_t OpenTable(CmsTrCtx1* ctx, bool mount, const CmsSchemaTable1& schemas, uint32_t schemaId,
                            uint64_t objectId, CmsContainer1* container, CmsAllocator1* pages, uint64_t* rootPage,
                            CmsBPlusTable1** out);
    api::status_t Touch(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsKey1 key);
    void UseUpdate() {
        if (pending > 0) --pending;
    }

    api::IMemoryManager* m_mm;
    CmsAllocatorHost1* m_host;
    CmsAllocator* m_second;
};

// An object-table value: its head's length + 16 lies within the row.
api::status_t RefsCheckObjectValue1(const CmsRow& row);

} // namespace VORN
