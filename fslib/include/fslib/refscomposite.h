// What the composites holding a table's root share beyond the node reads:
// their flags, the once-per-write reservation of the object-table rewrite a
// copy-on-write root needs, the root body's checksum-kind default, and the
// embedded composite whose root lives in a row of a parent table.
#pragma once
#include <cstdint>
#include "fslib/refsstatus.h"
#include "fslib/refstable.h"

namespace VORN {

class CmsObjectTable;
class CmsVolumeIo;

// A snapshot of the top-most composite of a chain: its memory manager,
// reference count, nesting depth, flags and volume (null where the chain
// ends at a table without one). Taken on request; nodes do not keep it.
struct CmsCompositeStamp {
    api::IMemoryManager* memMgr;
    uint32_t refs;
    uint16_t depth;
    uint32_t flags;
    const CmsVolumeIo* volume;
};

class CmsEmbeddedComposite;

// Where a moved root row was: the old parent (its reference passes here),
// the old key buffer (from the composite's memory manager, or null) and
// the old parent composite.
struct CmsMovedRow {
    CmsTable* oldParent;
    uint8_t* oldKey;
    uint32_t oldKeyLength;
    CmsEmbeddedComposite* oldParentComposite;
};

// Composite flags.
// The table's stream maps the whole volume one to one: its extents are not
// looked up, the stream's cluster is the volume's.
inline constexpr uint32_t REFS_COMPOSITE_WHOLE_VOLUME = 0x1;
inline constexpr uint32_t REFS_COMPOSITE_COW_ROOT = 0x4;      // a copy-on-write root after construction
inline constexpr uint32_t REFS_COMPOSITE_ROW_FOUND = 0x8;     // the parent row exists
inline constexpr uint32_t REFS_COMPOSITE_FOR_UPDATE = 0x10;   // opened for update in this operation
inline constexpr uint32_t REFS_COMPOSITE_PARENT_DIRTY = 0x20;
inline constexpr uint32_t REFS_COMPOSITE_IN_TABLE = 0x40;     // lives inside its table object
inline constexpr uint32_t REFS_COMPOSITE_ROW_RESERVED = 0x100;
inline constexpr uint32_t REFS_COMPOSITE_SECONDARY_RESERVED = 0x200;
// Cleared once the table has written its nodes.
inline constexpr uint32_t REFS_COMPOSITE_WRITE_FLAGS = 0x20 | 0x100 | 0x200;

// Volume state flag: roots are read for update without flag 4.
inline constexpr uint32_t REFS_VOLUME_PLAIN_ROOT_READS = 0x2000000;
// Node-read flags of a copy-on-write root read for update.
uint32_t RefsRootUpdateReadFlags(uint32_t volumeState);

// A root body's checksum kind (u16 at 20) of 0 becomes 2, with 0 in the u16
// after it. Bodies shorter than 24 bytes are left.
void RefsDefaultRootChecksum(uint8_t* body, uint32_t length);

// The object-table rewrites a copy-on-write root reserves: each at most once
// until its table has written its nodes.
class CmsRootReservation {
public:
    // holder: kept alive while a reservation made for it can still be
    // rolled back (which clears its bit again).
    CmsRootReservation(uint32_t* flags, CmsObjectTable* objects, CmsReferenced* holder = nullptr)
        : m_flags(flags), m_objects(objects), m_holder(holder) {}
    // REFS_NOT_SUPPORTED without an object table to record the root.
    api::status_t ReserveRoot(CmsTrCtx* tr);
    api::status_t ReserveSecondary(CmsTrCtx* tr);
    // The table wrote its nodes: the next write reserves again.
    void Written() { *m_flags &= ~REFS_COMPOSITE_WRITE_FLAGS; }

private:
    uint32_t* m_flags;
    CmsObjectTable* m_objects;
    CmsReferenced* m_holder;
};

// A table whose root is the value of a row of a parent table: reading the
// root is a keyed lookup in the parent, writing it rewrites that row. The
// row is made on the first update, never by a read.
class CmsEmbeddedComposite final : public CmsUndoOwner {
public:
    // Takes a reference on the parent table; copies the key. minLength: the
    // embedded root's size; depth: one more than the parent composite's
    // (0 without one); schemaId: the embedded table's. Null without memory.
    static CmsEmbeddedComposite* Create(api::IMemoryManager* mm, CmsTable* parent, const CmsRow& key,
                                        uint32_t minLength, uint32_t schemaId, CmsEmbeddedComposite* parentComposite);
    CmsEmbeddedComposite(api::IMemoryManager* mm, CmsTable* parent, uint32_t minLength, uint32_t schemaId,
                         CmsEmbeddedComposite* parentComposite);
    ~CmsEmbeddedComposite() override;

