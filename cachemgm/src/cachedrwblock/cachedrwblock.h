// A block device behind the block cache.
#pragma once
#include <atomic>
#include <cstdint>
#include "api/memory.h"
#include "api/rwblock.h"
#include "cachemgm/cachedevice.h"
#include "cachemgm/cachemanager.h"

namespace cachemgm {

// Has two sides: callers use the IDeviceRWBlock methods, which go through the cache, while the
// cache uses the CCacheDevice side, whose Raw methods go to the inner device.
class CCachedDeviceRWBlock final : public api::IDeviceRWBlock,
                                   public CCacheDevice,
                                   public api::CMemBased<CCachedDeviceRWBlock> {
public:
    // Init has to follow before use, since methods such as IsReadOnly dereference m_inner without
    // a check.
    explicit CCachedDeviceRWBlock(api::IMemoryManager* mm) : CMemBased(mm), m_mm(mm) {}

    // Keeps inner (not owned), registers with the manager and reads the size.
    api::status_t Init(api::IDeviceRWBlock* inner, ICacheManager* manager);

    bool IsReadOnly() override;
    uint32_t GetSectorSize() override;
    uint64_t GetSize() override;
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t Flush() override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    api::status_t Close() override;
    void Release() override;

    // These must not call the cached methods above, or a transfer made for the cache would enter
    // it again.
    api::status_t ReadRaw(const uint64_t* offset, void* buffer, uint64_t length) override;
    api::status_t WriteRaw(const uint64_t* offset, const void* buffer, uint64_t length) override;
    void AdviseRaw(const uint64_t* offset, uint64_t length) override;
    api::status_t DiscardRaw(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t GetDataEnd(uint64_t* end) override;
    api::IMemoryManager* GetMemoryManager() override { return m_mm; }

    bool IsGrowable() const { return m_growable != 0; }

private:
    friend class api::CMemBased<CCachedDeviceRWBlock>;
    // Private so that the object is destroyed through Delete, as Release does, and not by a plain
    // delete or on the stack.
    ~CCachedDeviceRWBlock() = default;

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_inner = nullptr;
    // Set in Init only; decides whether WriteBytes may pass the end and whether GetDataEnd has an
    // answer.
    uint8_t m_growable = 0;
    // Atomic because concurrent writers may raise it.
    std::atomic<uint64_t> m_size{0};
};

} // namespace cachemgm
