// The ReFS v3 volume as the mount loop sees it (type bit 0x1000): the
// recogniser, the boot geometry, the superblock copies and the checkpoint
// slots, the object store's root tables opened at mount, the volume's own
// transaction and the frame every metadata operation runs in.
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/refsboot.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsgeometry.h"
#include "fslib/refsmeta.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsverifiednodes.h"

namespace VORN {

struct RefsKeyOrderFindings;

inline constexpr uint32_t REFS_SUPERBLOCK_SIGNATURE = 0x42505553;   // "SUPB"
inline constexpr uint32_t REFS_CHECKPOINT_SIGNATURE = 0x504B4843;   // "CHKP"
inline constexpr uint64_t REFS_SUPERBLOCK_CLUSTER = 30;
inline constexpr uint32_t REFS_CHECKPOINT_ROOTS = 13;
inline constexpr uint32_t REFS_BLOCK_REFERENCE_BYTES = 104;
inline constexpr uint32_t REFS_MAX_CHECKSUM_BYTES = 96;
// A new volume's first tables start here: the third allocator's root, then
// the container table's two copies, one node each.
inline constexpr uint64_t REFS_FRESH_TABLES_CLUSTER = 36;
// Root indexes of the checkpoint that a new volume names from the start.
inline constexpr uint32_t REFS_ROOT_CONTAINERS = 7;
inline constexpr uint32_t REFS_ROOT_CONTAINERS_COPY = 8;
inline constexpr uint32_t REFS_ROOT_CONTAINER_COMPANION = 10;
// The container rows' schema and the object ids of their two copies; the
// companion table's schema and id.
inline constexpr uint32_t REFS_CONTAINER_SCHEMA = 0xE0C0;
inline constexpr uint64_t REFS_CONTAINER_IDS[2] = {11, 12};
inline constexpr uint32_t REFS_CONTAINER_COMPANION_SCHEMA = 0xE100;
inline constexpr uint64_t REFS_CONTAINER_COMPANION_ID = 14;
// The volume information table: its object id and schema.
inline constexpr uint64_t REFS_VOLUME_INFO_ID = 0x500;
inline constexpr uint32_t REFS_VOLUME_INFO_SCHEMA = 0x150;
inline constexpr uint32_t REFS_ROOT_THIRD_ALLOCATOR = 12;
inline constexpr uint32_t REFS_ROOT_SECOND_ALLOCATOR = 2;
inline constexpr uint32_t REFS_ROOT_KEY_MAP = 11;
// Region table ids of the second and third allocators and of the key map.
inline constexpr uint32_t REFS_SECOND_ALLOCATOR_ID = 0x20;
inline constexpr uint32_t REFS_THIRD_ALLOCATOR_ID = 0x22;
inline constexpr uint32_t REFS_KEY_MAP_ID = 0x24;
inline constexpr uint64_t REFS_KEY_MAP_OBJECT_ID = 15;
inline constexpr uint32_t REFS_KEY_MAP_SCHEMA = 0xE080;
// The runs a new volume holds before any table is made: the head, the
// first tables, the two checkpoint slots and the tail with the superblock
// copies.
inline constexpr uint32_t REFS_FRESH_RUNS = 5;

// Checkpoint writer flags: write the checkpoint block (without it only the
// tables are written back), the bits handed to the write-back, and the
// unmount's last checkpoint.
inline constexpr uint32_t REFS_CHECKPOINT_WRITE = 0x1;
inline constexpr uint32_t REFS_CHECKPOINT_RELEASE = 0x2;
inline constexpr uint32_t REFS_CHECKPOINT_KEEP = 0xC;
inline constexpr uint32_t REFS_CHECKPOINT_UNMOUNT = 0x20;
// Checkpoint request flag: a second checkpoint after a successful first, so
// that both slots hold the new state.
inline constexpr uint32_t REFS_CHECKPOINT_TWICE = 0x10;

// Volume state flags: built with 0x400604; read-only (the device, or a
// failed mount), refusing writes (never cleared), a writable mount running.
inline constexpr uint32_t REFS_STATE_INITIAL = 0x400604;
inline constexpr uint32_t REFS_STATE_READ_ONLY = 0x2;
inline constexpr uint32_t REFS_STATE_REFUSE_WRITES = 0x10000000;
inline constexpr uint32_t REFS_STATE_MOUNTING = 0x40000000;
// Mount flag set and cleared with REFS_STATE_READ_ONLY.
inline constexpr uint32_t REFS_MOUNT_READ_ONLY = 0x2000000;
// Root indexes the mount opens tables from.
inline constexpr uint32_t REFS_ROOT_OBJECTS = 0;
inline constexpr uint32_t REFS_ROOT_GLOBAL_ALLOCATOR = 1;
inline constexpr uint32_t REFS_ROOT_SCHEMAS = 3;
inline constexpr uint32_t REFS_ROOT_OBJECTS_COMPANION = 4;
inline constexpr uint32_t REFS_ROOT_OBJECTS_COPY = 5;
inline constexpr uint32_t REFS_ROOT_REFCOUNTS = 6;
inline constexpr uint32_t REFS_ROOT_SCHEMAS_COPY = 9;
// Table ids of the object table's copies and of the global allocator's table
// (the identity their nodes carry).
inline constexpr uint64_t REFS_OBJECT_COPY_ID = 2;
inline constexpr uint64_t REFS_OBJECT_COMPANION_ID = 3;
inline constexpr uint64_t REFS_SCHEMA_TABLE_IDS[2] = {1, 6};
inline constexpr uint32_t REFS_GLOBAL_ALLOCATOR_ID = 0x21;
inline constexpr uint32_t REFS_ALLOCATOR_REGION_SCHEMA = 0xE010;
// The minor version this writer formats and keeps intact; a volume of
// another minor version is mounted read-only.
inline constexpr uint8_t REFS_WRITABLE_MINOR = 1;
// New directories take ids above the volume's own objects.
inline constexpr uint64_t REFS_FIRST_DIRECTORY_ID = 0x700;

class CmsBPlusTable;
class CmsTrCtx;
class CmsNodeCache;
class CmsSchemaTable;
class CmsObjectTable;
class CmsGlobalAllocator;
class CmsVolumeNodeHost;
class CmsRangeTable;
class CmsSpaceAccount;
class CmsContainerRebalancer;
class CmsRefCountTable;
struct CmsCopyPolicy;
struct CmsSpaceReserve;
struct RefsAllocVolume;
struct RefsContainerVolume;
class CmsContainerTable;
class CmsTable;
class CmsAllocatorBase;
class CmsReadCache;
struct CmsReadCacheVolume;
class CmsSearchStrategy;
class CmsMetadataSearchStrategy;
class CmsComposedSearchStrategy;
class CmsUnboundedSearchStrategy;
class CmsTieringSearchStrategy;

// The body of a metadata operation, run in the volume's own transaction.
using RefsOperationBody = api::status_t (*)(void* context, CmsTrCtx* tr);

// The volume's signature from its GUID: the XOR of its four u32 words, 1
// when that is 0.
uint32_t RefsVolumeSignature(const uint8_t guid[16]);

struct RefsCheckpointSlot {
    uint64_t cluster;
    uint32_t clusters;
};

class CRefsDataVolume;
class CRefsVolumeLog;
class CRefsWriteHold;
class CLogRefs;

class CFileSystemRefs final : public CFileSystem, public CRefsNodeVolume, public CRefsObjectVolume {
public:
    CFileSystemRefs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CFileSystemRefs();

