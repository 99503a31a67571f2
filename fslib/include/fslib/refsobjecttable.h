// The object table of a ReFS v3 volume: 16-byte object ids to the page
// reference of each table's root (with a kept u64 and the table's root
// data), stored over two copies; its secondary table of id pairs; the
// per-operation reservations that rewriting a root's row needs; and the
// sequence-pair rule of the redo log.
#pragma once
#include <cstdint>
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refstable.h"

namespace VORN {

inline constexpr uint32_t REFS_OBJECT_TABLE_SCHEMA = 0xE030;
inline constexpr uint32_t REFS_OBJECT_SECONDARY_SCHEMA = 0xE040;
// The first id of a table made afresh, and the greatest id kept as the
// table's own below it.
inline constexpr uint64_t REFS_OBJECT_TABLE_ID = 1280;
// Insert mode of object-table and secondary rows.
inline constexpr uint32_t REFS_INSERT_OBJECT_ROW = 98;
// Room for checksum values in a root reference (long form and blank
// references).
inline constexpr uint32_t REFS_ROOT_REFERENCE_ROOM = 128;
inline constexpr uint32_t REFS_ROOT_REFERENCE_MAX = 40 + REFS_ROOT_REFERENCE_ROOM;
// Values of at most this many bytes are a bare page reference.
inline constexpr uint32_t REFS_OBJECT_SHORT_MAX = 52;
// Damage flag of a table (or one of its parents): its old space could not
// all be given back. Flag 0x40, which the damage test is also said to take,
// marks a table touched for change, which must stay changeable.
inline constexpr uint32_t REFS_TABLE_DAMAGED = 0x200000;
// Transaction state flag while an object-table row is inserted.
inline constexpr uint32_t REFS_TR_OBJECT_INSERT = 0x200000;

// An object-table value as read: views into the row.
struct RefsObjectValue {
    const uint8_t* reference;
    uint32_t referenceLength;   // 40 + checksum bytes, rounded up to 8
    uint64_t kept;
    const uint8_t* data;
    uint32_t dataLength;
    bool longForm;
};

// A root page reference the store accepts: parsed, a first address (a root
// has at least one cluster), and no more checksum values than four
// clusters of the volume need. ERR_INCONSISTENT otherwise.
api::status_t RefsCheckRootReference(const RefsChecksumVolume* volume, const uint8_t* bytes, uint64_t size,
                                     RefsPageReference* out);
// The reference of a root not yet written: the addresses, an information
// header the meta method fills for (clusters << cluster shift) bytes and
// REFS_ROOT_REFERENCE_ROOM zeroed value bytes (out: REFS_ROOT_REFERENCE_MAX
// bytes). ERR_INVALIDARG for a type without meta routines.
api::status_t RefsBlankRootReference(const RefsChecksumVolume* volume, uint8_t metaType, const uint64_t addresses[4],
                                     uint32_t clusters, uint8_t* out);

// Reads either form. The long form is read by the offsets and lengths it
// stores (kept u64 at the u32 at 8, table data at the u32s at 16 and 20,
// reference at 32), each bounded by the value; ERR_INCONSISTENT when any
// lies outside or the reference is refused.
api::status_t RefsParseObjectValue(const RefsChecksumVolume* volume, const uint8_t* value, uint32_t length,
                                   RefsObjectValue* out);
// Bytes of a long-form value with n bytes of table data: n + 240 rounded up to 8.
uint32_t RefsObjectValueSize(uint32_t dataLength);
// Writes a long-form value into out (RefsObjectValueSize bytes): {2, 24,
// 48, 200, n, kept, reference with room for 128 checksum bytes, data}, the
// rest zero. ERR_INVALIDARG for a reference longer than that room.
api::status_t RefsBuildObjectValue(const uint8_t* reference, uint32_t referenceLength, uint64_t kept,
                                   const uint8_t* data, uint32_t dataLength, uint8_t* out);

// The redo log's sequence pairs {sequence, sub-sequence}: the new pair is
// taken only when its sequence is greater, or equal with a greater
// sub-sequence; else REFS_INVALID_PARAMETER and nothing changes.
api::status_t RefsAdvanceLsn(uint64_t current[2], const uint64_t next[2]);

// What reservations read and change of the volume's space.
struct CmsSpaceReserve {
    uint64_t freeClusters = 0;      // the free pool
    uint64_t reservedClusters = 0;  // the reserved total
    uint64_t outstanding = 0;       // reservations the volume has not settled
    uint64_t rowUpdates = 0;        // clusters reserved for object-table row rewrites
    uint64_t secondaryUpdates = 0;  // and for secondary-table rewrites
    uint32_t reservations = 0;
    // The volume's free-space check (REFS_DISK_FULL, REFS_LOG_FULL); none
    // grants nothing.
    api::status_t (*check)(void* context, CmsTrCtx* tr, uint64_t clusters) = nullptr;
    void* context = nullptr;
};

// Raises the volume counter to cover `needed` clusters (the raise rounded
// up to whole nodes), through the free pool or the volume's check; then
// the holder's count and the volume's reservation count grow by one.
// *fromPool: whether the raise came out of the free pool (not the check).
api::status_t RefsReserveClusters(uint32_t* holderCount, CmsTrCtx* tr, uint64_t needed, uint64_t* volumeCounter,
                                  uint32_t clustersPerNode, CmsSpaceReserve* space, bool* fromPool = nullptr);
// Moves a reserve held towards its target: below it, min(amount, target -
// held) goes to up and comes off *amount (nothing when *amount is 0: what
// is not there is never handed out); above it, the excess goes to down.
void RefsMoveReservation(uint64_t* amount, uint64_t target, uint64_t held, void (*up)(void* user, uint64_t clusters),
                         void (*down)(void* user, uint64_t clusters), void* user);
// n rewrites of every node from the root down: n x clusters per node x
// (root level + 1); a failover table counts both copies, a table without
// an on-disk root 0.
uint64_t RefsClustersForNodes(CmsTable* table, uint64_t n, uint32_t clustersPerNode);

class CmsSchemaTable;
class CmsNodeCache;
class CmsNodeHost;
class CmsVolumeIo;
class CmsBPlusTable;
class CmsAllocatorBase;
struct CmsCopyPolicy;

// What building the volume's system tables needs of it. Making them afresh
// also takes clusters for their roots from the global allocator and the
// volume's metadata checksum type for the roots' blank references.
struct CmsStoreTables {
    api::IMemoryManager* mm;
    CmsVolumeIo* volume;
    CmsNodeCache* cache;
    CmsNodeHost* host;
    const CmsSchemaTable* schemas;
    const CmsCopyPolicy* policy;
    CmsAllocatorBase* allocator;
    uint8_t metaChecksum;
};

// Allocation request values of the roots made afresh: the object table's
// two copies and the secondary table.
inline constexpr uint64_t REFS_ALLOC_OBJECT_FIRST = 2;
inline constexpr uint64_t REFS_ALLOC_OBJECT_SECOND = 4;
inline constexpr uint64_t REFS_ALLOC_OBJECT_SECONDARY = 3;

// Clusters for a new root (one node) from the store's allocator, taken in
// order from the runs it hands out, and the blank reference of that root
// (out: REFS_ROOT_REFERENCE_MAX bytes). ERR_NOTSUPPORTED without an
// allocator; REFS_DISK_FULL when the runs hold fewer clusters than a node
// (the runs handed out go back only when the transaction rolls back); the
// allocator's failure as it answers.
api::status_t RefsAllocateRootReference(CmsTrCtx* tr, const CmsStoreTables& store, uint64_t requestValue,
                                        uint8_t* out);

// A B+ table whose root is kept in a page reference (of length bytes),
// flagged as made in one with its composite. Null without memory.
CmsBPlusTable* RefsCreateWithCowRoot(const CmsStoreTables& store, const uint8_t* schema, const uint8_t* reference,
                                     uint32_t length);

class CmsObjectTable {
public:
    CmsObjectTable(api::IMemoryManager* mm, CmsSpaceReserve* space, const RefsChecksumVolume* checksum,
                   uint32_t clustersPerNode);
    ~CmsObjectTable();
    CmsObjectTable(const CmsObjectTable&) = delete;
    CmsObjectTable& operator=(const CmsObjectTable&) = delete;

