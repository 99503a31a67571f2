// The ReFS v3 container table: container rows (fixed runs of the volume
// named by a container id) kept in a table, the translation between
// container addresses and disk clusters, per-container use counts and
// marks, and a cache of container records with the transaction's four
// recently used slots.
//
// The table is given opened (its copies and their open paths are the
// failover table's business); the volume fields it reads are gathered in
// RefsContainerVolume until the volume object exists.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "fslib/hashtable.h"
#include "fslib/refsregion.h"
#include "fslib/refsstatus.h"
#include "fslib/refstable.h"
#include "fslib/refstrctx.h"

namespace VORN {

// Container flags (u32 at 20 of a row).
inline constexpr uint32_t REFS_CONTAINER_MARKED = 0x1;
inline constexpr uint32_t REFS_CONTAINER_NO_BACKING = 0x2;
inline constexpr uint32_t REFS_CONTAINER_MOVING = 0x8;
inline constexpr uint32_t REFS_CONTAINER_BITMAP_FAILED = 0x80;
inline constexpr uint32_t REFS_CONTAINER_MARKED_ALT = 0x200;
// Flags 0x10 and 0x20: containers Rebalance passes over.
inline constexpr uint32_t REFS_CONTAINER_NOT_RESERVABLE = 0x30;

inline constexpr uint32_t REFS_CONTAINER_ROW_KIND = 1;
inline constexpr uint32_t REFS_CONTAINER_KEY_BYTES = 16;
inline constexpr uint32_t REFS_CONTAINER_FIXED_BYTES = 80;   // before the per-container area
inline constexpr uint32_t REFS_CONTAINER_MIN_BYTES = 88;     // shorter only for container 1
inline constexpr uint32_t REFS_CONTAINER_ROOT_BYTES = 32;
inline constexpr uint32_t REFS_CONTAINER_AREA_UNIT = 16;
// Records cached, and the transaction's recently used slots.
inline constexpr uint32_t REFS_CONTAINER_CACHE_ENTRIES = 0x10000;

// Companion rows: key {u64 container id, u32 index, u32 kind}, the key
// leading the value; the byte at 40 of a value is where its bitmap starts.
// Kind 0 row i tells which offsets [1024 i, 1024 (i + 1)) of a container
// being moved its ranges carry (the set bits, counted in order); the row
// {id, 0, 5} has one bit per cluster of the container in use.
inline constexpr uint32_t REFS_COMPANION_MOVED = 0;
inline constexpr uint32_t REFS_COMPANION_KIND_3 = 3;
inline constexpr uint32_t REFS_COMPANION_IN_USE = 5;
inline constexpr uint32_t REFS_COMPANION_BITS_AT = 40;
inline constexpr uint32_t REFS_COMPANION_ROW_CLUSTERS = 1024;

// A disk container with no mapping.
inline constexpr api::status_t REFS_NO_MAPPING = api::status_t(0xC0000225);
// A container still pinned where it is to be deleted.
inline constexpr api::status_t REFS_CONTAINER_PINNED = api::status_t(0xC000023B);

// A container row's fields, checked against the value's length: the area
// and the ranges lie inside it. Ranges are {u64 start, u64 length}.
struct RefsContainerRowView {
    uint64_t id;
    uint32_t flags;
    uint64_t length, used, runs;
    uint32_t rangeCount;
    const uint8_t* area;
    const uint8_t* ranges;
    uint32_t bytes;   // 80 + area + 16 x ranges (what a record keeps)
};

// REFS_NOT_SUPPORTED for a value shorter than 88 bytes of a container
// other than 1 (container 1's short value reads as having no ranges);
// REFS_REGION_DAMAGED for id 0, a row kind other than 1, or an area and
// range count the value does not hold.
api::status_t RefsParseContainerRow(const uint8_t* value, uint32_t bytes, uint32_t areaBytes,
                                    RefsContainerRowView* row);

// The area count the container table uses for a checksum kind and
// container size (a power of two; X = 16 x this).
uint32_t RefsContainerAreaCount(uint8_t checksumKind, uint64_t containerClusters);

// A stretch of the volume laid out for one tier; kind 2 is frozen.
struct RefsLayoutRange {
    uint64_t start, length;
    uint32_t index, tier, kind;
};
inline constexpr uint32_t REFS_LAYOUT_FROZEN = 2;
// Layout kinds counted by Rebalance (frozen ranges are never taken).
inline constexpr uint32_t REFS_RANGE_CLASSES = 3;

class CmsGlobalAllocator;

struct RefsContainerVolume {
    uint64_t clusters = 0;         // clusters of the volume
    uint32_t clusterBytes = 4096;
    bool readOnly = false;
    bool allowCreate = true;       // the transaction may create container rows while counting
};

// The cached form of a row: what the memory-only header holds, then a copy
// of the value.
struct CmsContainerRecord {
    HashEntry link;          // keyed by container id
    uint32_t memFlags;       // REFS_RECORD_DIRTY, REFS_RECORD_FRESH
    uint32_t movePins;
    uint64_t uses;
    uint32_t pins;           // the cache's own, slots', holders' and callers'
    uint32_t valueBytes;
    // Every cached record on one list: the flush walks the records, not the
    // hash's buckets (sized for 0x10000 records, most of them empty).
    CmsContainerRecord* cachedPrev;
    CmsContainerRecord* cachedNext;
    uint8_t* Value() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint64_t Id() const { return link.key; }
    uint32_t Flags() { return api::GetLe32(Value() + 20); }
    uint64_t Length() { return api::GetLe64(Value() + 24); }
    uint64_t Used() { return api::GetLe64(Value() + 32); }
    uint32_t RangeCount() { return api::GetLe32(Value() + 76); }
};

inline constexpr uint32_t REFS_RECORD_DIRTY = 0x1;
inline constexpr uint32_t REFS_RECORD_FRESH = 0x4;

// A caller's place for a record when the transaction's four slots are taken.
struct CmsContainerHolder {
    CmsContainerRecord* record = nullptr;
    uint32_t uses = 0;
};

class CmsContainerTable final : public CmsUndoOwner {
public:
    // containerClusters: 0x4000 on volumes of 4 KiB clusters, else 1024.
    CmsContainerTable(api::IMemoryManager* mm, RefsContainerVolume* volume, uint64_t containerClusters,
                      uint32_t reserveTarget);
    ~CmsContainerTable() override;
    CmsContainerTable(const CmsContainerTable&) = delete;
    CmsContainerTable& operator=(const CmsContainerTable&) = delete;