    void Destroy() override;
    // The mount loop's entry: mounts (writable when the device is) and opens
    // the root directory, made on a new volume's first writable mount; a
    // volume without a root mounted read-only answers ERR_NOROOTDIR.
    // ReInit mounts writable when the device is.
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    // The status of a redo log the last ReInit on a writable device kept as
    // found (a refused replay, unusable control copies): that ReInit answers
    // it and leaves the volume mounted read-only. OK when none was kept.
    api::status_t LogKept() const { return m_logKept; }
    // The object store mounted without opening the root directory, read-only
    // or writable as asked (the dump's and the format's look at a volume).
    api::status_t MountStore(api::IDeviceRWBlock* device, bool readOnly);
    // What a writable mount may hold in memory before it is known to go on
    // writable (512 MiB unless set): a mount writing more is refused with
    // ERR_FS_TRANSTOOBIG and stays mounted read-only.
    void SetMountWriteLimit(uint64_t bytes) { m_holdLimit = bytes; }
    // Writes the volume back under two checkpoints (nothing when not
    // mounted or read-only).
    api::status_t Flush(uint32_t flag) override;
    // The serial buffer must hold 8 bytes (ERR_BUFFERTOOSMALL after the
    // counts before it are filled). The label: UTF-16 units into a buffer of
    // labelSize units, or with labelEncoding 1 (UTF-8) into labelSize bytes;
    // either cut to the buffer with its terminator.
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    // A new serial number (8 bytes, else ERR_INVALIDARG) goes into the boot
    // sector and its backup; ERR_WRITEPROTECTED on a read-only volume. A
    // label is not yet stored: ERR_WRITEPROTECTED read-only, else
    // ERR_NOTSUPPORTED.
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    // Codes 1, 10, 12, 13, 14, 21 and 51 (a handle only of an object open
    // on this volume) are answered; trim (44) and every other code answer
    // ERR_NOTSUPPORTED. Nothing on the volume changes.
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    // "Refs3".
    const char* GetFsName() override;
    // An object open on this volume by its packed id (the root's included);
    // ERR_NOFILEEXISTS for an id no open object has.
    api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) override;

