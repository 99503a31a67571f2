// The per-volume object of a unix-family file system: it owns the block and
// inode caches, does the block I/O on the volume's device and answers the
// volume-wide counts. APFS, Btrfs, XFS and ext derive their superblocks from
// it and supply the format-specific operations.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/fsobject.h"
#include "fslib/unixblock.h"
#include "fslib/unixcache.h"

namespace VORN {

class CUnixInode;

inline constexpr uint32_t UNIX_LRU_LIMIT = 8192;

class CUnixSuperBlock : public UMemBased<CUnixSuperBlock> {
public:
    // Flushes (the derived override), destroys every cached inode and block
    // while the derived object is still whole, then runs the destructor chain
    // and frees the object. Use it instead of deleting.
    void Destroy();

    // --- format-specific operations ------------------------------------------------------
    // Binds the device, string manager and clock, reads and checks the on-disk
    // superblock, sets the block size and the read-only flag.
    virtual api::status_t Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                               uint64_t options) = 0;
    virtual void* GetRawSuperBlock() = 0;
    // Writes every dirty cached inode and block. Every write is tried; the
    // first failure is answered and the blocks that failed stay dirty.
    virtual api::status_t Flush();
    virtual uint64_t GetFreeBlocks() = 0;
    virtual uint64_t GetTotalBlocks() = 0;
    virtual uint64_t GetTotalInodes() = 0;
    virtual uint64_t GetFreeInodes() = 0;
    virtual api::status_t AllocateInodeId(uint64_t* id) = 0;
    // An inode by id with one reference for the caller; follows the inode
    // cache protocol (LookupInode, then AddInode on a miss).
    virtual api::status_t GetInode(uint64_t id, bool create, CUnixInode** out) = 0;
    virtual api::status_t DeleteInode(CUnixInode* inode) = 0;
    // Bytes of the allocation bitmap (one bit per block, set = used) from a byte on.
    virtual api::status_t ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) = 0;
    // count blocks at block first, straight to or from the device (the cache
    // is not consulted for reads; a successful write refreshes cached copies).
    virtual api::status_t ReadBlocks(uint64_t first, void* buffer, uint64_t count);
    virtual api::status_t WriteBlocks(uint64_t first, const void* buffer, uint64_t count);
    // A run of blocks near goal: the first block and how many were taken.
    virtual api::status_t AllocateBlocks(uint64_t goal, uint64_t count, uint64_t* first, uint64_t* allocated) = 0;
    // drop also discards the blocks from the block cache.
    virtual api::status_t FreeBlocks(uint64_t first, uint64_t count, bool drop) = 0;
    // Base: ERR_NOTSUPPORTED.
    virtual api::status_t GetAvailableExpandBlocks(uint64_t* count);
    virtual api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length);

    // --- block cache ------------------------------------------------------------------------
    // Block n with one reference. isNew: not read, zeroed over length (0 =
    // one block) and dirty.
    api::status_t GetBlock(uint64_t n, CUnixBlock** out, bool isNew = false, uint64_t length = 0);
    // The last reference of a block went: it joins the LRU list; at the limit
    // the oldest unreferenced block is written back with its dirty neighbours
    // and dropped. Answers that write-back's result.
    api::status_t PutBlock(CUnixBlock* block);
    // Writes the block together with the dirty blocks adjoining it on disk in
    // one device write.
    api::status_t WriteBackRun(CUnixBlock* block);
    // Drops a cached, unreferenced block without writing it. ERR_INVALIDARG
    // when it is referenced.
    api::status_t DiscardBlock(uint64_t n);
    // Drops the cached blocks nobody holds (dirty ones are written by their
    // destructor); referencedToo drops the held ones as well.
    void DropBlocks(bool referencedToo = false);

    // --- inode cache protocol for the derived GetInode --------------------------------------
    // A hit adds a reference and answers true; on a miss *index is where the
    // new inode goes (-1: append).
    bool LookupInode(uint64_t id, bool create, CUnixInode** out, int64_t* index);
    // Inserts a new inode at the index LookupInode gave. ERR_NOMEMORY.
    api::status_t AddInode(CUnixInode* inode, int64_t index);
    void RemoveInode(CUnixInode* inode);

    // --- properties ------------------------------------------------------------------------
    api::ILog* GetLog() const { return m_log; }
    api::IDeviceRWBlock* GetDevice() const { return m_device; }
    api::IStringManager* GetStringManager() const { return m_strMgr; }
    api::ITime* GetTime() const { return m_time; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    bool IsReadOnly() const { return m_readOnly != 0; }
    bool IsDirty() const { return m_dirty != 0; }
    void SetDirty(bool dirty) { m_dirty = dirty ? 1 : 0; }
    uint32_t GetInodeSize() const { return m_inodeSize; }
    CUnixCacheArray* GetBlockCache() const { return m_blockCache; }
    CUnixCacheArray* GetInodeCache() const { return m_inodeCache; }
    uint32_t GetUnreferencedCount() const { return m_unreferenced; }
    uint32_t GetLruLimit() const { return m_lruLimit; }
    // Fewer released blocks kept (at least one): evictions, and the reads
    // after them, come sooner. For tests that must reach those paths.
    void SetLruLimit(uint32_t limit) { m_lruLimit = limit ? limit : 1; }
    // ERR_NOMEMORY when the constructor could not allocate the cache arrays;
    // the derived Init refuses with it.
    api::status_t CheckCaches() const;

    // Public for Destroy; destroy through Destroy.
    virtual ~CUnixSuperBlock();

protected:
    CUnixSuperBlock(api::IMemoryManager* mm, api::ILog* log);
    // Destroys every cached inode, whatever its references.
    void DropInodes();
    // Binds the device; the derived Init calls it instead of setting
    // m_device. Moving to another device first writes what is dirty to the
    // old one, then empties both caches: what was read there must not
    // answer for the new one. Held blocks and inodes leave the caches and
    // go with their last release. A failed write keeps the old device.
    api::status_t BindDevice(api::IDeviceRWBlock* device);

    api::IStringManager* m_strMgr = nullptr;
    api::IDeviceRWBlock* m_device = nullptr;
    api::ITime* m_time = nullptr;
    api::ILog* m_log = nullptr;
    CUnixCacheArray* m_blockCache = nullptr;
    CUnixCacheArray* m_inodeCache = nullptr;
    uint8_t m_readOnly = 0;
    uint8_t m_dirty = 0;
    uint32_t m_sectorSize = 0;
    uint32_t m_sectorsPerBlock = 0;
    uint32_t m_blockSize = 0;
    CUnixBlock* m_lruHead = nullptr; // most recently released
    CUnixBlock* m_lruTail = nullptr; // released longest ago
    uint32_t m_lruLimit = UNIX_LRU_LIMIT;
    uint32_t m_unreferenced = 0;
    uint32_t m_inodeSize = 0;
    uint8_t* m_spare = nullptr;
    uint64_t m_spareLength = 0;

private:
    friend class CUnixBlock;
    void LruUnlink(CUnixBlock* block);
    void LruPushHead(CUnixBlock* block);
    // The buffer of a clean evicted block is kept for the next read of one
    // block: a cache that misses evicts and reads in step, and the buffer
    // then never goes back to the allocator.
    void KeepBuffer(CUnixBlock* victim);
    uint8_t* TakeBuffer(uint64_t length);
    // byte offset of block n, false when it does not fit 64 bits
    bool BlockOffset(uint64_t n, uint64_t count, uint64_t* offset, uint64_t* bytes) const;
};

} // namespace VORN
