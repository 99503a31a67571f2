// The volume's read cache front: attach, reset by volume state, read-ahead
// only when a device serves and nothing is outstanding, settling.
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsreadcache.h"

namespace {

using namespace VORN;

struct Calls {
    int readAheads = 0;
};

// The context pointer is the only link back to the test body, so each case hands over its own
// counter and starts from zero.
api::status_t ReadAhead(void* context, const void*) {
    ++static_cast<Calls*>(context)->readAheads;
    return api::OK;
}

TEST(RefsReadCache, ResetAndReadAhead) {
    core::TMemMgr mm{nullptr, 0};
    int device = 0;
    struct Case {
        const char* name;
        bool readOnly, hasDevice, metadata, logKeeps;
        bool activeAfterReset;
        int readAheads;           // of two prefetches
        uint64_t outstandingAfterReset;
    } cases[] = {
        {"writable with a device", false, true, true, false, true, 1, 1},
        {"read-only drops the device", true, true, true, false, false, 0, 0},
        {"metadata access off", false, true, false, false, true, 0, 1},
        {"no device, the log keeps the request", false, false, true, true, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        CmsReadCacheVolume volume;
        volume.cacheField = REFS_CACHE_FIELD_UNSET;
        volume.readOnly = c.readOnly;
        volume.cacheDevice = c.hasDevice ? &device : nullptr;
        volume.metadataAccess = c.metadata;
        volume.logKeepsRequest = c.logKeeps;
        volume.readAhead = &ReadAhead;
        volume.context = &calls;
        auto* cache = CmsReferenced::New<CmsReadCache>(&mm);
        cache->Attach(&volume);
        EXPECT_EQ(volume.cacheField, 0);
        // Reset starts from one outstanding request and a raised flag so that its effect shows:
        // the flag is dropped in each case, the request only in the read-only one.
        cache->outstanding = 1;
        cache->pendingFlag = true;
        cache->Reset();
        EXPECT_EQ(cache->state, 4u);
        EXPECT_FALSE(cache->pendingFlag);
        EXPECT_EQ(volume.activeDevice != nullptr, c.activeAfterReset);
        EXPECT_EQ(cache->outstanding, c.outstandingAfterReset);
        // Cleared by hand because a prefetch is held back while a request is outstanding. In the
        // first case the first call starts a read-ahead and leaves outstanding at 1, so the second
        // starts none: one call, not two.
        cache->outstanding = 0;
        EXPECT_EQ(cache->Prefetch(nullptr), api::OK);
        EXPECT_EQ(cache->Prefetch(nullptr), api::OK);
        EXPECT_EQ(calls.readAheads, c.readAheads);
        // Settling waits for the pending flag and for no request pending.
        cache->Settle();
        EXPECT_EQ(cache->outstanding, uint64_t(c.readAheads));
        // Reset left this flag false, so the Settle above kept the count. With the flag raised and
        // no request pending, the next one brings it to 0.
        cache->pendingFlag = true;
        cache->requestPending = false;
        cache->Settle();
        EXPECT_EQ(cache->outstanding, 0u);
        cache->Release();
    }
    EXPECT_EQ(RefsAlwaysFail(), 0xFFFFFFFFu);
    EXPECT_EQ(RefsIsActive(true), 0xFFFFFFFFu);
    EXPECT_EQ(RefsIsActive(false), 0u);
    EXPECT_EQ(RefsAlwaysZero(), 0u);
}

} // namespace
