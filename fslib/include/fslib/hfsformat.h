// HFS+ and HFSX on-disk structures and their byte-order converters.
// Every integer on disk is big-endian. The volume works on host-order copies:
// the volume header is converted when it is read or written, B-tree keys and
// records whenever they move into or out of a node. The host structures below
// keep the disk layout byte for byte, only the integers are in host order.
#pragma once
#include <cstddef>
#include <cstdint>

namespace VORN {

inline constexpr uint16_t HFS_SIG_PLUS = 0x482B;      // "H+"
inline constexpr uint16_t HFS_SIG_X = 0x4858;         // "HX"
inline constexpr uint16_t HFS_SIG_WRAPPER = 0x4244;   // "BD": HFS wrapper
inline constexpr uint16_t HFS_VERSION_PLUS = 4;
inline constexpr uint16_t HFS_VERSION_X = 5;
inline constexpr uint32_t HFS_HEADER_OFFSET = 1024;
inline constexpr uint32_t HFS_HEADER_SIZE = 512;

// Volume attributes.
inline constexpr uint32_t HFS_ATTR_UNMOUNTED = 0x100;
inline constexpr uint32_t HFS_ATTR_JOURNALED = 0x2000;
inline constexpr uint32_t HFS_ATTR_SOFTWARE_LOCK = 0x8000;

// File ids of the special files.
inline constexpr uint32_t HFS_ID_ROOT_PARENT = 1;
inline constexpr uint32_t HFS_ID_ROOT_FOLDER = 2;
inline constexpr uint32_t HFS_ID_EXTENTS = 3;
inline constexpr uint32_t HFS_ID_CATALOG = 4;
inline constexpr uint32_t HFS_ID_BAD_BLOCKS = 5;
inline constexpr uint32_t HFS_ID_ALLOCATION = 6;
inline constexpr uint32_t HFS_ID_STARTUP = 7;
inline constexpr uint32_t HFS_ID_ATTRIBUTES = 8;

#pragma pack(push, 1)

struct HfsExtentDescriptor {
    uint32_t startBlock;
    uint32_t blockCount;
};
using HfsExtentRecord = HfsExtentDescriptor[8];

struct HfsForkData {
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    HfsExtentDescriptor extents[8];
};

struct HfsVolumeHeader {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t nextAllocation;
    uint32_t rsrcClumpSize;
    uint32_t dataClumpSize;
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint64_t encodingsBitmap;
    uint8_t finderInfo[24];   // words 0 to 5, kept in disk order
    uint64_t volumeId;        // finderInfo words 6 and 7
    HfsForkData allocationFile;
    HfsForkData extentsFile;
    HfsForkData catalogFile;
    HfsForkData attributesFile;
    HfsForkData startupFile;
};

// B-tree node descriptor.
struct HfsNodeDescriptor {
    uint32_t fLink;
    uint32_t bLink;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};

struct HfsBTHeaderRec {
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};

struct HfsCatalogKey {
    uint16_t keyLength;
    uint32_t parentID;
    uint16_t nameLength;
    uint16_t name[255];
};

struct HfsBSDInfo {
    uint32_t ownerID;
    uint32_t groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    uint16_t fileMode;
    uint32_t special;
};

struct HfsCatalogFolder {
    uint16_t recordType;
    uint16_t flags;
    uint32_t valence;
    uint32_t folderID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    HfsBSDInfo permissions;
    uint16_t userInfo[8];
    uint8_t finderInfo[16];
    uint32_t textEncoding;
    uint32_t folderCount;
};

struct HfsCatalogFile {
    uint16_t recordType;
    uint16_t flags;
    uint32_t reserved1;
    uint32_t fileID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    HfsBSDInfo permissions;
    uint32_t fileType;
    uint32_t fileCreator;
    uint16_t finderFlags;
    uint16_t locationV;
    uint16_t locationH;
    uint16_t reservedField;
    uint8_t finderInfo[16];
    uint32_t textEncoding;
    uint32_t reserved2;
    HfsForkData dataFork;
    HfsForkData resourceFork;
};

struct HfsCatalogThread {
    uint16_t recordType;
    uint16_t reserved;
    uint32_t parentID;
    uint16_t nameLength;
    uint16_t name[255];
};

struct HfsExtentKey {
    uint16_t keyLength;
    uint8_t forkType;
    uint8_t pad;
    uint32_t fileID;
    uint32_t startBlock;
};

struct HfsAttrKey {
    uint16_t keyLength;
    uint16_t pad;
    uint32_t fileID;
    uint32_t startBlock;
    uint16_t nameLength;
    uint16_t name[127];
};

#pragma pack(pop)

static_assert(sizeof(HfsForkData) == 80);
static_assert(sizeof(HfsVolumeHeader) == 512);
static_assert(offsetof(HfsVolumeHeader, allocationFile) == 112);
static_assert(sizeof(HfsNodeDescriptor) == 14);
static_assert(sizeof(HfsBTHeaderRec) == 106);
static_assert(sizeof(HfsCatalogFolder) == 88);
static_assert(sizeof(HfsCatalogFile) == 248);
static_assert(offsetof(HfsCatalogFile, dataFork) == 88);
static_assert(sizeof(HfsCatalogThread) == 520);
static_assert(sizeof(HfsExtentKey) == 12);
static_assert(sizeof(HfsAttrKey) == 268);

inline constexpr uint16_t HFS_REC_FOLDER = 1;
inline constexpr uint16_t HFS_REC_FILE = 2;
inline constexpr uint16_t HFS_REC_FOLDER_THREAD = 3;
inline constexpr uint16_t HFS_REC_FILE_THREAD = 4;
inline constexpr uint32_t HFS_ATTR_INLINE = 0x10;
inline constexpr uint32_t HFS_ATTR_FORK = 0x20;
inline constexpr uint32_t HFS_ATTR_EXTENTS = 0x30;
inline constexpr uint8_t HFS_FORK_DATA = 0;
inline constexpr uint8_t HFS_FORK_RESOURCE = 0xFF;

inline constexpr uint16_t HFS_CATALOG_NAME_MAX = 255;
inline constexpr uint16_t HFS_ATTR_NAME_MAX = 127;
inline constexpr uint16_t HFS_CATALOG_KEY_MAX = 516;
inline constexpr uint16_t HFS_EXTENT_KEY_MAX = 10;
inline constexpr uint16_t HFS_ATTR_KEY_MAX = 266;

// Node kinds.
inline constexpr int8_t HFS_NODE_LEAF = -1;
inline constexpr int8_t HFS_NODE_INDEX = 0;
inline constexpr int8_t HFS_NODE_HEADER = 1;
inline constexpr int8_t HFS_NODE_MAP = 2;

// Header record attributes and key comparison types.
inline constexpr uint32_t HFS_BT_BIG_KEYS = 2;
inline constexpr uint32_t HFS_BT_VARIABLE_INDEX_KEYS = 4;
inline constexpr uint8_t HFS_KEY_CASE_FOLDING = 0xCF;
inline constexpr uint8_t HFS_KEY_BINARY = 0xBC;

// --- converters: destination and source are separate buffers; both
// directions unless named otherwise ---

void SwapVolumeHeader(void* dst, const void* src);
void SwapForkData(void* dst, const void* src);
void SwapExtentRecord(void* dst, const void* src);
// toDisk: the source's recordType and name length are in host order.
void SwapCatalogRecord(void* dst, const void* src, bool toDisk);

void SwapExtentKey(void* dst, const void* src);
void SwapCatalogKeyToDisk(void* dst, const void* src);
void SwapCatalogKeyFromDisk(void* dst, const void* src);
void SwapAttributeKeyToDisk(void* dst, const void* src);
void SwapAttributeKeyFromDisk(void* dst, const void* src);
void SwapExtentRecordConv(void* dst, const void* src, uint32_t length);
void SwapCatalogRecordToDisk(void* dst, const void* src, uint32_t length);
void SwapCatalogRecordFromDisk(void* dst, const void* src, uint32_t length);
void SwapAttributeRecordToDisk(void* dst, const void* src, uint32_t length);
void SwapAttributeRecordFromDisk(void* dst, const void* src, uint32_t length);

// Applied by a B-tree to every key and record that crosses a node boundary.
struct HfsTreeConverters {
    void (*keyToDisk)(void* dst, const void* src);
    void (*keyFromDisk)(void* dst, const void* src);
    void (*recordToDisk)(void* dst, const void* src, uint32_t length);
    void (*recordFromDisk)(void* dst, const void* src, uint32_t length);
};

// Fills the table for tree file id 3, 4 or 8; other ids leave it unchanged.
void InitTreeConverters(HfsTreeConverters* table, uint32_t fileId);

// Dates: seconds since 1904-01-01 against 100 ns units since 1601-01-01.
inline constexpr uint64_t HFS_DATE_BIAS = 95616288000000000ull;
inline uint64_t HfsDateToTime(uint32_t date) { return uint64_t(date) * 10000000ull + HFS_DATE_BIAS; }
inline uint32_t HfsTimeToDate(uint64_t time) {
    return time <= HFS_DATE_BIAS ? 0 : uint32_t(time / 10000000ull - 9561628800ull);
}

} // namespace VORN
