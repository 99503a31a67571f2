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

    CHfsFileRecord* Record() const { return m_record; }
    uint32_t OpenId() const { return m_openId; }
    void SetOpenId(uint32_t id) { m_openId = id; }
    // Forgets saved enumeration positions at a removed key (none kept yet).
    void ForgetKey(const HfsCatalogKey*) {}

private:
    CFileSystemHfs* m_volume;
    CHfsFileRecord* m_record;
    uint32_t m_openId;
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
