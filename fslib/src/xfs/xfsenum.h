// XFS directory enumerators: short form (entries in the inode) and the block
// enumerator for block, leaf and node directories.
#pragma once
#include <cstdint>
#include "fslib/xfs.h"

namespace VORN::Xfs {

// FindNext answers: an entry was found and filled.
inline constexpr api::status_t XFS_ENTRY_FOUND = api::ERR_ALREADYEXISTS;
// Byte position of the hash index (leaf and node blocks) in a directory's data space.
inline constexpr uint64_t XFS_DIR_LEAF_OFFSET = 0x800000000ull;

class CXfsEntryNumerator : public CUnixEnumerator {
public:
    uint32_t HashName(const uint8_t* name, uint64_t length) override { return XfsNameHash(name, length); }
    api::status_t AddEntry(const uint8_t*, uint64_t, uint64_t, uint16_t) override { return api::ERR_WRITEPROTECTED; }
    // XFS_ENTRY_FOUND with the entry in info, OK to go on, ERR_NOFILEEXISTS at the end.
    virtual api::status_t FindNext(FSObjectInfo* info) = 0;

protected:
    explicit CXfsEntryNumerator(api::IMemoryManager* mm) : CUnixEnumerator(mm) {}
    CXfsInode* Dir() const { return static_cast<CXfsInode*>(m_dirInode); }
    CXfsSuperBlock* Sb() const { return static_cast<CXfsSuperBlock*>(m_superBlock); }
    // Fills name, id and (with a file-type byte) the attributes.
    void Fill(FSObjectInfo* info, const uint8_t* name, uint8_t length, uint64_t ino, int fileType);

    uint8_t m_fileType = 0; // entries carry a file-type byte (block form: the block is version 5 too)
    uint32_t m_count = 0;
    uint32_t m_third = 0;
    uint8_t* m_pointer = nullptr;
};

class CSFEnumerator final : public CXfsEntryNumerator {
public:
    explicit CSFEnumerator(api::IMemoryManager* mm) : CXfsEntryNumerator(mm) {}
    api::status_t Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding, const void* mask,
                        uint64_t maskLength, void* context) override;
    api::status_t FindNext(FSObjectInfo* info) override;

private:
    uint32_t m_entriesEnd = 0;
};

class CBlockEnumerator final : public CXfsEntryNumerator {
public:
    explicit CBlockEnumerator(api::IMemoryManager* mm) : CXfsEntryNumerator(mm) {}
    ~CBlockEnumerator() override;
    api::status_t Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding, const void* mask,
                        uint64_t maskLength, void* context) override;
    api::status_t ReadWriteCurrentBlock(bool write) override;
    api::status_t FindNext(FSObjectInfo* info) override;

private:
    api::status_t NextListed(FSObjectInfo* info);
    api::status_t LookUp(FSObjectInfo* info);
    // Makes the data block at byte position pos current. ERR_NOFILEEXISTS
    // for a block that is not a directory data block.
    api::status_t LoadDataBlock(uint64_t block);
    // Parses the entry at offset of the current block; false when damaged.
    bool EntryAt(uint32_t offset, uint32_t end, const uint8_t** name, uint8_t* length, uint64_t* ino,
                 uint32_t* size, int* fileType) const;
    api::status_t ReadIndexBlock(uint64_t position);
    uint32_t HeaderSize() const { return m_v5 ? 64 : 16; }

    bool m_v5 = false;
    bool m_blockForm = false;
    bool m_done = false;
};

} // namespace VORN::Xfs