    // The frame the file and directory objects run in: the volume's own
    // transaction, begun at the first Context of an operation and ended by
    // Commit or End. A durable commit writes the volume back.
    CmsTrCtx* Context() override;
    api::status_t Commit(bool durable) override;
    bool CommitStood() const override { return m_commitStood; }
    bool CommitLost() const override { return m_commitLost; }
    api::status_t End() override;
    // What the objects need of the volume besides the frame.
    api::IMemoryManager* MemoryManager() override { return m_memMgr; }
    api::IStringManager* StringManager() override { return m_strMgr; }
    api::ILog* Log() override { return m_log; }
    CmsStreamVolume* StreamVolume() override;
    CRefsNode* GetNode(uint64_t fileNumber, uint64_t directoryId) override;
    CRefsNode* FindNode(uint64_t fileNumber, uint64_t directoryId) override;
    void PutNode(CRefsNode* node) override;
    // Above the counter and above every directory the object table holds;
    // 0 when no id is left.
    uint64_t NextDirectoryId() override;
    // Directory tables the volume keeps: those open, and deleted ones until
    // the flush that drops their rows.
    uint32_t DirectoryTableCount() const { return m_dirTableCount; }
    // Deleted directories' tables off that list that something still holds.
    uint32_t ParkedTableCount() const { return m_parkedCount; }
    // The highest directory id with a row in the object table (0 when none).
    uint64_t HighestDirectoryRow();
    api::status_t MakeLinkData(const char* target, uint64_t length, void** data, uint64_t* size) override;
    bool SameName(const uint16_t* a, const uint16_t* b, uint32_t units) override;
    api::status_t MoveToOrphans(CDirRefs* source, const uint16_t* name, uint32_t units, CRefsNode* node) override;
    // Clusters freed by committed operations that checkpoints still name.
    uint64_t HeldDataClusters() const;

    // Boot check and geometry: ERR_NOTRECOGNIZED for a device that is not a
    // v3 volume with 4 KiB or 64 KiB clusters (after one 512-byte read at 0).
    api::status_t ReadBootSector();
    // Seals (verify false) or verifies a metadata block through the
    // self-descriptor at descOffset: CRC-32C per 4 KiB with 4 KiB clusters,
    // CRC-64 per 64 KiB with 64 KiB clusters. Verify: REFS_CHECKSUM_MISMATCH
    // for a bad descriptor or value; seal: REFS_NO_ROOT_GROWTH for a bad
    // descriptor; either REFS_CHECKSUM_ERROR_DATA past 96 value bytes.
    api::status_t ChecksumBlock(uint8_t* block, uint32_t length, uint64_t firstCluster, uint32_t descOffset,
                                uint32_t descLength, bool verify);
    // The newest valid of the copies at 30, N - 2 and N - 3 (REFS_DISK_CORRUPT
    // when none is valid). Copies that differ are rewritten from it unless the
    // volume is read-only; a failed rewrite is logged only.
    api::status_t ReadSuperblock();
    // The newer valid checkpoint of the two slots (REFS_DISK_CORRUPT when
    // neither is valid, 0xC000014F for a level above 0), adopted, then
    // written unchanged but for its header into the other slot.
    api::status_t ReadCheckpoint();
    // The adopted checkpoint into the next slot (nothing when read-only).
    api::status_t RewriteCheckpoint();
    // The body of a checkpoint: counters, versions, offsets, the 13 root
    // references given (null ones left as they are) and the kept extra ones.
    // REFS_DISK_CORRUPT when they would not fit the cluster written.
    api::status_t FillCheckpointBody(uint8_t* block, const uint8_t* const roots[REFS_CHECKPOINT_ROOTS]);
    // The table whose root a checkpoint names at `index` (0 the object
    // table, 1 the global allocator's, ... 12 the third allocator's); null
    // takes it away. Not owned: it must stay open while it is set.
    // ERR_INVALIDARG past the thirteen places.
    api::status_t SetRootTable(uint32_t index, CmsBPlusTable* table);
    // Writes the root tables back and, with REFS_CHECKPOINT_WRITE, a
    // checkpoint naming their new roots into the next slot under the next
    // generation. The nodes are flushed to the device before the block is
    // written, so a checkpoint on disk never names a node that is not.
    // REFS_VOLUME_FAILED with REFS_CHECKPOINT_WRITE before a checkpoint was
    // adopted. A failed write-back or block write leaves the slot holding
    // the newest checkpoint and the adopted block alone, puts the volume
    // into its refuse-writes state and is answered; a volume refusing
    // writes (either mark) answers REFS_VOLUME_FAILED. A final flush (low
    // bits 0x2) leaves the volume refusing writes. The transaction may be
    // null while no root table is set; it is committed after the write-back
    // and again after the places the previous checkpoint held are given back.
    api::status_t WriteCheckpoint(CmsTrCtx* tr, uint32_t flags);
    // The entry other code uses: request bits 0x1 and 0x2 (with 0xC added
    // when 0x2 is set) go to WriteCheckpoint, once, or twice with
    // REFS_CHECKPOINT_TWICE when the first succeeded.
    api::status_t RequestCheckpoint(CmsTrCtx* tr, uint32_t flags);
    // The volume's state as the object store sees it: node I/O, the
    // refuse-writes mark, the generation.
    CmsVolumeIo* Io() { return &m_io; }
    bool RefusesWrites() const { return m_io.failed; }
    // Format time: zeroed checkpoint slots and the three superblock copies
    // (sequence 1). 0xA0001001 when the slots do not fit below N - 3.
    api::status_t WriteFormatSuperblocks(const uint8_t guid[16]);
    // Format time: the checkpoint buffer laid out afresh, generation 0 (the
    // next checkpoint goes to the first slot), no extra references, every
    // root empty but the third allocator's (at cluster 36) and the
    // container table's two copies (the next two nodes), each a reference
    // with its checksum area made for one node. The block counts as adopted:
    // the checkpoint writer continues from it.
    // ERR_INVALIDARG unless WriteFormatSuperblocks laid the slots and no
    // checkpoint was read or written since.
    api::status_t LayFreshCheckpoint();
    // The runs of a new volume held before its allocators hand out
    // clusters, in order: (0, 36), (36, 3 nodes), the two checkpoint slots
    // (one node each) and the last max(4, node) clusters from a place
    // rounded down to whole nodes, at least to 4. Takes the slots of
    // WriteFormatSuperblocks.
    void FreshRuns(RefsRange out[REFS_FRESH_RUNS]) const;

