/*
 * Provides two reference-counted memory managers: one that counts allocations, bytes in use and
 * their peak, and one that holds its callers to a byte limit. Each block is preceded by its size,
 * which Free reads back to adjust the totals. A manager with a parent passes requests up the
 * chain, so a block is counted at each level it goes through, and it keeps the parent alive by a
 * reference. The counting manager uses atomics, the limited one a lock.
 */
#include "core/memmgr.h"
#include <cstdlib>
#include <cstring>
#include <new>
#include "platform/sysinfo.h"

namespace core {

namespace {
constexpr uint64_t kHeader = 8;
// A size one larger would wrap to 0 when the header is added.
constexpr uint64_t kMaxSize = ~0ull - kHeader; // largest size that still carries a header

// Valid only for the pointer Alloc returned, not for one inside the block. The header is read with
// memcpy, so its address needs no particular alignment.
inline uint64_t HeaderSize(void* block) {
    uint64_t size;
    std::memcpy(&size, static_cast<uint8_t*>(block) - kHeader, sizeof(size));
    return size;
}
} // namespace

// ---- full manager ----

TMemMgr::TMemMgr(api::ILog* log, uint32_t options) : m_parent(nullptr), m_log(log), m_options(options) {}

TMemMgr::TMemMgr(api::IMemoryManager* parent, api::ILog* log, uint32_t options)
    : m_parent(parent), m_log(log), m_options(options) {
    if (m_parent) m_parent->AddRef();
}

TMemMgr::~TMemMgr() {
    // Runs first, while the counters and the parent are intact; the log must still be alive at
    // this point.
    PrintStats();
    if (m_parent) m_parent->Release();
}

void TMemMgr::PrintStats() {
    if (!m_log) return;
    const uint64_t peak = m_peak.load();
    // The unit changes above 1048576 bytes, and the shift drops fractions: exactly 1048576 shows
    // as 1024kB, 1572864 as 1MB. The exact byte count follows in the same line.
    const bool mb = peak > 0x100000;
    const uint32_t shown = static_cast<uint32_t>(mb ? peak >> 20 : peak >> 10);
    m_log->Print(api::LOG_I, 4, "MemoryManager statistic:");
    m_log->Print(api::LOG_I, 4, "Peak usage %u%s (%llu bytes), leak %llu bytes", shown, mb ? "MB" : "kB",
                 static_cast<unsigned long long>(peak), static_cast<unsigned long long>(m_current.load()));
    m_log->Print(api::LOG_I, 4, "    Malloc   %llu", static_cast<unsigned long long>(m_allocs.load()));
    m_log->Print(api::LOG_I, 4, "    Free     %llu", static_cast<unsigned long long>(m_frees.load()));
}

void* TMemMgr::Memset(void* dst, int value, uint64_t count) { return std::memset(dst, value, count); }
void* TMemMgr::Memcpy(void* dst, const void* src, uint64_t count) { return std::memcpy(dst, src, count); }
int TMemMgr::Memcmp(const void* a, const void* b, uint64_t count) { return std::memcmp(a, b, count); }
void* TMemMgr::Memmove(void* dst, const void* src, uint64_t count) { return std::memmove(dst, src, count); }

void* TMemMgr::Alloc(uint64_t size, uint32_t flags) {
    void* block;
    // With a parent no second header is written: the size the parent stored in front of the block
    // serves this manager as well. A parent must therefore use the same layout.
    if (m_parent) {
        block = m_parent->Alloc(size, flags);
        if (!block) return nullptr;
    } else {
        if (size > kMaxSize) return nullptr;
        // calloc only when zeros are asked for: it skips pages that are fresh
        // from the system. (A malloc followed by a memset under the flag was
        // turned into a calloc of every block by the compiler.)
        auto* raw = static_cast<uint8_t*>((flags & api::MEM_ZERO) ? std::calloc(1, size + kHeader)
                                                                  : std::malloc(size + kHeader));
        if (!raw) return nullptr;
        std::memcpy(raw, &size, sizeof(size));
        block = raw + kHeader;
    }
    // fetch_add returns the old value; adding size gives the total as of this very allocation,
    // whatever other threads do meanwhile.
    const uint64_t now = m_current.fetch_add(size) + size;
    // Compare, then exchange: under concurrent allocation the peak may fall short.
    if (now > m_peak.load()) m_peak.exchange(now);
    m_allocs.fetch_add(1);
    return block;
}

void TMemMgr::Free(void* block) {
    if (!block) return;
    // The size must be read before the block is released, as the header goes with it.
    m_current.fetch_sub(HeaderSize(block));
    m_frees.fetch_add(1);
    if (m_parent)
        m_parent->Free(block);
    else
        std::free(static_cast<uint8_t*>(block) - kHeader);
}

// The two middle arguments are ignored; the block is the same as from Alloc.
void* TMemMgr::AllocEx(uint64_t size, uint64_t, uint64_t, uint32_t flags) { return Alloc(size, flags); }

uint32_t TMemMgr::Destroy() { return Release(); }

uint32_t TMemMgr::AddRef() { return ++m_refs; }

uint32_t TMemMgr::Release() {
    if (m_refs == 1) {
        delete this;
        return 0;
    }
    return --m_refs;
}

api::status_t TMemMgr::Verify() { return api::OK; }

api::status_t TMemMgr::GetStats(api::MemoryStats* stats) {
    if (!stats) return api::ERR_INVALIDARG;
    // Each counter is loaded by itself, so figures taken during other threads' allocations need
    // not belong to one moment.
    stats->freeCount = m_frees.load();
    stats->allocCount = m_allocs.load();
    stats->currentBytes = m_current.load();
    stats->peakBytes = m_peak.load();
    return api::OK;
}

api::status_t TMemMgr::CreateChild(uint32_t options, api::IMemoryManager** out) {
    if (!out) return api::ERR_INVALIDARG;
    auto* child = new (std::nothrow) TMemMgr(this, m_log, options);
    if (!child) return api::ERR_NOMEMORY;
    *out = child;
    return api::OK;
}

api::status_t TMemMgr::CreateLimited(uint32_t options, uint64_t limit, api::ILimitedMManager** out) {
    if (!out) return api::ERR_INVALIDARG;
    auto* lim = new (std::nothrow) TMemMgrLimit(this, options);
    if (!lim) return api::ERR_NOMEMORY;
    lim->SetLimit(limit);
    *out = lim;
    return api::OK;
}

// ---- limited manager ----

TMemMgrLimit::TMemMgrLimit(api::IMemoryManager* parent, uint32_t) : m_parent(parent) {
    // Without a parent there is no lock either; Alloc and Free return before they would need one.
    if (m_parent) {
        m_parent->AddRef();
        m_lock = NewRecursiveLock();
    }
}

TMemMgrLimit::~TMemMgrLimit() {
    if (m_parent) m_parent->Release();
    DeleteRecursiveLock(m_lock);
}

void* TMemMgrLimit::Memset(void* dst, int value, uint64_t count) { return std::memset(dst, value, count); }
void* TMemMgrLimit::Memcpy(void* dst, const void* src, uint64_t count) { return std::memcpy(dst, src, count); }
int TMemMgrLimit::Memcmp(const void* a, const void* b, uint64_t count) { return std::memcmp(a, b, count); }
void* TMemMgrLimit::Memmove(void* dst, const void* src, uint64_t count) {
    return std::memmove(dst, src, count);
}

// Reserves the bytes under the lock, allocates outside it, and gives the reservation back on
// failure. Two threads thus cannot both claim the last bytes, and the parent's work does not block
// others. With a limit of 100 and 60 in use, 40 passes and 41 is refused. Unlike in the counting
// manager, size 0 yields null.
void* TMemMgrLimit::Alloc(uint64_t size, uint32_t flags) {
    if (size == 0 || size > kMaxSize || !m_parent) return nullptr;
    {
        RecursiveLockGuard guard(m_lock);
        // m_inUse never exceeds the limit, so this cannot wrap.
        if (m_limit < m_inUse || size > m_limit - m_inUse) return nullptr;
        m_inUse += size;
    }
    // The header is charged to the parent but not to this limit: a request for 100 counts 100 here
    // and 108 there.
    auto* raw = static_cast<uint8_t*>(m_parent->Alloc(size + kHeader, flags));
    RecursiveLockGuard guard(m_lock);
    if (!raw) {
        m_inUse -= size;
        return nullptr;
    }
    std::memcpy(raw, &size, sizeof(size));
    return raw + kHeader;
}

void TMemMgrLimit::Free(void* block) {
    if (!block || !m_parent) return;
    {
        RecursiveLockGuard guard(m_lock);
        // Subtracts the size stored by Alloc, which again leaves out the header, so a freed block
        // returns exactly what it reserved.
        m_inUse -= HeaderSize(block);
    }
    m_parent->Free(static_cast<uint8_t*>(block) - kHeader);
}

void* TMemMgrLimit::AllocEx(uint64_t size, uint64_t, uint64_t, uint32_t flags) { return Alloc(size, flags); }

uint32_t TMemMgrLimit::Destroy() { return Release(); }

uint32_t TMemMgrLimit::AddRef() { return ++m_refs; }

uint32_t TMemMgrLimit::Release() {
    if (m_refs == 1) {
        delete this;
        return 0;
    }
    return --m_refs;
}

api::status_t TMemMgrLimit::Verify() { return m_parent ? m_parent->Verify() : api::ERR_NOSERVICE; }

api::status_t TMemMgrLimit::GetStats(api::MemoryStats* stats) {
    // These are the parent's totals, including blocks that did not come through this manager.
    return m_parent ? m_parent->GetStats(stats) : api::ERR_NOSERVICE;
}

api::status_t TMemMgrLimit::CreateChild(uint32_t, api::IMemoryManager**) { return api::ERR_UNSUPPORTED; }

api::status_t TMemMgrLimit::CreateLimited(uint32_t options, uint64_t limit, api::ILimitedMManager** out) {
    if (!out) return api::ERR_INVALIDARG;
    // Limits nest: the inner manager allocates through this one, so a request must fit both, and
    // its header counts against the outer limit.
    auto* lim = new (std::nothrow) TMemMgrLimit(this, options);
    if (!lim) return api::ERR_NOMEMORY;
    lim->SetLimit(limit);
    *out = lim;
    return api::OK;
}

uint64_t TMemMgrLimit::GetPhysicalMemory() { return platform::sysinfo::PhysicalMemory(); }

void TMemMgrLimit::SetLimit(uint64_t limit) {
    RecursiveLockGuard guard(m_lock);
    // May be set below the amount in use: existing blocks stay, and Alloc refuses new ones until
    // enough is freed.
    m_limit = limit;
}

uint64_t TMemMgrLimit::GetLimit() { return m_limit; }

} // namespace core
