// The node host of the ReFS table benchmarks: new nodes at consecutive
// clusters, addresses their own places.
#pragma once
#include <cstdint>
#include "fslib/refsbplus.h"

namespace benchrefs {

class SequentialHost final : public VORN::CmsNodeHost {
public:
    api::status_t MarkDirty(VORN::CmsTrCtx*, void*) override { return api::OK; }
    api::status_t AllocateRuns(VORN::CmsTrCtx*, void*, VORN::RefsNodeRun runs[3], uint32_t* count) override {
        runs[0] = {next, 4};
        next += 4;
        *count = 1;
        return api::OK;
    }
    api::status_t Translate(VORN::CmsTrCtx*, void*, VORN::RefsNodeLocation* where) override {
        for (int i = 0; i < 4; ++i) where->physical[i] = where->addresses[i];
        return api::OK;
    }
    uint64_t next = 100;
};

} // namespace benchrefs
