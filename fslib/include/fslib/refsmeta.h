// The ReFS v3 volume's own small tables: volume information (label, version
// bytes, flags, where the record's copy lives), upcase, logfile information,
// and the security descriptors with their 128-bucket cache and the two
// built-in descriptors. Rows go through any CmsTable (on disk or in memory);
// the caller opens the tables and commits. The row parsers take raw values so
// that damaged rows can be fed to them directly.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refstable.h"
#include "fslib/refsvolrecord.h"

namespace VORN {

inline constexpr uint64_t REFS_VOLINFO_LABEL = 0x510;
inline constexpr uint64_t REFS_VOLINFO_RECORD = 0x520;
inline constexpr uint64_t REFS_VOLINFO_COPY = 0x540;
inline constexpr uint32_t REFS_VOLINFO_RECORD_BYTES = 448;
inline constexpr uint16_t REFS_VOLINFO_MOUNTED_RW = 0x0103;
// Volume flags (u32 at 132 of the record).
inline constexpr uint32_t REFS_VOLFLAG_NEW = 0x4;
inline constexpr uint32_t REFS_VOLFLAG_NO_MOUNT_FLUSH = 0x8;
inline constexpr uint32_t REFS_VOLFLAG_CLEARED_RW = 0x10;
inline constexpr uint32_t REFS_VOLFLAG_ROOT = 0x40;
inline constexpr uint32_t REFS_VOLFLAG_FORMAT_80 = 0x80;
inline constexpr uint32_t REFS_VOLFLAG_FORMAT_100 = 0x100;

// Where the record keeps REFS_VOLINFO_MOUNTED_RW once the volume was
// mounted read-write.
inline constexpr uint32_t REFS_VOLREC_MOUNTED_AT = 130;

// What a read-write mount records in the record: the version bytes the boot
// sector's, the word at 130 REFS_VOLINFO_MOUNTED_RW, the new-volume flag and
// flag 0x10 cleared. Answers whether a byte changed (the record is written
// back only then).
inline bool RefsMarkMountedReadWrite(uint8_t* record, uint8_t major, uint8_t minor) {
    const uint32_t flags = api::GetLe32(record + REFS_VOLREC_FLAGS_AT);
    const uint32_t cleared = flags & ~(REFS_VOLFLAG_NEW | REFS_VOLFLAG_CLEARED_RW);
    if (record[REFS_VOLREC_MAJOR_AT] == major && record[REFS_VOLREC_MINOR_AT] == minor && cleared == flags &&
        api::GetLe16(record + REFS_VOLREC_MOUNTED_AT) == REFS_VOLINFO_MOUNTED_RW)
        return false;
    record[REFS_VOLREC_MAJOR_AT] = major;
    record[REFS_VOLREC_MINOR_AT] = minor;
    api::PutLe16(record + REFS_VOLREC_MOUNTED_AT, REFS_VOLINFO_MOUNTED_RW);
    api::PutLe32(record + REFS_VOLREC_FLAGS_AT, cleared);
    return true;
}

inline constexpr uint32_t REFS_UPCASE_ENTRIES = 0x10000;
inline constexpr uint32_t REFS_LOGFILE_MIN_CLUSTERS = 80;
inline constexpr uint32_t REFS_LOGFILE_INFO_BYTES = 48;
inline constexpr uint32_t REFS_SECURITY_BUCKETS = 128;

inline constexpr api::status_t REFS_RECORD_TOO_SHORT = api::status_t(0xC0000012);
inline constexpr api::status_t REFS_NO_SUCH_DESCRIPTOR = api::status_t(0xC0000225);
inline constexpr api::status_t REFS_HASH_FULL = api::status_t(0xC0000427);

// ---- upcase ----

// Collects the upcase rows in key order: key 0 skipped, key 1 the count
// (bounded to 0x10000), keys from 2 appended. REFS_DISK_CORRUPT for a key
// shorter than 4 bytes, data before the count, data past count * 2 bytes or
// (Finish) a total other than count * 2 bytes.
class CRefsUpcaseReader {
public:
    explicit CRefsUpcaseReader(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CRefsUpcaseReader();
    CRefsUpcaseReader(const CRefsUpcaseReader&) = delete;
    CRefsUpcaseReader& operator=(const CRefsUpcaseReader&) = delete;

    api::status_t AddRow(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength);
    api::status_t Finish() const;
    // Forgets what a damaged copy left, so the other copy starts clean.
    void Reset();
    const uint16_t* Table() const { return m_table; }
    uint32_t Count() const { return m_count; }

private:
    api::IMemoryManager* m_memMgr;
    uint16_t* m_table = nullptr;
    uint32_t m_count = 0;
    uint32_t m_filled = 0;   // bytes
    bool m_haveCount = false;
};

// Every row of an upcase table into the reader, in key order.
api::status_t RefsReadUpcaseRows(CmsTrCtx* tr, CmsTable* table, CRefsUpcaseReader* reader);
// Key 0 "Upcase Table", key 1 the count, keys 2.. chunks of
// min(clusterBytes / 12, rest) bytes of the table.
api::status_t RefsWriteUpcaseRows(CmsTrCtx* tr, CmsTable* table, uint32_t clusterBytes, const uint16_t* upcase,
                                  uint32_t count);

// ---- logfile information ----

struct RefsLogfileInfo {
    uint64_t firstCluster, endCluster, clusters, control0, control1, generation;
};
void RefsPutLogfileInfo(const RefsLogfileInfo& info, uint8_t out[REFS_LOGFILE_INFO_BYTES]);
// A value of at least 48 bytes fills *info and sets *read; a shorter one
// leaves both. REFS_DISK_CORRUPT when read with a length below 80 clusters.
api::status_t RefsParseLogfileInfo(const uint8_t* value, uint32_t length, RefsLogfileInfo* info, bool* read);
// Key 0 "Logfile Information Table", key 1 the six fields.
api::status_t RefsWriteLogfileInformation(CmsTrCtx* tr, CmsTable* table, const RefsLogfileInfo& info);
// Whether the area lies inside a volume of `clusters` clusters, past
// cluster 0, and its end agrees with its start and length.
bool RefsLogfileInfoFits(const RefsLogfileInfo& info, uint64_t clusters);
// Row 1 through RefsParseLogfileInfo; a missing row leaves *info as it is.
api::status_t RefsReadLogfileInformation(CmsTrCtx* tr, CmsTable* table, RefsLogfileInfo* info, bool* read);

// ---- volume information ----

struct RefsRecordCopy {
    uint64_t cluster = 0;
    uint64_t count = 0;
};
// Row 0x540: REFS_DISK_CORRUPT for fewer than 16 bytes or a count of 0 or
// above 0xFFFFFFFE. *usable is false when the clusters do not lie inside the
// volume's metadata below `metadataEnd` (the copy is then skipped).
api::status_t RefsParseRecordCopy(const uint8_t* value, uint32_t length, uint64_t metadataEnd, RefsRecordCopy* out,
                                  bool* usable);
// Row 0x510 goes through RefsParseLabel (refsvolrecord.h).

class CRefsVolumeInfo {
public:
    explicit CRefsVolumeInfo(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CRefsVolumeInfo();
    CRefsVolumeInfo(const CRefsVolumeInfo&) = delete;
    CRefsVolumeInfo& operator=(const CRefsVolumeInfo&) = delete;

    // The record, the version bytes set to the boot sector's (rewritten only
    // when they differ and the volume is writable), the label when none is
    // kept yet. *rewritten tells whether the record was written back.
    api::status_t LoadVolumeInformation(CmsTrCtx* tr, CmsTable* table, uint8_t major, uint8_t minor, bool readOnly,
                                        uint32_t* flags, bool* rewritten);
    // REFS_RECORD_TOO_SHORT for a value under 448 bytes.
    api::status_t ReadVolumeInfoRecord(CmsTrCtx* tr, CmsTable* table, uint8_t record[REFS_VOLINFO_RECORD_BYTES]);
    api::status_t WriteVolumeInfoRecord(CmsTrCtx* tr, CmsTable* table, const uint8_t record[REFS_VOLINFO_RECORD_BYTES]);
    api::status_t SetVolumeInfoFlags(CmsTrCtx* tr, CmsTable* table, uint32_t bits, bool set);
    // Row 0x510 replaced with the units (no terminator), then the kept copy.
    api::status_t SetLabel(CmsTrCtx* tr, CmsTable* table, const uint16_t* units, uint32_t count);
    // Row 0x540 through RefsParseRecordCopy; the kept location on success.
    api::status_t ReadRecordCopy(CmsTrCtx* tr, CmsTable* table, uint64_t metadataEnd, bool* usable);

    // The copy's clusters: the record at their start, the rest zeroed
    // (REFS_INVALID_PARAMETER below 448 bytes). The caller writes them at
    // Copy().cluster when ReadRecordCopy found the place usable and the
    // volume is writable.
    api::status_t FillRecordCopy(CmsTrCtx* tr, CmsTable* table, uint8_t* clusters, uint64_t bytes);

    // NUL-terminated, null without a label.
    const uint16_t* Label() const { return m_label; }
    uint32_t LabelUnits() const { return m_labelUnits; }
    const RefsRecordCopy& Copy() const { return m_copy; }

private:
    api::status_t KeepLabel(const uint8_t* bytes, uint32_t units);

    api::IMemoryManager* m_memMgr;
    uint16_t* m_label = nullptr;
    uint32_t m_labelUnits = 0;
    RefsRecordCopy m_copy;
};

// ---- security descriptors ----

// The built-in self-relative descriptors: 212 bytes for the root directory
// and unreadable stored descriptors, 100 bytes for metadata objects.
const uint8_t* RefsRootDescriptor(uint32_t* length);
const uint8_t* RefsMetadataDescriptor(uint32_t* length);
// The 64-bit security id: hash low, id high.
inline uint64_t RefsSecurityId(uint32_t hash, uint32_t id) { return (uint64_t{id} << 32) | hash; }

// A cache entry; the descriptor follows it in the same allocation.
struct RefsSecurityEntry {
    uint32_t refs;
    uint32_t kind;     // 3
    uint32_t hash;
    uint32_t id;       // 0 until stored
    uint32_t length;   // 12 + the descriptor's length
    const uint8_t* Descriptor() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint32_t DescriptorLength() const { return length - 12; }
};

// A row of the security table: key (id, hash); value hash, id, length
// (12 + descriptor), descriptor. REFS_DISK_CORRUPT for a short key or value,
// a length field past the value, or fields that disagree with the key.
struct RefsSecurityRow {
    uint32_t hash, id, length;
    const uint8_t* descriptor;
};
api::status_t RefsParseSecurityRow(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength,
                                   RefsSecurityRow* out);

class CRefsSecurity {
public:
    explicit CRefsSecurity(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CRefsSecurity();
    CRefsSecurity(const CRefsSecurity&) = delete;
    CRefsSecurity& operator=(const CRefsSecurity&) = delete;

    // The table (null: none yet) and whether rows may be added.
    void Attach(CmsTable* table, bool readOnly) {
        m_table = table;
        m_readOnly = readOnly;
    }

    // An entry with a reference, stored in the table when it was new.
    api::status_t GetOrAddDescriptor(CmsTrCtx* tr, const uint8_t* descriptor, uint32_t length,
                                     RefsSecurityEntry** out);
    // The entry of a security id with a reference, or null without a table.
    // A row that cannot be read answers the root descriptor.
    api::status_t GetDescriptorById(CmsTrCtx* tr, uint64_t securityId, RefsSecurityEntry** out);
    void Release(RefsSecurityEntry* entry);

    // The table side. FindDescriptorRow: REFS_NO_SUCH_DESCRIPTOR when no row
    // of the hash holds these bytes; *rowsOfHash counts the rows walked and
    // *largestId (when given) is the largest id among them.
    api::status_t FindDescriptorRow(CmsTrCtx* tr, const uint8_t* descriptor, uint32_t length, uint32_t hash,
                                    uint32_t* id, uint32_t* rowsOfHash, uint32_t* largestId = nullptr);
    // Finds or inserts the descriptor's row; fills the entry's id.
    api::status_t StoreDescriptor(CmsTrCtx* tr, RefsSecurityEntry* entry);
    api::status_t InsertDescriptorRow(CmsTrCtx* tr, const RefsSecurityEntry* entry);
    // The row of (id, hash) as a new entry (one reference).
    api::status_t ReadDescriptorRow(CmsTrCtx* tr, uint32_t hash, uint32_t id, RefsSecurityEntry** out);

    const RefsSecurityEntry* Bucket(uint32_t i) const { return m_buckets[i % REFS_SECURITY_BUCKETS]; }

private:
    RefsSecurityEntry* NewEntry(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint32_t id);
    void PutInBucket(RefsSecurityEntry* entry);

    api::IMemoryManager* m_memMgr;
    CmsTable* m_table = nullptr;
    bool m_readOnly = false;
    RefsSecurityEntry* m_buckets[REFS_SECURITY_BUCKETS]{};
};

} // namespace VORN
