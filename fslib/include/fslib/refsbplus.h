// The copy-on-write B+ table of the ReFS v3 object store, read side: the
// composite that holds a table's root, the table object with its open and
// create, root data, dirty-table list and write generation, and the seek
// from the root to a position with the lookups and cursors built on it.
// Inserts, deletes and the write-back of dirty nodes come later.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>
#include "fslib/refsbnode.h"
#include "fslib/refscomposite.h"
#include "fslib/refsdamage.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsstatus.h"
#include "fslib/refstable.h"

namespace VORN {

class CmsExtentSet;

// The holder of a table's root node. Nodes come back referenced and pinned
// in the transaction (released through its node references), with the data
// of their newest copy.
class CmsCompositeBase : public CmsReferenced {
public:
    using CmsReferenced::CmsReferenced;
    // The root node; forUpdate takes it for change (copy on write).
    virtual api::status_t ReadRoot(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate, CmsNode** node,
                                   uint8_t** data) = 0;
    // A fresh zeroed root node with its header filled, for a table being created.
    virtual api::status_t CreateRoot(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node,
                                     uint8_t** data) = 0;
    // The node a child reference (length bytes) leads to.
    virtual api::status_t ReadChild(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference,
                                    uint32_t length, bool forUpdate, CmsNode** node, uint8_t** data) = 0;
    // The bytes of a node block.
    virtual uint32_t NodeBytes() const = 0;
    // The bytes of the root's block: a root kept in a parent row has its own size.
    virtual uint32_t RootBytes() const { return NodeBytes(); }
    // The 32 bytes a root node's addresses must equal when its body offset
    // is below 8.
    virtual const uint64_t* Identity() const = 0;
    virtual bool ReadOnly() const = 0;
    // A plain reference on a node (no transaction pin), and its release.
    virtual void Hold(CmsNode* node) = 0;
    virtual void Drop(CmsNode* node) = 0;
    // The object-table rewrites a moved root needs, each reserved once until
    // the table has written its nodes; REFS_NOT_SUPPORTED for a root that no
    // object-table row records.
    virtual api::status_t ReserveRootUpdate(CmsTrCtx*) { return REFS_NOT_SUPPORTED; }
    virtual api::status_t ReserveSecondaryUpdate(CmsTrCtx*) { return REFS_NOT_SUPPORTED; }
    // A node at newly allocated clusters, zeroed behind its header and taken
    // for update in the request's generation; REFS_NOT_SUPPORTED where no
    // node can be placed.
    virtual api::status_t NewNode(CmsTrCtx*, const RefsNodeRequest&, CmsNode** node, uint8_t**) {
        *node = nullptr;
        return REFS_NOT_SUPPORTED;
    }
    // The cached node whose first address is given, or null (not referenced).
    virtual CmsNode* Cached(uint64_t) { return nullptr; }
    // The root was written elsewhere: its page reference from now on
    // (REFS_NOT_SUPPORTED for a root that no reference holds).
    virtual api::status_t RootWritten(const uint8_t*, uint32_t) { return REFS_NOT_SUPPORTED; }
    // A node place no checkpoint on disk names any more goes back to the
    // allocator that placed it (nothing where the composite places no nodes).
    virtual void FreePlace(CmsTrCtx*, void*, const RefsNodeLocation&) {}
    // The composite that places the table's nodes below its root (and so
    // gives their places back): itself, unless the root lives elsewhere.
    virtual CmsCompositeBase* NodePlacer() { return this; }
    // Fills `out` with a snapshot of the top-most composite of the chain
    // this one belongs to; a composite that is no chain's top leaves it as it is.
    virtual void StampNode(CmsCompositeStamp*) const {}
    // The table changed its root's bytes (a change done, or the write-back
    // filling in its children's places): a root kept outside a node of its
    // own puts them where it lives. Nothing for a root that is a node.
    virtual api::status_t RootChanged(CmsTrCtx*) { return api::OK; }
    // The composite of the parent row a root lives in, or null.
    virtual CmsEmbeddedComposite* RowComposite() const { return nullptr; }
    // The composite flags (REFS_COMPOSITE_*) of the holder of the root.
    virtual uint32_t Flags() const;
    // A root whose reference an object-table row records: the row of the
    // table's identity takes the reference its write-back made.
    // REFS_NOT_SUPPORTED where no row records the root; REFS_NOT_FOUND when
    // the row is gone.
    virtual api::status_t RecordRoot(CmsTrCtx*, const uint64_t*, const uint8_t*, uint32_t) {
        return REFS_NOT_SUPPORTED;
    }
    // The table whose row records the root's reference, or null.
    virtual CmsTable* RecordingTable() const { return nullptr; }
};

// The composite of a table whose root is kept in a page reference (in the
// checkpoint or the object table). Node reads go through the volume's node
// hash; the host translates addresses and, for updates, places new copies.
class CmsCowRootComposite final : public CmsCompositeBase {
public:
    // reference: a page reference of length bytes (at most 168: room for
    // 128 checksum bytes, as a root not yet written has), copied.
    CmsCowRootComposite(api::IMemoryManager* mm, CmsVolumeIo* volume, CmsNodeCache* cache, CmsNodeHost* host, const uint8_t* reference,
                        uint32_t length, uint32_t clustersPerNode);
    api::status_t ReadRoot(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate, CmsNode** node,
                           uint8_t** data) override;
    // The root buffer taken ahead of a change, without its data and without
    // moving it: the table joins the dirty tables first unless the volume's
    // state says REFS_VOLUME_PLAIN_ROOT_READS (RefsRootUpdateReadFlags).
    api::status_t ReadRootForUpdate(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node);
    api::status_t CreateRoot(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node, uint8_t** data) override;
    api::status_t ReadChild(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference, uint32_t length,
                            bool forUpdate, CmsNode** node, uint8_t** data) override;
    uint32_t NodeBytes() const override;
    const uint64_t* Identity() const override { return m_identity; }
    bool ReadOnly() const override;
    void Hold(CmsNode* node) override { m_cache->AddRef(node, nullptr, 1); }
    void Drop(CmsNode* node) override { m_cache->Release(node, nullptr, REFS_RELEASE_REF); }
    api::status_t ReserveRootUpdate(CmsTrCtx* tr) override;
    api::status_t ReserveSecondaryUpdate(CmsTrCtx* tr) override;
    api::status_t NewNode(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node, uint8_t** data) override;
    CmsNode* Cached(uint64_t address) override { return m_cache->Find(address); }
    api::status_t RootWritten(const uint8_t* reference, uint32_t length) override;
    // The place's clusters to the host, in runs of contiguous addresses.
    void FreePlace(CmsTrCtx* tr, void* table, const RefsNodeLocation& where) override;
    // A copy-on-write root heads its chain: its own fields, depth 0.
    void StampNode(CmsCompositeStamp* out) const override;
    uint32_t Flags() const override { return flags; }
    // With an object table: its row for the identity takes the reference,
    // and the reservation of that rewrite is spent.
    api::status_t RecordRoot(CmsTrCtx* tr, const uint64_t* identity, const uint8_t* reference,
                             uint32_t length) override;
    CmsTable* RecordingTable() const override;

    const uint8_t* Reference() const { return m_reference; }
    uint32_t ReferenceLength() const { return m_length; }
    uint64_t RootAddress() const { return m_identity[0]; }
    // The object table that records this root: a root read for update
    // reserves its rewrite first, once until the table has written its nodes.
    // An owner that writes the table itself ahead of each checkpoint (the
    // volume's directory tables) keeps it off the object table's list and
    // keeps its moved places with the table.
    void SetObjectTable(CmsObjectTable* objects, bool ownerWrites = false) {
        m_objects = objects;
        m_ownerWrites = ownerWrites;
    }
    void TableWritten() { flags &= ~REFS_COMPOSITE_WRITE_FLAGS; }
    // The row that records this root is gone for good (its deletion
    // committed): the rewrites reserved for it (its row's, the secondary
    // table's) go back, once.
    void ReturnRowReservation();
    bool RootRead() const { return m_rootRead; }
    uint32_t flags = 0x4;

private:
    api::status_t Locate(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference, uint32_t length,
                         RefsNodeLocation* where, RefsPageReference* parsed);

