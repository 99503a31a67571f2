// What the ReFS B+ table tests stand on: a volume over a zeroed memory
// device with the built-in schemas, its node cache and one transaction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsschema.h"
#include "fslib/refstrctx.h"
#include "imagedevice.h"

namespace refstest {

// The signature the test volumes' node headers carry.
inline constexpr uint32_t kVolumeSignature = 0x936E6F4C;

class VolumeFixture : public ::testing::Test {
protected:
    // A device of `clusters` 4 KiB clusters; call through ASSERT_NO_FATAL_FAILURE.
    // Sparse, its pages are taken only as they are touched (dev->Memory()
    // is then empty): for large volumes whose tests never look at the bytes.
    void SetUpVolume(size_t clusters, bool sparse = false) {
        volume.memMgr = &mm;
        volume.volumeSignature = kVolumeSignature;
        dev = sparse ? std::make_unique<testsupport::ImageDevice>(testsupport::ImageDevice::Zeroed{}, clusters * 4096)
                     : std::make_unique<testsupport::ImageDevice>(std::vector<uint8_t>(clusters * 4096, 0));
        ASSERT_TRUE(dev->Ok());
        volume.device = dev.get();
        cache = std::make_unique<VORN::CmsNodeCache>(&volume);
        ASSERT_EQ(cache->Init(), api::OK);
        VORN::CmsTransactionCore core(&mm, &volume);
        ASSERT_EQ(schemas.Load(&core), api::OK);
        schemas.AddBuiltins(&core);
        volume.schemas = &schemas;
        tr = std::make_unique<VORN::CmsTrCtx>(&mm, &volume, cache.get());
    }
    // Ends the transaction and drops the node cache (the tables are the
    // caller's to let go first).
    void TearDownVolume() {
        if (tr) (void)tr->End();
        tr.reset();
        cache.reset();
    }

    core::TMemMgr mm{nullptr, 0};
    VORN::CmsVolumeIo volume;
    std::unique_ptr<testsupport::ImageDevice> dev;
    std::unique_ptr<VORN::CmsNodeCache> cache;
    VORN::CmsSchemaTable schemas{&mm, &volume};
    std::unique_ptr<VORN::CmsTrCtx> tr;
};

} // namespace refstest