    // Mount past the checkpoint: the node cache, the schemas, the volume's
    // transaction, every root reference the checkpoint names checked, the
    // global allocator (root 1), the object table (roots 0 and 5, its
    // companion 4), the schema table (roots 3 and 9, whose rows join the
    // built-in descriptions) and the reference-count table (root 6) opened
    // and joined to the checkpoint writer. A failure closes what was opened.
    api::status_t MountObjectStore();
    // Lets every table of the object store go; a writable volume writes a
    // last checkpoint first (mode 3; 2 read-only: nothing written).
    void CloseObjectStore(uint32_t mode);
    // Writes the tables back and two checkpoints, the second after the first
    // succeeded; nothing on a read-only volume.
    api::status_t FlushVolume();
    // Flushes and answers 0 when the free count changed (an operation that
    // found the log full is tried again), else ERR_FS_NOCLUSTERS.
    api::status_t FlushForSpace() override;
    // Runs `body` in the volume's own transaction: reset, body, commit, or
    // on failure roll back; a log-full answer is retried once after
    // FlushForSpace and answers ERR_FS_NOCLUSTERS when it persists (a flush
    // that fails answers its own status). The transaction is released and
    // the volume flushed in every case. A read-only volume answers
    // ERR_WRITEPROTECTED and one refusing writes REFS_VOLUME_FAILED, without
    // running the body.
    api::status_t RunOperation(RefsOperationBody body, void* context);
    // Every row of every table the mount opened (each copy of the duplicated
    // ones), in the volume's transaction: with a dump map attached, the
    // clusters of all their nodes are marked.
    api::status_t ReadStoreRows();
    // Every node of every table the object table names, read from the
    // device (with a dump map attached, their clusters are marked). With
    // `order`, nodes whose keys do not rise from row to row, or leave the
    // bounds their parents' separators set, are counted there.
    api::status_t ReadNamedTables(RefsKeyOrderFindings* order = nullptr);
    // Whether the mounted store holds only what the cluster count follows:
    // no references past the known roots, no root left without its table
    // (a dropped copy), no reference-count row.
    bool CountFollowsAll();
    // An allocator object over the second allocator's region table, which
    // the mount keeps only as a table: for work on that band's rows (the
    // give-back of clusters held there for nothing). *out stays null on a
    // volume without the table; the caller releases it.
    api::status_t OpenSecondAllocator(CmsAllocatorBase** out);
    // Marks in `reached` (a map of the volume's clusters) the physical
    // clusters of the volume record's copy that row 0x540 of the volume
    // information table names; a volume without the row marks nothing.
    // REFS_DISK_CORRUPT for a place outside the volume.
    api::status_t MarkRecordCopy(uint8_t* reached);
    // The region tables of the global (0), second (1) and third (2)
    // allocators; null where the volume has none.
    CmsBPlusTable* AllocatorTable(uint32_t which) const {
        return which == 0 ? m_globalTable : which == 1 ? m_secondTable : which == 2 ? m_thirdTable : nullptr;
    }
    // The table checkpoint root `index` names (null where the volume has
    // none).
    CmsBPlusTable* RootTable(uint32_t index) const { return index < REFS_CHECKPOINT_ROOTS ? m_roots[index] : nullptr; }
    // The global allocator's clusters less those it has handed out and the
    // reserves the volume holds (0 without an allocator).
    uint64_t FreeClusters() const;
    CmsSpaceAccount* SpaceAccount() const { return m_account; }
    // The fill classes of the volume's containers (null before the mount).
    CmsContainerRebalancer* Rebalancer() const { return m_rebalancer; }
    // The refuse-writes bit is the checkpoint writer's mark, never cleared.
    uint32_t StateFlags() const { return m_state | (m_io.failed ? REFS_STATE_REFUSE_WRITES : 0); }
    void SetStateFlags(uint32_t bits, bool set);
    uint32_t MountFlags() const { return m_mountFlags; }
    bool Mounted() const { return m_mounted; }
    CmsObjectTable* Objects() const { return m_objects; }
    CmsGlobalAllocator* GlobalAllocator() const { return m_global; }
    // The allocator of the disk clusters the tables under the container
    // translation lie at (null on a volume without one).
    CmsAllocatorBase* PhysicalAllocator() const { return m_third; }
    // The node buffers of the mount.
    CmsNodeCache* NodeCache() const { return m_cache; }
    // Node places whose give-back failed (no memory, damage): they stay
    // used for good.
    uint64_t LostNodePlaces() const;
    // Node places whose give-back ran short of memory, kept for the next.
    uint64_t KeptNodePlaces() const;
    CmsRefCountTable* RefCounts() const { return m_refCounts; }
    // The container translation (null on a volume without container rows).
    CmsContainerTable* Containers() const { return m_containers; }
    CmsTrCtx* Transaction() const { return m_tr; }
    // The directory-id counter: new directories take ids from it.
    uint64_t DirectoryIdCounter() const;
    // The upcase table read at mount (null and 0 on a volume without one).
    const uint16_t* UpcaseTable() const { return m_upcase; }
    uint32_t UpcaseCount() const { return m_upcaseCount; }
    // The redo log's area from the logfile information (read: the row was
    // there).
    const RefsLogfileInfo& LogfileInfo() const { return m_logfile; }
    bool LogfileInfoRead() const { return m_logfileRead; }