    CmsVolumeIo* m_volume;
    CmsNodeCache* m_cache;
    CmsNodeHost* m_host;
    uint8_t m_reference[168]{};
    uint32_t m_length;
    uint32_t m_clusters;
    uint64_t m_identity[4]{};
    CmsObjectTable* m_objects = nullptr;
    bool m_ownerWrites = false;
    bool m_rootRead = false;
};

// Transaction modes of the checkpoint writer's two write-back passes.
inline constexpr uint32_t REFS_MODE_KEEP_GROUP = 0x2000000;   // the first pass
inline constexpr uint32_t REFS_MODE_FINAL_PASS = 0x4000000;   // the last pass

// B+ table flags (beside the interface's 0x1 and 0x2).
inline constexpr uint32_t REFS_BTABLE_OPENED = 0x20;
inline constexpr uint32_t REFS_BTABLE_TOUCHED = 0x40;           // prepared for change in this transaction
inline constexpr uint32_t REFS_BTABLE_ROOT_IN_ROW = 0x100;
inline constexpr uint32_t REFS_BTABLE_ATTRIBUTES = 0x400;        // root attributes tracked
inline constexpr uint32_t REFS_BTABLE_ATTRIBUTES_SAVED = 0x800;  // the previous value kept
inline constexpr uint32_t REFS_BTABLE_ATTRIBUTES_AT_WRITE = 0x1000;
inline constexpr uint32_t REFS_BTABLE_EXTERNAL_DATA = 0x2000;    // external root data changed
inline constexpr uint32_t REFS_BTABLE_COUNTED_TOUCHED = 0x8000;  // in the volume's touched-table count
inline constexpr uint32_t REFS_BTABLE_DIRTY_USER = 0x10000;      // in the volume's dirty user-table count
inline constexpr uint32_t REFS_BTABLE_DELEGATED = 0x20000;       // its rows belong to its owner: merges at once
inline constexpr uint32_t REFS_BTABLE_MIRRORED = 0x100000;
inline constexpr uint32_t REFS_BTABLE_QUEUE_MERGES = 0x400000;   // underfull leaves always wait for the write-back
inline constexpr uint32_t REFS_BTABLE_CUT = 0x800000;            // rows leading to unreadable nodes were cut
inline constexpr uint32_t REFS_BTABLE_JOIN_ROWS = 0x2000000;     // inserts queue leaves whose rows adjoin
inline constexpr uint32_t REFS_BTABLE_SCHEMA_COPY = 0x8000000;   // from schema flag 0x100

class CmsBPlusTable;

// Write-back flags (WriteDirtyNodes, Flush; 0 counts as 1). The low three
// bits are the mode the step rules read: 1, 3 and 7 write the table itself,
// 2 only the other tables of its group, any other nothing.
inline constexpr uint32_t REFS_WRITEBACK_MODE = 0x7;
inline constexpr uint32_t REFS_WRITEBACK_WRITE = 0x1;
inline constexpr uint32_t REFS_WRITEBACK_RELEASE = 0x2;        // the table's cached nodes go afterwards
inline constexpr uint32_t REFS_WRITEBACK_RELEASE_GROUP = 0x4;  // with 2: those of its whole group
inline constexpr uint32_t REFS_WRITEBACK_KEEP_WRITTEN = 0x8;   // with 2: kept when something was written
inline constexpr uint32_t REFS_FLUSH_COMMIT_FIRST = 0x40;      // Flush: the transaction is committed first

// Write record flags (a dirty-table entry's writeFlags), set when the
// write-back of the table starts.
inline constexpr uint32_t REFS_WRITE_RECORD_DIRTY = 0x1;             // dirty for write
inline constexpr uint32_t REFS_WRITE_RECORD_TOUCHED = 0x2;
inline constexpr uint32_t REFS_WRITE_RECORD_CUT = 0x4;               // rows cut after an unreadable node
inline constexpr uint32_t REFS_WRITE_RECORD_SHAPE = 0x8;             // the tree changed shape since its last write
inline constexpr uint32_t REFS_WRITE_RECORD_PARENT_DIRTY = 0x20;     // composite flag 0x20
inline constexpr uint32_t REFS_WRITE_RECORD_DIRTY_USER = 0x40;
inline constexpr uint32_t REFS_WRITE_RECORD_COUNTED = 0x80;          // counted as a touched table
inline constexpr uint32_t REFS_WRITE_RECORD_ROW_WRITTEN = 0x100;     // a table kept in a row wrote its part
inline constexpr uint32_t REFS_WRITE_RECORD_ROW_RESERVED = 0x200;    // composite flag 0x100
inline constexpr uint32_t REFS_WRITE_RECORD_SECONDARY_RESERVED = 0x400;   // composite flag 0x200
inline constexpr uint32_t REFS_WRITE_RECORD_ATTRIBUTES_SAVED = 0x800;
inline constexpr uint32_t REFS_WRITE_RECORD_ATTRIBUTES_AT_WRITE = 0x1000;
inline constexpr uint32_t REFS_WRITE_RECORD_EXTERNAL_DATA = 0x2000;
inline constexpr uint32_t REFS_WRITE_RECORD_CHAIN = 0x4000;          // a table up the owner or row-parent chain: C
inline constexpr uint32_t REFS_WRITE_RECORD_SPACE_KEPT = 0x8000;     // old space not all given back: X

// The optional steps of a write-back, as the step rules number them.
enum class CmsWriteStep : uint32_t {
    WriteNodes = 0,
    ParentReferences = 1,
    MarkRecord = 2,   // write record flag 0x100 of a table kept in a row
    Rebalance = 4,    // queued underfull leaves
    GiveBack = 5,     // old places
    JoinRows = 6,     // queued adjoining rows
    RelocateTouched = 8,
};

// What the step rules read of a table and its write-back.
struct CmsWriteStepInputs {
    uint32_t flags;           // the write-back's flags (0 counts as 1)
    bool volumeUsable;        // V: the store is open and the volume not failed
    bool error;               // E: the write-back met an error
    bool chainTouched;        // C
    bool spaceKept;           // X
    bool ownTable;            // S: the table the write-back was asked for
    bool flushTableAbove;     // that table is on this one's row-parent chain
    bool touched;             // write record flag 2 (without a record: the table is touched)
    bool mergesAtOnce;        // a delegated or row-kept table without REFS_BTABLE_QUEUE_MERGES
    bool joinsRows;           // REFS_BTABLE_JOIN_ROWS, or the group's object id is 5
};

// What joins neighbouring rows of a table with REFS_BTABLE_JOIN_ROWS (an
// extent table's stream): whether two rows in key order continue one
// another, and the joining of such rows in one leaf.
class CmsRowJoiner {
public:
    virtual ~CmsRowJoiner() = default;
    virtual bool Adjoin(const CmsRow& before, const CmsRow& after) const = 0;
    // The leaf ref holds is taken for update; it is the caller's to release.
    virtual api::status_t JoinLeaf(CmsTrCtx* tr, CmsBPlusTable* table, CmsNodeRef* leaf) = 0;

private:
    friend class CmsBPlusTable;
    // The table's list of joiners runs through the joiners themselves, so
    // listing one never allocates; a joiner is listed on one table at a time.
    CmsRowJoiner* m_nextJoiner = nullptr;
};

// Seek flags.
inline constexpr uint32_t REFS_SEEK_UPDATE = 0x1;
inline constexpr uint32_t REFS_SEEK_LEFTMOST = 0x2;
inline constexpr uint32_t REFS_SEEK_RIGHTMOST = 0x4;
inline constexpr uint32_t REFS_SEEK_LOOKUP = 0x8;
inline constexpr uint32_t REFS_SEEK_FAIL_ON_CHANGE = 0x10;
// Position hint modes: the row after or before the hinted one, or the
// hinted place itself without counting it as found.
inline constexpr uint32_t REFS_SEEK_HINT_NEXT = 0x400;
inline constexpr uint32_t REFS_SEEK_HINT_PREVIOUS = 0x800;
inline constexpr uint32_t REFS_SEEK_HINT_PLACE = 0x1000;
// Insert flags choosing where a hinted insert puts its row: just after the
// hinted row, just before it (taking its index), or at the hinted index.
inline constexpr uint32_t REFS_INSERT_HINT_AFTER = 0x2;    // place | next
inline constexpr uint32_t REFS_INSERT_HINT_BEFORE = 0x4;   // place | previous
inline constexpr uint32_t REFS_INSERT_HINT_AT = 0x8;       // place | 0x200
inline constexpr uint32_t REFS_INSERT_HINT_MODES =
    REFS_INSERT_HINT_AFTER | REFS_INSERT_HINT_BEFORE | REFS_INSERT_HINT_AT;

// Edges of the table a hinted leaf lies on (no leaf before or after it).
inline constexpr uint8_t REFS_HINT_FIRST_LEAF = 0x1;
inline constexpr uint8_t REFS_HINT_LAST_LEAF = 0x2;

// A caller's position hint: the leaf row a lookup or insert reached last,
// the sequence of the transaction's cached entry for its node (0: no hint),
// its index there and the table's change stamp at the time. A lookup given a
// hint tries it before walking from the root; any change to the table since
// (an update seek, a rollback, a write-back) makes it unusable. edges: the
// REFS_HINT_*_LEAF the walk that reached the leaf saw (valid with the stamp,
// as only a change of an inner node moves leaves).
struct CmsPositionHint {
    const uint8_t* row;
    uint32_t sequence;
    uint32_t index;
    uint32_t stamp;
    uint8_t edges;
};

// A node whose free bytes are at least 60 % of its row room: a candidate
// for merging with a neighbour.
bool RefsNodeUnderfull(const CmsNodeView& n);

// Delete flags.
inline constexpr uint32_t REFS_DELETE_LAST = 0x4;
inline constexpr uint32_t REFS_DELETE_KEY = 0x8;
inline constexpr uint32_t REFS_DELETE_QUEUE = 0x80;   // queue the leaf instead of merging it now

// Transaction modes under which even delegated tables queue underfull leaves.
inline constexpr uint32_t REFS_MODE_QUEUE_MERGES = 0x20000 | 0x80000000;

// MarkDirty flags.
inline constexpr uint32_t REFS_DIRTY_FOR_WRITE = 0x1;
inline constexpr uint32_t REFS_DIRTY_TOLERATE_MEMORY = 0x4;

class CmsBPlusTable;
class CmsAvlTable;

// Pending cluster marks: one in-memory row per chunk of 512 clusters, key
// {first cluster of the chunk, 512}, a 160-byte value that repeats the key
// in its first 16 bytes and keeps one bit per cluster of the chunk at
// value offset 64 (bytes 64-127); the rest stays zero.
inline constexpr uint32_t REFS_PENDING_CHUNK = 512;
inline constexpr uint32_t REFS_PENDING_VALUE = 160;
inline constexpr uint32_t REFS_PENDING_BITS_AT = 64;
inline constexpr uint32_t REFS_PENDING_SCHEMA = 0xE070;

// A block of the dirty-table list: eight entries, each a listed table
// (referenced while listed) and its write record.
struct CmsDirtyTableEntry {
    CmsBPlusTable* table;
    uint32_t spare;
    uint32_t writeFlags;
    uint64_t nodeCount, rowCount;
    uint64_t rootWrite[2];
    uint8_t level;                // 255: no root write
};
struct CmsDirtyTableBlock {
    CmsDirtyTableBlock* next;
    CmsDirtyTableBlock* prev;     // so that an emptied block leaves without a search
    CmsDirtyTableEntry entries[8];
};

// The position a seek leaves in a node reference.
struct CmsBPlusPosition {
    uint32_t index;
    uint8_t found;
    uint8_t level;
    uint8_t edges;                // REFS_HINT_*_LEAF of the node reached
    uint64_t upperBound;          // numeric keys: the parent separator's number, all ones when none
    uint64_t childAddresses[4];   // of the reference that led to the node
};
static_assert(sizeof(CmsBPlusPosition) <= sizeof(CmsNodeRef::position));
CmsBPlusPosition* RefsPositionOf(CmsNodeRef* ref);

class CmsBPlusTable final : public CmsTable {
public:
    // Takes a reference on the composite. schema: the table's schema record.
    CmsBPlusTable(api::IMemoryManager* mm, const uint8_t* schema, CmsCompositeBase* composite, bool rootInRow);
    ~CmsBPlusTable() override;

