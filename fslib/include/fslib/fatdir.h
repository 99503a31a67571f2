// The directory object of a FAT volume: the whole entry array in memory,
// written back at flush when the directory is on the volume's dirty list.
// The FAT12/16 root is the fixed region after the FATs (first cluster 0);
// every other directory, and the FAT32 root, is a cluster chain.
//
// A directory owns its open children: a child directory is known by its
// first cluster, a child file by its first cluster and the index of its
// entries (empty files all have first cluster 0). An open child that is
// deleted keeps its entries and clusters until it is destroyed.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/fat.h"
#include "fslib/fatenum.h"

namespace VORN {

class CFatFile;

// Callback of CFatDir::ForEachEntry: one entry and its index; *stop ends the walk.
using FatEntryCallback = api::status_t (*)(uint8_t* entry, uint32_t index, void* context, bool* stop);
// Callback of CFatDir::WalkTree: the directory itself first (no record),
// then each of its items with the depth of the directory.
using FatWalkCallback = api::status_t (*)(CFatDir* dir, const FatObjectInfo* record, uint32_t depth, void* context);

class CFatDir final : public CDir {
public:
    // A chained directory is accepted up to this size.
    static constexpr uint32_t kMaxBytes = 0x400000;

    CFatDir(api::IMemoryManager* mm, CFileSystemFat* volume);
    ~CFatDir();

    // Without a record: the root ("/", id 0). With one: the item the record
    // describes, linked under parent (none for a directory made on its own).
    // Then the entries are loaded.
    api::status_t InitFromInfo(CFatDir* parent, const FatObjectInfo* record);
    api::status_t LoadEntries(uint32_t firstCluster);
    // The FAT12/16 root region.
    static api::status_t ReadFixedRoot(CFileSystemFat* volume, uint8_t** buffer, uint32_t* entryCount);
    static api::status_t WriteFixedRoot(CFileSystemFat* volume, const uint8_t* buffer, uint32_t entryCount);