    // What the object nodes need of the volume. Directory tables are
    // registered in the object table under their directory id; the flush
    // writes each changed one back (its rows' attribute tables first) and
    // rewrites its object-table row before the checkpoint names the tables.
    api::status_t OpenDirectoryTable(CmsTrCtx* tr, uint64_t directoryId, bool create, CmsBPlusTable** out) override;
    api::status_t OpenEmbeddedTable(CmsTrCtx* tr, CmsBPlusTable* parent, const CmsRow& key, bool existing,
                                    CmsBPlusTable** out) override;
    int64_t Now() override;
    bool ReadOnly() const override { return m_io.readOnly; }
    api::status_t DirectoryGone(CmsTrCtx* tr, uint64_t directoryId) override;

    // Geometry and state, for tests and the dump.
    uint8_t ClusterShift() const { return m_io.clusterShift; }
    const RefsClusterGeometry& Geometry() const { return m_geometry; }   // of the boot sector read
    uint64_t ClusterCount() const { return m_clusters; }   // N, whole 64 MiB
    uint64_t VolumeBytes() const { return m_volumeBytes; }   // of the boot sector
    uint64_t Serial() const { return m_serial; }
    uint8_t Major() const { return m_major; }
    uint8_t Minor() const { return m_minor; }
    uint32_t VolumeSignature() const { return m_io.volumeSignature; }
    uint64_t SuperblockSequence() const { return m_superSequence; }
    uint32_t IdenticalSuperblocks() const { return m_identicalCopies; }
    const RefsCheckpointSlot& Slot(uint32_t i) const { return m_slots[i & 1]; }
    uint32_t NextSlot() const { return m_nextSlot; }
    uint64_t Generation() const { return m_io.sequence[0]; }
    uint64_t AllocationGeneration() const { return m_allocGeneration; }
    uint64_t CheckpointLsn() const { return m_checkpointLsn; }
    uint32_t ExtraReferences() const { return m_extraCount; }
    const uint8_t* CheckpointBlock() const { return m_checkpoint; }
    // Forces the read-only mark (the recogniser's mount writes nothing).
    void SetReadOnly(bool readOnly) { m_io.readOnly = readOnly; }
    // Adopts a device without the mount (format and tests).
    api::status_t Attach(api::IDeviceRWBlock* device);
    // Format: adopts a device whose boot sector is not written yet, with
    // version 3.1, the given cluster size (4 KiB or 64 KiB, else
    // ERR_INVALIDARG) and serial, and the whole device as the volume.
    api::status_t AttachNew(api::IDeviceRWBlock* device, uint32_t clusterBytes, uint64_t serial);
    // The dump's cluster map: every read from now on marks its clusters
    // (null detaches it; the caller owns it).
    void AttachDumpMap(uint8_t* map, uint64_t clusters) {
        m_io.dumpBitmap = map;
        m_io.dumpClusters = map ? clusters : 0;
        m_io.outsideReads = 0;
    }
    uint32_t OutsideReads() const { return m_io.outsideReads; }

    // The objects' side of the mount: the data volume and the root
    // directory, made on a writable mount of a volume without one only when
    // its volume information asks for it (new-volume flag; without the
    // table, when no directory from the root's id up is named); any other
    // rootless writable volume is refused with REFS_DISK_CORRUPT. The
    // checker calls it after its mount has printed the volume's figures.
    api::status_t OpenObjects();
    // The volume information record's flags; *recorded false (and flags 0)
    // on a volume without the table. A missing or short record is the
    // reading's status.
    api::status_t ReadVolumeFlags(CmsTrCtx* tr, uint32_t* flags, bool* recorded);