    // How a table is opened or created.
    struct OpenArgs {
        bool existing;            // open the stored root; else create an empty one
        const uint64_t* identity; // the group's 16-byte table identity, or null
        uint8_t level;            // of a new root
        const CmsRow* firstRow;   // a new root's one keyless child, or null
        bool createEmpty;
    };
    api::status_t OpenTable(CmsTrCtx* tr, const OpenArgs& args);
    // OpenTable inside a savepoint, rolled back on failure (a creation
    // recorded first); a failed open lets go of what it read.
    api::status_t OpenOrCreate(CmsTrCtx* tr, const OpenArgs& args);
    // The data checksum kind (0xFFFF keeps it) and root flag 2 with table
    // flag 0x100000. REFS_INVALID_PARAMETER for a kind above 2,
    // REFS_DISK_CORRUPT for a stored kind above 254.
    api::status_t SetChecksumKind(CmsTrCtx* tr, uint16_t kind, bool mirrored);

    // External root data: bytes the group keeps for the table's row in its
    // parent. Only a table whose root lives in such a row (flag 0x100) keeps
    // them (the table listed dirty for write); any table records the undo.
    // SetRootData8 with null clears them.
    api::status_t SetRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length);
    api::status_t SetRootData8(CmsTrCtx* tr, const uint64_t* value);
    const uint8_t* ExternalRootData(uint32_t* length) const;
    // The 16-byte root attributes. Mode 0 changes them (undoable), 1
    // restores them, any other sets them at write time (flag 0x1000). The
    // first change outside a restore keeps the previous value (flag 0x800).
    api::status_t SetRootAttributes(CmsTrCtx* tr, const uint8_t value[16], uint32_t mode);
    // Records the attributes and their flags as they are now, to be put
    // back when the transaction rolls back: a restore records none itself,
    // so a caller whose restore may still be undone records it first.
    api::status_t RecordRootAttributesUndo(CmsTrCtx* tr);
    // Stores the previous value the table keeps (flag 0x800) as given, for
    // a redone change that names it; the caller records the undo first.
    api::status_t SetSavedRootAttributes(CmsTrCtx* tr, const uint8_t value[16]);
    bool HasSavedRootAttributes() const {
        return flags & (REFS_BTABLE_ATTRIBUTES_SAVED | REFS_BTABLE_ATTRIBUTES_AT_WRITE);
    }
    const uint8_t* RootAttributes() const { return m_attributes; }
    const uint8_t* SavedRootAttributes() const { return m_savedAttributes; }

