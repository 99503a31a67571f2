// An NTFS file as a file object of the object model: the slots forward to
// its file record with the unnamed $DATA as the file's data; compression is
// switched by copying and files are made sparse by releasing zero clusters.
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsfile.h"

namespace VORN {

class CDirNtfs;

class CFileNtfs final : public CFile {
public:
    CFileNtfs(api::IMemoryManager* mm, CFileSystemNtfs* volume) : CFile(mm), m_volume(volume) {
        m_volume->CountOpen(CFileSystemNtfs::kOpenFiles, 1);
        m_volume->TrackObject(static_cast<CFSObject*>(this), true);
    }
    ~CFileNtfs();
    static CFileNtfs* Create(CFileSystemNtfs* volume) { return New<CFileNtfs>(volume->GetMemoryManager(), volume); }

    // Holds one reference of record; the names come from info, else from
    // the $FILE_NAME in parent (ERR_NOFILEEXISTS without one).
    api::status_t Init(CDir* parent, CFileRecord* record, const FSObjectInfo* info);
    CFileRecord* GetRecord() const { return m_record; }

    void Destroy() override;                                                                 // 0
    api::status_t GetInfo(FSObjectInfo* info) override;                                      // 1
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;           // 2
    uint64_t GetId() override;                                                               // 3
    uint64_t GetParentId(uint32_t linkIndex) override;                                       // 4
    const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length) override;       // 5
    api::status_t Flush(uint32_t release) override;                                          // 6
    api::status_t ListStreams(void* buffer, uint64_t size, uint64_t* used, uint8_t* flag) override;
    api::status_t ReadStream(uint8_t encoding, const void* name, uint64_t nameLength, const uint64_t* offset,
                             void* buffer, uint64_t length, uint64_t* transferred) override;
    api::status_t WriteStream(uint8_t encoding, const void* name, uint64_t nameLength, const uint64_t* offset,
                              const void* buffer, uint64_t length, uint64_t* transferred) override;
    api::status_t DeleteStream(uint8_t encoding, const void* name, uint64_t nameLength) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;          // 14
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize, const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

    // 0 uncompress, 1 compress.
    api::status_t SetCompressed(uint32_t mode);
    // Releases the all-zero clusters; released (may be null) counts them.
    api::status_t MakeSparse(api::IMessage* sink, uint32_t* released);
    // Sets and clears header flags of the unnamed $DATA.
    api::status_t SetDataFlags(uint16_t set, uint16_t clear);
    // The DOS name of this file in dir (none removes it), kept in the
    // record, the directory's index and this object.
    api::status_t SetShortName(const uint16_t* name, uint32_t length, CDirNtfs* dir);
    using CFile::SetShortName;

private:
    // The $STANDARD_INFORMATION file attributes, or ERR_INCONSISTENT.
    api::status_t FileAttributes(uint32_t* attributes);

    CFileSystemNtfs* m_volume;
    CFileRecord* m_record = nullptr;
};

} // namespace VORN