    // Opens the table over its two copies (page references from the
    // checkpoint, object ids {0, id}) and reads its first id; commits the
    // transaction on success, ends it on failure. A copy whose root cannot be
    // read is dropped. Creating (mode 0) ignores the references: each copy's
    // root is placed at clusters of the store's allocator and made an empty
    // leaf, and the table's id is 1280; the new roots' references are those
    // of the copies' composites.
    api::status_t Open(CmsTrCtx* tr, const CmsStoreTables& store, uint32_t mode, const uint8_t* const references[2],
                       const uint32_t lengths[2], const uint64_t ids[2]);
    // The single secondary table (schema 0xE040, object id {0, id}) from
    // its page reference, or made afresh (mode 0) as Open makes a copy.
    api::status_t OpenSecondary(CmsTrCtx* tr, const CmsStoreTables& store, uint32_t mode, const uint8_t* reference,
                                uint32_t length, uint64_t id);

    // Takes over one reference on each table (secondary may be null). Made
    // afresh the id is 1280; opened, the first row's id when its second
    // half is above 1279, else zero (an empty table too).
    api::status_t Attach(CmsTrCtx* tr, CmsTable* table, CmsTable* secondary, bool created);

    // The root reference (copied with its checksum values into reference,
    // room REFS_ROOT_REFERENCE_MAX), the kept u64 and a fresh copy of the
    // table data (the caller frees it through the memory manager); each out
    // may be null. REFS_NOT_FOUND when the id has no row.
    api::status_t Lookup(CmsTrCtx* tr, const uint64_t id[2], uint8_t* reference, uint32_t* referenceLength,
                         uint64_t* kept, uint8_t** data, uint32_t* dataLength);
    // found false (and success) for an id without a row.
    api::status_t Contains(CmsTrCtx* tr, const uint64_t id[2], uint64_t* kept, bool* found);
    // The first u64 of the value under a 16-byte key.
    static api::status_t ReadValueWord(CmsTable* table, CmsTrCtx* tr, const uint64_t key[2], uint64_t* out);
    // A long-form row; uses one reserved rewrite. buffer: where the value is
    // assembled (a pool buffer when null).
    api::status_t InsertRow(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference, uint32_t referenceLength,
                            const uint64_t* kept, const uint8_t* data, uint32_t dataLength, CmsRowBuffer* buffer);
    api::status_t UpdateRow(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference, uint32_t referenceLength,
                            const uint64_t* kept, const uint8_t* data, uint32_t dataLength, CmsRowBuffer* buffer);
    // The row of a table whose root it records takes the root's new
    // reference, its kept u64 and table data as they are; one reserved
    // rewrite is spent. REFS_NOT_FOUND when the id has no row: an object
    // deleted with its row is not brought back by its table's write-back.
    api::status_t RecordRoot(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference, uint32_t length);
    // Rewrites a row whose stored value is shorter than a long form for
    // this table data (same reference and kept u64); uses one reserved
    // rewrite unless the id has no row.
    api::status_t EnsureRowRoom(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* data, uint32_t dataLength,
                                CmsRowBuffer* buffer);