    void ReleaseCachedNodes(CmsTrCtx* tr) override;
    // Throws away the table's nodes, cached or changed and not yet written:
    // its held root and the transaction's cached positions in it are let
    // go, then every buffer of the table in the node hash, with the copies
    // linked to it (DiscardTable). The next read of the table goes to the
    // disk. The number of buffers thrown away.
    uint32_t DiscardNodes(CmsTrCtx* tr);
    // Refused when offset + length reaches the schema's root data size.
    api::status_t WriteRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length, uint32_t offset) override;
    api::status_t ReadRootData(CmsTrCtx* tr, bool forWrite, uint8_t** data, uint32_t* length) override;
    api::status_t EnsureEmpty(CmsTrCtx* tr) override;
    bool IsSameTable(const CmsTable* other) const override;
    void* GetComposite() override { return m_composite; }
    api::status_t RepairDamage(CmsTrCtx* tr, CmsDamageRecord* record) override {
        return CutDamagedSubtree(tr, record);
    }
    // Registers the table with the transaction. The transaction's first
    // group becomes its current group; a table of another group joins its
    // group to the current one (the dirty lists spliced), unless the current
    // one has nothing listed, which is then replaced.
    api::status_t Enlist(CmsTrCtx* tr) override;
    // The write-back (WriteDirtyNodes with these flags) of a table whose
    // write-back records its new root itself (kept in a row, or in an
    // object-table row); ERR_NOTSUPPORTED for any other, whose new root
    // only a caller taking the reference can record. With
    // REFS_FLUSH_COMMIT_FIRST the transaction is committed first and the
    // write-back runs without REFS_MODE_NO_PRELOAD. *written: with
    // REFS_FLUSH_COMMIT_FIRST once the table is enlisted (its transaction's
    // changes go to the group), else when the write-back wrote a node.
    api::status_t Flush(CmsTrCtx* tr, uint32_t flags, bool* written) override;
    // Copy on write to disk: every node changed in this generation (each
    // already at its own new clusters) is written, children before their
    // parent, each parent row taking its child's new reference and checksum;
    // the root last, its header given the node and row counts, and the
    // composite then holds the root's new reference (copied to *reference,
    // 168 bytes of room, when given). A root kept in a parent row is put
    // back into that row instead (no reference: *length 0), which the
    // parent's own write-back then writes. Nothing written is ever a location the
    // previous tree uses, so until the caller records the new reference the
    // old tree stays whole on disk. A failed write puts the volume into its
    // failed state (no later write-back or change goes on) and is answered.
    // On success the write generation advances. *written: nodes written.
    // The nodes are written in cluster-address order when there are at most
    // kSortedWrites of them, else in the order above.
    // flags (REFS_WRITEBACK_*; 0 counts as 1): the step rules
    // (WriteStepApplies) decide which steps run; a table whose nodes they
    // leave is answered OK, nothing written, still dirty. Afterwards, with
    // REFS_WRITEBACK_RELEASE (unless the transaction keeps its group), the
    // table's cached nodes (those of its group with
    // REFS_WRITEBACK_RELEASE_GROUP) are released, unless
    // REFS_WRITEBACK_KEEP_WRITTEN is given and something was written.
    // flushTable: the table the write-back was asked for (S), this one
    // when none is given.
    api::status_t WriteDirtyNodes(CmsTrCtx* tr, uint8_t* reference, uint32_t* length, uint32_t* written,
                                  uint32_t flags = REFS_WRITEBACK_WRITE, const CmsBPlusTable* flushTable = nullptr);
    static constexpr size_t kSortedWrites = 99;
    // The step rules: whether a write-back step applies to a table.
    static bool WriteStepApplies(CmsWriteStep step, const CmsWriteStepInputs& in);
    // What the rules read of this table in a write-back asked for
    // flushTable with flags, given its write record (null: none). A
    // write-back reads them once.
    CmsWriteStepInputs StepInputs(CmsTrCtx* tr, const CmsBPlusTable* flushTable, uint32_t flags,
                                  const CmsDirtyTableEntry* record) const;
    // The table's entry in its group's dirty-table list (its write record).
    const CmsDirtyTableEntry* WriteRecord() const;
    // Whether the table holds its root node cached.
    bool HoldsRoot() const { return m_root != nullptr; }
    // The old places of the nodes the write-backs moved are kept until no
    // checkpoint on disk names them: a checkpoint about to be written gives
    // back those the previous checkpoint took over (ReleaseHeldPlaces), and
    // once it is on disk takes over the ones moved since (HoldMovedPlaces).
    // A place that cannot be remembered stays allocated. A table whose root
    // lives in a row of an on-disk parent hands its places to the parent
    // after each write-back; the parent takes them as moved by its own next
    // write-back (the one that puts the row, and so the new places, on
    // disk), and so on up to a table a checkpoint names. Under a parent
    // that is not on disk they stay with the table, up to kRowRootPlaceNotes
    // (past it they stay allocated), so they cannot grow without bound.
    static constexpr size_t kRowRootPlaceNotes = 256;
    // Writes back every listed table of this table's group whose root lives
    // in a row, prepared deepest first, so that each parent row holds its
    // table's final root before the parent is prepared; then those whose reference an
    // object-table row records. Their nodes are written as one list (in
    // cluster order up to kSortedWrites), each of them at a place no tree on
    // disk names; the tables recording them write their own nodes after.
    // writeBack: the group's write-back flags (REFS_WRITEBACK_*), read by
    // the step rules of every table with this table as the one asked for.
    // *written grows by the nodes written.
    api::status_t WriteRowKeptTables(CmsTrCtx* tr, uint32_t* written, uint32_t writeBack = REFS_WRITEBACK_WRITE);
    // A table whose reference a parent row recorded, that row deleted and
    // committed: the places of its root and of every node below go to the
    // table's moved places, for the checkpoints' hold to give back, and its
    // nodes are thrown away. With a holder (a table the checkpoints name)
    // they go to the holder's moved places instead, with every place the
    // table still notes, so that the table itself need not stay. Nothing
    // changes on failure.
    api::status_t TakeTreePlaces(CmsTrCtx* tr, CmsBPlusTable* holder = nullptr);
    void ReleaseHeldPlaces(CmsTrCtx* tr);
    void HoldMovedPlaces();
    size_t MovedPlaces() const { return m_moved.size(); }
    // The places the next write-back will leave: those of the nodes changed
    // in this generation, as the tree on disk has them.
    api::status_t PendingMovedPlaces(CmsTrCtx* tr, std::vector<RefsNodeLocation>* out);
    size_t HeldPlaces() const { return m_held.size(); }
    // Places tables whose roots live in this table's rows handed over,
    // waiting for this table's next write-back.
    size_t RowPlaces() const { return m_rowPlaces.size(); }
    api::status_t QueryState(CmsTrCtx*) override { return api::status_t(0xFFFFFFFF); }
    // mode 1 opens the stored root, 0 creates an empty leaf root.
    api::status_t Open(CmsTrCtx* tr, void* allocator, const uint8_t* identity, uint32_t mode) override;
    api::status_t Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                       CmsTablePosition* position) override;
    api::status_t GetLastRow(CmsTrCtx* tr, CmsRowBuffer* out) override;
    // The node reference keeps the row's node; the caller releases it.
    api::status_t FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out, CmsNodeRef* ref,
                         CmsTablePosition* position) override;
    // From a remembered key to the next (REFS_STEP_FORWARD) or previous row.
    api::status_t GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out, CmsNodeRef* ref,
                              CmsTablePosition* position) override;
    api::status_t CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool keyOnly) override;
    void CloseCursor(CmsTrCtx* tr, CmsTableCursor* cursor) override;
    // A row with its key not yet present is placed in its leaf, full nodes
    // split on the way up and a full root grows; a key already present
    // answers OK with nothing changed. `prepared` must be null
    // (REFS_INVALID_PARAMETER). Splits keep half of the rows on the left.
    // REFS_ROW_TOO_LARGE for a row above the schema's largest + 16 or one no
    // split could place. Everything runs in one savepoint: a failure leaves
    // the tree as it was.
    api::status_t Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                         const uint8_t** record, void* prepared, CmsTablePosition* position = nullptr) override;
    // Insert with the share of the rows (percent, 1..100) a split keeps left.
    // A range row ({start, length} keys of a numeric table) placed last in
    // a leaf whose parent row names a smaller last number: with nextFree the
    // answer is REFS_OVERLAP and *nextFree the first number past that bound
    // (nothing changed); without it the parent rows on the way are raised to
    // the row's last number, so that searches inside the row find its leaf.
    // With a hint, a row placed without a split leaves its place there.
    // A given place (from, with a REFS_INSERT_HINT_* mode) is tried first.
    api::status_t InsertSplit(CmsTrCtx* tr, const CmsRow& row, uint32_t percent, uint32_t zeroTail,
                              uint64_t* nextFree = nullptr, CmsPositionHint* hint = nullptr,
                              const CmsPositionHint* from = nullptr, uint32_t hintMode = 0);
    // DeleteAtLevel(key, flags | REFS_DELETE_KEY, 0).
    api::status_t Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) override;
    // Takes out the row of the key (REFS_DELETE_KEY) or the last row
    // (REFS_DELETE_LAST) at a level; REFS_NOT_FOUND without an exact row at
    // level 0. A leaf left underfull (or empty) is queued for the write-back
    // (RebalanceQueued); a delegated table outside the queuing modes and
    // without REFS_DELETE_QUEUE merges it with a neighbour at once instead,
    // empty nodes leaving the tree and a root left with one small child
    // taking its rows. A failure rolls back to the start.
    api::status_t DeleteAtLevel(CmsTrCtx* tr, const CmsRow* key, uint32_t deleteFlags, uint32_t level);
    // Rebalances the queued leaves, each found again by a key of its own and
    // rolled back alone on failure (the leaf then stays as it is, still a
    // valid tree); the queue is empty afterwards. Answers the last failure.
    api::status_t RebalanceQueued(CmsTrCtx* tr);
    // The rows of each leaf queued by NoteAdjoining joined by the joiner,
    // each leaf in its own savepoint (a failure rolls it back and the walk
    // goes on); the last failure is answered. The write-back runs it first.
    api::status_t JoinQueuedRows(CmsTrCtx* tr);
    // Not owned; null: nothing is queued for joining. Replaces every joiner.
    void SetRowJoiner(CmsRowJoiner* joiner) noexcept {
        if (joiner) joiner->m_nextJoiner = nullptr;
        m_joiner = joiner;
    }
    // Several streams may work on one extent table: the first one added
    // joins, and when it leaves the next one still there takes over, so
    // the table never loses its joiner while a stream is open on it.
    void AddRowJoiner(CmsRowJoiner* joiner) noexcept;
    void RemoveRowJoiner(CmsRowJoiner* joiner) noexcept;
    CmsRowJoiner* RowJoiner() const { return m_joiner; }
    // The row at *index of the node the reference holds (its newest copy)
    // and *index advanced; REFS_END_OF_WALK past the last row.
    api::status_t NextNodeRow(CmsTrCtx* tr, CmsNodeRef* ref, CmsRow* out, uint32_t* index);
    size_t JoinQueued() const { return m_joinQueue.size(); }
    // Leaves waiting for RebalanceQueued.
    size_t QueuedLeaves() const { return m_queue.size(); }
    // Replaces the leaf rows at index and index + 1 of the node reference
    // (taken for update) by one row sorting between their neighbours;
    // REFS_INVALID_PARAMETER when the node holds no such pair, the two rows
    // take less room than the new one, or the key is out of place. The row
    // count drops by one; a leaf left underfull is queued when the table's
    // merges wait (QueuesMerges), else left for a later delete to merge.
    api::status_t ReplaceRowPair(CmsTrCtx* tr, CmsNodeRef* ref, uint32_t index, const CmsRow& row, uint32_t zeroTail);
    // Cuts the row that leads to the record's unreadable node out of its
    // parent (the subtree below is lost), so the rest of the table reads
    // again. A further unreadable node met on the way to the parent makes
    // its own record the one cut (copied into *record). The record ends
    // with REFS_DAMAGE_DONE, its key buffers holding the rows around the
    // cut; REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY, nothing cut, when the node
    // is the root, its parent holds only that row or the row found no
    // longer names the node. A record of REFS_DAMAGE_LEAF_ROW cuts its key's
    // own row out of its leaf instead (the keys around it: the row before
    // and the row itself), nothing when the key has no row or its leaf
    // holds only that row. Answers OK then too, unless the record belongs
    // to a metadata allocation (REFS_NODE_UNREADABLE). The cut is undone
    // with the enclosing savepoint.
    api::status_t CutDamagedSubtree(CmsTrCtx* tr, CmsDamageRecord* record);
    // Moves the parent row holding the table's root to another parent under
    // a new key (CmsEmbeddedComposite::MoveToParent: refused with
    // REFS_NOT_SUPPORTED, nothing changed, when the new parent is the table
    // itself or of another nesting; undone by the transaction's rollback).
    // The root's pending bytes go into the row first; the table is then
    // listed dirty for write. REFS_NOT_SUPPORTED for a root not kept in a row.
    api::status_t MoveToParent(CmsTrCtx* tr, CmsTable* newParent, CmsEmbeddedComposite* newParentComposite,
                               const CmsRow& newKey);
    // The range of {start, length} keys (u64, u64 at the key's start) a cut
    // lost: from the end of the row before it (0 without one) to the end of
    // the cut row's separator, or keySpaceEnd for a keyless row.
    // REFS_INVALID_PARAMETER for keys too short to hold a range or a range
    // ending before it starts.
    static api::status_t DamagedRange(const CmsDamageRecord& record, uint64_t keySpaceEnd, uint64_t* start,
                                      uint64_t* length);
    // A value of the stored length is replaced in place (its node taken for
    // update); another length needs the row changes (REFS_NOT_SUPPORTED).
    api::status_t Update(CmsTrCtx* tr, const CmsRow& row) override;

    // From the root to the node of `level` and the lower bound of the key in
    // it (leftmost or rightmost without a key). *found: an exact row (or, at
    // an edge, any row). The node reference holds the node.
    // With a hint: a usable one answers without the walk (a keyed lookup of
    // the hinted row itself only when the key is that row's); a level-0 seek
    // leaves the position it reached in it, an unusable hint is cleared.
    api::status_t Seek(CmsTrCtx* tr, const CmsRow* key, CmsNodeRef* ref, uint32_t seekFlags, uint32_t level,
                       bool* found, CmsPositionHint* hint = nullptr);
    // Find with a position hint (REFS_SEEK_HINT_* modes in searchFlags).
    api::status_t FindHinted(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                             CmsPositionHint* hint);
    // Insert that leaves the new row's place in the hint: filled where the
    // row goes in, or by a lookup of the row when a split moved it. With a
    // REFS_INSERT_HINT_* mode in insertFlags the hint given first names the
    // place (TryPlaceHint); a place it cannot vouch for costs the walk.
    api::status_t InsertHinted(CmsTrCtx* tr, const CmsRow& row, uint32_t percent, uint32_t zeroTail,
                               uint32_t insertFlags, CmsPositionHint* hint);
    // The table's change stamp that hints are checked against.
    uint32_t HintStamp() const { return m_hintStamp; }
    // A cursor's next accepted row at a level.
    api::status_t CursorNextAt(CmsTrCtx* tr, CmsTableCursor* cursor, uint32_t level);
    // The header of a node just read against its reference: the four
    // addresses, version 2, "MSB+", the volume signature, and the composite's
    // identity when the body offset is below 8. REFS_CHECKSUM_MISMATCH.
    api::status_t CheckNodeHeader(CmsTrCtx* tr, const CmsNode* node, const uint8_t* data) const;
    // Lists the table in its group's dirty-table blocks (once), dirty for
    // write with REFS_DIRTY_FOR_WRITE.
    // The first time a table becomes dirty for write the volume counts it,
    // as a user table too when its group's object id is 0x500 or more, and
    // so does its group master.
    api::status_t MarkDirty(CmsTrCtx* tr, uint32_t flags);
    // Prepares the table for its first change in a transaction: enlisted,
    // listed dirty, its root's object-table rewrites reserved, and, unless
    // the transaction's mode says REFS_MODE_NO_PRELOAD, every node read for
    // update (copied) ahead so that the change itself never fails half-way
    // for want of a node. A node that cannot be read is left for the change
    // to meet. Undone on rollback (the touched flag as it was).
    api::status_t Touch(CmsTrCtx* tr);
    // Reads every node of the tree for update, leaves first, the root last,
    // inside a savepoint rolled back on failure.
    api::status_t PreloadForUpdate(CmsTrCtx* tr);
    // Records a node's cluster run to give back when the group is written:
    // added to the set, an undo record (17) pushed, the transaction's count
    // and, when asked, the group master's raised by its length. Rollback
    // takes the run out of the set and lowers the counts (not below 0).
    // counted: the run was counted in its containers' use when taken; the
    // others are marked REFS_EXTENT_UNCOUNTED, so their release leaves the
    // use counts alone.
    api::status_t RecordReleaseRun(CmsTrCtx* tr, CmsExtentSet* set, uint64_t start, uint64_t length,
                                   bool countInGroup, bool counted = true);
    uint64_t ReleaseRunClusters() const { return m_releaseRunClusters; }
    uint32_t DirtyMembers() const { return m_dirtyMembers; }
    // After a write-back: every listed table leaves the list (its reference dropped).
    void UnlistAll();
    // One table leaves this group's list (written back, or nothing left to
    // write); its reference goes. Nothing when it is not listed here.
    void Unlist(CmsBPlusTable* t);
    // Leaves the other group's list that holds it (nothing when unlisted,
    // or listed in its own: UnlistAll handles that).
    void LeaveList();
    // The table whose node cache and dirty-table list it shares (referenced).
    void JoinGroup(CmsBPlusTable* master);
    // When the volume lets go of the table, after its last write-back: the
    // master of the group it joined empties its list and the link goes.
    // The master may be a table whose root lies in a row of this one, or
    // list it, so that each held the other. Never while the group's list
    // may still hold tables this one's write-back writes.
    void LeaveGroup();
    // The group master: the end of the master links (a joined group's master
    // links to the master it joined).
    CmsBPlusTable* Master();
    // Sets (mark) or clears the pending marks of clusters [start, start +
    // count), chunk by chunk, creating the in-memory table on first use (the
    // table then listed dirty). Marking widens the transaction's marked
    // range. REFS_INVALID_PARAMETER when the range wraps; ERR_NOMEMORY.
    api::status_t MarkPendingRange(CmsTrCtx* tr, uint64_t start, uint64_t count, bool mark);
    // Deletes every pending row (the table stays).
    api::status_t DeletePending(CmsTrCtx* tr);
    CmsAvlTable* PendingMarks() const { return m_pending; }
    // The write generation after a write-back: the next value of the
    // process-wide counter every table draws from.
    uint64_t AdvanceGeneration();
    // Moves that counter on by `by` (tests reach values past 32 bits).
    static void SkipGenerations(uint64_t by);
    // The shape changed: seeks reading now restart.
    void BumpShapeVersion() { ++m_shape; }
    // A hint's position is taken from the transaction's cached leaf when
    // nothing in the table changed since it was recorded: OK with ref
    // holding it, REFS_UNSUCCESSFUL when the hint does not serve (the walk
    // then answers). A step to the next or previous row that does not sort
    // beyond the hinted one is a damaged leaf: REFS_DISK_CORRUPT.
    api::status_t TryHint(CmsTrCtx* tr, const CmsRow* key, CmsNodeRef* ref, uint32_t seekFlags,
                          const CmsPositionHint& hint, bool* found);
    // The place a hinted insert names for the row, held for update in ref,
    // when every step the update walk would take is shown done: the leaf is
    // the newest copy of this generation (so its path was taken for update),
    // the row fits without a split, its neighbours in the leaf bracket the
    // key, and a place at the leaf's edge is the table's edge. The root is
    // still read for update (reservation, a damaged table). False: walk.
    bool TryPlaceHint(CmsTrCtx* tr, const CmsRow& row, CmsNodeRef* ref, uint32_t hintMode,
                      const CmsPositionHint& hint, uint32_t length);
    void RecordHint(CmsTrCtx* tr, CmsNodeRef* ref, CmsPositionHint* hint);

    uint64_t RowCount() const { return m_rows; }
    uint64_t NodeCount() const { return m_nodes; }
    uint64_t Generation() const { return m_generation; }
    uint8_t Height() const { return m_height; }
    uint16_t DataChecksum() const { return m_dataChecksum; }
    uint32_t UsableBytes() const { return m_usable; }
    uint32_t DirtyCount() const { return m_dirtyCount; }
    const CmsDirtyTableBlock* DirtyBlocks() const { return m_blocks; }
    bool Listed() const { return m_listed; }
    CmsBPlusTable* ListedIn() const { return m_listedIn; }
    bool DirtyForWrite() const { return m_dirtyForWrite; }

