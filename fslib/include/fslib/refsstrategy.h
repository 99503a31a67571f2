// Allocation search strategies of the ReFS v3 object store: where a search
// for free clusters starts (GetHint), which stretch of the volume it may
// cover (Advance) and where the next one starts after a run was taken
// (SetHint). The metadata strategy keeps metadata in the first 7 % of a
// single-tier volume; the tiering strategy keeps a hint per tier; the
// composed one joins the two; the unbounded one lets a search go anywhere.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"
#include "fslib/refsrangetable.h"

namespace VORN {

class CmsGlobalAllocator;
class CmsTrCtx;

// Allocation classes.
inline constexpr uint32_t REFS_CLASS_ANY = 0;
inline constexpr uint32_t REFS_CLASS_METADATA = 1;
inline constexpr uint32_t REFS_CLASS_DATA = 2;

// The global allocator's band records {first cluster, length}: seven at 56.
inline constexpr uint32_t REFS_BAND_RECORDS_AT = 56;
inline constexpr uint32_t REFS_BAND_RECORDS = 7;

struct CmsStrategyKey {
    uint32_t allocationClass;   // 0 whole volume, 1 metadata, 2 data
    uint32_t tier;              // 0 to 2
};

class CmsSearchStrategy : public UMemBased<CmsSearchStrategy> {
public:
    explicit CmsSearchStrategy(api::IMemoryManager* mm) : UMemBased(mm) {}
    virtual ~CmsSearchStrategy();
    CmsSearchStrategy(const CmsSearchStrategy&) = delete;
    CmsSearchStrategy& operator=(const CmsSearchStrategy&) = delete;
    static void Free(CmsSearchStrategy* strategy) { Delete(strategy); }

    // The range buffer (not zero-filled); ERR_NOMEMORY without one.
    virtual api::status_t Init();
    // The range a search may cover from *position on; the strategy may move
    // *position (to restart at the volume's end).
    virtual void Advance(CmsTrCtx* tr, uint64_t* position, RefsRange* range, const CmsStrategyKey& key,
                         uint64_t restart) = 0;
    virtual void SetHint(uint64_t position, const CmsStrategyKey& key) = 0;
    virtual uint64_t GetHint(const CmsStrategyKey& key) = 0;
    // Forgets the hints (and the cached ranges).
    virtual void Reset() = 0;
    // Forgets the cached ranges.
    virtual void ResetRange() = 0;

    // *bandStart = 0 and Reset.
    static api::status_t ResetHint(CmsSearchStrategy* strategy, CmsTrCtx* tr, uint64_t* bandStart);

protected:
    RefsRange* m_range = nullptr;
};

class CmsThinProvisioningSearchStrategy : public CmsSearchStrategy {
public:
    using CmsSearchStrategy::CmsSearchStrategy;
    void Advance(CmsTrCtx*, uint64_t*, RefsRange*, const CmsStrategyKey&, uint64_t) override {}
    void SetHint(uint64_t position, const CmsStrategyKey&) override { m_hint = position; }
    uint64_t GetHint(const CmsStrategyKey&) override { return m_hint; }
    void Reset() override;
    void ResetRange() override;

protected:
    uint64_t m_hint = 0;
};

// Every search may cover the whole cluster space.
class CmsUnboundedSearchStrategy final : public CmsThinProvisioningSearchStrategy {
public:
    using CmsThinProvisioningSearchStrategy::CmsThinProvisioningSearchStrategy;
    void Advance(CmsTrCtx*, uint64_t*, RefsRange* range, const CmsStrategyKey&, uint64_t) override {
        *range = {0, UINT64_MAX};
    }
    void Reset() override { m_hint = 0; }
    void ResetRange() override {}
};

class CmsMetadataSearchStrategy final : public CmsSearchStrategy {
public:
    // clusters: N; global: for its granularity and band records (may be null).
    CmsMetadataSearchStrategy(api::IMemoryManager* mm, uint64_t clusters, uint32_t clustersPerNode,
                              CmsGlobalAllocator* global)
        : CmsSearchStrategy(mm), m_clusters(clusters), m_clustersPerNode(clustersPerNode), m_global(global) {}
    ~CmsMetadataSearchStrategy() override;

    // The range buffer and the (empty) band table.
    api::status_t Init() override;
    // The cached range of the key's class when it holds *position; class 0
    // the whole volume; else the band row of the class from *position on
    // (from restart after the volume's end). No band of the class at all:
    // the whole volume, after one pass.
    void Advance(CmsTrCtx* tr, uint64_t* position, RefsRange* range, const CmsStrategyKey& key,
                 uint64_t restart) override;
    void SetHint(uint64_t position, const CmsStrategyKey& key) override { m_hints[key.allocationClass % 3] = position; }
    uint64_t GetHint(const CmsStrategyKey& key) override { return m_hints[key.allocationClass % 3]; }
    void Reset() override;
    void ResetRange() override;

    // Lays the metadata band (7 % rounded up to the granularity, or half on
    // a small volume) and the data band over [*start, *start + *length) and
    // records the metadata band in the global allocator's header.
    // REFS_DISK_FULL when no band length fits; a band table failure is
    // returned.
    api::status_t Setup(CmsTrCtx* tr, const uint64_t* start, const uint64_t* length);

    // The band's rounding when it is not the global allocator's own
    // granularity (the volume's: 64 MiB in clusters); 0 takes the
    // allocator's.
    void SetBandGranularity(uint64_t clusters) { m_bandGranularity = clusters; }

    CmsRangeTable* Bands() const { return m_bands; }
    const RefsRange& CachedRange(uint32_t allocationClass) const { return m_cached[allocationClass % 3]; }

private:
    uint64_t m_clusters;
    uint32_t m_clustersPerNode;
    CmsGlobalAllocator* m_global;
    uint64_t m_bandGranularity = 0;
    CmsRangeTable* m_bands = nullptr;
    uint64_t m_hints[3] = {};
    RefsRange m_cached[3] = {};
};

// The first inner strategy answers; hints go to both (inner ones not owned).
class CmsComposedSearchStrategy final : public CmsSearchStrategy {
public:
    using CmsSearchStrategy::CmsSearchStrategy;
    void SetInner(CmsSearchStrategy* first, CmsSearchStrategy* second) {
        m_first = first;
        m_second = second;
    }
    void Advance(CmsTrCtx*, uint64_t*, RefsRange*, const CmsStrategyKey&, uint64_t) override {}
    void SetHint(uint64_t position, const CmsStrategyKey& key) override;
    uint64_t GetHint(const CmsStrategyKey& key) override { return m_first ? m_first->GetHint(key) : 0; }
    void Reset() override;
    void ResetRange() override;

private:
    CmsSearchStrategy* m_first = nullptr;
    CmsSearchStrategy* m_second = nullptr;
};

class CmsTieringSearchStrategy final : public CmsSearchStrategy {
public:
    using CmsSearchStrategy::CmsSearchStrategy;
    void Advance(CmsTrCtx*, uint64_t*, RefsRange*, const CmsStrategyKey&, uint64_t) override {}
    void SetHint(uint64_t position, const CmsStrategyKey& key) override { m_hints[key.tier % 3] = position; }
    uint64_t GetHint(const CmsStrategyKey& key) override { return m_hints[key.tier % 3]; }
    void Reset() override;
    void ResetRange() override;

private:
    uint64_t m_hints[3] = {};
};

} // namespace VORN
