// Security descriptors of the ReFS v1 volume: the table of object 0x530
// (rows keyed (id, hash), ids 1-based ordinals among the rows of one hash,
// descriptors shared, never duplicated) and its 128-slot cache. The entries
// and the two built-in descriptors are those of the v3 volume.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/refsmeta.h"
#include "fslib/refs1table.h"

namespace VORN {

inline constexpr uint64_t REFS1_SECURITY_OBJECT = 0x530;
inline constexpr uint32_t REFS1_SECURITY_SCHEMA = 0x140;

class CRefsSecurity1 {
public:
    CRefsSecurity1(api::IMemoryManager* mm, api::ILog* log) : m_memMgr(mm), m_log(log) {}
    ~CRefsSecurity1();
    CRefsSecurity1(const CRefsSecurity1&) = delete;
    CRefsSecurity1& operator=(const CRefsSecurity1&) = delete;

    // The table (null: none open) and whether rows may be added; the cache
    // stays as it is.
    void Attach(CmsTable1* table, bool readOnly) {
        m_table = table;
        m_readOnly = readOnly;
    }

    // The shared entry of a descriptor with one reference more. A new one
    // gets its id from the table, a new row when none holds these bytes; on
    // a read-only volume it keeps id 0.
    api::status_t GetSecurityForDescriptor(CmsTrCtx1* ctx, const uint8_t* descriptor, uint32_t length,
                                           RefsSecurityEntry** out);
    // The entry of (hash, id) with one reference more; null without a
    // table. A row that cannot be read gives the 212-byte built-in one.
    api::status_t GetSecurityById(CmsTrCtx1* ctx, uint32_t hash, uint32_t id, RefsSecurityEntry** out);
    // An entry for a descriptor that touches no table; cached only when it
    // has an id already.
    api::status_t AttachDefaultSecurity(const uint8_t* descriptor, uint32_t length, RefsSecurityEntry** out);
    void Release(RefsSecurityEntry* entry);

    // The table side. FindSecurityRow: the id of the row holding the entry's
    // bytes, REFS_NO_SUCH_DESCRIPTOR when none of its hash does; *ordinal is
    // the rows of the hash looked at plus one, *largestId their largest id.
    api::status_t FindSecurityRow(CmsTrCtx1* ctx, const RefsSecurityEntry& entry, uint32_t* id, uint32_t* ordinal,
                                  uint32_t* largestId);
    // Finds or inserts the entry's row and gives the entry its id.
    api::status_t AssignSecurityId(CmsTrCtx1* ctx, RefsSecurityEntry* entry);
    // The row of (hash, id) as a new entry with one reference:
    // REFS_NO_SUCH_DESCRIPTOR when absent, REFS_DISK_CORRUPT when damaged.
    api::status_t ReadSecurityRow(CmsTrCtx1* ctx, uint32_t hash, uint32_t id, RefsSecurityEntry** out);

    const RefsSecurityEntry* Slot(uint32_t i) const { return m_slots[i % REFS_SECURITY_BUCKETS]; }

private:
    RefsSecurityEntry* NewEntry(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint32_t id);
    void PutInSlot(RefsSecurityEntry* entry);
    // The cached entry of these bytes with one more reference, or a new
    // entry with id 0; null when memory runs out.
    RefsSecurityEntry* CachedOrNewEntry(const uint8_t* descriptor, uint32_t length);
    api::status_t InsertSecurityRow(CmsTrCtx1* ctx, const RefsSecurityEntry& entry);

    api::IMemoryManager* m_memMgr;
    api::ILog* m_log;
    CmsTable1* m_table = nullptr;
    bool m_readOnly = false;
    RefsSecurityEntry* m_slots[REFS_SECURITY_BUCKETS]{};
};

} // namespace VORN