    // Takes a reference on the opened table. Creating writes the root data
    // {next id 1, id limit, 0, 0}; opening reads it (REFS_TOO_SHORT when
    // shorter than 32 bytes) and maps every container row without the
    // moving flag at the disk container of its first range. A row naming a
    // container past the volume answers REFS_REGION_DAMAGED.
    api::status_t Open(CmsTrCtx* tr, CmsTable* table, bool create, uint32_t tierCount);
    // Lets go of the tables, the translation array and every cached record.
    void ReleaseContents(CmsTrCtx* tr);
    // Takes a reference on the opened companion table (its root is the
    // caller's to place). Without it, containers being moved cannot be
    // translated (REFS_NOT_SUPPORTED).
    api::status_t OpenCompanionTable(CmsTrCtx* tr, CmsTable* table);
    CmsTable* CompanionTable() const { return m_companion; }
    // Clusters of a container being moved given up (range in its
    // addresses): they leave its use count and their bits the in-use
    // companion bitmap. A bitmap that cannot be changed sets
    // REFS_CONTAINER_BITMAP_FAILED instead and the call succeeds; a
    // record not cached or not being moved: nothing.
    api::status_t ClearMovedRange(CmsTrCtx* tr, const RefsRange& range);

    // The record of a container with one more pin (loaded when absent).
    api::status_t LoadRecord(CmsTrCtx* tr, uint64_t id, CmsContainerRecord** record);
    void Unpin(CmsContainerRecord* record);
    // Through the transaction's recently used slots, then the holder or the
    // overflow list.
    api::status_t GetRecord(CmsTrCtx* tr, uint64_t id, CmsContainerRecord** record, CmsContainerHolder* holder);
    void ReleaseRecord(CmsTrCtx* tr, uint64_t id, CmsContainerHolder* holder);
    // Every record a transaction still holds in its slots and overflow list
    // let go (the operation's end does the same).
    void ReleaseTransactionRecords(CmsTrCtx* tr);

