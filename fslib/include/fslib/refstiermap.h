// The volume's in-memory maps of free cluster ranges, one per band (and per
// tier on volumes with several tiers), asked for a best-fit range before the
// global allocator searches its region rows. They are a cache: a map that
// runs out of memory is emptied, and an empty map only sends the search to
// the region rows.
#pragma once
#include <cstdint>
#include "fslib/refsrangetable.h"

namespace VORN {

class CmsTrCtx;

// The tier whose maps stay empty.
inline constexpr uint32_t REFS_TIER_UNMAPPED = 2;

struct RefsTierDescriptor {
    uint64_t start;
    uint64_t clusters;
    uint32_t index;
    uint32_t bandClass;   // the band's value in the band table (1 or 2)
    uint32_t tier;
};
static_assert(sizeof(RefsTierDescriptor) == 32);

class CmsTierRangeMap {
public:
    static constexpr uint32_t kLimit = 10000;

    explicit CmsTierRangeMap(api::IMemoryManager* mm) : m_memMgr(mm), m_core(mm, nullptr) {}
    ~CmsTierRangeMap();
    CmsTierRangeMap(const CmsTierRangeMap&) = delete;
    CmsTierRangeMap& operator=(const CmsTierRangeMap&) = delete;

    // The range table and the size index; ERR_NOMEMORY leaves the one that
    // failed empty.
    api::status_t Init();
    // The shortest entry of at least `clusters`, among equal lengths the
    // first at or after the hint.
    bool Lookup(CmsTrCtx* tr, uint64_t hint, uint64_t clusters, RefsRange* result);
    // Both always succeed: a map left inconsistent by a memory failure is
    // emptied.
    void AddRange(CmsTrCtx* tr, const RefsRange& range);
    void RemoveRange(CmsTrCtx* tr, const RefsRange& range);

    api::status_t AddToIndex(CmsTrCtx* tr, const RefsRange& range);
    api::status_t RemoveFromIndex(CmsTrCtx* tr, const RefsRange& range);
    void Empty();

    uint32_t Entries() const { return m_index ? m_index->Count() : 0; }
    CmsRangeTable* Ranges() const { return m_ranges; }
    // The index entries in size order.
    bool FirstEntry(RefsRange* entry);
    uint32_t limit = kLimit;

private:
    api::status_t Add(CmsTrCtx* tr, const RefsRange& range);
    api::status_t Remove(CmsTrCtx* tr, const RefsRange& range);

    CmsTransactionCore* Core(CmsTrCtx* tr);

    api::IMemoryManager* m_memMgr;
    CmsTransactionCore m_core;
    CmsRangeTable* m_ranges = nullptr;
    CmsAvlRows* m_index = nullptr;
};

// What the maps are built from: the large-allocation strategy's band table
// (constant values: the band class) and the volume's tier table (constant
// values: the tier).
struct RefsTierMapSource {
    CmsRangeTable* bands;
    CmsRangeTable* tiers;
    uint32_t tierCount;
    uint32_t tier;            // the tier value of a volume with fewer than two tiers
    uint64_t clusters;        // the volume's size in clusters
};

class CmsTierRangeMapSet {
public:
    explicit CmsTierRangeMapSet(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CmsTierRangeMapSet() { Release(); }
    CmsTierRangeMapSet(const CmsTierRangeMapSet&) = delete;
    CmsTierRangeMapSet& operator=(const CmsTierRangeMapSet&) = delete;

    // One empty map per band piece: REFS_INVALID_PARAMETER when there is
    // nothing to map, ERR_NOMEMORY when an array or a map cannot be made
    // (the maps made stay for Release).
    api::status_t Build(CmsTrCtx* tr, const RefsTierMapSource& source);
    void Release();
    void OnAllocate(CmsTrCtx* tr, const RefsRange& range);
    void OnFree(CmsTrCtx* tr, const RefsRange& range);

    uint32_t Count() const { return m_count; }
    const RefsTierDescriptor& Descriptor(uint32_t i) const { return m_descriptors[i]; }
    CmsTierRangeMap* Map(uint32_t i) const { return m_maps[i]; }
    // The descriptor holding the cluster, or null.
    const RefsTierDescriptor* DescriptorOf(uint64_t cluster) const;

    uint64_t changes = 0;
    uint64_t candidateHits = 0;
    uint64_t candidateMisses = 0;

private:
    template <class Step>
    void ForEachPiece(const RefsRange& range, Step step);

    api::IMemoryManager* m_memMgr;
    CmsTierRangeMap** m_maps = nullptr;
    RefsTierDescriptor* m_descriptors = nullptr;
    uint32_t m_count = 0;
};

} // namespace VORN
