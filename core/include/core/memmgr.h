// The full and the limited memory manager.
#pragma once
#include <atomic>
#include "api/log.h"
#include "api/memory.h"
#include "core/lock.h"

namespace core {

// Full manager. A root manager takes blocks from the process heap with an
// 8-byte size header; a child asks its parent and adds no header of its own.
// Counters are atomic; no lock is taken.
class TMemMgr : public api::IMemoryManager {
public:
    // Root manager.
    TMemMgr(api::ILog* log, uint32_t options);
    // Child manager over parent (a reference is taken on it).
    TMemMgr(api::IMemoryManager* parent, api::ILog* log, uint32_t options);
    TMemMgr(const TMemMgr&) = delete;
    TMemMgr& operator=(const TMemMgr&) = delete;

    void* Memset(void* dst, int value, uint64_t count) override;
    void* Memcpy(void* dst, const void* src, uint64_t count) override;
    int Memcmp(const void* a, const void* b, uint64_t count) override;
    void* Memmove(void* dst, const void* src, uint64_t count) override;
    void* Alloc(uint64_t size, uint32_t flags) override;
    void Free(void* block) override;
    void* AllocEx(uint64_t size, uint64_t, uint64_t, uint32_t flags) override;
    uint32_t Destroy() override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    api::status_t Verify() override;
    api::status_t GetStats(api::MemoryStats* stats) override;
    api::status_t CreateChild(uint32_t options, api::IMemoryManager** out) override;
    api::status_t CreateLimited(uint32_t options, uint64_t limit, api::ILimitedMManager** out) override;

    virtual ~TMemMgr();

    uint32_t GetOptions() const { return m_options; }

private:
    void PrintStats();

    api::IMemoryManager* m_parent;
    api::ILog* m_log;
    uint32_t m_options;
    uint32_t m_refs = 1;
    std::atomic<uint64_t> m_peak{0};
    std::atomic<uint64_t> m_current{0};
    std::atomic<uint64_t> m_allocs{0};
    std::atomic<uint64_t> m_frees{0};
};

// Limited manager: refuses allocations that would take its bytes in use over
// the limit. Each block carries an 8-byte header of its own.
class TMemMgrLimit : public api::ILimitedMManager {
public:
    TMemMgrLimit(api::IMemoryManager* parent, uint32_t options);
    TMemMgrLimit(const TMemMgrLimit&) = delete;
    TMemMgrLimit& operator=(const TMemMgrLimit&) = delete;

    void* Memset(void* dst, int value, uint64_t count) override;
    void* Memcpy(void* dst, const void* src, uint64_t count) override;
    int Memcmp(const void* a, const void* b, uint64_t count) override;
    void* Memmove(void* dst, const void* src, uint64_t count) override;
    void* Alloc(uint64_t size, uint32_t flags) override;
    void Free(void* block) override;
    void* AllocEx(uint64_t size, uint64_t, uint64_t, uint32_t flags) override;
    uint32_t Destroy() override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    api::status_t Verify() override;
    api::status_t GetStats(api::MemoryStats* stats) override;
    api::status_t CreateChild(uint32_t options, api::IMemoryManager** out) override;
    api::status_t CreateLimited(uint32_t options, uint64_t limit, api::ILimitedMManager** out) override;
    uint64_t GetPhysicalMemory() override;
    void SetLimit(uint64_t limit) override;
    uint64_t GetLimit() override;

    virtual ~TMemMgrLimit();

    uint64_t GetBytesInUse() const { return m_inUse; }

private:
    api::IMemoryManager* m_parent;
    uint32_t m_refs = 1;
    uint64_t m_limit = api::MEM_NO_LIMIT;
    uint64_t m_inUse = 0;
    RecursiveLock* m_lock = nullptr;
};

} // namespace core
