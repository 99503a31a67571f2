// HFS+ directory and file objects: each works on the shared record object of
// its catalog node and knows the id it was opened by (a hard-link file's own
// id when opened through a link).
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/hfsrecord.h"

namespace VORN {

class CFileSystemHfs;

class CDirHfs final : public CDir {
public:
    CDirHfs(api::IMemoryManager* mm, CFileSystemHfs* volume, CHfsFileRecord* record, uint32_t openId);
    ~CDirHfs();

    // Binds the object to its record's name and links it under parent.
    api::status_t Init(CDir* parent);

    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    // Index 0: the parent in the key of the name it was opened by.
    uint64_t GetParentId(uint32_t linkIndex) override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;

    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                         CDir* newParent, const void* newName, uint64_t newLength) override;
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;
    // Counted over the folder's catalog records, hidden ones included.
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override;

    CHfsFileRecord* Record() const { return m_record; }
    uint32_t OpenId() const { return m_openId; }
    void SetOpenId(uint32_t id) { m_openId = id; }
    // A name left the directory: saved positions at or after it move back
    // by one so that they keep naming the same entry.
    void ForgetKey(const HfsCatalogKey* key);
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;

    // An enumeration handed back unfinished, resumable by its position value.
    struct SavedPosition {
        SavedPosition* next;
        uint64_t value;
        uint32_t changes;       // the catalog's change count when saved
        uint32_t ordinal;
        uint32_t ordinalSaved;
        HfsCatalogKey key;      // the record at the ordinal
    };
    void SavePosition(SavedPosition* entry) {
        entry->next = m_saved;
        m_saved = entry;
    }
    // Detaches and returns the saved position of a value, or null.
    SavedPosition* TakePosition(uint64_t value);
    CFileSystemHfs* Volume() const { return m_volume; }

private:
    CFileSystemHfs* m_volume;
    CHfsFileRecord* m_record;
    uint32_t m_openId;
    SavedPosition* m_saved = nullptr;
};

// Walks one folder's catalog records in key order. Positions are ordinals:
// 0 is the first record after the folder's thread, hidden records count too.
class CHfsEntryNumerator final : public CEntryNumerator {
public:
    CHfsEntryNumerator(api::IMemoryManager* mm, CDirHfs* dir) : CEntryNumerator(mm), m_dir(dir) {}
    ~CHfsEntryNumerator();
    void Destroy() override { Delete(this); }
    // Only before the first FindNext.
    api::status_t SetPosition(const uint64_t* position) override;
    // Positions cannot go back once FindNext ran: nothing to do then.
    void Reset() override;
    api::status_t Next(FSObjectInfo* info);

private:
    api::status_t Restart(bool positioned);
    api::status_t Step(uint32_t count);

    CDirHfs* m_dir;
    CDirHfs::SavedPosition* m_entry = nullptr;
    bool m_positionSet = false;
    bool m_started = false;
    bool m_ended = false;
    bool m_logged = false;
    HfsCatalogKey m_current{}; // key of the record at the ordinal
    HfsCatalogRecord m_record{};
    uint32_t m_recordLength = 0;
};

class CFileHfs final : public CFile {
public:
    // fork 0 data, -1 resource.
    CFileHfs(api::IMemoryManager* mm, CFileSystemHfs* volume, CHfsFileRecord* record, int32_t fork, uint32_t openId);
    ~CFileHfs();

    api::status_t Init(CDir* parent);

    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    // Index 0: the parent in the key of the name it was opened by (a hard
    // link's own when opened through one).
    uint64_t GetParentId(uint32_t linkIndex) override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;

    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize, const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

    CHfsFileRecord* Record() const { return m_record; }
    uint32_t OpenId() const { return m_openId; }
    void SetOpenId(uint32_t id) { m_openId = id; }
    int32_t Fork() const { return m_fork; }

private:
    HfsForkData* ForkData();
    CRunList* Runs();

    CFileSystemHfs* m_volume;
    CHfsFileRecord* m_record;
    int32_t m_fork;
    uint32_t m_openId;
};

} // namespace VORN
