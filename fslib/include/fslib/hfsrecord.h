// The in-memory copy of one HFS+ catalog record, shared by every object open
// on the same catalog node and found through the volume's open-record table.
// Link records (the records of hard-link files pointing at an indirect node)
// are smaller instances of the same class hung on the node's record.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"
#include "fslib/hfsformat.h"
#include "fslib/rbtree.h"
#include "fslib/runlist.h"

namespace VORN {

class CFileSystemHfs;

// Record-object flags.
inline constexpr uint8_t HFS_RO_DELETE_ON_CLOSE = 0x1;
inline constexpr uint8_t HFS_RO_TEMP = 0x2;            // lives as "temp" + id in the file-link directory
inline constexpr uint8_t HFS_RO_PREALLOC_DATA = 0x4;
inline constexpr uint8_t HFS_RO_PREALLOC_RSRC = 0x8;
inline constexpr uint8_t HFS_RO_ZERO_DATA = 0x10; // grown past its valid length: zeros go to disk at the last close
inline constexpr uint8_t HFS_RO_ZERO_RSRC = 0x20;

// Catalog record flags.
inline constexpr uint16_t HFS_CF_LOCKED = 0x1;
inline constexpr uint16_t HFS_CF_THREAD_EXISTS = 0x2;
inline constexpr uint16_t HFS_CF_HAS_ATTRIBUTES = 0x4;
inline constexpr uint16_t HFS_CF_HAS_SECURITY = 0x8;
inline constexpr uint16_t HFS_CF_FOLDER_COUNT = 0x10;
inline constexpr uint16_t HFS_CF_LINK_CHAIN = 0x20;

// The larger of the two catalog records, viewed as either; aligned so that
// its fields can be used in place.
union alignas(8) HfsCatalogRecord {
    uint16_t recordType;
    HfsCatalogFolder folder;
    HfsCatalogFile file;
};

// Hard-link files: 'hlnk'/'hfs+' for files, an 'fdrp'/'MACS' alias with
// the link-chain flag for directories.
bool HfsIsFileLink(const HfsCatalogFile& file);
bool HfsIsDirLink(const HfsCatalogFile& file);

class CHfsFileRecord;

// Node of the volume's open-record table.
struct HfsRecordNode {
    RbNode rb;
    CHfsFileRecord* owner;
};

class CHfsFileRecord {
public:
    CHfsFileRecord(api::IMemoryManager* mm, CFileSystemHfs* volume);
    ~CHfsFileRecord();
    CHfsFileRecord(const CHfsFileRecord&) = delete;
    CHfsFileRecord& operator=(const CHfsFileRecord&) = delete;

    // One count less; at 0 the object leaves the table and is freed (true).
    static bool Release(CHfsFileRecord* record);

    // Replaces key and record copies; valid lengths follow the forks.
    api::status_t Assign(const HfsCatalogKey* key, const void* record);
    // Replaces the key copy, growing its buffer when needed.
    api::status_t SetKey(const HfsCatalogKey* key);
    // Frees link records and run-list contents; leaves the dirty list.
    void Reset();

    // The loaded link record of a hard-link file id (loaded on first use);
    // ERR_INVALIDARG for the record's own id.
    api::status_t GetLinkRecord(uint32_t id, CHfsFileRecord** out);
    CHfsFileRecord* FindLinkRecord(uint32_t id) const;
    // Writes back dirty link records and the record. With release, by the
    // last user, a DeleteOnClose object goes: its temp entry, forks and
    // attributes.
    api::status_t Flush(bool release);
    // Dirty, and on the volume's dirty list (files at the head, folders at
    // the tail).
    void MarkDirty();

    uint32_t Id() const { return m_rec.recordType == HFS_REC_FOLDER ? m_rec.folder.folderID : m_rec.file.fileID; }
    bool IsFolder() const { return m_rec.recordType == HFS_REC_FOLDER; }
    uint32_t RecordSize() const { return IsFolder() ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile); }
    HfsCatalogRecord* Record() { return &m_rec; }
    HfsCatalogKey* Key() { return m_key; }
    CFileSystemHfs* Volume() const { return m_volume; }
    int32_t OpenCount() const { return m_refCount; }
    void AddRef() { m_refCount++; }
    CRunList* DataRuns() { return &m_dataRuns; }
    CRunList* ResourceRuns() { return m_rsrcRuns; }
    api::status_t CreateResourceRuns();

    // --- forks (0 data, -1 resource) ---
    HfsForkData* ForkData(int32_t fork) { return fork == 0 ? &m_rec.file.dataFork : &m_rec.file.resourceFork; }
    CRunList* ForkRuns(int32_t fork) { return fork == 0 ? &m_dataRuns : m_rsrcRuns; }
    uint64_t& ValidLength(int32_t fork) { return fork == 0 ? m_validData : m_validRsrc; }
    // New size of a fork; validLength (or the current one) is cut to it.
    // force keeps blocks beyond the size (the fork is then preallocated);
    // *allocated gets the fork's allocated bytes. Growth without either
    // leaves the bytes above the valid length to be zeroed at the last close
    // unless the fork is mapped before.
    api::status_t SetForkSize(int32_t fork, bool force, uint64_t size, const uint64_t* validLength,
                              uint64_t* allocated);
    // Applies the masked fields of info (FS_SET_*; 0x800 forces the size).
    api::status_t SetInfo(int32_t fork, const FSObjectInfo* info, uint32_t mask);
    // The device extent at a fork offset; flags bit 0 extends the fork to
    // offset + length first.
    api::status_t MapFork(int32_t fork, uint64_t offset, uint64_t length, uint32_t flags, FsMapInfo* map);

    HfsRecordNode m_node{};     // open-record table
    CHfsFileRecord* m_dirtyPrev = nullptr;
    CHfsFileRecord* m_dirtyNext = nullptr;
    bool m_onDirtyList = false;
    bool m_dirty = false;
    uint8_t m_flags = 0;
    uint64_t m_validData = 0;
    uint64_t m_validRsrc = 0;

private:
    api::status_t WriteBack();

    api::IMemoryManager* m_mm;
    CFileSystemHfs* m_volume;
    int32_t m_refCount = 0;
    HfsCatalogKey* m_key = nullptr;
    uint32_t m_keyCapacity = 0;
    HfsCatalogRecord m_rec{};
    CHfsFileRecord* m_links = nullptr;    // link records of an indirect node
    CHfsFileRecord* m_nextLink = nullptr; // in the owner's link list
    CRunList m_dataRuns;
    CRunList* m_rsrcRuns = nullptr;
};

} // namespace VORN
