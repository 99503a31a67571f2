// The ReFS v1 volume's metadata as one object: the two checkpoint slots,
// the page cache, the three allocators, the schema list with its schema
// table, and the object and pair tables. Opened from the checkpoint a mount
// chose, or laid out afresh by a format; written back and named by a new
// checkpoint; closed with nothing left held. It serves the allocators as
// their volume: pages given up wait in the current checkpoint slot.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1objtable.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refs1schemalist.h"
#include "fslib/refs1volalloc.h"

namespace VORN {

// Checkpoint references of the root tables.
enum : uint32_t {
    REFS1_REF_OBJECTS = 0,
    REFS1_REF_ALLOCATORS = 1, // three of them
    REFS1_REF_SCHEMAS = 4,
    REFS1_REF_PAIRS = 5,
};

// Object ids of the root tables kept by the schema list and the holder.
inline constexpr uint64_t REFS1_SCHEMA_TABLE_OBJECT = 1;
inline constexpr uint64_t REFS1_OBJECT_TABLE_OBJECT = 2;
inline constexpr uint64_t REFS1_PAIR_TABLE_OBJECT = 3;

// The roots of a new volume's allocators (first, second, third), which an
// empty checkpoint names.
inline constexpr uint64_t REFS1_FRESH_ALLOCATOR_ROOTS[REFS1_VOLUME_ALLOCATORS] = {34, 33, 32};
// What a format keeps from every allocation: the blocks up to the first
// superblock's neighbourhood, 4 blocks at each checkpoint page, and the last
// 16 blocks of the volume (the backup superblocks among them).
inline constexpr uint64_t REFS1_FORMAT_HEAD_BLOCKS = 40;
inline constexpr uint64_t REFS1_FORMAT_KEEP_BLOCKS = 4;
inline constexpr uint64_t REFS1_FORMAT_TAIL_BLOCKS = 16;

class CmsMetadata1 final : public CmsAllocatorHost1 {
public:
    CmsMetadata1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ILog* log);
    ~CmsMetadata1() override;
    CmsMetadata1(const CmsMetadata1&) = delete;
    CmsMetadata1& operator=(const CmsMetadata1&) = delete;

    // Empty slots at block 30 and empty pending sets; run before the mount
    // reads the checkpoint into Checkpoints().
    api::status_t Prepare();

    // Mount: the tables the chosen checkpoint names are opened and the
    // schema list loaded and, unless read-only, saved. blockCount: 16 KiB
    // blocks, already rounded. A failure closes what was opened.
    api::status_t Open(CmsTrCtx1* ctx, uint64_t blockCount, bool readOnly, const CmsCheckpointView1& view);

    // Format: writes the three superblocks (guid, checkpoint pages where a
    // new volume keeps them), makes the allocators with the whole volume in
    // the first and the metadata blocks kept from use, and creates the
    // schema, object and pair tables with the store schemas saved.
    api::status_t Create(CmsTrCtx1* ctx, uint64_t blockCount, const uint8_t guid[16]);

    // Writes every changed root table back and names them by a checkpoint
    // in the other slot (nothing is written when nothing changed).
    api::status_t WriteCheckpoint(CmsTrCtx1* ctx);

    // A table whose root the object table keeps (object ids of the file
    // system, from 0x500 on), made with schema schemaId: created over a new
    // root page, or opened from the reference in its object-table row
    // (REFS_NOT_FOUND without one). The caller releases the table, after
    // dropping its pages from Cache().
    api::status_t OpenSchemaTable(CmsTrCtx1* ctx, uint64_t objectId, uint32_t schemaId, bool create,
                                  CmsBPlusTable1** out);
    // The attribute table (schema 0x110) kept in the row `key` of `owning`:
    // opened from the row (REFS_NOT_FOUND without one) or created with it.
    // Detached, it is its own owner and handed out unopened. The caller
    // releases it.
    api::status_t OpenEmbeddedTable(CmsTrCtx1* ctx, CmsBPlusTable1* owning, const uint8_t* key, uint32_t keyLength,
                                    bool open, bool detached, CmsBPlusTable1** out);
    // Writes such a table back and, when its root moved or has no row yet,
    // stores the root reference in its object-table row (committed); the
    // next checkpoint names the object table holding it. The object-table
    // update its root reserved is used up (or given back when the row
    // stays as it is).
    api::status_t WriteBackObject(CmsTrCtx1* ctx, CmsBPlusTable1* table);
    // A table of OpenSchemaTable going without a write-back: the update its
    // root reserved is given back. Nothing for other tables.
    void DropRootUpdate(CmsBPlusTable1* table);
    // Writes the nodes below the root of a table kept in a row of another
    // (committed); the row takes their places and goes with that table.
    api::status_t WriteBackEmbedded(CmsTrCtx1* ctx, CmsBPlusTable1* table);

