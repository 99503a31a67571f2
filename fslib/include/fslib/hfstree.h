// The HFS+ B-tree engine: one CTreeHfs per tree file of a volume (extents
// overflow id 3, catalog id 4, attributes id 8). The header record is kept in
// host order, nodes are cached by number and written back in node order;
// keys and records cross the node boundary through the tree's converters.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"
#include "fslib/hfsformat.h"
#include "fslib/rbtree.h"
#include "fslib/runlist.h"

namespace VORN {

// What a tree needs of its volume: the log, the host-order volume header,
// and the fork operations on the tree file.
class IHfsTreeHost {
public:
    virtual api::ILog* GetTreeLog() = 0;
    virtual const HfsVolumeHeader* GetTreeVolumeHeader() = 0;
    // Fork data of the tree file in the volume header.
    virtual const HfsForkData* GetTreeFork(uint32_t fileId) = 0;
    // Reads or writes length bytes at a byte offset of the tree file; *done
    // gets the bytes moved.
    virtual api::status_t TreeForkIo(uint32_t fileId, CRunList* runs, bool write, uint64_t offset, void* buffer,
                                     uint32_t length, uint32_t* done) = 0;
    // Writes zeros over a byte range of the tree file.
    virtual api::status_t TreeFillFork(uint32_t fileId, CRunList* runs, uint64_t offset, uint64_t length) = 0;
    // Sets the tree file's size (inside a volume transaction); clump is the
    // growth step in bytes.
    virtual api::status_t TreeResizeFork(uint32_t fileId, CRunList* runs, uint64_t newSize, uint32_t clump) = 0;
    // Free allocation blocks of the volume.
    virtual uint64_t GetTreeFreeBlocks() = 0;
    // Commits the journal's pending transaction and stops journaling for a
    // tree extension; true when the journal was on.
    virtual bool SuspendTreeJournal() = 0;
    virtual void ResumeTreeJournal(bool wasOn) = 0;

protected:
    ~IHfsTreeHost() = default;
};

struct HfsNode {
    RbNode rb;
    uint32_t number;
    HfsNode* dirtyPrev;
    HfsNode* dirtyNext;
    bool onDirtyList;
    int32_t useCount;
    uint8_t* data;
    bool dirty;
    // The offset table passed CheckTable and only the tree's own record
    // moves, which keep it sound, changed it since; a read or any other
    // change marked dirty clears it.
    bool tableChecked;
    uint32_t size; // bytes of data
    // Clean and unreferenced, kept for the next request on the kept list.
    bool kept;
    // On the kept list when kept, else on the active list (in use, dirty,
    // or released since the last flush).
    HfsNode* listPrev;
    HfsNode* listNext;
};

inline constexpr uint32_t HFS_PATH_HEIGHTS = 16; // heights 1 to 16
inline constexpr uint32_t HFS_TREE_NO_CLUMP = 0xFFFFFFFF;

struct HfsTreePath {
    struct Entry {
        HfsNode* node;
        int32_t index;
    };
    uint32_t level = 0;
    uint32_t generation = 0;
    bool valid = true;
    Entry entries[HFS_PATH_HEIGHTS + 1] = {};
};

struct HfsTreeReservation {
    uint32_t count = 0;
    uint32_t used = 0;
    bool owner = false;
};

struct HfsRecordRef {
    uint32_t offset;       // from the node start
    uint32_t toEnd;        // bytes from the record to the node end
    uint8_t* record;       // the key
    uint32_t size;
    uint32_t keySize;      // keyLength + 2; 0 for map records
    uint8_t* data;
    uint32_t dataSize;
    uint32_t dataToEnd;
};

// (search key in host order, its first u32, node key in disk order, bytes
// of the node key) -> below 0, 0, above 0.
using HfsKeyCompare = int (*)(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t nodeKeySize);

int CompareExtentKeys(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t nodeKeySize);
int CompareCatalogKeys(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t nodeKeySize);
int CompareCatalogKeysBinary(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t nodeKeySize);
int CompareAttributeKeys(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t nodeKeySize);

// A search key made ready for the comparisons of one descent: a caseless
// catalog name is held in disk order, so that the part it shares with a node
// key is passed over unit by unit without folding. Any other order goes
// through its compare function.
struct HfsSearchKey {
    HfsKeyCompare compare;
    const void* key;
    uint32_t first;
    bool caseless;
    uint32_t nameLength;                      // bounded as the compare bounds it
    uint8_t diskName[2 * HFS_CATALOG_NAME_MAX]; // big-endian units
};
void PrepareSearchKey(HfsKeyCompare compare, const void* searchKey, uint32_t first, HfsSearchKey* out);
// The same answer as compare(searchKey, first, nodeKey, nodeKeySize).
int CompareSearchKey(const HfsSearchKey& key, const uint8_t* nodeKey, uint32_t nodeKeySize);

// Statistics of the node cache.
struct HfsTreeStats {
    uint32_t cached, peak, hits, reads, writes;
    uint32_t rotations, splits, newRoots, collapses; // structural changes
    uint32_t kept; // clean nodes no one holds, kept for the next request
    uint32_t spares; // freed node objects kept for reuse
};

class CTreeHfs {
public:
    CTreeHfs(api::IMemoryManager* mm, IHfsTreeHost* host, uint32_t fileId);
    ~CTreeHfs();
    CTreeHfs(const CTreeHfs&) = delete;
    CTreeHfs& operator=(const CTreeHfs&) = delete;