    // The redo log manager of the mount (null before the first mount or on
    // a volume without logfile information).
    CLogRefs* RedoLog() const;
    // The read cache and the search strategies the mount made (null before
    // the store is open). AllocationStrategy is the one the global
    // allocator is to ask: the metadata strategy on a volume of fewer than
    // two tiers (always here: one tier), else the composed one; the mount
    // hands it to the allocator once the band is laid.
    CmsReadCache* ReadCache() const { return m_readCache; }
    CmsMetadataSearchStrategy* MetadataStrategy() const { return m_metadataStrategy; }
    CmsSearchStrategy* AllocationStrategy() const;
    CmsTieringSearchStrategy* TieringStrategy() const { return m_tieringStrategy; }
    CmsUnboundedSearchStrategy* UnboundedStrategy() const { return m_unboundedStrategy; }
    uint32_t TierCount() const { return m_tierCount; }

private:
    friend class CRefsVolumeLog;
    // The read cache, attached at mount and reset once the metadata tables
    // are read; the strategies, the tiers (one) and the metadata band laid
    // over the whole volume (its record in the global allocator's header,
    // written with the allocators' next flush when it differs), and the
    // strategy handed to that allocator.
    api::status_t MakeReadCache();
    void ResetReadCache();
    api::status_t MakeStrategies();
    api::status_t SetupTiering();
    api::status_t LayBands();
    void ReleaseStrategies();
    CmsReadCacheVolume* m_readCacheVolume = nullptr;
    CmsReadCache* m_readCache = nullptr;
    CmsMetadataSearchStrategy* m_metadataStrategy = nullptr;
    CmsComposedSearchStrategy* m_composedStrategy = nullptr;
    CmsUnboundedSearchStrategy* m_unboundedStrategy = nullptr;
    CmsTieringSearchStrategy* m_tieringStrategy = nullptr;
    uint32_t m_tierCount = 0, m_tiers[2] = {};
    // The redo log opened after the mount has decided whether it writes: a
    // log that needs a replay is replayed on a writable mount; a refused
    // replay leaves the mount read-only and refusing writes.
    api::status_t OpenLog();
    api::status_t PrepareLog();
    CRefsVolumeLog* m_volumeLog = nullptr;
    // The volume refuses writes only because a mount kept its log as found.
    // That mount wrote nothing, so the next writable mount decides afresh;
    // a refusal a failed write put on the volume lasts for its life.
    bool m_logRefusal = false;
    api::status_t m_logKept = api::OK;
    void LiftLogRefusal();
    // The objects' close: every open object and node let go.
    void CloseObjects();
    // The objects held only by id, closed as their last release would.
    void CloseHeldById();
    struct NodeMap;
    NodeMap* m_nodes = nullptr;
    CRefsDataVolume* m_data = nullptr;
    // A writable mount's writes (superblock mends, checkpoints, the log's
    // control copies, the replay and the data clusters it changes) wait
    // here until the mount is known to go on writable; a mount that does
    // not leaves the device as it found it.
    CRefsWriteHold* m_hold = nullptr;
    uint64_t m_holdLimit;
    api::status_t HoldWrites();
    // The held writes to the device when the mount goes on writable, else
    // dropped; the hold taken away either way. The answer is what the
    // device or the hold refused (OK when nothing).
    api::status_t EndHold(bool keep);
    // Every user of the device (the volume, its store, its data clusters)
    // on this one.
    void UseDevice(api::IDeviceRWBlock* device);
    // The store a mount opened, closed without writing, with what the
    // mount made on it.
    void CloseStoreOfMount();
    CDirRefs* m_orphans = nullptr;   // "$Orphan", held with a count of the volume's
    bool m_frameOpen = false;
    bool m_commitStood = false;   // the last failed Commit had committed (CommitStood)
    bool m_commitLost = false;    // and its change cannot reach the disk (CommitLost)
    uint64_t m_lastDirectoryId = 0;

