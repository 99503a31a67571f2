// What the allocator tests share: a transaction over a volume without a
// device, the allocators' volume fields, one region table in memory (its
// calls counted, failures planned) and the allocator the test makes over
// it, let go in the order the transaction needs.
#pragma once
#include <cstdint>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsallocator.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"
#include "unix_test_doubles.h"

namespace refstest {

// An empty region table kept in memory.
inline DamagedTable* NewRegionTable(api::IMemoryManager* mm) {
    auto* t = VORN::CmsTable::New<DamagedTable>(mm, nullptr);
    t->flags = VORN::REFS_TABLE_IN_MEMORY;
    return t;
}

// The key of the region row of [first, first + n).
inline std::vector<uint8_t> RegionKey(uint64_t first, uint64_t n) {
    std::vector<uint8_t> k(16);
    api::PutLe64(k.data(), first);
    api::PutLe64(k.data() + 8, n);
    return k;
}

template <class A>
struct AllocRig {
    AllocRig() = default;
    AllocRig(const AllocRig&) = delete;
    AllocRig& operator=(const AllocRig&) = delete;
    ~AllocRig() { End(); }
    // Ends the transaction, then lets the allocator and its table go (a
    // rig holding more calls it before letting its own objects go).
    void End() {
        (void)tr.End();
        if (alloc) alloc->Release();
        if (table) table->Release();
        alloc = nullptr;
        table = nullptr;
    }
    // A row straight into the table (the cache left as it was).
    void Row(uint64_t first, uint64_t n, bool bitmap, bool used = false) {
        const bool cache = alloc->CacheInUse();
        alloc->SetCacheInUse(false);
        ASSERT_EQ(alloc->CreateRegion(&tr, {first, n}, bitmap ? VORN::REFS_REGION_BITMAP : VORN::REFS_REGION_NO_BITMAP,
                                      used ? VORN::REFS_REGION_CREATE_USED : 0, nullptr),
                  api::OK);
        alloc->SetCacheInUse(cache);
    }
    void Mark(const VORN::RefsRange& r, bool allocate) {
        uint64_t marked = 0;
        ASSERT_EQ(alloc->MarkRange(&tr, r, allocate, true, &marked), api::OK);
    }
    bool Used(uint64_t c) {
        bool used = false;
        EXPECT_EQ(alloc->IsAllocated(&tr, {c, 1}, &used), api::OK);
        return used;
    }
    // The row holding c in t (the cache or the table), parsed from a copy.
    bool RowOf(VORN::CmsTable* t, uint64_t c, VORN::RefsRegionView* row) {
        uint8_t key[16] = {};
        api::PutLe64(key, c);
        VORN::CmsRow found{};
        VORN::CmsNodeRef ref{};
        if (t->FindAt(&tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr) != api::OK) return false;
        copy.assign(found.value, found.value + found.valueLength);
        return VORN::RefsParseRegionRow(copy.data(), uint32_t(copy.size()), row) == api::OK;
    }
    uint32_t TableRows() const { return table->inner->Rows().Count(); }

    unixtest::FailingMemory mm;   // fails only when a test plans it
    Ctx ctx{&mm};
    VORN::CmsTrCtx& tr = ctx.tr;
    VORN::RefsAllocVolume volume;
    DamagedTable* table = NewRegionTable(&mm);
    A* alloc = nullptr;
    std::vector<uint8_t> copy;
};

} // namespace refstest
