// Schema records of the ReFS v3 object store and the volume's schema list:
// the built-in descriptions, the rows of the on-disk schema table, and the
// order in which they are merged.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refssearch.h"

namespace VORN {

// Descriptor flags.
inline constexpr uint32_t REFS_SCHEMA_KEY_HEADER = 0x1;
inline constexpr uint32_t REFS_SCHEMA_FLAG_2 = 0x2;
inline constexpr uint32_t REFS_SCHEMA_SEPARATORS = 0x4;
inline constexpr uint32_t REFS_SCHEMA_RECORD_BYTES = 80;   // a built-in record
inline constexpr uint32_t REFS_SCHEMA_DESCRIPTOR_BYTES = 56;
inline constexpr uint32_t REFS_SCHEMA_OF_SCHEMAS = 0xE060;

// Descriptor fields of a record whose bounds were checked when it was filed.
uint32_t RefsSchemaKeyType(const uint8_t* record);
uint32_t RefsSchemaFlags(const uint8_t* record);
// Descriptor word at byte `at` of the descriptor.
uint32_t RefsSchemaWord(const uint8_t* record, uint32_t at);
// How many file-level descriptions AddBuiltins files into an empty list.
uint32_t RefsFileLevelSchemaCount();

// Where schema rows go on disk (the schema table). Insert answers 0 or
// REFS_KEY_EXISTS on success.
class CmsSchemaRowStore {
public:
    virtual ~CmsSchemaRowStore() = default;
    virtual api::status_t Insert(CmsTransactionCore* tr, uint32_t schemaId, const uint8_t* record,
                                 uint32_t length, uint32_t insertFlags) = 0;
};

class CmsSchemaTable {
public:
    // List flags.
    static constexpr uint32_t kUnsaved = 1;      // rows still to be written
    static constexpr uint32_t kCreate = 2;       // the on-disk table is still to be created

    struct Entry {
        uint32_t id;
        uint8_t* record;
    };

    CmsSchemaTable(api::IMemoryManager* mm, CmsVolumeIo* volume) : m_memMgr(mm), m_volume(volume) {}
    ~CmsSchemaTable();
    CmsSchemaTable(const CmsSchemaTable&) = delete;
    CmsSchemaTable& operator=(const CmsSchemaTable&) = delete;

    // Validates, copies and files one description; writes its row unless
    // the list is unsaved or the volume read-only. `length` bounds the record
    // (a row value from disk).
    api::status_t AddSchema(CmsTransactionCore* tr, uint32_t id, const uint8_t* record, uint32_t length);
    // Marks the list unsaved and adds the system schemas, stopping at the
    // first failure.
    api::status_t Load(CmsTransactionCore* tr);
    // Adds the file-level schemas; an id already present stays as it is.
    void AddBuiltins(CmsTransactionCore* tr);
    // A row of the on-disk table found at mount: an id already known keeps
    // its description; any other is added (the list being unsaved, nothing is
    // written). A row key shorter than 4 bytes is refused.
    api::status_t AddDiskRow(CmsTransactionCore* tr, const uint8_t* key, uint32_t keyLength, const uint8_t* value,
                             uint32_t valueLength);
    // The first entry of the id with a record, or null.
    const uint8_t* Find(uint32_t id) const;

    void SetStore(CmsSchemaRowStore* store) { m_store = store; }
    uint32_t Count() const { return m_count; }
    uint32_t Capacity() const { return m_capacity; }
    const Entry& At(uint32_t i) const { return m_entries[i]; }
    uint32_t flags = 0;

private:
    api::IMemoryManager* m_memMgr;
    CmsVolumeIo* m_volume;
    CmsSchemaRowStore* m_store = nullptr;
    Entry* m_entries = nullptr;
    uint16_t m_count = 0;
    uint16_t m_capacity = 0;
};

} // namespace VORN
