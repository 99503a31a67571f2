// One NTFS index B+ tree (a directory's $I30 or a view index) opened on a
// file record: the $INDEX_ROOT in the record, "INDX" blocks in
// $INDEX_ALLOCATION cached as pinned nodes, key search through a collation
// callback and walks in key order or in storage order.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fslib/ntfs.h"
#include "fslib/ntfsattr.h"
#include "fslib/rbtree.h"

namespace VORN {

class CAttribute;
class CFileRecord;
class CRangeList;

// $INDEX_ROOT value.
inline constexpr uint32_t NTFS_IR_TYPE = 0;
inline constexpr uint32_t NTFS_IR_COLLATION = 4;
inline constexpr uint32_t NTFS_IR_BLOCK_SIZE = 8;
inline constexpr uint32_t NTFS_IR_BLOCK_UNITS = 12; // u8
inline constexpr uint32_t NTFS_IR_HEADER = 16;      // the node header of the root
// Node header (root value + 16, block + 24).
inline constexpr uint32_t NTFS_IH_ENTRIES = 0;
inline constexpr uint32_t NTFS_IH_LENGTH = 4;
inline constexpr uint32_t NTFS_IH_ALLOCATED = 8;
inline constexpr uint32_t NTFS_IH_FLAGS = 12;
// "INDX" block.
inline constexpr uint32_t NTFS_INDX_SIGNATURE = 0x58444E49;
inline constexpr uint32_t NTFS_INDX_VCN = 16; // u64
inline constexpr uint32_t NTFS_INDX_HEADER = 24;
// Index entry.
inline constexpr uint32_t NTFS_IE_REFERENCE = 0; // u64 file reference ($I30)
inline constexpr uint32_t NTFS_IE_LENGTH = 8;
inline constexpr uint32_t NTFS_IE_KEY_LENGTH = 10;
inline constexpr uint32_t NTFS_IE_FLAGS = 12;
inline constexpr uint32_t NTFS_IE_KEY = 16;
inline constexpr uint16_t NTFS_IE_SUBNODE = 0x1;
inline constexpr uint16_t NTFS_IE_LAST = 0x2;
inline constexpr uint32_t NTFS_NO_SUBNODE = 0xFFFFFFFF;
// Collation rules.
inline constexpr uint32_t NTFS_COLLATE_FILE_NAME = 1;
inline constexpr uint32_t NTFS_COLLATE_ULONG = 0x10;
inline constexpr uint32_t NTFS_COLLATE_SECURITY_HASH = 0x12;
inline constexpr uint32_t NTFS_COLLATE_ULONGS = 0x13;
// Levels of blocks below the root that a path holds; deeper trees (and
// sub-node cycles) are refused as inconsistent.
inline constexpr uint32_t NTFS_INDEX_MAX_DEPTH = 20;

struct NtfsCollation {
    const uint16_t* upcase;
    uint8_t caseSensitive;
    uint8_t rawName; // the search key is bare UTF-16 units (key length in units)
};
// Search key versus entry key: negative, 0 or positive.
using NtfsCollateFn = int32_t (*)(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey,
                                  uint32_t entryKeyLength, const NtfsCollation* context);
int32_t CollateFileName(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const NtfsCollation*);
int32_t CollateUlong(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const NtfsCollation*);
int32_t CollateSecurityHash(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const NtfsCollation*);
int32_t CollateUlongs(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const NtfsCollation*);
int32_t CollateReparseKey(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const NtfsCollation*);

// One cached index block.
struct NtfsIndexNode {
    RbNode link; // first: the cache tree's
    uint32_t vcn;
    NtfsListLink list;
    uint8_t* block;
    uint8_t dirty;
    uint32_t pins;
};

// The node of a link in the index's node list.
inline NtfsIndexNode* IndexNodeOfLink(NtfsListLink* l) {
    return reinterpret_cast<NtfsIndexNode*>(reinterpret_cast<uint8_t*>(l) - offsetof(NtfsIndexNode, list));
}

// A search position: the blocks below the root and the entry in each.
struct NtfsIndexPath {
    uint32_t count;
    uint32_t changes;
    NtfsIndexNode* nodes[NTFS_INDEX_MAX_DEPTH];
    uint8_t* entries[NTFS_INDEX_MAX_DEPTH];
};
// Unpins the path's nodes and empties it; the former count.
uint32_t IndexPathRelease(NtfsIndexPath* path);

class CNtfsIndex {
public:
    CNtfsIndex(api::IMemoryManager* mm, CFileSystemNtfs* volume, NtfsCollateFn collate, uint8_t minimumKey);
    ~CNtfsIndex() { Destroy(); }
    CNtfsIndex(const CNtfsIndex&) = delete;
    CNtfsIndex& operator=(const CNtfsIndex&) = delete;

