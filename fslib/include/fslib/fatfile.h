// The file object of a FAT volume: sizes, reads and writes at byte offsets,
// the mapping of a range to the device, and size changes that allocate or
// free clusters. Sizes are 32-bit. The file's short entry lives in its
// parent's entry array; changes to it are written with the parent.
//
// The valid size is what has been written from the start; reads past it
// give zeros, so clusters added by a size change need not be cleared. It is
// not kept on disk: a file opened again has valid size = size.
#pragma once
#include <cstdint>
#include "fslib/fat.h"

namespace VORN {

class CFatDir;

class CFatFile final : public CFile {
public:
    CFatFile(api::IMemoryManager* mm, CFileSystemFat* volume);
    ~CFatFile();

    // Sizes, place and names from the record; the runs of the chain are loaded.
    api::status_t InitFromInfo(CFatDir* parent, const FatObjectInfo* record);
    // count bytes of fill from offset through Write.
    api::status_t ZeroFill(uint64_t offset, uint64_t count, uint8_t fill);

    // A file deleted while open gives up its entries and clusters here.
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

    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    // The allocated size argument is not used; the valid size is optional.
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize,
                          const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

    // The defragmenter's move of count clusters from position vcn to destination.
    static api::status_t RelocateClusters(CFatFile* file, uint32_t vcn, uint32_t destination, uint32_t count,
                                          FatCopyCallback callback, void* context);

    api::ILog* GetLog() const;
    CFileSystemFat* Volume() const { return m_volume; }
    uint32_t FirstCluster() const { return m_firstCluster; }
    uint32_t IndexInParent() const { return m_indexInParent; }
    uint32_t EntriesInParent() const { return m_entriesInParent; }
    void SetPlaceInParent(uint32_t index, uint32_t count, uint64_t id) {
        m_indexInParent = index;
        m_entriesInParent = count;
        m_id = id;
    }
    uint32_t ValidSize() const { return m_validSize; }
    CRunList* Runs() { return &m_runs; }
    bool IsDeleteOnClose() const { return m_deleteOnClose != 0; }
    // Marks the file for deletion when it is destroyed (Unlink of an open file).
    void SetDeleteOnClose(CFatDir* parent);
    // Clusters linked after the chain by the volume: the chain now starts at
    // first and ends at last, and the file takes size bytes, all of them
    // valid (the caller put the data there).
    void TakeLinkedClusters(uint32_t first, uint32_t last, uint32_t size);

private:
    CFatDir* Parent() const;
    // The last cluster of the chain: the cached one or found by walking.
    api::status_t FindLast(uint32_t* last);

    uint64_t m_id = 0;
    CFileSystemFat* m_volume;
    uint32_t m_formerFirst = 0;
    uint32_t m_firstCluster = 0;
    uint32_t m_lastCluster = 0;
    uint32_t m_validSize = 0;
    uint32_t m_size = 0;
    uint32_t m_indexInParent = 0;
    uint32_t m_entriesInParent = 0;
    CRunList m_runs;
    uint8_t m_deleteOnClose = 0;
    FatDirtyLink m_pendingLink = {};
};

} // namespace VORN
