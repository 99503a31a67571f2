// Test doubles of the unix-family tests: a RAM device that records every
// transfer and can be made to fail, and a memory manager that counts live
// blocks and refuses chosen allocations.
#pragma once
#include <cstring>
#include <utility>
#include <vector>
#include "api/memory.h"
#include "api/rwblock.h"
#include "core/memmgr.h"

namespace unixtest {

struct Transfer {
    uint64_t offset;
    uint64_t length;
    bool operator==(const Transfer&) const = default;
};

class RamDevice : public api::IDeviceRWBlock {
public:
    explicit RamDevice(uint64_t size) : data(size, 0) {}

    std::vector<uint8_t> data;
    std::vector<Transfer> reads, writes;
    bool readOnly = false;
    uint64_t reportedSize = ~0ull; // all ones: the size of data
    int flushes = 0;
    // Failure switches: every read or write fails while set; a countdown
    // lets that many writes succeed first (-1: off).
    bool failReads = false;
    bool failWrites = false;
    int64_t writesBeforeFailure = -1;

    void ClearLog() {
        reads.clear();
        writes.clear();
    }

    bool IsReadOnly() override { return readOnly; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return reportedSize == ~0ull ? data.size() : reportedSize; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        reads.push_back({*offset, length});
        if (failReads) return api::ERR_READ;
        if (*offset > data.size() || length > data.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, data.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        writes.push_back({*offset, length});
        if (readOnly) return api::ERR_WRITEPROTECTED;
        if (failWrites) return api::ERR_WRITE;
        if (writesBeforeFailure == 0) return api::ERR_WRITE;
        if (writesBeforeFailure > 0) --writesBeforeFailure;
        if (*offset > data.size() || length > data.size() - *offset) return api::ERR_WRITE;
        std::memcpy(data.data() + *offset, buffer, length);
        return api::OK;
    }
    api::status_t Flush() override {
        ++flushes;
        return failWrites ? api::ERR_WRITE : api::OK;
    }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
};

// A device that fails: reads, writes or both, from the start.
class FailingDevice : public RamDevice {
public:
    FailingDevice(uint64_t size, bool reads, bool writes) : RamDevice(size) {
        failReads = reads;
        failWrites = writes;
    }
};

// Forwards to a root manager; counts live blocks; refuses the allocation
// number failAt (1-based, 0 = never) or every one from failFrom on.
class FailingMemory final : public api::IMemoryManager {
public:
    core::TMemMgr inner{nullptr, 0};
    int64_t live = 0;
    uint64_t allocations = 0;
    uint64_t failAt = 0;
    uint64_t failFrom = 0;

    void* Memset(void* d, int v, uint64_t n) override { return inner.Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, uint64_t n) override { return inner.Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, uint64_t n) override { return inner.Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, uint64_t n) override { return inner.Memmove(d, s, n); }
    void* Alloc(uint64_t size, uint32_t flags) override {
        ++allocations;
        if ((failAt && allocations == failAt) || (failFrom && allocations >= failFrom)) return nullptr;
        void* p = inner.Alloc(size, flags);
        if (p) ++live;
        return p;
    }
    void Free(void* block) override {
        if (!block) return;
        --live;
        inner.Free(block);
    }
    void* AllocEx(uint64_t size, uint64_t, uint64_t, uint32_t flags) override { return Alloc(size, flags); }
    uint32_t Destroy() override { return 0; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    api::status_t Verify() override { return api::OK; }
    api::status_t GetStats(api::MemoryStats* stats) override { return inner.GetStats(stats); }
    api::status_t CreateChild(uint32_t, api::IMemoryManager**) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CreateLimited(uint32_t, uint64_t, api::ILimitedMManager**) override { return api::ERR_NOTSUPPORTED; }
};

} // namespace unixtest