    api::status_t Load(CFileRecord* record, const uint16_t* name, uint32_t nameLength);
    // Closes the allocation and bitmap attributes and drops the cache.
    void Close();
    // Close, both paths, the entry array and the root attribute.
    void Destroy();
    void ReleaseNodes();
    api::status_t ReadNode(uint32_t vcn, uint8_t* buffer);
    // flags bit 0: a new block that is not read.
    api::status_t GetNode(uint32_t vcn, NtfsIndexNode** out, uint32_t flags);
    void PutNode(NtfsIndexNode* node);
    api::status_t WriteNode(NtfsIndexNode* node, bool keepProtected);
    // The entry equal to the key (comparison 0) or the leftmost greater one
    // (comparison -1); null for a malformed node.
    uint8_t* SearchNode(uint8_t* header, const uint8_t* key, uint32_t keyLength, const NtfsCollation* context,
                        int32_t* comparison);
    api::status_t Lookup(const uint8_t* key, uint32_t keyLength, const NtfsCollation* context, int32_t* comparison,
                         uint8_t** entry);
    // Key order; *entry null starts, null comes back at the end.
    api::status_t NextEntry(uint8_t** entry);
    // Storage order: root entries, then the blocks in use in VCN order.
    api::status_t ScanNext(uint8_t** entry, uint64_t* position);
    api::status_t FindByScan(const uint8_t* key, uint32_t keyLength, const NtfsCollation* context,
                             int32_t* comparison, uint8_t** entry);
    api::status_t CountEntries(uint8_t* empty, uint32_t* directories, uint32_t* files);
    api::status_t ChangeRootFlags(uint16_t set, uint16_t clear);
    bool IsDirty();
    void ClearDirty();

    // The collation context of this volume (case sensitivity from the mount flags).
    NtfsCollation Context(bool rawName) const;
    uint8_t* GetRootHeader() const;
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint8_t GetVcnShift() const { return m_vcnShift; }
    bool IsLarge() const { return m_allocation != nullptr; }
    const NtfsIndexPath* GetPath() const { return &m_path; }
    uint8_t* GetRootEntry() const { return m_rootEntry; }
    CFileRecord* GetFileRecord() const { return m_record; }

    // The first entry of a node header, or the one after e; null when it
    // leaves the node (malformed).
    static uint8_t* FirstEntry(uint8_t* header);
    static uint8_t* NextInNode(uint8_t* header, uint8_t* e);

private:
    bool ValidKey(const uint8_t* e) const;
    uint8_t* NodeHeader(uint32_t depth) const;
    api::status_t Push(uint8_t* e, uint8_t** first);
    api::status_t ScanBlock(uint32_t block, uint8_t** entry, uint64_t* position, uint8_t* from);
    bool BlockInUse(uint32_t block, bool* used);

    api::IMemoryManager* m_memMgr;
    CFileSystemNtfs* m_volume;
    NtfsCollateFn m_collate;
    uint8_t m_minimumKey;
    CFileRecord* m_record = nullptr;
    CAttribute* m_root = nullptr;
    CAttribute* m_allocation = nullptr;
    CAttribute* m_bitmap = nullptr;
    uint32_t m_blockSize = 0;
    uint8_t m_blockShift = 0;
    uint8_t m_unitsShift = 0;
    uint8_t m_vcnShift = 0;
    uint8_t** m_entries = nullptr;
    uint32_t m_entryCapacity = 0;
    RbNode* m_cache = nullptr;
    NtfsListLink m_nodes;
    NtfsIndexPath m_path{};
    NtfsIndexPath m_deletePath{};
    uint8_t* m_rootEntry = nullptr;
    uint64_t m_units = 0;
    // m_units from the allocation's data size (0 without one).
    void CountUnits();
    NtfsIndexNode* m_scanNode = nullptr;

    // --- changes: insertion, flush and directory entries ---
public:
    // ERR_INVALIDARG for a key below the minimum size, ERR_ALREADYEXISTS when
    // present. Without lookup the position of the preceding Lookup is used.
    api::status_t Insert(const uint8_t* entry, const NtfsCollation* context, bool lookup);
    // The entry placed in the node (before an equal key), null without room.
    uint8_t* InsertIntoNode(uint8_t* header, const uint8_t* entry, uint8_t* position, const NtfsCollation* context);
    api::status_t InsertIntoRoot(const uint8_t* entry, uint8_t* position, const NtfsCollation* context);
    api::status_t InsertIntoBlock(const uint8_t* entry, const NtfsCollation* context, uint32_t level);
    // Root, allocation and bitmap headers into the file record.
    api::status_t SaveAttributes();
    // Dirty blocks written, the root's allocated length trimmed to its
    // entries, the attributes saved; the first failure is returned and the
    // failed blocks stay dirty.
    api::status_t Flush();
    // A $FILE_NAME value's entry (and the DOS name's, removed again with the
    // first when it fails); ERR_NAMETOOLONG for an empty name.
    api::status_t InsertFileName(uint64_t reference, const uint8_t* fileName, bool lookup, const uint8_t* dosName);
    // A free block of the allocation (the first clear bitmap bit, else one
    // more block at the end); its bit is set by the caller.
    api::status_t AddAllocation(uint32_t* vcn);
    // The default entry (owner id 1) of a new "$Q" quota index, stamped with time.
    api::status_t InsertDefaultQuota(uint64_t time);

