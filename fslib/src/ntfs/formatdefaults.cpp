// Fixed contents of new NTFS volumes: the $AttrDef table, the $UpCase data,
// the formatter's security descriptors, the transaction metadata values and
// the default quota entry.
#include <cstring>
#include <iterator>
#include "fslib/fsutil.h"
#include "fslib/ntfsformat.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// --- $AttrDef ---

constexpr int64_t kNoLimit = -1;

struct AttrDefEntry {
    const char* name;
    uint32_t type;
    uint32_t flags;
    int64_t minimum;
    int64_t maximum;
};

constexpr AttrDefEntry kAttrDef[] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 0x30, 0x48},
    {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kNoLimit},
    {"$FILE_NAME", 0x30, 0x42, 0x44, 0x242},
    {"$OBJECT_ID", 0x40, 0x40, 0, 0x100},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kNoLimit},
    {"$VOLUME_NAME", 0x60, 0x40, 2, 0x100},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 0xC, 0xC},
    {"$DATA", 0x80, 0, 0, kNoLimit},
    {"$INDEX_ROOT", 0x90, 0x40, 0, kNoLimit},
    {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kNoLimit},
    {"$BITMAP", 0xB0, 0x80, 0, kNoLimit},
    {"$REPARSE_POINT", 0xC0, 0x80, 0, 0x4000},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {"$EA", 0xE0, 0, 0, 0x10000},
    {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 0x10000},
};

// Volumes before NTFS 3 keep the version attribute and symbolic links in
// place of object ids and reparse points, a shorter standard information
// and no logged utility stream.
constexpr uint32_t kOldEntries = 14;
constexpr AttrDefEntry kVolumeVersion{"$VOLUME_VERSION", 0x40, 0x40, 8, 8};
constexpr AttrDefEntry kSymbolicLink{"$SYMBOLIC_LINK", 0xC0, 0x80, 0, kNoLimit};
constexpr int64_t kOldStandardInfoMax = 0x30;

void PutAttrDef(uint8_t* e, const AttrDefEntry& d) {
    for (uint32_t i = 0; d.name[i]; ++i) NtfsPut16(e + 2 * i, static_cast<uint8_t>(d.name[i]));
    NtfsPut32(e + NTFS_ATTRDEF_TYPE, d.type);
    NtfsPut32(e + NTFS_ATTRDEF_FLAGS, d.flags);
    NtfsPut64(e + NTFS_ATTRDEF_MIN, static_cast<uint64_t>(d.minimum));
    NtfsPut64(e + NTFS_ATTRDEF_MAX, static_cast<uint64_t>(d.maximum));
}

// --- security descriptors ---

// The local account that owns the first two descriptors: S-1-5-21-a-b-c-1000.
constexpr SecuritySid kSidAccount{5, 5, {21, 0x3B1D6E52, 0x7A94C10F, 0x25E8D3A6, 1000}};

struct Descriptor {
    SecuritySid owner;
    SecuritySid group;
    uint32_t systemMask;
    uint32_t administratorsMask;
    uint32_t spare;   // unused bytes at the end of the ACL
};

constexpr Descriptor kDescriptors[] = {
    {kSidAccount, kSidAdministrators, 0x120089, 0x120089, 0},
    {kSidAccount, kSidAdministrators, 0x12019F, 0x12019F, 0},
    {kSidAdministrators, kSidSystem, 0x1F01FF, 0x120089, 0},
    {kSidAdministrators, kSidSystem, 0x1F01FF, 0x1200A9, 8},
    {kSidSystem, kSidSystem, 0x1F01FF, 0x1200A9, 0},
};

} // namespace

