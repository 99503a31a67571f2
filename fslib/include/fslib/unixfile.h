// The file object of the unix-like file systems: a CFile bound to one cached
// inode, serving sizes, data, link targets and the mapping of byte ranges to
// device extents.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/fsobject.h"

namespace VORN {

class CUnixFileSystem;
class CUnixInode;

// Allocate flag: reserve the space but keep the file size.
inline constexpr uint32_t UNIX_ALLOCATE_KEEP_SIZE = 0x1;

class CUnixFile : public CFile {
public:
    CUnixFile(api::IMemoryManager* mm, CUnixFileSystem* volume) : CFile(mm), m_volume(volume) {}
    // Releases the inode reference.
    virtual ~CUnixFile();

    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    // FS_SET_DATASIZE resizes first.
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;
    // The size, the allocated bytes and the size again as valid size.
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    // Only the data size is used.
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize, const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    // The first device extent of the range: deviceOffset FS_MAP_HOLE for a
    // hole, FS_MAP_INLINE / FS_MAP_COMPRESSED for data in the inode or
    // compressed; size1 and size2 the file size; FS_MAP_ALLOCATED when the
    // free block count went down.
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;
    // Allocates the range run by run (map: first device offset and bytes
    // done); UNIX_ALLOCATE_KEEP_SIZE records the new end as pending size.
    api::status_t Allocate(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

    // Binds the object: the inode given (its reference passes to the object,
    // also when binding fails) or the one of the id, the parent and the name.
    virtual api::status_t Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                               uint32_t length);

    api::ILog* GetLog() const;
    CUnixInode* GetInode() const { return m_inode; }
    CUnixFileSystem* GetVolume() const { return m_volume; }

protected:
    CUnixFileSystem* m_volume;
    CUnixInode* m_inode = nullptr;
};

} // namespace VORN