    api::status_t TakeGeometry(uint8_t major, uint8_t minor, uint64_t serial, uint64_t volumeBytes,
                               const RefsClusterGeometry& geometry);
    void FillHeader(uint8_t* block, uint32_t signature, uint64_t cluster);
    bool CheckpointSound(const uint8_t* block, uint32_t bytes) const;
    // Stamps a checkpoint block for the next slot, seals it, writes it
    // there and flushes the device; the slot pointer stays.
    api::status_t SealAndWriteCheckpoint(uint8_t* block);
    // Node places a checkpoint gives back are listed by the node hosts
    // while on; off empties the lists. The trim discards what was listed
    // (the checkpoint that names none of them has landed), through the data
    // volume, so a device without discard is asked once for data and nodes.
    void CollectGivenPlaces(bool on);
    void TrimGivenPlaces();
    api::status_t ReadClusters(uint64_t cluster, uint32_t count, uint8_t* buffer);
    api::status_t WriteClusters(uint64_t cluster, uint32_t count, const uint8_t* buffer);
    uint32_t ClusterBytes() const { return 1u << m_io.clusterShift; }
    // The mount from the boot sector on; with deviceReadOnly nothing is
    // written.
    api::status_t Mount(bool deviceReadOnly);
    api::status_t CheckRootReferences() const;
    // A read-write mount marks the boot sector (flags bit 1, checksum
    // again) and brings the backup in the device's last sector up to it.
    api::status_t MarkBootMounted();
    // The primary boot sector with a new serial number, then the backup
    // where the volume reaches the device's end (its failure logged only).
    api::status_t WriteSerial(uint64_t serial);
    // Row 0x510 of the volume information table, then the kept copy.
    api::status_t WriteLabel(const uint16_t* units, uint32_t count);
    // What the verified node blocks may hold: the upper levels of the
    // volume's tables and of a few directory tables.
    static constexpr uint64_t kVerifiedNodeBytes = uint64_t{4} << 20;
    static constexpr uint32_t kMountLineUnits = 64;
    static constexpr uint32_t kMountLineLabelBytes = 3 * kMountLineUnits + 1;
    void MountLineLabel(char* out) const;
    api::status_t OpenStore();
    // A writable mount's first step past the checkpoint rewrite: clusters
    // the allocators hold that the newest checkpoint reaches by nothing
    // (places a checkpoint held, runs a deletion freed, when the power went
    // before the checkpoint that gives them back) are given back. Nothing
    // is given back when the count finds damage or cannot be made (no
    // memory included): the mount goes on either way.
    void ReturnUnreachedClusters();
    api::status_t OpenGlobalAllocator();
    // The third allocator (root 12): its band holds the nodes of the tables
    // the container translation rests on, placed at disk clusters.
    api::status_t OpenPhysicalAllocator();
    // The second allocator's and the key map's tables (roots 2 and 11),
    // opened so that the dump reads them and the checkpoint carries them.
    api::status_t OpenDiskTable(uint32_t root, uint32_t schemaId, uint64_t objectId, CmsBPlusTable** out);
    // The allocators' cached rows and headers into their tables, again
    // while a round places new nodes of their own tables.
    api::status_t FlushAllocators() { return FlushAllocators(m_tr); }
    api::status_t FlushAllocators(CmsTrCtx* tr);
    api::status_t OpenContainers();
    // The label from the volume information table (none without one).
    api::status_t ReadLabel();
    api::status_t MarkMountedReadWrite(CmsTrCtx* tr);
    // Opens the volume information table (left open for the caller; null
    // and OK when the volume has none) and reads its record.
    api::status_t OpenVolumeRecord(CmsTrCtx* tr, CRefsVolumeInfo* info, CmsBPlusTable** table, uint8_t* record);
    // The host that places the named tables' nodes: by container where the
    // volume has them.
    CmsVolumeNodeHost* NamedHost() const { return m_named ? m_named : m_host; }
    api::status_t OpenObjectTable();
    // The upcase table and the logfile information, each read from its
    // first copy or, damaged, its second, then let go; a volume naming
    // neither copy has none. A damaged pair refuses the mount.
    using SmallTableReader = api::status_t (*)(void* context, CmsTrCtx* tr, CmsTable* table);
    api::status_t ReadSmallTable(const uint64_t ids[2], SmallTableReader read, void* context, bool* found);
    api::status_t ReadSmallTables();
    // The nodes of the tree a reference roots, placed through `host`; a node
    // met twice (marked in `visited` by first cluster) is damage.
    struct TreeRead;
    api::status_t ReadTreeNodes(TreeRead* read, const uint8_t* reference, uint32_t length, uint32_t depth,
                                RefsKey lower, RefsKey upper);
    api::status_t OpenSchemaTable();
    api::status_t OpenRefCounts();
    void ReleaseStore();
    api::status_t ReturnHeldPlaces();
    api::status_t WriteUnmountPair();
    // The tables whose moved places the close gives back itself (the
    // allocators' and the container rows'): the unmount's own checkpoint
    // gives back only the other tables' places.
    bool ClosedPlacesOf(const CmsBPlusTable* table) const;
    // The directory tables' write-back into their object-table rows, and
    // their release with the store.
    api::status_t WriteDirectoryTables();
    // A table the object table registers under (0, id), of the given schema
    // record, kept and written back like a directory's (the redo log opens
    // the tables its records name this way). REFS_DISK_CORRUPT when the
    // table is already open with another schema.
    api::status_t OpenRegisteredTable(CmsTrCtx* tr, uint64_t id, const uint8_t* schema, bool create,
                                      CmsBPlusTable** out);
    // The object table's reservations for its rows' rewrites are granted
    // by the volume's space account.
    void WireObjectReserve();
    void ReleaseDirectoryTables();
    struct DirectoryTable {
        uint64_t id;
        CmsBPlusTable* table;
        bool registered;     // its object-table row exists
        uint64_t kept;       // the row's kept word
        // A root written whose row is not committed yet: written again at
        // every flush until a commit holds it, so that the row never names
        // a root whose place went back.
        uint32_t pendingLength;
        uint8_t pending[REFS_ROOT_REFERENCE_MAX];
        bool gone;    // the directory was deleted: its row goes at the next flush
        bool given;   // and its nodes' places went to the checkpoints' hold
        bool dropped;      // this flush took its row out (or found none)
        bool rowDeleted;   // and the delete removed it
    };
    // The flush committed: the rows written name their tables' roots.
    void DirectoryRowsCommitted();
    // A table made in a transaction that rolls back leaves the list.
    class DirTableUndo;
    void DropNewDirectoryTable(CmsTrCtx* tr, uint64_t id);
    // A deletion rolled back: the directory's table stays.
    void KeepDirectoryTable(uint64_t id);
    // The object-table copy whose checkpoint hold takes the places of
    // deleted directories' tables (null without one).
    CmsBPlusTable* ObjectPlaceHolder() const;
    // A deleted directory's table off the list (or a new one rolled back):
    // it leaves the group list that holds it, then is released, or parked
    // while other tables still hold it (an open object, or a group it
    // leads: a group is never left). False when it can be neither (no
    // memory): it stays listed.
    bool LetGoDirectoryTable(CmsBPlusTable* table);
    // Parked tables leave any group list that took them again; those
    // nothing else holds any more are released.
    void ReleaseParkedTables(bool all);
    CmsBPlusTable** m_parkedTables = nullptr;   // the memory manager's
    uint32_t m_parkedCount = 0, m_parkedRoom = 0;
    DirTableUndo* m_dirUndo = nullptr;
    DirectoryTable* m_dirTables = nullptr;   // the memory manager's
    uint32_t m_dirTableCount = 0, m_dirTableRoom = 0;