private:
    // What a table leaving this list forgets: its listing, its touch and
    // user-dirty marks, and its share of the dirty count.
    void ForgetListing(CmsBPlusTable* t);
    RefsNodeRequest Request(uint8_t level) const;
    bool CompactRows() const;
    // Reads the child of row `index` of the parent node into *child;
    // checks the child's header and that its level is the parent's minus one.
    // Cuts the row of the record's node out of the parent node ref holds
    // (taken for update); *cut tells whether it happened, *at where the
    // row after it now is (the row count when none).
    api::status_t CutRow(CmsTrCtx* tr, CmsNodeRef* ref, CmsDamageRecord* record, bool* cut, uint32_t* at);
    // Moves the transaction's newest damage record into `record` (false: none).
    bool TakeMetDamage(CmsTrCtx* tr, CmsDamageRecord* record);
    // True when the child of the parent's row `index` is unreadable too;
    // its damage record then becomes `record`.
    bool NextUnreadable(CmsTrCtx* tr, CmsNodeRef* parent, uint32_t index, CmsDamageRecord* record);
    // Past the parent's last row: the next node at the cut node's level
    // (below the parent's right neighbour, however far up that one's
    // parent is), or a node on the way to it, when unreadable; its record taken.
    bool FirstChildOfNextUnreadable(CmsTrCtx* tr, const CmsNodeView& parent, CmsDamageRecord* record);
    // Whether the descent from child `index` of `view` along first rows
    // down to `level` meets an unreadable node (its record kept in tr).
    bool FirstDescendantUnreadable(CmsTrCtx* tr, const CmsNodeView& view, uint32_t index, uint32_t level);
    // A leaf-row record named by the row before it names the row after
    // that one by its own key (REFS_NOT_FOUND or the walk's end: none).
    api::status_t KeyAfter(CmsTrCtx* tr, CmsDamageRecord* record);
    // Keeps a damage record for the child of row `index` of the parent.
    void NoteDamage(CmsTrCtx* tr, const CmsNodeView& parent, uint32_t index, const CmsRow& row, uint64_t address);
    api::status_t ReadChildOf(CmsTrCtx* tr, const CmsNodeView& parent, uint32_t index, uint64_t* upperBound,
                              CmsNodeRef* child, bool forUpdate);
    api::status_t Descend(CmsTrCtx* tr, const CmsRow* key, CmsNodeRef* ref, uint32_t seekFlags, uint32_t level,
                          bool* found);
    // From the node reference's position one row on (crossing nodes).
    api::status_t StepCursor(CmsTrCtx* tr, CmsTableCursor* cursor, CmsNodeRef* ref, uint32_t level);
    api::status_t DescendEdge(CmsTrCtx* tr, CmsNodeRef* ref, uint32_t index, uint32_t level, bool forward);
    api::status_t SetPosition(CmsNodeRef* ref, int64_t index);
    // Reads the children of every row of an inner node for update, and theirs.
    api::status_t PreloadChildren(CmsTrCtx* tr, const uint8_t* data, uint32_t bytes);
    // Undoes a root-data write (12), a row rewritten in place (7), a
    // checksum-kind change (21), root attributes (24) or external root data
    // (29) from the bytes its record kept.
    api::status_t RollbackRecord(CmsTrCtx* tr, CmsUndoRecord* record);
    // Root attributes (24) and external root data (29); false for other types.
    bool RollbackOutsideRoot(const CmsUndoRecord* record);
    void UndoReleaseRun(CmsTrCtx* tr, const CmsUndoRecord* record);
    // The node's copy of this table's generation when it has one, else the node.
    CmsNode* NewestNode(const CmsNode* node) const;
    uint8_t* NodeData(const CmsNode* node) const { return NewestNode(node)->data; }
    // The bytes of a node's block: the root's own size for a root kept in a parent row.
    uint32_t BytesOf(const CmsNode* node) const;
    // Makes a record's rollback leave the write pins of the nodes it holds.
    static void LeavePins(CmsUndoRecord* record);
    // Undo of bytes inside a node changed in this generation (7), restored
    // as they were on rollback, which leaves the node's write pin alone;
    // `hold` (may be null) keeps its nodes allocated while the record lives.
    api::status_t SaveBytes(CmsTrCtx* tr, const CmsNodeRef* hold, const uint8_t* at, uint32_t length);
    // Undo of a node's whole body (7), restored as it was on rollback; the
    // record holds the node and leaves its pins, as SaveBytes.
    api::status_t SaveNode(CmsTrCtx* tr, const CmsNodeRef& ref);
    // Undo of the row and node counts, height and data checksum kind (type
    // 4 before an insert, 2 before a delete).
    api::status_t SaveCounters(CmsTrCtx* tr, uint32_t type);
    // Restores the counts from such a record; false for other records.
    bool RollbackCounters(const CmsUndoRecord* record);
    api::status_t PlaceRow(CmsTrCtx* tr, const CmsRow& row, uint32_t percent, uint32_t zeroTail, uint64_t* nextFree,
                           CmsPositionHint* hint, const CmsPositionHint* from, uint32_t hintMode);
    // Numeric keys of {start, length} ranges.
    bool RangeKeys() const;
    // *past: a range row going last in the leaf `leaf` holds ends beyond the
    // last number its parent row leads to (*bound).
    api::status_t PastUpperBound(CmsTrCtx* tr, const CmsNodeRef& leaf, const CmsRow& row, uint64_t* bound,
                                 bool* past);
    // Undo of a raised range key (8): the row as it was and its index in
    // the node, put back by the rollback; false for other records.
    api::status_t SaveRaisedRow(CmsTrCtx* tr, const CmsNodeRef& ref, uint32_t index, const uint8_t* record,
                                uint32_t size);
    bool RollbackRaisedRow(const CmsUndoRecord* record, api::status_t* st);
    // Raises the key of the row leading to the range row's leaf, on every
    // level above it where that key ends before the row does, to {the row's
    // last number, 1}. REFS_OVERLAP, nothing raised, when the row reaches
    // the first number of the row after it (past the leaf's `bound`).
    api::status_t RaiseRangeKeys(CmsTrCtx* tr, const CmsRow& row, uint64_t bound);
    // Splits the node of ref for a record going to position `at`: the left
    // part stays, the right part moves to a new node. *separator receives
    // the row (key + reference to the left node) for the parent, right the
    // new node's addresses, which the parent's row for the node now takes.
    api::status_t SplitNode(CmsTrCtx* tr, CmsNodeRef* ref, const uint8_t* record, uint32_t length, uint32_t at,
                            uint32_t percent, uint8_t* separator, uint32_t* separatorLength, uint64_t right[4]);
    // The root's rows move to a new child; the root keeps one keyless row to it.
    api::status_t GrowRoot(CmsTrCtx* tr, CmsNodeRef* root);
    api::status_t MarkRowDead(CmsNodeRef* ref, uint32_t index);
    api::status_t Rebalance(CmsTrCtx* tr, const CmsRow& key);
    // Whether a delete leaves underfull leaves to the write-back.
    bool QueuesMerges(const CmsTrCtx* tr, uint32_t deleteFlags) const;
    // Queues the leaf of ref when it is underfull or empty; `key`, a key of a
    // row it held, finds it again once it is empty.
    api::status_t QueueIfUnderfull(CmsNodeRef* ref, const CmsRow& key);
    // Queues a leaf (held while queued) once; queued already, it takes the key.
    api::status_t QueueLeaf(CmsNode* node, const CmsRow& key);
    // Queues again a leaf whose dequeuing is rolled back; false for other records.
    bool RollbackDequeued(const CmsUndoRecord* record);
    void DropQueue();
    // Merges the node of `key` at `level` with its neighbour on the left
    // (right false) or right. REFS_NO_SIBLING, REFS_NO_FIT when it cannot.
    api::status_t MergeWithSibling(CmsTrCtx* tr, const CmsRow& key, uint32_t level, bool right);
    // The root (at level + 1) holding a single row takes the rows of that
    // child when they fit 80 % of it. *done tells whether it happened.
    api::status_t CollapseRoot(CmsTrCtx* tr, const CmsRow& key, uint32_t level, bool* done);
    // The old places of the dirty nodes below an inner node.
    api::status_t PendingChildren(CmsTrCtx* tr, const uint8_t* data, uint32_t bytes, uint32_t depth,
                                  std::vector<RefsNodeLocation>* out);
    // Lists the dirty nodes below an inner node, children before their
    // parent, each parent row taking its child's new reference (the old one
    // of a moved child saved first in *rewritten).
    struct RewrittenReference;
    // A node the write-back writes, and the node whose place it leaves.
    struct NodeWrite {
        CmsNode* older;
        CmsNode* node;
    };
    api::status_t WriteChildren(CmsTrCtx* tr, uint8_t* data, uint32_t bytes, uint32_t depth,
                                std::vector<RewrittenReference>* rewritten, std::vector<NodeWrite>* writes);
    // Writes the list, sorted by cluster address when short enough; a
    // failure puts the volume into its failed state.
    static api::status_t WriteNodeList(CmsTrCtx* tr, std::vector<NodeWrite>* writes, uint32_t* written);
    // A write-back of one or more tables of a group: each table is prepared
    // in turn (its changed nodes' new references in their parents, a root
    // kept in a row put back into that row), then the nodes of all of them
    // are written as one list, then each table is settled in the order it
    // was prepared.
    struct PreparedWrite;
    struct GroupWrite;
    // Prepares this table into the group; on failure nothing of it is
    // listed and its references are put back.
    api::status_t PrepareWrite(CmsTrCtx* tr, GroupWrite* group);
    // Writes every prepared table's nodes. A failed write puts the volume
    // into its failed state and every prepared table is given up.
    static api::status_t WriteGroupNodes(CmsTrCtx* tr, GroupWrite* group, uint32_t* written);
    // After the group's nodes are on disk: the new root recorded, the old
    // places noted, the generation advanced.
    api::status_t FinishWrite(CmsTrCtx* tr, PreparedWrite* p, uint8_t* reference, uint32_t* length);
    // A prepared table whose nodes did not reach the disk.
    void AbandonWrite(CmsTrCtx* tr, PreparedWrite* p, api::status_t st);
    CmsDirtyTableEntry* WriteRecordEntry() const { return m_listed && m_listedIn ? m_listedEntry : nullptr; }
    // A delegated or row-kept table with nothing queued merges underfull
    // leaves at once (the rebalancing step has nothing to do).
    bool MergesAtOnce() const;
    // Fills the write record's flags as the write-back starts.
    void FillWriteRecord(CmsDirtyTableEntry* record) const;
    void ReleaseAfterWrite(CmsTrCtx* tr, uint32_t flags, uint32_t written);
    // The held roots of the group's master and of every table its list holds.
    void ReleaseGroupNodes(CmsTrCtx* tr);
    // A failed write-back releases this table's and its group's cached
    // nodes (changes not yet written stay cached) and answers st.
    api::status_t ReleaseAfterError(CmsTrCtx* tr, api::status_t st);
    // A failed write-back puts the references back, the last rewritten first.
    static void PutBackReferences(const std::vector<RewrittenReference>& rewritten);
    // Whether the node holding `data` was changed in this generation.
    bool Dirty(const CmsNode* node) const;
    // The composite puts a changed root where it lives; on failure the
    // records since mark are rolled back.
    api::status_t SettleRoot(CmsTrCtx* tr, CmsUndoRecord* mark);
    class Undo;
    void HoldRoot(CmsTrCtx* tr, CmsNode* node, uint8_t* data);
    void DropRoot();

    CmsCompositeBase* m_composite;
    CmsUndoOwner* m_undo = nullptr;
    uint64_t m_identity[2]{};
    uint64_t m_rows = 0, m_nodes = 0;
    // Never one an earlier table had: a table opened again over nodes its
    // predecessor wrote, still cached with that generation's write pin,
    // must copy them before it changes them.
    uint64_t m_generation;
    uint64_t m_serial = 0;     // tags the cached buffers this table reads
    uint8_t m_height = 0;
    uint16_t m_childChecksum = 2, m_dataChecksum = 0;
    uint32_t m_usable = 0;
    uint32_t m_shape = 0;
    uint32_t m_shapeWritten = 0;   // m_shape at the last write-back
    uint32_t m_hintStamp = 1;
    CmsAvlTable* m_pending = nullptr;
    // External root data: the bytes of this table's own row in its parent,
    // so they stay with the table when groups join.
    uint8_t* m_external = nullptr;
    uint32_t m_externalLength = 0, m_externalCapacity = 0;
    uint8_t m_attributes[16]{}, m_savedAttributes[16]{};
    CmsNode* m_root = nullptr;    // held while the table may hand out its root data
    // Leaves queued for rebalancing, each held and once, with the key of the
    // row last deleted from it.
    struct QueuedLeaf {
        CmsNode* node;
        std::vector<uint8_t> key;
    };
    std::vector<QueuedLeaf> m_queue;
    // An old place and the composite that gives it back: null for the
    // table's own, else the node placer of a table whose root lives in a
    // row below this table (a reference held).
    struct PlaceNote {
        RefsNodeLocation where;
        CmsCompositeBase* from;
    };
    // Places of nodes moved by write-backs since the last checkpoint, those
    // the last checkpoint holds back, and those handed over by tables whose
    // roots live in this table's rows (see kRowRootPlaceNotes).
    std::vector<PlaceNote> m_moved, m_held, m_rowPlaces;
    // After a successful write-back: handed-over places become moved ones,
    // and a table whose root lives in an on-disk parent's row hands its
    // moved places on to that parent.
    void SettlePlaces();
    // The row holding this table's root is gone (its deletion committed):
    // nothing reaches the table's nodes any more. The places of every node
    // below the root as last kept, and every place the table still notes,
    // go to the parent as handed over, so that the parent's write-back
    // putting the deletion on disk gives them back; the table's nodes are
    // thrown away. Done once; a table without a parent row keeps them.
    void GiveBackTree(CmsTrCtx* tr);
    // The places of every node below the node `data` (not its own).
    api::status_t CollectTreePlaces(CmsTrCtx* tr, const uint8_t* data, uint32_t bytes, uint32_t depth,
                                    std::vector<PlaceNote>* out);
    // The composite puts a changed root where it lives; a table whose root
    // lives in a row of an on-disk table, or whose reference such a row
    // records, is then listed with the parent's group, so the checkpoint
    // writer finds it (WriteRowKeptTables). Not in
    // its own group: the parent would join it there, and each would hold
    // the other.
    api::status_t RootBytesChanged(CmsTrCtx* tr);
    // Puts the table on g's dirty-table list (referenced); ERR_NOMEMORY.
    api::status_t ListIn(CmsBPlusTable* g);
    // Moves a listed table into group g's list, keeping its marks.
    api::status_t MoveListing(CmsBPlusTable* g);
    // The on-disk table whose row holds this table's root (the copy in
    // service of a failover parent), or null.
    CmsBPlusTable* RowParent() const;
    // The on-disk table whose row records this table's root reference (an
    // object table's copy in service), or null.
    CmsBPlusTable* RecordParent() const;
    // Drops the notes from index `from` on, with the references they hold.
    static void DropNotes(std::vector<PlaceNote>* notes, size_t from);
    void NoteMovedPlace(const CmsNode* older, const CmsNode* newest);
    // A node a merge, a collapse or an empty node's removal took out of the
    // tree: its place (and, for a copy not written yet, the place it was
    // copied from) goes back like a moved node's, unless rolled back.
    api::status_t NoteRemovedNode(CmsTrCtx* tr, const CmsNode* node);
    // Leaves an insert left with adjoining rows, each held and once, with
    // the key of the row inserted last (it finds the leaf again).
    std::vector<QueuedLeaf> m_joinQueue;
    CmsRowJoiner* m_joiner = nullptr;   // the one joining, first of the listed joiners
    // After an insert into a table with REFS_BTABLE_JOIN_ROWS: queues the
    // row's leaf when the row continues its neighbour there or is continued.
    api::status_t NoteAdjoining(CmsTrCtx* tr, const CmsRow& row);
    void DropJoinQueue();
    // Undoes a record of NoteRemovedNode; false for other records.
    bool RollbackRemovedPlaces(const CmsUndoRecord* record);
    std::unordered_map<const CmsNode*, size_t> m_queued;
    uint8_t* m_rootData = nullptr;
    // The group's dirty-table list, kept by the group master.
    CmsBPlusTable* m_master = this;
    CmsDirtyTableBlock* m_blocks = nullptr;
    CmsDirtyTableBlock* m_currentBlock = nullptr;
    uint32_t m_dirtyCount = 0;
    uint32_t m_dirtyMembers = 0;  // members made dirty for write (on the master)
    uint64_t m_releaseRunClusters = 0;   // node clusters to give back (on the master)
    bool m_listed = false, m_dirtyForWrite = false;
    CmsBPlusTable* m_listedIn = nullptr;   // the group whose list holds it
    // Its entry there (its write record) and the block holding it. Entries
    // never move while listed: joining groups splices whole blocks, and a
    // block goes only once empty.
    CmsDirtyTableEntry* m_listedEntry = nullptr;
    CmsDirtyTableBlock* m_listedBlock = nullptr;
};

} // namespace VORN
