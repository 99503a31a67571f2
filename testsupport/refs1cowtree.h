// One ReFS v1 table over a copy-on-write root container and the volume's
// page cache on a device, with a test allocator: made fresh (its root page
// new in the cache) or opened from a stored root reference. For the
// write-back tests and fuzz target.
#pragma once
#include "fslib/refs1btable.h"
#include "fslib/refs1pagecache.h"
#include "refs1pagestore.h"

namespace refs1store {

struct CowTree {
    // reference: 24 stored bytes, or none for a fresh table at rootPage;
    // pages are handed out from firstPage on.
    CowTree(api::IMemoryManager* mm, CmsTrCtx1* c, const CmsSchemaDesc1& schema, api::IDeviceRWBlock* device,
            CmsCheckpoints1* checkpoints, const uint8_t* reference, uint64_t rootPage, uint64_t firstPage)
        : ctx(c), cache(mm, device, checkpoints) {
        allocator = UMemBased<CmsReferenced>::New<CountingAllocator>(mm);
        allocator->next = firstPage;
        container = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(mm, &cache, reference, reference ? 24u : 0u,
                                                                      rootPage, uint8_t{2}, nullptr);
        table = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, schema, container, nullptr, uint64_t{0}, false);
        opened = reference ? api::OK : cache.NewPage(table, rootPage);
        if (!opened) opened = table->Open(ctx, allocator, 0, reference != nullptr, 0, nullptr, false);
    }
    ~CowTree() {
        ctx->Reset();
        ctx->ReleaseTables();
        table->ForgetGroup();
        table->Release();
        container->Release();
        cache.DropPages(nullptr, true);
        allocator->Release();
    }
    CowTree(const CowTree&) = delete;
    CowTree& operator=(const CowTree&) = delete;

    std::vector<uint8_t> Reference() const {
        return std::vector<uint8_t>(container->Reference(), container->Reference() + 24);
    }

    CmsTrCtx1* ctx;
    CmsVolumePageCache1 cache;
    CountingAllocator* allocator;
    CmsCowRootContainer* container;
    CmsBPlusTable1* table;
    api::status_t opened;
};

} // namespace refs1store