    // --- deletion ---
    // Removes the entry of the key; ERR_NOFILEEXISTS when it is absent.
    api::status_t Delete(const uint8_t* key, uint32_t keyLength, const NtfsCollation* context);
    // Removes the current entry (left by Lookup or a walk): a node entry is
    // replaced by its successor from below, a leaf that loses its last key
    // is freed and the entry above it placed again; an index left without
    // keys becomes small. The path is empty afterwards.
    api::status_t RemoveEntry(const NtfsCollation* context);
    // Moves the first key below entry's sub-node out of its block into
    // *copy (allocated, with a sub-node slot; null when the sub-tree holds
    // no key). A leaf emptied by it stays on the second path.
    api::status_t TakeSuccessor(uint8_t* entry, uint8_t** copy);
    // Releases the blocks below entry's sub-node (bits cleared); with trim
    // the allocation is cut when they were the last ones.
    api::status_t FreeSubtree(uint8_t* entry, bool trim);
    // The node (null: the root) holding an entry whose sub-node is vcn,
    // searched from node down; *found false when none does. A found block
    // comes back pinned.
    api::status_t FindParent(uint32_t vcn, NtfsIndexNode* node, NtfsIndexNode** parent, bool* found);
    // Cuts $INDEX_ALLOCATION after the last block in use and $BITMAP to match.
    api::status_t TrimAllocation();
    // Fills the unused tail of every block in use (fill null: zeros where
    // not zero already) and writes the blocks changed; ERR_USERBREAK when
    // the sink asks to stop.
    api::status_t WipeBlockSlack(api::IMessage* sink, void* fillContext, NtfsFillCallback fill, uint32_t* changed);
    // The directory entry of a $FILE_NAME value (null: the current entry);
    // ERR_NOFILEEXISTS when absent.
    api::status_t DeleteFileName(const uint8_t* fileName);
    // Brings the entry of the name (found by its units) in line with the
    // given duplicated information (56 bytes), record number and name
    // space, each optional; checkOnly only tells whether the entry exists.
    // ERR_INVALIDARG when the name is absent.
    api::status_t UpdateFileName(const uint8_t* fileName, bool checkOnly, const uint8_t* duplicated,
                                 const uint32_t* recordNumber, const uint8_t* nameSpace);

    // --- record moves ---
    // Calls callback for every entry with a key in the root and in every
    // block in use (storage order); nodes whose entries the callback
    // changed are written (the root through the file record).
    using EntryCallback = api::status_t (*)(uint8_t* entry, void* context, bool* changed);
    api::status_t ForEachEntry(EntryCallback callback, void* context);
    // The entries of a $FILE_NAME value (and of its DOS partner when given)
    // name record number; dryRun only checks that they exist.
    api::status_t RenumberFileName(const uint8_t* fileName, const uint8_t* dosName, uint32_t number, bool dryRun);
    // $O: the entry of id names record number (sequence kept);
    // ERR_INCONSISTENT when the id is not listed.
    api::status_t RenumberObjId(const uint8_t id[16], uint32_t number, bool dryRun);
    // $R: the key (tag, old reference) becomes (tag, number with the old
    // sequence), re-inserted so that the keys stay in order;
    // ERR_INCONSISTENT when it is not listed.
    api::status_t RenumberReparse(uint32_t tag, uint64_t reference, uint32_t number, bool dryRun);

private:
    // Takes entry out of the node at header (no checks on what it points to).
    static void CutEntry(uint8_t* header, uint8_t* entry);
    // The root's value shrinks (or grows) to its entries.
    api::status_t FitRoot();
    // The path from the root down to the emptied leaf; chain holds the
    // block VCNs believed to lead there, checked and else searched for.
    api::status_t PathTo(const uint32_t* chain, uint32_t count);
    // The leaf at the end of the path has lost its last key: the keyless
    // blocks above it are freed and the entry that pointed to them placed again.
    api::status_t Rebalance(const NtfsCollation* context);
    // Every key is gone: back to a small index without allocation and bitmap.
    api::status_t MakeSmall();
    api::status_t FreeSubtreeAt(uint8_t* entry, uint32_t depth, uint32_t* budget);
    api::status_t FindParentAt(uint32_t vcn, NtfsIndexNode* node, NtfsIndexNode** parent, bool* found, uint32_t depth,
                               uint32_t* budget);
    uint32_t BlockCount() const;
    // The root's entries move into a new block below a root that keeps
    // only its last entry; then entry goes in.
    api::status_t PushRootDown(const uint8_t* entry, const NtfsCollation* context);
    // Splits a full block: the lower half goes to a new block on the left
    // and the median, pointing to it, one level up.
    api::status_t Split(NtfsIndexNode* node, const uint8_t* entry, const NtfsCollation* context, uint32_t level);
    // Clears a block and gives it its header and a last entry (with child
    // as sub-node unless all ones); its node header.
    uint8_t* BuildBlock(NtfsIndexNode* node, uint32_t vcn, uint64_t child);

