// VHDX payload blocks: a window of the file, one block bound to its BAT
// entry (read by state, allocated on first write, partial sectors completed
// from the parent), and the whole disk as one byte range.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "diraduru/imagedisk.h"
#include "diraduru/imbase.h"
#include "vhdx/vhdxalloc.h"
#include "vhdx/vhdxbat.h"
#include "vhdx/vhdxbitmap.h"

namespace diraduru::VHDX {

class IDataBlock : public ImBase {
public:
    using ImBase::ImBase;
    virtual uint32_t GetSectorSize() = 0;
    virtual uint64_t GetSectorCount() = 0;
    // flags: FILE_FLAG_PREFETCH reads ahead without a buffer. done may stop
    // short where the bytes belong to the parent.
    virtual api::status_t Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done, uint32_t flags) = 0;
    virtual api::status_t Write(uint64_t offset, uint64_t length, const void* buffer) = 0;
};

// Sectors per block x sector size bytes at an offset of a file.
class DataBlock : public IDataBlock {
public:
    using IDataBlock::IDataBlock;
    api::status_t Init(api::IFile* file, uint64_t blockOffset, uint32_t sectorsPerBlock, uint32_t sectorSize);
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSectorCount() override { return m_sectorsPerBlock; }
    api::status_t Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done, uint32_t flags) override;
    api::status_t Write(uint64_t offset, uint64_t length, const void* buffer) override;

protected:
    uint64_t BlockBytes() const { return uint64_t(m_sectorsPerBlock) * m_sectorSize; }
    bool InBlock(uint64_t offset, uint64_t length) const {
        return offset <= BlockBytes() && length <= BlockBytes() - offset;
    }
    api::IFile* m_file = nullptr;
    uint64_t m_offset = 0;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_sectorSize = 0;
};

class VhdxDataBlock : public DataBlock {
public:
    using DataBlock::DataBlock;
    ~VhdxDataBlock() override;

    // disk gives the parent whose sectors complete partial writes; bitmap is
    // required exactly on disks with a parent.
    api::status_t Init(api::IFile* file, IAllocater* allocator, VhdxBat* bat, IBitmap* bitmap,
                       uint32_t sectorsPerBlock, uint32_t sectorSize, bool hasParent, uint64_t block,
                       ImageDisk* disk = nullptr);
    api::status_t Bind(uint64_t block, bool force);
    api::status_t AllocateBlock(bool full);
    api::status_t Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done, uint32_t flags) override;
    api::status_t Write(uint64_t offset, uint64_t length, const void* buffer) override;

    uint32_t State() const { return m_state; }

private:
    bool Ready() const;
    // Completes the sector of the block from the parent unless it is present.
    api::status_t CompleteSector(uint64_t sectorInBlock);

    api::IFile* m_image = nullptr;
    IAllocater* m_alloc = nullptr;
    VhdxBat* m_bat = nullptr;
    IBitmap* m_bitmap = nullptr;
    bool m_hasParent = false;
    uint64_t m_block = ~0ull;
    uint32_t m_state = 0;
    ImageDisk* m_disk = nullptr;
    uint8_t* m_sector = nullptr;
};

class ConcatenatedDataBlock : public IDataBlock {
public:
    ConcatenatedDataBlock(api::IMemoryManager* mm, api::ILog* log) : IDataBlock(mm, log), m_block(mm, log) {}

    // The BAT must have exactly one payload block per block of the disk.
    api::status_t Init(api::IFile* file, IAllocater* allocator, VhdxBat* bat, IBitmap* bitmap,
                       uint32_t sectorsPerBlock, uint32_t sectorSize, uint64_t sectorCount, bool hasParent,
                       uint64_t firstBlock, ImageDisk* disk = nullptr);
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSectorCount() override { return m_sectorCount; }
    // Stops at the first piece that comes back short: the next bytes are
    // the parent's.
    api::status_t Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* done, uint32_t flags) override;
    api::status_t Write(uint64_t offset, uint64_t length, const void* buffer) override;
    virtual uint32_t GetBlockSectors() { return m_sectorsPerBlock; }
    virtual uint64_t GetBlockCount();

    VhdxDataBlock& Block() { return m_block; }

private:
    bool InDisk(uint64_t offset, uint64_t length) const;
    VhdxDataBlock m_block;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_sectorSize = 0;
    uint64_t m_sectorCount = 0;
};

} // namespace diraduru::VHDX
