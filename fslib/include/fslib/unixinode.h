// The reference-counted, cached in-memory inode of a unix-family volume.
// Derived file systems supply the format-specific operations; directory and
// file objects hold one reference each.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/fsobject.h"
#include "fslib/unixcache.h"

namespace VORN {

class CUnixSuperBlock;
class CUnixFileSystem;

// Type bits of a unix mode.
inline constexpr uint16_t UNIX_MODE_TYPE = 0xF000;
inline constexpr uint16_t UNIX_MODE_DIR = 0x4000;
inline constexpr uint16_t UNIX_MODE_FILE = 0x8000;
inline constexpr uint16_t UNIX_MODE_SYMLINK = 0xA000;

class CUnixInode : public ICacheable, public UMemBased<CUnixInode> {
public:
    uint64_t GetCacheKey() override { return m_id; }
    // Runs the deleting destructor (the derived one writes what is dirty first).
    void Destroy() override { Delete(this); }

    // Drops one reference; the last one removes the inode from the inode
    // cache and destroys it.
    virtual void Release();
    virtual bool IsCompressed() { return false; }
    // Reads or writes length bytes of the inode's data at offset; *done gets
    // the bytes moved.
    virtual api::status_t ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                                    uint32_t flags) = 0;
    // Maps logical blocks from first (at most count) to one run of device
    // blocks. A run length of 0 means nothing is mapped there; device block
    // all ones marks a hole.
    virtual api::status_t MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                    bool allocate) = 0;
    virtual api::status_t GetInfo(FSObjectInfo* info) = 0;
    virtual api::status_t SetInfo(CUnixFileSystem* volume, const FSObjectInfo* info, uint32_t present) = 0;
    virtual uint16_t GetMode() = 0;
    virtual bool HasInlineData() = 0;
    virtual uint32_t GetFlags() = 0;
    virtual void AddFlags(uint32_t flags) = 0;
    virtual void SetUid(uint32_t uid) = 0;
    virtual void SetGid(uint32_t gid) = 0;
    virtual uint32_t GetLinkCount() = 0;
    virtual void IncLinkCount() = 0;
    virtual void DecLinkCount() = 0;
    virtual uint64_t GetBlockCount() = 0;
    virtual void SetBlockCount(uint64_t count) = 0;
    virtual uint64_t GetSize() = 0;
    virtual api::status_t SetSize(uint64_t size) = 0;
    virtual api::status_t Flush() = 0;
    virtual api::status_t TruncateBlocks(uint64_t firstBlock) = 0;
    // NUL-separated names; ERR_MOREDATA with *used = the size needed when short.
    virtual api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) = 0;
    // ERR_MOREDATA with *outSize = the size needed when short.
    virtual api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                uint64_t* outSize) = 0;
    virtual api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                                uint32_t flags) = 0;

    api::ILog* GetLog() const;
    uint64_t GetAllocatedBytes();
    // Frees the non-zero block numbers, each run of consecutive numbers in one
    // FreeBlocks call, then zeroes the array; on a failure the array is left
    // unchanged and the failure answered.
    api::status_t FreeBlockList(uint32_t* blocks, uint64_t count, bool drop);

    uint64_t GetId() const { return m_id; }
    CUnixSuperBlock* GetSuperBlock() const { return m_superBlock; }
    int64_t References() const { return m_references; }
    void AddRef() { ++m_references; }
    bool IsDirty() const { return m_dirty != 0; }
    void SetDirty(bool dirty) { m_dirty = dirty ? 1 : 0; }
    bool IsSizeSettled() const { return m_sizeSettled != 0; }
    uint64_t GetPendingSize() const { return m_pendingSize; }
    // Space was allocated past the end without changing the size; the
    // derived inode applies the pending size when closed or resized.
    void SetPendingSize(uint64_t size) {
        m_sizeSettled = 0;
        m_pendingSize = size;
    }
    void SettleSize() {
        m_sizeSettled = 1;
        m_pendingSize = 0;
    }

    virtual ~CUnixInode() = default;

protected:
    explicit CUnixInode(api::IMemoryManager* mm) : UMemBased(mm) {}

    uint64_t m_id = 0;
    uint8_t m_dirty = 0;
    uint8_t m_deleted = 0;
    int64_t m_references = 0;
    uint8_t m_sizeSettled = 1;
    uint64_t m_pendingSize = 0;
    uint64_t m_reserved = 0;
    CUnixSuperBlock* m_superBlock = nullptr;
};

} // namespace VORN