    api::status_t Open();
    // keyCompareType is read for the catalog only; initialSize 0 = none.
    api::status_t Create(uint32_t nodeShift, uint8_t keyCompareType, uint64_t initialSize);

    api::status_t Search(const void* key, uint32_t first, HfsTreePath* path, bool* found, void* record,
                         uint32_t* recordLength, void* keyOut, uint32_t* keyLength);
    api::status_t SearchRecord(const void* key, uint32_t first, void* record, uint32_t size, uint32_t* length,
                               HfsTreePath* path);
    api::status_t GetRecord(int32_t count, void* record, uint32_t size, uint32_t* length, void* keyOut,
                            uint32_t keySize, uint32_t* keyLength, HfsTreePath* path);
    int64_t GetPosition(HfsTreePath* path, const void* hostKey, void* diskKey);
    api::status_t SeekPosition(uint64_t cookie, void* record, uint32_t size, uint32_t* length, void* keyOut,
                               uint32_t keySize, uint32_t* keyLength, HfsTreePath* path);
    api::status_t InsertRecord(const void* key, uint32_t first, const void* data, uint32_t length);
    api::status_t DeleteRecord(const void* key, uint32_t first, bool usePath);
    api::status_t ReplaceRecord(const void* key, const void* data, HfsTreePath* path);
    // counts: low 16 bits inserts, high 16 bits deletes.
    api::status_t ReserveNodes(uint32_t counts, HfsTreeReservation* handle);
    // Grows the tree as an insertion does until nodes are free; reserves nothing.
    api::status_t EnsureFree(uint32_t nodes);
    void EndReservation();
    api::status_t Flush();
    void DiscardCache();
    api::status_t Reload();
    api::status_t LoadBadBlocks(CRunList* runs);
    static void ReleasePath(HfsTreePath* path);

    // --- node level (also for the checker) ---
    api::status_t GetNode(uint32_t number, bool isNew, HfsNode** out);
    void ReleaseNode(HfsNode* node);
    void MarkDirty(HfsNode* node);
    api::status_t ReadNode(HfsNode* node);
    api::status_t WriteNode(HfsNode* node);
    api::status_t FlushNode(HfsNode* node);
    api::status_t GetRecordRef(const HfsNode* node, uint32_t index, HfsRecordRef* ref) const;
    api::status_t GetChildPointer(const HfsNode* node, uint32_t index, uint32_t* child) const;
    api::status_t GetFreeSpace(const HfsNode* node, uint32_t* bytes) const;
    api::status_t GetRecordSize(const HfsNode* node, uint32_t index, uint32_t* size) const;
    api::status_t AllocateNode(HfsNode** out);
    api::status_t FreeNode(uint32_t number);
    api::status_t NextMapNode(HfsNode* current, HfsNode** next);
    uint32_t MapCapacity(uint32_t nodes) const;
    // Grows the tree file to at least nodes nodes (or size bytes), by whole
    // clumps: clump HFS_TREE_NO_CLUMP takes the tree file's own.
    api::status_t Extend(uint32_t nodes, uint64_t size, uint32_t clump);
    void ZeroNode(HfsNode* node);

    static uint32_t DefaultClumpSize(uint32_t blockSize, uint32_t nodeSize, uint64_t volumeSize, uint32_t fileId);