    // Drops every table and page; the context's changes not committed are
    // rolled back first.
    void Close(CmsTrCtx1* ctx);

    bool IsOpen() const { return m_open; }
    CmsCheckpoints1& Checkpoints() { return m_checkpoints; }
    CmsVolumePageCache1& Cache() { return m_cache; }
    CmsAllocator* Allocator(uint32_t i) const { return m_allocators.allocators[i]; }
    CmsSchemaTable1* Schemas() const { return m_schemas; }
    CmsObjectTable1* Objects() const { return m_objects; }
    // Free blocks of the first two allocators.
    uint64_t FreeBlocks() const;
    const uint64_t* Slots() const { return m_slots; }

    // The allocators' volume.
    uint64_t VolumePages() const override { return m_blockCount; }
    bool ReadOnly() const override { return m_readOnly; }
    uint64_t PendingRun(uint64_t first, uint64_t count, bool* pending) const override;
    void MarkPendingUnits(uint64_t first, uint64_t count, uint32_t shift, uint8_t* bitmap) const override;
    uint64_t PendingPages() const override { return m_checkpoints.PendingAmount(); }
    CmsSpace1* Space() override { return &m_space; }
    // Data and new objects stop at the grants; write-backs, checkpoints,
    // deletions and renames (context flags 0x40 or 0x80000) may go on into
    // them, so a full volume can still give room back.
    api::status_t ReserveSpace(CmsTrCtx1* ctx, uint64_t* pages) override;
    // Reaches the device only while a trim runs (a format or mount discards
    // nothing); once the device refused a discard, the rest are refused
    // until the next trim asks again.
    api::status_t DiscardBlocks(uint64_t firstPage, uint64_t pages) override;
    void SetTrimming(bool on) { m_trimming = on; }
    void AllowDiscards() { m_discardsRefused = false; }
    api::status_t FreeVolumeRange(CmsTrCtx1* ctx, uint64_t first, uint64_t count, bool undoable) override;
    api::status_t FreeDroppedRange(CmsTrCtx1* ctx, CmsBPlusTable1* regionTable, uint64_t first,
                                   uint64_t count) override;

private:
    api::status_t OpenTables(CmsTrCtx1* ctx, const CmsCheckpointView1* view);
    api::status_t NewRoot(CmsTrCtx1* ctx, uint64_t objectId, CmsCowRootContainer** out);
    api::status_t KeepFormatBlocks(CmsTrCtx1* ctx);

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    api::ILog* m_log;
    CmsSpace1 m_space;
    CmsCheckpoints1 m_checkpoints;
    CmsVolumePageCache1 m_cache;
    CmsVolumeAllocators1 m_allocators{};
    // Containers of the object table, the schema table and the pair table.
    CmsCowRootContainer* m_roots[3]{};
    CmsSchemaTable1* m_schemas = nullptr;
    CmsObjectTable1* m_objects = nullptr;
    // For the allocators' questions that come without one.
    CmsTrCtx1* m_ctx = nullptr;
    uint64_t m_blockCount = 0;
    uint64_t m_slots[2]{};
    bool m_readOnly = false;
    bool m_open = false;
    bool m_trimming = false;
    bool m_discardsRefused = false;
};

} // namespace VORN