    // Container range {address, length} to a disk range (or, for a
    // container without backing, the address with bit 63 set); *fresh: the
    // record has REFS_RECORD_FRESH and no move pins. A container being
    // moved names the offsets its ranges carry in its companion bitmap;
    // its ranges hold addresses of other containers, translated through
    // theirs (use counted there too). An offset the move did not carry, or
    // ranges and bitmaps that do not hold the offset: REFS_REGION_DAMAGED.
    api::status_t AcquireRecord(CmsTrCtx* tr, const RefsRange& range, RefsRange* disk, CmsContainerHolder* holder,
                                bool countUse, bool* fresh);
    api::status_t GetRangeRecord(CmsTrCtx* tr, const RefsRange& range, RefsRange* disk);
    // A translated run kept for the rest of the operation: its record stays
    // in the transaction's slots (pinned: no flush or deletion takes its
    // container away) until the operation ends, with one use of the record
    // counted when asked; the end drops both (CmsTrCtx::ReleaseContainerRecords).
    api::status_t HoldRun(CmsTrCtx* tr, const RefsRange& range, RefsRange* disk, bool countUse);
    // Disk range to a container range, cut at the container's end. Without
    // a mapping: create a row when asked (explicitId 0: the next id), else
    // REFS_NO_MAPPING with the input range.
    api::status_t MapRange(CmsTrCtx* tr, const RefsRange& disk, RefsRange* out, bool create, uint64_t explicitId);
    // The disk range's clusters counted in (allocate) or out of the use
    // counts of its containers.
    api::status_t AccountRange(CmsTrCtx* tr, const RefsRange& disk, bool allocate, bool countRun);
    // Clusters of a disk range given back to the volume leave the use
    // counts of their containers (containers without a mapping never
    // counted them; a damaged count stops at 0). Only for clusters that
    // were counted: the pending sets mark the others REFS_EXTENT_UNCOUNTED.
    api::status_t ReleaseRange(CmsTrCtx* tr, const RefsRange& disk);
    // The checksums of data (clusters at a container offset), with the
    // method of the container's checksum kind, into the record's
    // per-container area at the offset's values; the area holds only the
    // values of the container's first clusters, so values past its end are
    // not kept. The record is saved for a rollback and marked dirty.
    api::status_t StoreChecksums(CmsTrCtx* tr, uint64_t id, uint64_t offset, uint64_t clusters, const uint8_t* data);
    // Marks every container of a disk range.
    api::status_t TranslateRange(CmsTrCtx* tr, const RefsRange& disk);
    api::status_t MarkContainer(CmsTrCtx* tr, uint64_t id) { return Mark(tr, id, REFS_CONTAINER_MARKED); }
    api::status_t MarkContainerAlt(CmsTrCtx* tr, uint64_t id) { return Mark(tr, id, REFS_CONTAINER_MARKED_ALT); }
    // Maps every disk container of the volume, creating rows.
    api::status_t ForEachContainer(CmsTrCtx* tr);
    api::status_t Translate(uint64_t cluster, uint64_t* id) const;
    api::status_t TouchRecord(CmsTrCtx* tr, uint64_t address);
    // The up to four cluster addresses of a node (0 ends the list).
    api::status_t LoadNodeContainers(CmsTrCtx* tr, const uint64_t addresses[4]);
    api::status_t TranslateNodeAddresses(CmsTrCtx* tr, const uint64_t addresses[4], uint64_t disk[4]);
    // Adds (pin) or removes one move pin on the container of each run of a
    // node's addresses (pinning also counts a use) and, for a container
    // being moved, on every container its ranges name. A failure takes the
    // pins of the runs done back off.
    api::status_t MarkNodeContainers(CmsTrCtx* tr, const uint64_t addresses[4], bool pin);
    // At volume creation, for tier 2 then tier 1: whole containers of the
    // tier's layout ranges (frozen ones passed over) that are wholly free,
    // unpinned and carry none of the flags 1, 0x10, 0x20 are taken in the
    // global allocator and isolated from its searches, up to the reserve
    // target per layout kind (for tier 2 one less, or 1/50 of a target of
    // 50 or more). Each counts in its kind's taken count, the root's
    // reserved-clusters word and *reserved; the global allocator is
    // flushed at the end. A failure leaves rows, records, root words and
    // counts as they were. The clusters are already allocated in the
    // global header: *reserved tells the caller how many were set apart,
    // and must not be added to a reserve the free-space count subtracts
    // as well (they would be counted twice).
    api::status_t Rebalance(CmsTrCtx* tr, uint32_t tier, const RefsLayoutRange* layout, uint32_t count,
                            CmsGlobalAllocator* global, uint64_t* reserved);
    uint32_t Taken(uint32_t rangeClass) const { return rangeClass < REFS_RANGE_CLASSES ? m_taken[rangeClass] : 0; }
    uint64_t ReservedClusters() const { return m_root[2]; }
    // Writes the root data when changed, deletes empty moved containers and
    // writes every dirty record back.
    api::status_t Flush(CmsTrCtx* tr);
    // Reads the root data again (another writer changed it in the table);
    // REFS_TOO_SHORT when it is shorter than the four words.
    api::status_t ReloadRoot(CmsTrCtx* tr);
    // Deletes the container row (and its record when only the cache holds
    // it); REFS_CONTAINER_PINNED when someone else still holds the record.
    api::status_t DeleteContainer(CmsTrCtx* tr, uint64_t id);