uint32_t CNtfsFormat::MakeAttrDef(uint8_t* buffer, bool ntfs3) {
    const uint32_t size = ntfs3 ? NTFS_ATTRDEF_BYTES : NTFS_ATTRDEF_OLD_BYTES;
    if (!buffer) return size;
    std::memset(buffer, 0, size);
    const uint32_t count = ntfs3 ? static_cast<uint32_t>(std::size(kAttrDef)) : kOldEntries;
    for (uint32_t i = 0; i < count; ++i) {
        AttrDefEntry d = kAttrDef[i];
        if (!ntfs3 && i == 0) d.maximum = kOldStandardInfoMax;
        if (!ntfs3 && d.type == kVolumeVersion.type) d = kVolumeVersion;
        if (!ntfs3 && d.type == kSymbolicLink.type) d = kSymbolicLink;
        PutAttrDef(buffer + i * NTFS_ATTRDEF_SIZE, d);
    }
    return size;
}

void NtfsMakeUpcaseFile(uint32_t flavour, uint16_t* table) {
    BuildUpcaseTableByType(flavour, table);
    auto* bytes = reinterpret_cast<uint8_t*>(table);
    for (uint32_t i = 0; i < kUpcaseFlatSize; ++i) NtfsPut16(bytes + 2 * i, table[i]);
}

uint32_t NtfsFormatDescriptorCount(uint32_t generation) { return generation >= 6 ? 5 : 2; }

uint32_t NtfsMakeFormatDescriptor(uint32_t index, uint8_t* buffer) {
    if (index >= sizeof(kDescriptors) / sizeof(kDescriptors[0])) return 0;
    const Descriptor& d = kDescriptors[index];
    const SecurityAce aces[] = {{d.systemMask, &kSidSystem, 0}, {d.administratorsMask, &kSidAdministrators, 0}};
    return PutSelfRelativeDescriptor(buffer, aces, 2, d.spare, d.owner, d.group);
}

uint32_t NtfsMakeBuiltinDescriptor(uint32_t kind, uint8_t* buffer) {
    if (kind > 3) return 0;
    // Kind 1 (directories) lets everyone in and is inherited; the others
    // give SYSTEM and the administrators the same rights.
    constexpr uint32_t kMasks[] = {0x1F01FF, 0, 0x120089, 0x12019F};
    if (kind == 1) {
        const SecurityAce everyone[] = {{0x1F01FF, &kSidEveryone, 0x03}};
        return PutSelfRelativeDescriptor(buffer, everyone, 1, 0, kSidAdministrators, kSidAdministrators);
    }
    const SecurityAce aces[] = {{kMasks[kind], &kSidSystem, 0}, {kMasks[kind], &kSidAdministrators, 0}};
    return PutSelfRelativeDescriptor(buffer, aces, 2, 0, kSidAdministrators, kSidAdministrators);
}

void NtfsMakeTxfData(uint8_t* value) {
    std::memset(value, 0, NTFS_TXF_DATA_BYTES);
    NtfsPut64(value, uint64_t{5} << 48 | 5);   // the root: record 5, sequence 5
    value[8] = 1;
    value[12] = 1;
    value[48] = 2;
}

void NtfsMakeRepairConfig(uint8_t* value) {
    NtfsPut32(value, 1);
    NtfsPut32(value + 4, 1);
}

void NtfsMakeDefaultQuotaEntry(uint64_t time, uint8_t* entry) {
    std::memset(entry, 0, NTFS_QUOTA_ENTRY_BYTES);
    // Index entry header: data at 20, 48 bytes of data, the 4-byte owner id key.
    NtfsPut16(entry + 0x00, 20);
    NtfsPut16(entry + 0x02, 48);
    NtfsPut16(entry + 0x08, NTFS_QUOTA_ENTRY_BYTES);
    NtfsPut16(entry + 0x0A, 4);
    NtfsPut32(entry + 0x10, 1);   // owner id 1: the defaults
    // Quota control data as the NTFS quota index keeps it: version, flags
    // (default limits), bytes used, change time, warning and hard limits
    // (none), exceeded time.
    NtfsPut32(entry + 0x14, 2);
    NtfsPut32(entry + 0x18, 1);
    NtfsPut64(entry + 0x1C, 0);
    NtfsPut64(entry + 0x24, time);
    NtfsPut64(entry + 0x2C, ~uint64_t{0});
    NtfsPut64(entry + 0x34, ~uint64_t{0});
    NtfsPut64(entry + 0x3C, 0);
}

} // namespace VORN
