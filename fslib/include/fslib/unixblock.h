// One cached metadata block of a unix-family volume, and the one-pointer
// handle derived file systems hold blocks through. Blocks are reference
// counted; a block nobody holds waits on the superblock's LRU list until it
// is taken again or evicted.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/fsobject.h"
#include "fslib/unixcache.h"

namespace VORN {

class CUnixSuperBlock;

class CUnixBlock final : public ICacheable, public UMemBased<CUnixBlock> {
public:
    explicit CUnixBlock(api::IMemoryManager* mm) : UMemBased(mm) {}

    uint64_t GetCacheKey() override { return m_blockNumber; } // GetBlockNumber
    void Destroy() override { Delete(this); }

    uint64_t GetBlockNumber() const { return m_blockNumber; }
    // Binds the block to the superblock and number n and fills its buffer:
    // length 0 means one block. With isNew the data are zeros and the block
    // is dirty at once; otherwise they are read from the device.
    api::status_t Load(CUnixSuperBlock* sb, uint64_t n, bool isNew, uint64_t length);
    // Writes the block when dirty; the flag is cleared only on success.
    api::status_t WriteBack();
    // Drops one reference; the last one hands the block to the LRU list and
    // answers the write-back result of an eviction.
    api::status_t Release();
    api::ILog* GetLog() const;

    uint8_t* Data() const { return m_data; }
    uint64_t Length() const { return m_length; }
    bool IsDirty() const { return m_dirty != 0; }
    void SetDirty(bool dirty) { m_dirty = dirty ? 1 : 0; }
    uint32_t References() const { return m_references; }
    // True when the buffer is exactly one block: only such blocks join runs.
    bool IsSingleBlock() const;

    ~CUnixBlock();

private:
    friend class CUnixSuperBlock;

    uint64_t m_blockNumber = 0;
    CUnixSuperBlock* m_superBlock = nullptr;
    uint8_t* m_data = nullptr;
    uint64_t m_length = 0;
    uint8_t m_dirty = 0;
    uint32_t m_references = 0;
    uint8_t m_onLru = 0;
    // Out of the cache since the superblock moved to another device: the
    // last release destroys it and its data are never written.
    uint8_t m_detached = 0;
    CUnixBlock* m_lruPrev = nullptr; // towards the most recently released
    CUnixBlock* m_lruNext = nullptr; // towards the oldest
};

// Holds exactly one reference on its block, or none when empty.
class CUnixBlockPtr {
public:
    CUnixBlockPtr() = default;
    CUnixBlockPtr(const CUnixBlockPtr&) = delete;
    CUnixBlockPtr& operator=(const CUnixBlockPtr&) = delete;
    ~CUnixBlockPtr() { (void)Release(); }

    // Releases the block held, then takes block n. ERR_INVALIDARG without a
    // superblock; a write-back failure of the release is returned and no
    // block is read; on failure the handle stays empty.
    api::status_t Read(CUnixSuperBlock* sb, uint64_t n, bool isNew = false, uint64_t length = 0);
    // Drops the reference and empties the handle; the write-back result of an eviction.
    api::status_t Release();
    // ERR_NOMEMORY on an empty handle.
    api::status_t SetDirty(bool dirty);
    // Writes the block now when dirty. ERR_NOMEMORY on an empty handle.
    api::status_t Flush();

    CUnixBlock* Get() const { return m_block; }
    uint8_t* Data() const { return m_block ? m_block->Data() : nullptr; }
    explicit operator bool() const { return m_block != nullptr; }

private:
    CUnixBlock* m_block = nullptr;
};

} // namespace VORN
