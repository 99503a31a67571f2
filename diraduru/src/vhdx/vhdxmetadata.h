// The VHDX metadata region: a table of items keyed by GUID with their values
// placed inside the region's first MiB.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "diraduru/imbase.h"
#include "vhdx/vhdxalloc.h"

namespace diraduru::VHDX {

struct MetadataTableHeader {
    uint64_t signature;
    uint16_t reserved;
    uint16_t entryCount;
    uint8_t reserved2[20];
};
struct MetadataTableEntry {
    uint8_t guid[16];
    uint32_t offset; // from the region's start
    uint32_t length;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(MetadataTableHeader) == 32 && sizeof(MetadataTableEntry) == 32);

inline constexpr uint32_t METADATA_IS_USER = 1, METADATA_IS_VIRTUAL_DISK = 2, METADATA_IS_REQUIRED = 4;
inline constexpr uint32_t METADATA_TABLE_SIZE = 0x10000;
inline constexpr uint32_t METADATA_REGION_SIZE = 0x100000;

// The flags of the items this library knows; false for any other GUID.
bool LookupKnownMetadataItem(const uint8_t* guid, bool* isUser, bool* isVirtualDisk, bool* isRequired);

class MetadataManager : public ImBase {
public:
    MetadataManager(api::IMemoryManager* mm, api::ILog* log) : ImBase(mm, log), m_alloc(mm, log) {}
    ~MetadataManager() override { m_alloc.ReleaseAll(); }

    // With create a fresh empty table is written first. Every entry is
    // validated and its value's range reserved.
    api::status_t Load(api::IFile* file, uint64_t regionOffset, bool create);
    api::status_t ReadHeader(MetadataTableHeader* header);
    api::status_t WriteHeader(const MetadataTableHeader* header);
    api::status_t GetEntryCount(uint32_t* count);
    api::status_t ReadEntry(uint32_t index, MetadataTableEntry* entry);
    // index = count appends.
    api::status_t WriteEntry(uint32_t index, const MetadataTableEntry* entry);
    // The entry first, then the header with the new count.
    api::status_t AddEntry(const MetadataTableEntry* entry);
    static bool IsValidEntry(const MetadataTableEntry& entry);
    api::status_t FindItem(const uint8_t* guid, uint32_t* index, bool* found);
    api::status_t GetItemLength(const uint8_t* guid, uint32_t* length);
    api::status_t ReadItem(const uint8_t* guid, uint8_t* buffer, uint32_t capacity, uint32_t* length);
    // A new value is written before the entry that points at it, and an
    // entry before the count that takes it in, so an interrupted write
    // leaves the old table valid.
    api::status_t WriteItem(const uint8_t* guid, const uint8_t* data, uint32_t length);
    api::status_t DeleteItem(const uint8_t* guid, bool* found);
    // imagePath resolves the parent locator's path; may be null.
    api::status_t Dump(const char* imagePath = nullptr);

    AbstractAllocator& Allocator() { return m_alloc; }

private:
    // ERR_NOMATCH (untraced) when the item is absent.
    api::status_t FindEntry(const uint8_t* guid, uint32_t* index, MetadataTableEntry* entry);
    api::status_t PlaceValue(uint32_t length, uint32_t* offset);
    void DumpValue(const MetadataTableEntry& e, const char* imagePath);

    api::IFile* m_file = nullptr;
    uint64_t m_region = 0;
    AbstractAllocator m_alloc;
};

} // namespace diraduru::VHDX
