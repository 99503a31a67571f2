// The checker's memory: every allocation goes to the caller's manager, and a
// refused one is remembered. Code below the checker takes some failures for
// a missing or damaged structure; once one was refused, no finding, verdict
// or repair may rest on what the check saw.
#pragma once
#include "api/memory.h"

namespace VORN {

class NtfsCheckMemory final : public api::IMemoryManager {
public:
    explicit NtfsCheckMemory(api::IMemoryManager* inner) : m_inner(inner) {}
    bool Failed() const { return m_failed; }

    void* Memset(void* dst, int value, uint64_t count) override { return m_inner->Memset(dst, value, count); }
    void* Memcpy(void* dst, const void* src, uint64_t count) override { return m_inner->Memcpy(dst, src, count); }
    int Memcmp(const void* a, const void* b, uint64_t count) override { return m_inner->Memcmp(a, b, count); }
    void* Memmove(void* dst, const void* src, uint64_t count) override { return m_inner->Memmove(dst, src, count); }
    void* Alloc(uint64_t size, uint32_t flags) override { return Noted(m_inner->Alloc(size, flags)); }
    void Free(void* block) override { m_inner->Free(block); }
    void* AllocEx(uint64_t size, uint64_t unused1, uint64_t unused2, uint32_t flags) override {
        return Noted(m_inner->AllocEx(size, unused1, unused2, flags));
    }
    // The caller's manager outlives this one; nothing to give back.
    uint32_t Destroy() override { return 0; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    api::status_t Verify() override { return m_inner->Verify(); }
    api::status_t GetStats(api::MemoryStats* stats) override { return m_inner->GetStats(stats); }
    api::status_t CreateChild(uint32_t options, api::IMemoryManager** out) override {
        return Noted(m_inner->CreateChild(options, out));
    }
    api::status_t CreateLimited(uint32_t options, uint64_t limit, api::ILimitedMManager** out) override {
        return Noted(m_inner->CreateLimited(options, limit, out));
    }

private:
    void* Noted(void* block) {
        if (!block) m_failed = true;
        return block;
    }
    api::status_t Noted(api::status_t st) {
        if (st == api::ERR_NOMEMORY) m_failed = true;
        return st;
    }

    api::IMemoryManager* m_inner;
    bool m_failed = false;
};

} // namespace VORN