    // --- the object model ---
    // A directory deleted while open gives up its entries and clusters here.
    void Destroy() override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override { return m_id; }
    uint64_t GetParentId(uint32_t linkIndex) override;
    const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length) override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;

    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    // Every item; the options are not used.
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                         CDir* newParent, const void* newName, uint64_t newLength) override;
    // Counted from the entries; "." and "..", labels and objects waiting
    // for their deletion do not count.
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override;
    uint64_t QueryState() override { return uint64_t(m_entryCount) * 32; }

    // --- items ---
    // Creates an item, or with moved (the record of an item of any
    // directory) gives that item new entries here. *out, when asked, is the
    // new item's open object; without it moved is filled with the new place.
    api::status_t CreateEx(uint8_t encoding, const void* name, uint64_t length, bool directory, FatObjectInfo* moved,
                           CFSObject** out);
    // ERR_NOFILEEXISTS when no item has that short or long name (case ignored).
    api::status_t LookupName(uint8_t encoding, const void* name, uint64_t length, FatObjectInfo* record);
    // Open with the information of the item (may be null); *created tells a
    // new object from one already open.
    api::status_t OpenEx(uint8_t encoding, const void* name, uint64_t length, CFSObject** out, FSObjectInfo* info,
                         bool* created);
    // The open child of the record, or unless forceNew is set a new one.
    api::status_t OpenChildDir(const FatObjectInfo* record, bool forceNew, CFatDir** out);
    api::status_t OpenChildFile(const FatObjectInfo* record, bool forceNew, CFatFile** out);
    api::status_t NewChildDir(const FatObjectInfo* record, CFatDir** out);
    api::status_t NewChildFile(const FatObjectInfo* record, CFatFile** out);
    // The information of the item at index (count entries) of dir.
    static api::status_t GetInfoAt(CFileSystemFat* volume, CFatDir* dir, uint32_t index, uint32_t count,
                                   FSObjectInfo* info);
    // Marks entries deleted; the directory goes on the dirty list.
    api::status_t FreeEntries(uint32_t index, uint32_t count);
    // Frees the chain of an item; an open directory must be empty.
    api::status_t FreeItemClusters(uint32_t firstCluster, CFSObject* open);
    api::status_t ForEachEntry(uint32_t start, FatEntryCallback callback, void* context);
    // The first run of count free entries; false when there is none.
    bool FindFreeRun(uint32_t count, uint32_t* index) const;
    CFatDir* FindOpenDir(uint32_t firstCluster, bool deep);
    CFatFile* FindOpenFile(uint32_t firstCluster, uint32_t index);
    // 1: an open child directory has the record's cluster; 2: an open child
    // file has its cluster and index; 0 otherwise.
    uint32_t IsOpenChild(const FatObjectInfo* record);
    bool IsPendingDelete(bool directory, uint32_t firstCluster, uint32_t index) const;
    api::status_t WalkTree(FatWalkCallback callback, uint32_t depth, void* context);

    // The defragmenter moves count clusters of an open directory from
    // position vcn in its chain to destination, and fixes every place that
    // records the first cluster when position 0 moves.
    static api::status_t RelocateClusters(CFatDir* dir, uint32_t vcn, uint32_t destination, uint32_t count,
                                          FatCopyCallback callback, void* context);

    api::ILog* GetLog() const;
    CFileSystemFat* Volume() const { return m_volume; }
    uint32_t FirstCluster() const { return m_firstCluster; }
    // A chain that moved as a whole (the shrink).
    void SetFirstCluster(uint32_t cluster) { m_firstCluster = cluster; }
    uint32_t LastCluster() const { return m_lastCluster; }
    void SetLastCluster(uint32_t cluster) { m_lastCluster = cluster; }
    uint32_t EntryCount() const { return m_entryCount; }
    uint8_t* Entries() const { return m_entries; }
    uint8_t* EntryAt(uint32_t index) const { return m_entries + uint64_t(index) * 32; }
    uint32_t IndexInParent() const { return m_indexInParent; }
    uint32_t EntriesInParent() const { return m_entriesInParent; }
    void SetPlaceInParent(uint32_t index, uint32_t count, uint64_t id) {
        m_indexInParent = index;
        m_entriesInParent = count;
        m_id = id;
    }
    CRunList* Runs() { return &m_runs; }
    bool IsFixedRoot() const { return m_firstCluster == 0; }
    bool IsRoot() const { return m_isRoot != 0; }
    bool IsDeleteOnClose() const { return m_deleteOnClose != 0; }
    // Marks the directory for deletion when it is destroyed (Unlink of an open directory).
    void SetDeleteOnClose(CFatDir* parent);
    // Puts the directory on the volume's dirty-object list.
    void MarkDirty() { m_volume->MarkDirty(&m_dirty); }
    bool IsDirty() const { return m_dirty.next != nullptr; }
    // The short entry of an open child in this directory, or null.
    uint8_t* ChildShortEntry(uint32_t index, uint32_t count) const;
    // Pending deletes of open children (circular lists; a link outside any
    // list has no next).
    void AddPending(bool directory, FatDirtyLink* link) {
        LinkPending(directory ? &m_pendingDirs : &m_pendingFiles, link);
    }
    static void RemovePending(FatDirtyLink* link) { CFileSystemFat::UnmarkDirty(link); }

private:
    static void LinkPending(FatDirtyLink* head, FatDirtyLink* link);
    // Grows a chained directory by one zeroed cluster.
    api::status_t Grow();
    // Points ".." of the moved directory at this directory.
    api::status_t FixMovedDotDot(uint32_t movedCluster);

    CFileSystemFat* m_volume;
    uint64_t m_id = 0;
    uint32_t m_firstCluster = 0;
    uint32_t m_lastCluster = 0;
    uint32_t m_entryCount = 0;
    uint32_t m_indexInParent = 0;
    uint32_t m_entriesInParent = 0;
    uint8_t* m_entries = nullptr;
    CRunList m_runs;
    uint8_t m_deleteOnClose = 0;
    uint8_t m_isRoot = 0;
    FatDirtyLink m_pendingLink = {};
    FatDirtyLink m_pendingDirs = {};
    FatDirtyLink m_pendingFiles = {};
    FatDirtyLink m_dirty = {};
};

// The FAT volume's part of a volume dump: the clusters of the reserved
// sectors, FATs, fixed root and every directory, one bit per cluster of the
// volume (bits before the data area count the sectors before it in
// clusters). Tries FAT32, then FAT16.
api::status_t GetFatDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                               uint8_t** bitmap, uint32_t* bitCount, uint32_t* clusterShift, uint32_t* errors);

} // namespace VORN