    // The row's value (the root body) through ref, which keeps its node;
    // the caller releases ref. REFS_TOO_SHORT for a value below the
    // minimum; the parent's REFS_NOT_FOUND while the row does not exist.
    api::status_t ReadRoot(CmsTrCtx* tr, bool forUpdate, CmsNodeRef* ref, CmsRow* row);
    // ReadRoot for update, or a plain read when the volume's state says
    // REFS_VOLUME_PLAIN_ROOT_READS (the parent then stays as it is).
    api::status_t ReadRootForUpdate(CmsTrCtx* tr, CmsNodeRef* ref, CmsRow* row);
    // Makes the row (a zero value of the minimum length, insert mode 90) on
    // the first update, then reads it for update. REFS_NODE_UNREADABLE when
    // the owner or a parent table is flagged damaged.
    api::status_t UpdateRoot(CmsTrCtx* tr, CmsNodeRef* ref, CmsRow* row);
    // Moves the row under a new key into another parent (insert mode 50),
    // which becomes the composite's parent. With `moved` the old parent's
    // reference and the old key buffer pass to it instead of being let go.
    // On failure the composite is as it was; the parents' row changes are
    // the transaction's to roll back.
    api::status_t MoveRow(CmsTrCtx* tr, CmsTable* newParent, const CmsRow& newKey, CmsMovedRow* moved = nullptr);
    // The table's move to another parent of the same nesting (the parent
    // composite of the new parent, null for a top-level one): both parents
    // enlisted, the row moved and an undo record (18) that puts the
    // composite back under its old parent and key when the transaction
    // rolls back. A failed move leaves the composite as it was, and the
    // parents' row changes to the transaction's rollback.
    // REFS_NOT_SUPPORTED, nothing changed, when the new parent is the table
    // itself or its nesting differs from the old parent's.
    api::status_t MoveToParent(CmsTrCtx* tr, CmsTable* newParent, CmsEmbeddedComposite* newParentComposite,
                               const CmsRow& newKey);
    // Gives the row a new value of its length. A parent that keeps no undo
    // of its rows (an in-memory table) has the old value kept here, put
    // back when the transaction rolls back, as are the row the first update
    // makes and a move's rows; an on-disk parent records its own.
    api::status_t RewriteRow(CmsTrCtx* tr, const uint8_t* value, const uint8_t* old, uint32_t length);
    api::status_t CommitUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;
    // The stamp of the top-most composite above: the parent composite's, or
    // the composite of the parent table (a B+ or failover table), or, where
    // the chain ends at a table without one, this composite's own.
    void StampNode(CmsCompositeStamp* out) const;

    // The end of a root body starting at `start`.
    const uint8_t* NodeEnd(const uint8_t* start) const { return start + m_minLength; }
    uint32_t NodeBytes() const { return m_minLength; }
    // The key of the row at nesting depth `depth` and the schema id of the
    // table it holds (asked of the parents for other depths; empty key and
    // the object table's schema at the top).
    void ParentKey(uint16_t depth, CmsRow* key, uint32_t* schemaId) const;
    // Embedded roots have no page reference and reserve nothing.
    api::status_t ReserveRootUpdate(CmsTrCtx*) { return REFS_NOT_SUPPORTED; }
    // The table the root belongs to, whose damage flags UpdateRoot reads.
    void SetOwner(const CmsTable* owner) { m_owner = owner; }

    CmsTable* Parent() const { return m_parent; }
    uint16_t Depth() const { return m_depth; }
    uint32_t flags = 0x12;

private:
    bool ChainDamaged() const;
    api::status_t SetKey(const CmsRow& key);
    // Puts the composite back where a move took it from (taking over the
    // old parent's reference and key buffer).
    void Restore(const CmsMovedRow& moved);
    // A rolled-back move's row, out of the new parent and into the old,
    // for those of the two that keep no undo of their own.
    api::status_t MoveRowBack(CmsTrCtx* tr, const CmsMovedRow& moved);

    CmsTable* m_parent;
    uint8_t* m_key = nullptr;
    uint32_t m_keyLength = 0;
    uint32_t m_minLength;
    uint32_t m_schemaId;
    uint16_t m_depth;
    CmsEmbeddedComposite* m_parentComposite;
    const CmsTable* m_owner = nullptr;
};

} // namespace VORN
