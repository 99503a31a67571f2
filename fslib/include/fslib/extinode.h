// The in-memory ext2/3/4 inode: the one place where the on-disk inode
// record is read, checksummed and written, with its sizes, block counts,
// flags, owner, times and object information. File data (block maps,
// extents, inline data) are reached through ReadWrite, MapBlocks and
// TruncateBlocks.
#pragma once
#include <cstdint>
#include "api/strings.h"
#include "fslib/extsuper.h"
#include "fslib/unixblock.h"
#include "fslib/unixinode.h"

namespace VORN::ExtFS2 {

// SetEa flag: the attribute stays in the inode (refused when it has no
// room) and an empty value is kept as an entry.
inline constexpr uint32_t EXT_EA_INODE_ONLY = 4;
// The attribute that holds inline data past the first 60 bytes.
inline constexpr const char* EXT_INLINE_EA_NAME = "system.data";
inline constexpr uint64_t EXT_INLINE_EA_NAME_LENGTH = 11;

class CExtentNode;

class CExtFsInode final : public CUnixInode {
public:
    explicit CExtFsInode(api::IMemoryManager* mm) : CUnixInode(mm) {}
    ~CExtFsInode() override;

    // Binds the inode to the superblock and loads its record, or starts a
    // zeroed one with create. On failure nothing is left to write back.
    api::status_t Init(CExtSuperBlock* sb, uint64_t number, bool create);
    api::status_t ReadRaw();
    void GetRawLocation(uint64_t* block, uint32_t* offset) const;
    // The record checksum now (metadata_csum volumes), and dirty.
    void UpdateChecksum();
    uint32_t ComputeChecksum() const;
    void BlockOfOffset(uint64_t offset, uint64_t* block, uint32_t* within) const;
    void ResetExtentRoot();
    bool HasXattrs() const;

    api::status_t ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                            uint32_t flags) override;
    api::status_t MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                            bool allocate) override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    // GetInfo with the record cleared first or not.
    api::status_t GetInfo(FSObjectInfo* info, bool clear);
    api::status_t SetInfo(CUnixFileSystem* volume, const FSObjectInfo* info, uint32_t present) override;
    uint16_t GetMode() override { return ExtGet<uint16_t>(m_raw, EXT_I_MODE); }
    bool HasInlineData() override;
    uint32_t GetFlags() override { return ExtGet<uint32_t>(m_raw, EXT_I_FLAGS); }
    void AddFlags(uint32_t flags) override { ExtPut<uint32_t>(m_raw, EXT_I_FLAGS, GetFlags() | flags); }
    void SetUid(uint32_t uid) override;
    void SetGid(uint32_t gid) override;
    uint32_t GetLinkCount() override { return ExtGet<uint16_t>(m_raw, EXT_I_LINKS_COUNT); }
    void IncLinkCount() override { IncLinkCount(1); }
    void DecLinkCount() override { DecLinkCount(1); }
    void IncLinkCount(uint32_t n) { ExtPut<uint16_t>(m_raw, EXT_I_LINKS_COUNT, uint16_t(GetLinkCount() + n)); }
    void DecLinkCount(uint32_t n) { ExtPut<uint16_t>(m_raw, EXT_I_LINKS_COUNT, uint16_t(GetLinkCount() - n)); }
    uint64_t GetBlockCount() override;
    void SetBlockCount(uint64_t count) override;
    uint64_t GetSize() override;
    api::status_t SetSize(uint64_t size) override;
    api::status_t Flush() override;
    api::status_t TruncateBlocks(uint64_t firstBlock) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;

    // MapBlocks telling whether the last pass allocated blocks (allocated may be null).
    api::status_t MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                            bool allocate, bool* allocated);
    // One mapping pass through the block map or the extent tree; *more: the
    // run may go on in a further pass.
    api::status_t MapIndirect(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                              bool allocate, bool* more);
    api::status_t MapExtents(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                             bool allocate, bool* more);
    api::status_t TruncateIndirect(uint64_t first);
    api::status_t TruncateExtents(uint64_t first);
    // --- inline data: 60 bytes in i_block, the rest in "system.data" ---
    // Raw transfer between a buffer and the inline area.
    api::status_t InlineIo(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write);
    // Transfers with directories seen as one block image.
    api::status_t ReadInline(uint64_t offset, uint64_t* done, void* buffer, uint64_t length);
    api::status_t WriteInline(uint64_t offset, uint64_t* done, const void* buffer, uint64_t length);
    api::status_t SetInlineSize(uint64_t size);
    // Moves inline data to blocks (extents when the volume has them).
    api::status_t InlineToBlocks();
    // Bytes the inline area holds (ERR_FS_NOCLUSTERS when the inode has no room).
    api::status_t InlineCapacity(uint32_t* capacity) const;
    // The value of "system.data" (found false when absent); refused when it lies outside the inode.
    api::status_t GetInlineValue(void* buffer, uint64_t capacity, uint64_t* size, bool* found);

    // The extent tree's root object over i_block, made on first use.
    api::status_t LoadExtentRoot();
    CExtentNode* ExtentRoot() const { return m_extRoot; }

    uint8_t* Raw() const { return m_raw; }
    uint32_t RecordSize() const { return m_recordSize; }
    CExtSuperBlock* Sb() const { return static_cast<CExtSuperBlock*>(m_superBlock); }
    bool IsDeletePending() const { return m_deleted != 0; }
    void SetDeletePending(bool on) { m_deleted = on ? 1 : 0; }
    uint32_t ChecksumSeed() const { return m_csumSeed; }
    uint64_t AllocationGoal() const { return m_allocGoal; }
    void SetAllocationGoal(uint64_t goal) { m_allocGoal = goal; }
    // Seconds since 1970 of a library time (0 when before).
    static uint32_t ToUnixSeconds(uint64_t time);

private:
    void FreeRecord();
    void FreeExtentTree();
    // Zeroes a preallocated extent's blocks and marks it initialised, so that a write may land in it.
    api::status_t InitialiseExtent(CExtentNode* leaf);

    // --- extended attributes (places and entries are private to their source) ---
    bool InodeEaPlace(void* place);
    uint64_t EaBlockNumber() const;
    void SetEaBlockNumber(uint64_t block);
    api::status_t ReadEaBlock(CUnixBlockPtr* handle, void* place, bool* present);
    void SealEaBlock(CUnixBlockPtr* handle);
    api::status_t PrivateEaBlock(CUnixBlockPtr* handle, void* place);
    api::status_t FindEa(const char* name, uint64_t length, CUnixBlockPtr* handle, void* place, void* entry,
                         bool* found);
    api::status_t AddEa(const void* name, const void* value, uint32_t size, bool inodeOnly);
    api::status_t WriteInlineDir(const uint8_t* image, uint64_t length);
    api::status_t StoreInline(const uint8_t* data, uint64_t length, bool exact);
    api::status_t DropEmptyEaBlock(CUnixBlockPtr* handle, const void* place);

    uint8_t* m_rawSb = nullptr;
    api::IStringManager* m_strMgr = nullptr;
    uint8_t* m_raw = nullptr;
    uint32_t m_recordSize = 0;
    uint8_t m_sizeSet = 0;
    uint64_t m_storedSize = 0;
    uint32_t m_csumSeed = 0;
    uint64_t m_allocGoal = 0;
    uint8_t m_inlineResize = 0; // SetInlineSize runs: SetSize sets the size only
    CExtentNode* m_extRoot = nullptr;
    CExtentNode* m_extCursor = nullptr; // the extent found last
};

} // namespace VORN::ExtFS2
