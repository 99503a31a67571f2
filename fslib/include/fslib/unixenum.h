// The directory enumerator of the unix-like file systems: the name mask with
// its hash, the entry offset and one directory block of buffer. Stepping
// through entries and hashing names are left to the derived classes.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/strings.h"
#include "fslib/fsobject.h"

namespace VORN {

class CUnixFileSystem;
class CUnixInode;
class CUnixSuperBlock;

inline constexpr uint32_t UNIX_MAX_MASK = 255;

class CUnixEnumerator : public CEntryNumerator {
public:
    void Destroy() override { Delete(this); }
    api::status_t SetPosition(const uint64_t* position) override;
    // Frees the mask and the block buffer.
    virtual ~CUnixEnumerator();

    // Starts on a directory with a name mask: "*" matches everything and is
    // not hashed; any other mask is hashed. ERR_NAMETOOLONG for an empty
    // mask or one longer than the volume's name limit or 255 bytes.
    virtual api::status_t Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding,
                                const void* mask, uint64_t maskLength, void* context);
    virtual uint32_t HashName(const uint8_t* name, uint64_t length) = 0;
    virtual api::status_t AddEntry(const uint8_t* name, uint64_t length, uint64_t id, uint16_t mode) = 0;
    // Reads or writes the current directory block through the enumerator's buffer.
    virtual api::status_t ReadWriteCurrentBlock(bool write);

    // Stores a new UTF-8 mask; the hash is left as it is.
    api::status_t SetMask(const uint8_t* mask, uint64_t length);
    api::status_t ReadWriteDirBlock(void* buffer, uint64_t blockIndex, bool write);
    api::ILog* GetLog() const;

    const uint8_t* GetMask() const { return m_mask; }
    uint8_t GetMaskLength() const { return m_maskLength; }
    uint32_t GetMaskHash() const { return m_maskHash; }
    bool MatchesAll() const { return m_matchAll != 0; }
    uint64_t GetEntryOffset() const { return m_entryOffset; }
    void SetEntryOffset(uint64_t offset) { m_entryOffset = offset; }
    uint8_t* GetBlockBuffer() const { return m_block; }
    uint64_t GetCurrentBlock() const { return m_currentBlock; }
    void SetCurrentBlock(uint64_t block) { m_currentBlock = block; }
    bool IsModified() const { return m_modified != 0; }

protected:
    explicit CUnixEnumerator(api::IMemoryManager* mm) : CEntryNumerator(mm) {}

    api::IStringManager* m_strMgr = nullptr;
    CUnixSuperBlock* m_superBlock = nullptr;
    uint8_t* m_mask = nullptr;
    uint64_t m_maskCapacity = 0;
    uint8_t m_maskLength = 0;
    uint32_t m_maskHash = 0;
    uint8_t m_matchAll = 1;
    uint64_t m_entryOffset = 0;
    void* m_context = nullptr;
    CUnixInode* m_dirInode = nullptr; // not a counted reference
    uint8_t m_modified = 0;
    uint8_t* m_block = nullptr;
    uint32_t m_blockSize = 0;
    uint64_t m_currentBlock = 0;
    uint32_t m_counter = 0;
};

} // namespace VORN