    // --- checking (the checker's folder pass) ---
public:
    // Opens the index of the root header in record with strict checks,
    // classifies it (collation and key shape), walks the whole tree and
    // rebuilds in memory the bitmap of the blocks it reaches. A malformed
    // root comes back as *unusable (status OK); the caller recreates it.
    api::status_t LoadChecked(CFileRecord* record, const uint8_t* rootHeader, bool fix, api::IMessage* sink,
                              const char* description, bool* unusable, bool* changed, uint64_t* highestLsn);
    // Brings $BITMAP in line with the bitmap LoadChecked rebuilt.
    api::status_t CheckBitmap(api::IMessage* sink, bool fix, const char* description, bool* changed);
    // Verifies the key order; with fix rebuilds an index out of order (or
    // any index when forced), dropping duplicate keys unless allowed.
    api::status_t CheckSortOrder(bool duplicates, bool fix, api::IMessage* sink, bool force, const char* description,
                                 bool* changed);
    // Every entry against the record it names (reported to the volume's
    // hook as an index entry seen); bad entries are removed with fix.
    api::status_t CheckEntries(bool fix, api::IMessage* sink, bool reportMinor, const char* description,
                               bool* changed);
    // The "$O" index of $ObjId against the records that carry an object id
    // (taken out of objIds as their entries check out; the rest get entries).
    api::status_t CheckObjIdEntries(bool fix, api::IMessage* sink, CRangeList* objIds, const char* description,
                                    bool* changed);
    // The "$Q" index of $Quota: the default entry (owner id 1) is there.
    api::status_t CheckDefaultQuota(bool fix, api::IMessage* sink, const char* description, bool* changed);
    // Zeroes the LSN of every block in use; ERR_USERBREAK when the sink
    // (optional) asks to stop.
    api::status_t ResetLsns(api::IMessage* sink);
    // The kind LoadChecked found (NTFS_INDEX_KIND_*).
    uint8_t GetKind() const { return m_kind; }

private:
    api::status_t CheckNode(uint8_t* header, uint32_t space, bool fix, api::IMessage* sink, const char* description,
                            bool* unusable, bool* changed, bool* anyChange, uint64_t* highestLsn);
    void PrintCorrecting(api::IMessage* sink, const char* description);
    const char* IndexNameText(char* buffer) const;
    const uint16_t* IndexName(uint32_t* length) const;
    // A $BITMAP made from the rebuilt bits replaces the file's.
    api::status_t ReplaceBitmap(const uint8_t* old);
    // Removes the current entry of a walk in key order; *entry becomes the
    // next one to examine (null at the end).
    api::status_t RemoveCurrent(uint8_t** entry, const NtfsCollation* context);
    uint8_t m_kind = 6;
    uint8_t* m_checkBits = nullptr; // the rebuilt block bitmap while checking
    uint32_t m_checkBitsSize = 0;
    uint64_t m_checkBlocks = 0;
};

// Kinds of index the checker tells apart.
inline constexpr uint8_t NTFS_INDEX_KIND_ULONG = 0;     // $SII, $Q of $Quota
inline constexpr uint8_t NTFS_INDEX_KIND_HASH = 1;      // $SDH
inline constexpr uint8_t NTFS_INDEX_KIND_REPARSE = 2;   // $R of $Reparse
inline constexpr uint8_t NTFS_INDEX_KIND_OBJID = 3;     // $O of $ObjId
inline constexpr uint8_t NTFS_INDEX_KIND_SID = 4;       // $O of $Quota
inline constexpr uint8_t NTFS_INDEX_KIND_FILE_NAME = 5; // $I30
inline constexpr uint8_t NTFS_INDEX_KIND_OTHER = 6;

// Quota owner keys (SIDs): shorter first, then bytes compared as signed.
int32_t CompareSidKeys(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                       const NtfsCollation* context);

} // namespace VORN
