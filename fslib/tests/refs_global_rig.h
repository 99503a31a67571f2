// A global allocator over an in-memory region table, for the tests of the
// allocator and of what the volume builds on it.
#pragma once
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsglobal.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"

namespace refstest {

using namespace VORN;

struct GlobalRig {
    explicit GlobalRig(uint64_t clusters, uint32_t granularity = 1) {
        volume.clusters = clusters;
        table = CmsTable::New<refstest::DamagedTable>(&mm, nullptr);
        table->flags = REFS_TABLE_IN_MEMORY;
        g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &volume, 64u, granularity);
        EXPECT_EQ(g->Open(&tr, table, 33, true), api::OK);
        volume.mergeCandidates = &candidates;
    }
    ~GlobalRig() {
        (void)tr.End();
        g->Release();
        table->Release();
    }
    // Rows straight into the table (the cache stays empty).
    void Row(uint64_t first, uint64_t n, bool bitmap, bool used = false) {
        const bool cache = g->CacheInUse();
        g->SetCacheInUse(false);
        ASSERT_EQ(g->CreateRegion(&tr, {first, n}, bitmap ? REFS_REGION_BITMAP : REFS_REGION_NO_BITMAP,
                                  used ? REFS_REGION_CREATE_USED : 0, nullptr),
                  api::OK);
        g->SetCacheInUse(cache);
    }
    void Mark(const RefsRange& r, bool allocate) {
        uint64_t marked = 0;
        ASSERT_EQ(g->MarkRange(&tr, r, allocate, true, &marked), api::OK);
    }
    bool Used(uint64_t c) {
        bool used = false;
        EXPECT_EQ(g->IsAllocated(&tr, {c, 1}, &used), api::OK);
        return used;
    }
    uint32_t TableRows() const { return table->inner->Rows().Count(); }

    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx ctx{&mm};
    CmsTrCtx& tr = ctx.tr;
    RefsAllocVolume volume;
    CmsRangeTable candidates{&mm, CmsRangeTable::kLinear};
    refstest::DamagedTable* table = nullptr;
    CmsGlobalAllocator* g = nullptr;
};

} // namespace refstest