    // The secondary rows {first id, second id}: a link moves (or, without an
    // old first id, makes) the pair under the new first id; damage to the
    // secondary table marks it changed and counts as success.
    api::status_t LinkSecondary(CmsTrCtx* tr, const uint64_t* oldFirst, const uint64_t second[2],
                                const uint64_t newFirst[2]);
    api::status_t UnlinkSecondary(CmsTrCtx* tr, const uint64_t first[2], const uint64_t second[2]);
    void MarkChanged();
    bool Changed() const { return m_changed; }

    // Whom a reservation is for: its bit in *flags says the holder has one.
    // The reservation is undone with the transaction: the bit cleared, the
    // count and the clusters it raised given back (the object held till then).
    // A spend in the same transaction is undone first, so the count comes
    // back exactly.
    struct Holder {
        uint32_t* flags;
        uint32_t bit;
        CmsReferenced* object;
    };
    // One more root-row (secondary) rewrite of this operation.
    api::status_t ReserveRowUpdate(CmsTrCtx* tr, const Holder& holder = {});
    api::status_t ReserveSecondaryUpdate(CmsTrCtx* tr, const Holder& holder = {});
    // A table whose row went gives a reserved rewrite (of its row, or of
    // the secondary table) back: one count less, and the clusters held
    // above what the others still need.
    void ReturnUpdate(bool secondary);
    // A new operation reserves from nothing.
    void ResetReservations() { m_reservedRows = m_reservedSecondary = 0; }
    uint32_t ReservedRows() const { return m_reservedRows; }
    uint32_t ReservedSecondary() const { return m_reservedSecondary; }

    const uint64_t* Id() const { return m_id; }
    void SetId(const uint64_t id[2]) {
        m_id[0] = id[0];
        m_id[1] = id[1];
    }
    CmsTable* Table() const { return m_table; }
    CmsTable* Secondary() const { return m_secondary; }

private:
    api::status_t WriteRow(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference, uint32_t referenceLength,
                           uint64_t kept, const uint8_t* data, uint32_t dataLength, CmsRowBuffer* buffer, bool insert);
    // Runs a secondary-table change, damage counting as success.
    api::status_t SecondaryResult(api::status_t st);
    bool SecondaryUsable() const;
    // One reserved rewrite spent, given back should the transaction roll
    // back (each reservation's rollback then takes its own, whoever spent).
    void UseReserved(CmsTrCtx* tr, bool secondary);
    api::status_t Reserve(CmsTrCtx* tr, bool secondary, const Holder& holder);
    // Gives back what a rolled-back reservation took. Each record holds a
    // reference on it: a table let go before its records only detaches it.
    class ReserveUndo final : public CmsUndoOwner {
    public:
        ReserveUndo(api::IMemoryManager* mm, CmsObjectTable* objects) : CmsUndoOwner(mm), m_objects(objects) {}
        api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
        api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;
        void Detach() { m_objects = nullptr; }

    private:
        CmsObjectTable* m_objects;
    };

    api::IMemoryManager* m_memMgr;
    CmsSpaceReserve* m_space;
    const RefsChecksumVolume* m_checksum;
    uint32_t m_clustersPerNode;
    uint64_t m_id[2] = {REFS_OBJECT_TABLE_ID, 0};
    CmsTable* m_table = nullptr;
    CmsTable* m_secondary = nullptr;
    uint32_t m_reservedRows = 0, m_reservedSecondary = 0;
    bool m_changed = false;
    ReserveUndo* m_reserveUndo = nullptr;
};

} // namespace VORN