    // --- host-order header ---
    uint32_t fileId() const { return m_fileId; }
    uint32_t nodeSize() const { return m_nodeSize; }
    uint16_t treeDepth() const { return m_treeDepth; }
    uint32_t rootNode() const { return m_rootNode; }
    uint32_t leafRecords() const { return m_leafRecords; }
    uint32_t firstLeafNode() const { return m_firstLeafNode; }
    uint32_t lastLeafNode() const { return m_lastLeafNode; }
    uint32_t totalNodes() const { return m_totalNodes; }
    uint32_t freeNodes() const { return m_freeNodes; }
    uint32_t clumpSize() const { return m_clumpSize; }
    uint32_t attributes() const { return m_attributes; }
    uint16_t maxKeyLength() const { return m_maxKeyLength; }
    uint8_t btreeType() const { return m_btreeType; }
    uint8_t keyCompareType() const { return m_keyCompareType; }
    HfsKeyCompare compare() const { return m_compare; }
    bool IsHeaderDirty() const { return m_headerDirty; }
    // Grows with every insertion and deletion: saved positions are stale once it moved.
    uint32_t changeCount() const { return m_changes; }
    HfsTreePath* ownPath() { return &m_path; }
    uint32_t reservedNodes() const { return m_reserved; }
    bool reservationActive() const { return m_reservationActive; }
    // Nodes in use or holding changes; clean ones kept for reuse are not counted.
    HfsTreeStats stats() const {
        return {m_cached - m_keptCount, m_peak, m_hits, m_reads, m_writes, m_rotations, m_splits, m_newRoots, m_collapses,
                m_keptCount, m_spareCount};
    }
    const char* TreeName() const;
    api::ILog* log() const { return m_log; }

    // For tests only: asked before an insertion or a deletion changes
    // anything; a status it answers is that call's answer.
    using FaultHook = api::status_t (*)(void* context, bool insert);
    void SetFaultHook(FaultHook hook, void* context) {
        m_faultHook = hook;
        m_faultContext = context;
    }

private:
    friend class CHfsTreeChecker; // verification and repair of the checker
    struct Request;
    struct Landing;

    uint16_t NumRecords(const HfsNode* n) const { return api::GetBe16(n->data + 10); }
    uint16_t Offset(const HfsNode* n, uint32_t i) const { return api::GetBe16(n->data + m_nodeSize - 2 * (i + 1)); }
    void SetOffset(HfsNode* n, uint32_t i, uint16_t v) { api::PutBe16(n->data + m_nodeSize - 2 * (i + 1), v); }
    api::status_t CheckTable(const HfsNode* n) const;
    api::status_t CheckTableOnce(HfsNode* n) const;
    uint32_t UsedBytes(const HfsNode* n) const;
    HfsNode* FindCached(uint32_t number);
    void IndexNode(HfsNode* n);
    void UnindexNode(const HfsNode* n);
    void DirtyUnlink(HfsNode* n);
    void FreeNodeObject(HfsNode* n);
    HfsNode* TakeNodeObject();
    void ReturnNodeObject(HfsNode* n);
    void DropSpare();
    void DropSpares();
    uint32_t SpareLimit() const;
    void ActiveLink(HfsNode* n);
    void ListUnlink(HfsNode* n);
    void SortActive();
    void KeepNode(HfsNode* n, bool evict);
    void Unkeep(HfsNode* n);
    void TrimKept();
    void PutNode(HfsNode* n);
    void WriteHeaderInto(HfsNode* node0);
    void ReadHeaderFrom(const HfsNode* node0);
    api::status_t WriteDirtyNodes();
    api::status_t ChooseCompare();

    api::status_t OpenSlot(HfsNode* n, uint32_t index, uint32_t size, bool fitOnly, bool* fitted);
    api::status_t PutRecord(HfsNode* n, uint32_t index, const Request& r, bool fitOnly, bool* fitted);
    bool RequestFits(const Request& r) const;
    void FillRecord(uint8_t* slot, const Request& r) const;
    void CopyRecords(HfsNode* dst, uint32_t at, uint32_t entry, const HfsNode* n, uint32_t first, uint32_t last,
                     const Request* r, uint32_t index);
    api::status_t RemoveRecord(HfsNode* n, uint32_t index);
    api::status_t MoveFirstToLeft(HfsNode* n, HfsNode* left, uint32_t index, const Request& r, uint32_t count);
    api::status_t MapBit(uint32_t number, bool set, bool* wasSet);
    void MapChanged(HfsNode* mapNode);