    CmsVolumeIo m_io;
    // Node blocks read and verified lately (the node cache lets a block go
    // with its last reference; walks come back to the upper nodes).
    RefsVerifiedNodes m_verified;
    uint8_t m_major = 3, m_minor = 1;
    uint64_t m_serial = 0;
    uint64_t m_volumeBytes = 0;
    uint64_t m_clusters = 0;
    uint32_t m_clustersPerNode = 4;
    RefsClusterGeometry m_geometry{};
    uint64_t m_superSequence = 0;
    uint32_t m_identicalCopies = 0;
    RefsCheckpointSlot m_slots[2]{};
    uint32_t m_nextSlot = 0;
    uint64_t m_allocGeneration = 0, m_checkpointLsn = 0;
    uint8_t* m_checkpoint = nullptr;     // one node
    uint32_t m_checkpointBytes = 0;
    bool m_adopted = false;              // a checkpoint was read and taken over
    bool m_formatSlotsLaid = false;      // slots zeroed by format, none read or written since
    uint8_t* m_extra = nullptr;          // the references past the thirteenth, whole
    uint32_t m_extraBytes = 0, m_extraCount = 0;
    CmsBPlusTable* m_roots[REFS_CHECKPOINT_ROOTS]{};
    // The roots the next checkpoint names: those of the adopted block, each
    // replaced by its table's write-back once that moved it.
    uint8_t m_rootRefs[REFS_CHECKPOINT_ROOTS][REFS_BLOCK_REFERENCE_BYTES]{};
    // The object store, made at mount.
    uint32_t m_state = REFS_STATE_INITIAL;
    uint32_t m_mountFlags = 0;
    bool m_mounted = false;
    bool m_storeOpen = false;
    bool m_inOperation = false;
    CmsNodeCache* m_cache = nullptr;
    CmsSchemaTable* m_schemas = nullptr;
    CmsTrCtx* m_tr = nullptr;
    RefsAllocVolume* m_allocVolume = nullptr;
    CmsRangeTable* m_mergeCandidates = nullptr;
    CmsBPlusTable* m_globalTable = nullptr;
    CmsGlobalAllocator* m_global = nullptr;
    // Places the nodes of the allocators' tables, the container rows and
    // their companion: at disk clusters of the third allocator where the
    // volume has one, else of the global allocator.
    CmsVolumeNodeHost* m_host = nullptr;
    CmsBPlusTable* m_thirdTable = nullptr;
    CmsAllocatorBase* m_third = nullptr;
    CmsBPlusTable* m_secondTable = nullptr;
    CmsBPlusTable* m_keyMapTable = nullptr;
    CmsSpaceAccount* m_account = nullptr;
    CmsContainerRebalancer* m_rebalancer = nullptr;
    CmsCopyPolicy* m_policy = nullptr;
    CmsSpaceReserve* m_space = nullptr;
    CmsObjectTable* m_objects = nullptr;
    CmsTable* m_schemaTable = nullptr;   // the on-disk schema table's two copies
    CmsBPlusTable* m_refCountTable = nullptr;
    CmsRefCountTable* m_refCounts = nullptr;
    // The container translation of a volume that has one: the rows' two
    // copies, their companion, and the host that places the named tables'
    // nodes by container.
    RefsContainerVolume* m_containerVolume = nullptr;
    CmsContainerTable* m_containers = nullptr;
    CmsTable* m_containerTable = nullptr;
    CmsBPlusTable* m_containerCompanion = nullptr;
    CmsVolumeNodeHost* m_named = nullptr;
    uint8_t* m_label = nullptr;          // UTF-16LE units as the table holds them
    uint16_t* m_upcase = nullptr;
    uint32_t m_upcaseCount = 0;
    RefsLogfileInfo m_logfile{};
    bool m_logfileRead = false;
    uint32_t m_labelBytes = 0;
};

// The mount loop's factory for type bit 0x1000.
CFileSystem* CreateRefs3FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

} // namespace VORN
