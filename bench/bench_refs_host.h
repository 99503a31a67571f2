// The node host of the ReFS table benchmarks: new nodes at consecutive
// clusters, addresses their own places.
#pragma once
#include <cstdint>
#include <optional>
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refsschema.h"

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

// The volume the table benchmarks run on: the built-in schemas and a node
// cache over a memory manager of its own. The schema table and the cache
// are made once the volume fields they read are set.
struct Volume {
    Volume() {
        io.memMgr = &mm;
        io.volumeSignature = 0x936E6F4C;
        schemas.emplace(&mm, &io);
        schemas->flags |= VORN::CmsSchemaTable::kUnsaved;
        {
            VORN::CmsTransactionCore core(&mm, &io);
            (void)schemas->Load(&core);
            schemas->AddBuiltins(&core);
        }
        io.schemas = &*schemas;
        cache.emplace(&io);
    }
    // False when the node cache cannot start.
    bool Init() { return cache->Init() == api::OK; }

    core::TMemMgr mm{nullptr, 0};
    VORN::CmsVolumeIo io;
    std::optional<VORN::CmsSchemaTable> schemas;
    std::optional<VORN::CmsNodeCache> cache;
};

} // namespace benchrefs
