// The block cache: a write-back cache of fixed-size blocks shared by any
// number of cached devices, with a prefetch thread and a flush thread.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/status_cache.h"
#include "api/thread.h"

namespace api {
class IProfiler;
} // namespace api

namespace cachemgm {

class CCacheDevice;

// Largest cache block: 32 MiB.
inline constexpr uint32_t MAX_CACHE_BLOCK_SIZE = 0x2000000;
// Open flag of a cached file service (ICacheManager::CreateCachedFileIo):
// the file is opened through the cache.
inline constexpr uint32_t FILE_OPEN_CACHED = 0x10000;
// Ids of registered devices run from 0 to 254; 255 marks a device without one.
inline constexpr uint8_t NO_DEVICE_ID = 0xFF;

// Background work of one cache manager: the prefetch queue and the flush thread.
class ITaskManager {
public:
    // Queues a prefetch of [offset, offset + size); examined later on the prefetch thread.
    virtual api::status_t AddRequest(CCacheDevice* device, uint64_t offset, uint64_t size,
                                     uint8_t metadata) = 0;                                   // 0
    // Drops queued prefetches of the range and waits for an overlapping one in progress.
    virtual api::status_t CancelRange(CCacheDevice* device, uint64_t offset, uint64_t length) = 0; // 1
    // Drops every request of the device and waits until both threads have left it.
    virtual void RemoveDevice(CCacheDevice* device) = 0;                                      // 2
    // Wakes the flush thread unless it is in a pass already.
    virtual void Wake() = 0;                                                                  // 3
    virtual void Release() = 0;                                                               // 4
protected:
    ~ITaskManager() = default;
};

class ICacheManager {
public:
    // Changes both list limits; idle blocks above the new limits are written back and freed.
    virtual api::status_t Resize(uint64_t dataBlocks, uint64_t metadataBlocks) = 0;          // 0
    virtual uint64_t GetDataListSize() = 0;                                                   // 1
    virtual uint64_t GetMetadataListSize() = 0;                                               // 2
    virtual uint32_t GetBlockSize() = 0;                                                      // 3
    virtual void Release() = 0;                                                               // 4
    // Puts a cached block device in front of inner (which stays the caller's).
    virtual api::status_t CreateCachedDeviceRWBlock(api::IDeviceRWBlock* inner,
                                                    api::IDeviceRWBlock** out) = 0;           // 5
    // A file service in front of inner (which stays the caller's) whose opens
    // with FILE_OPEN_CACHED give cached files.
    virtual api::status_t CreateCachedFileIo(api::IFileIo* inner, api::IFileIo** out) = 0;   // 6
    virtual api::status_t RegisterDevice(CCacheDevice* device) = 0;                           // 7
    virtual void UnregisterDevice(CCacheDevice* device) = 0;                                  // 8
    // Reads through the cache; with prefetch the buffer is scratch space and
    // nothing is copied to it.
    virtual api::status_t Read(CCacheDevice* device, const uint64_t* offset, uint64_t length,
                               bool metadata, bool prefetch, void* buffer) = 0;               // 9
    // Writes through the cache; a null buffer writes zeros. Synchronous writes
    // reach the medium before the call returns.
    virtual api::status_t Write(CCacheDevice* device, const uint64_t* offset, uint64_t length,
                                bool metadata, const void* buffer, bool synchronous) = 0;     // 10
    // Writes back the device's dirty blocks; with close also drops all its blocks.
    virtual api::status_t Flush(CCacheDevice* device, bool close) = 0;                        // 11
    // Drops a range of the device's blocks, dirty data included, without writing it.
    // A block another thread holds for a moment (a write-back) is waited for,
    // so the caller must hold none of the range.
    virtual api::status_t CloseBlocks(CCacheDevice* device, const uint64_t* firstBlock,
                                      const uint64_t* blockCount) = 0;                        // 12
    virtual uint8_t GetDeviceCount() = 0;                                                     // 13
    virtual uint32_t GetBlockShift() = 0;                                                     // 14
    virtual api::ILog* GetLog() = 0;                                                          // 15
    virtual api::IThreadFactory* GetThreadFactory() = 0;                                      // 16
    virtual api::IProfiler* GetProfiler() = 0;                                                // 17
    virtual ITaskManager* GetTaskManager() = 0;                                               // 18
    // Discards [offset, offset + length) of the device. The cached blocks
    // [firstBlock, firstBlock + blockCount), and a cached block the range
    // covers only in part, are latched first (a write-back of one of them
    // ends before), then the medium discards the bytes. Only then are the
    // whole blocks dropped, dirty data included, and a partly covered block
    // loses its valid and dirty bytes inside the range (if it is dirty on
    // both sides of them, its dirty bytes are written back before the
    // medium's discard). So once the call returns, no cached data of the
    // range is read or written back: reads of the range see what the medium
    // holds. A discard the medium refuses keeps every block as it was.
    virtual api::status_t DiscardBlocks(CCacheDevice* device, const uint64_t* firstBlock,
                                        const uint64_t* blockCount, const uint64_t* offset,
                                        const uint64_t* length, uint32_t flags) = 0;          // 19
protected:
    ~ICacheManager() = default;
};

// Makes a cache manager with blocks of blockSize bytes (a power of two up to
// 32 MiB) and list limits in blocks. The registry must hold a memory manager
// (0xFB01) and a thread factory (0xFB06); a log (0xFB05) is optional.
api::status_t CreateCacheManager(api::IInterface* registry, uint32_t blockSize, uint64_t dataBlocks,
                                 uint64_t metadataBlocks, ICacheManager** out);

} // namespace cachemgm