    uint16_t KeyLengthForNode(const HfsNode* n, uint16_t ownLength) const;
    uint32_t RequestSize(const Request& r) const;
    uint32_t CandidateSize(const HfsNode* n, uint32_t index, const Request& r, uint32_t pos) const;
    api::status_t LoadPathLevel(HfsTreePath* path, uint32_t height, uint32_t number);
    api::status_t StepLeaf(HfsTreePath* path, uint32_t number, uint32_t* steps);
    api::status_t Descend(const void* key, uint32_t first, HfsTreePath* path, uint32_t stopHeight, bool* found);
    api::status_t CopyOut(const HfsNode* n, uint32_t index, void* record, uint32_t size, uint32_t* length,
                          void* keyOut, uint32_t keySize, uint32_t* keyLength);
    api::status_t HostKeyOf(const HfsNode* n, uint32_t index, uint8_t* hostKey, uint8_t* diskKey, uint32_t* diskSize);
    api::status_t KeyOf(const HfsNode* n, uint32_t index, uint8_t* diskKey, uint32_t* size) const;
    api::status_t FindChild(uint32_t height, const uint8_t* diskKey, uint32_t child);
    api::status_t InsertAt(uint32_t height, const Request& r);
    api::status_t InsertAtWithOldFirst(uint32_t height, const Request& r, const uint8_t* oldFirst);
    api::status_t FollowFirstKey(uint32_t height, HfsNode* n, const uint8_t* oldFirst);
    api::status_t RotateLeft(HfsNode* n, HfsNode* left, uint32_t index, const Request& r, bool* placed);
    api::status_t SplitCount(const HfsNode* n, uint32_t index, const Request& r, uint32_t* count) const;
    api::status_t SplitRight(HfsNode* n, HfsNode* right, uint32_t index, const Request& r, uint32_t count);
    api::status_t InsertIndex(uint32_t height, const uint8_t* diskKey, uint32_t childNumber);
    api::status_t ReplaceIndexKey(uint32_t height, const uint8_t* oldDiskKey, HfsNode* child);
    api::status_t DeleteAt(uint32_t height);
    api::status_t PrepareDelete(HfsNode** held, uint32_t* count);
    api::status_t CollapseRoot();
    void ResetPath(HfsTreePath* path);

    api::IMemoryManager* m_mm;
    IHfsTreeHost* m_host;
    api::ILog* m_log;
    CRbTree m_cache;
    // A slot per node number below m_slotCount, in front of the cache tree:
    // every insertion asks for a root-to-leaf path of nodes, and a slot
    // answers without chasing the tree's links. A cached node whose number
    // has a slot is in it; higher numbers are found through the tree.
    HfsNode** m_slots = nullptr;
    uint32_t m_slotCount = 0;
    HfsNode* m_dirtyHead = nullptr;
    HfsNode* m_dirtyTail = nullptr;
    uint32_t m_cached = 0, m_peak = 0, m_hits = 0, m_reads = 0, m_writes = 0;
    static constexpr uint32_t kMinSpares = 64;
    static constexpr uint32_t kSpareBytes = 16u << 20;
    HfsNode* m_spares = nullptr; // freed node objects kept for reuse, linked by dirtyNext
    uint32_t m_spareCount = 0;
    // Clean unreferenced nodes still indexed, oldest first; with the spares
    // they stay within SpareLimit().
    HfsNode* m_keptHead = nullptr;
    HfsNode* m_keptTail = nullptr;
    uint32_t m_keptCount = 0;
    // Every other cached node: a flush visits these alone, not the kept
    // ones, which may be thousands.
    HfsNode* m_activeHead = nullptr;
    HfsNode* m_activeTail = nullptr;
    uint32_t m_rotations = 0, m_splits = 0, m_newRoots = 0, m_collapses = 0;
    uint32_t m_fileId;
    uint32_t m_nodeShift = 12;
    CRunList m_runs;
    uint32_t m_rootNode = 0, m_leafRecords = 0, m_firstLeafNode = 0, m_lastLeafNode = 0;
    uint32_t m_totalNodes = 0, m_freeNodes = 0, m_clumpSize = 0, m_attributes = 0;
    uint32_t m_freeHint = 0; // every node below it is in use
    uint32_t m_nodeSize = 4096;
    uint16_t m_treeDepth = 0, m_maxKeyLength = 0;
    uint8_t m_btreeType = 0, m_keyCompareType = 0;
    HfsTreePath m_path;
    HfsKeyCompare m_compare = nullptr;
    HfsTreeConverters m_conv{};
    uint32_t m_reserved = 0, m_reservedUsed = 0;
    bool m_reservationActive = false;
    bool m_headerDirty = false;
    uint32_t m_changes = 0;
    FaultHook m_faultHook = nullptr;
    void* m_faultContext = nullptr;
};

} // namespace VORN
