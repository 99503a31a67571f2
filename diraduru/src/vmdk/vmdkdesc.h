// The VMDK text descriptor: the record a disk keeps, the byte-wise parser
// that builds it and the writer that turns it back into text.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "diraduru/imbase.h"

namespace diraduru {

// Presence bits of VmdkDescriptor::present.
inline constexpr uint32_t VMDK_HAS_VERSION = 0x1, VMDK_HAS_CID = 0x2, VMDK_HAS_PARENT_CID = 0x4,
                          VMDK_HAS_CREATE_TYPE = 0x8, VMDK_HAS_ADAPTER = 0x10, VMDK_HAS_CYLINDERS = 0x20,
                          VMDK_HAS_HEADS = 0x40, VMDK_HAS_SECTORS = 0x80, VMDK_HAS_HW_VERSION = 0x100,
                          VMDK_HAS_TOOLS_VERSION = 0x200;
inline constexpr uint32_t VMDK_UNQUOTED_NAME = 0x10000000; // an extent name had no closing quote
inline constexpr uint32_t VMDK_DDB_HEADER = 0x20000000;    // the disk-database header line was seen
inline constexpr uint32_t VMDK_EMBEDDED = 0x40000000;      // descriptor lives in the first extent

// Newline set: single end of line, blank, two-character end of line.
inline constexpr uint32_t VMDK_DEFAULT_NEWLINES = 0x0A0D200Au;

enum VmdkCreateType : uint32_t {
    VMDK_MONOLITHIC_SPARSE = 1, VMDK_VMFS_SPARSE = 2, VMDK_MONOLITHIC_FLAT = 3, VMDK_VMFS = 4,
    VMDK_TWO_GB_SPARSE = 5, VMDK_TWO_GB_FLAT = 6, VMDK_STREAM_OPTIMIZED = 12,
    VMDK_DIMENSIONLESS_FLAT = 19, VMDK_DIMENSIONLESS_SPARSE = 20,
};
enum VmdkExtentType : uint32_t {
    VMDK_EXT_FLAT = 0, VMDK_EXT_SPARSE = 1, VMDK_EXT_ZERO = 2, VMDK_EXT_VMFS = 3, VMDK_EXT_VMFSSPARSE = 4,
    VMDK_EXT_VMFSRDM = 5, VMDK_EXT_VMFSRAW = 6,
};
enum VmdkAccess : uint32_t { VMDK_RW = 0, VMDK_RDONLY = 1, VMDK_NOACCESS = 2 };

inline constexpr uint32_t VMDK_KEY_MAX = 260;
inline constexpr uint32_t VMDK_NAME_MAX = 270;

struct VmdkExtentEntry {
    uint32_t access;
    uint64_t size;    // sectors
    uint32_t type;
    uint64_t offset;  // sectors, FLAT only
    char* name;       // owned by the record
};

struct VmdkDescriptor {
    uint32_t present;
    uint32_t version;
    uint32_t cid;
    uint32_t parentCid;
    uint32_t createType;
    uint32_t adapterType;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint32_t hwVersion;
    uint32_t toolsVersion;
    uint32_t uuidForm;       // 0 none, 1 the four keys, 2 "ddb.uuid"
    uint8_t uuid[16];        // form 2
    uint32_t uuidPresent;    // form 1: 0x1 image, 0x2 parent, 0x4 modification, 0x8 parent modification
    uint8_t uuids[4][16];
    char* parentHint;        // owned
    VmdkExtentEntry* extents; // in the same block, after the record
};

const char* VmdkCreateTypeName(uint32_t id);   // "" outside 1..20
const char* VmdkExtentTypeName(uint32_t id);   // "" outside 0..6

class VMDKDescParser {
public:
    VMDKDescParser(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}

    // named: the descriptor is embedded or its file is named ".vmdk"; it makes
    // a malformed text ERR_IMAGE_INVALID instead of ERR_UNSUPPORTED. An empty
    // text gives no record.
    api::status_t Parse(ImFileStream* stream, uint32_t newlines, bool named, uint32_t* extentCount,
                        VmdkDescriptor** record);
    api::status_t Write(ImFileStream* stream, uint32_t newlines, uint32_t extentCount, const VmdkDescriptor* record);
    uint32_t GetTextSize(uint32_t newlines, uint32_t extentCount, const VmdkDescriptor* record);
    void Dump(const VmdkDescriptor* record);
    void DumpExtent(const VmdkExtentEntry* entry);

    // A zeroed record with room for n extents.
    VmdkDescriptor* NewRecord(uint32_t extents);
    // Frees the names, the hint and the record.
    void FreeRecord(VmdkDescriptor* record, uint32_t extentCount);
    char* CopyText(const char* text);

private:
    api::status_t Emit(ImFileStream* stream, uint32_t newlines, uint32_t extentCount, const VmdkDescriptor* record,
                       uint32_t* size);
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
};

} // namespace diraduru
