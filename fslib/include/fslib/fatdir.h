// The directory object of a FAT volume: the whole entry array in memory,
// written back at flush when the directory is on the volume's dirty list.
// The FAT12/16 root is the fixed region after the FATs (first cluster 0);
// every other directory, and the FAT32 root, is a cluster chain.
#pragma once
#include <cstdint>
#include "fslib/fat.h"

namespace VORN {

class CFatDir final : public CDir {
public:
    // A chained directory is accepted up to this size.
    static constexpr uint32_t kMaxBytes = 0x400000;

    CFatDir(api::IMemoryManager* mm, CFileSystemFat* volume);
    ~CFatDir();

    // Without a record: the root ("/", id 0). With one: the item the record
    // describes, linked under parent. Then the entries are loaded.
    api::status_t InitFromInfo(CFatDir* parent, const FatObjectInfo* record);
    api::status_t LoadEntries(uint32_t firstCluster);
    // The FAT12/16 root region.
    static api::status_t ReadFixedRoot(CFileSystemFat* volume, uint8_t** buffer, uint32_t* entryCount);
    static api::status_t WriteFixedRoot(CFileSystemFat* volume, const uint8_t* buffer, uint32_t entryCount);

    void Destroy() override { Delete(this); }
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

    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                         CDir* newParent, const void* newName, uint64_t newLength) override;
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    uint64_t QueryState() override { return uint64_t(m_entryCount) * 32; }

    api::ILog* GetLog() const;
    CFileSystemFat* Volume() const { return m_volume; }
    uint32_t FirstCluster() const { return m_firstCluster; }
    // A chain that moved as a whole (the shrink).
    void SetFirstCluster(uint32_t cluster) { m_firstCluster = cluster; }
    uint32_t LastCluster() const { return m_lastCluster; }
    void SetLastCluster(uint32_t cluster) { m_lastCluster = cluster; }
    uint32_t EntryCount() const { return m_entryCount; }
    uint8_t* Entries() const { return m_entries; }
    uint32_t IndexInParent() const { return m_indexInParent; }
    uint32_t EntriesInParent() const { return m_entriesInParent; }
    CRunList* Runs() { return &m_runs; }
    bool IsFixedRoot() const { return m_firstCluster == 0; }
    // Puts the directory on the volume's dirty-object list.
    void MarkDirty() { m_volume->MarkDirty(&m_dirty); }
    bool IsDirty() const { return m_dirty.next != nullptr; }

private:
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
    FsLink m_pendingLink = {};
    FsLink m_pendingDirs = {};
    FsLink m_pendingFiles = {};
    FatDirtyLink m_dirty = {};
};

} // namespace VORN