    uint64_t ContainerClusters() const { return m_size; }
    uint32_t Shift() const { return m_shift; }
    uint32_t AreaBytes() const { return REFS_CONTAINER_AREA_UNIT * m_areaCount; }
    uint8_t ChecksumKind() const { return m_checksumKind; }
    uint32_t ClusterBytes() const { return m_volume->clusterBytes; }
    uint32_t ReserveTarget() const { return m_reserveTarget; }
    uint64_t NextId() const { return m_root[0]; }
    uint64_t IdLimit() const { return m_root[1]; }
    uint64_t ArrayLength() const { return m_arrayLength; }
    uint32_t CachedRecords() { return m_cache.GetEntryCount(); }
    // The length of the list of cached records (kept in step with the hash).
    uint32_t ListedRecords() const;
    // Whether a cached record still waits for its row to be written.
    bool HasDirtyRecords() const;
    CmsTable* Table() const { return m_table; }

    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

private:
    // The source offset of the row undo records of the companion table.
    static constexpr uint32_t kCompanionUndoSource = 1;
    api::status_t Mark(CmsTrCtx* tr, uint64_t id, uint32_t flag);
    // The translation through a container being moved (AcquireRecord).
    api::status_t TranslateMoved(CmsTrCtx* tr, CmsContainerRecord* r, uint64_t offset, uint64_t length,
                                 bool countUse, RefsRange* disk);
    // How many offsets before offset a moving container's companion
    // bitmap carries (*carried), and how many set bits run from offset on
    // in its row (*run); offset's own bit must be set. Row 0 holding a bit
    // per cluster of the container is the whole bitmap; otherwise rows of
    // 1024 clusters are counted in order.
    api::status_t MovedOffset(CmsTrCtx* tr, uint64_t id, uint64_t offset, uint64_t* carried, uint64_t* run);
    // The companion row's value copied into m_companionBuf (*bytes long,
    // its bitmap from *bitsAt); REFS_NOT_FOUND when absent.
    api::status_t CompanionRow(CmsTrCtx* tr, uint64_t id, uint32_t index, uint32_t kind, uint32_t* bytes,
                               uint32_t* bitsAt);
    api::status_t DeleteCompanionRows(CmsTrCtx* tr, uint64_t id);
    api::status_t MovePin(CmsTrCtx* tr, uint64_t id, bool pin);
    // Row changes; on an in-memory table each leaves a row undo record.
    // StoredValue: that record holding the row's value as stored now.
    api::status_t StoredValue(CmsTrCtx* tr, uint64_t id, CmsUndoRecord** undo, uint32_t type);
    api::status_t PutRow(CmsTrCtx* tr, const uint8_t* value, uint32_t bytes, bool insert);
    api::status_t DeleteRow(CmsTrCtx* tr, uint64_t id);
    // Records the record's value (and dirty flag) or the root words so a
    // rollback puts them back.
    api::status_t SaveRecord(CmsTrCtx* tr, CmsContainerRecord* record);
    api::status_t SaveRoot(CmsTrCtx* tr, uint64_t arrayIndex, uint64_t oldEntry);
    api::status_t SaveTaken(CmsTrCtx* tr);
    void SetRecordU64(CmsContainerRecord* r, uint32_t at, uint64_t v) { api::PutLe64(r->Value() + at, v); }
    void FreeRecord(CmsContainerRecord* record);
    CmsContainerRecord* Cached(uint64_t id);
    // Into and out of the hash and the list of cached records together.
    void CacheRecord(CmsContainerRecord* record);
    void UncacheRecord(CmsContainerRecord* record);
    // The transaction's slots and overflow nodes let go of a record.
    void LetGoOfRecord(CmsTrCtx* tr, CmsContainerRecord* record);

    api::IMemoryManager* m_memMgr;
    RefsContainerVolume* m_volume;
    uint64_t m_size;
    uint32_t m_shift;
    uint8_t m_checksumKind;
    uint32_t m_areaCount;
    uint32_t m_reserveTarget;
    uint64_t m_stamp = 1;
    CmsTable* m_table = nullptr;
    CmsTable* m_companion = nullptr;
    uint8_t* m_companionBuf = nullptr;
    uint32_t m_companionBufBytes = 0;
    uint64_t m_arrayLength = 0;
    uint64_t* m_array = nullptr;
    CHashTable m_cache;
    CmsContainerRecord* m_cachedFirst = nullptr;
    CmsContainerRecord* m_cachedLast = nullptr;
    uint64_t m_root[4] = {};
    uint32_t m_taken[REFS_RANGE_CLASSES] = {};
    bool m_rootChanged = false;
};

} // namespace VORN
