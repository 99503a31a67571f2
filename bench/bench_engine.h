// The services an engine benchmark registers for one job.
#pragma once
#include "bench_util.h"
#include "api/interface.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"

namespace bench {

// Bundles a memory manager, a string manager, a clock and a message sink with a registry that
// offers them under their interface ids. The registry is built from the memory manager in the
// constructor body, when the members it is given already exist.
struct EngineJob {
    EngineJob() {
        reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    }
    ~EngineJob() { reg->Destroy(); }
    // The registry was given the addresses of this object's own members, and a copied reg would be
    // destroyed twice.
    EngineJob(const EngineJob&) = delete;
    EngineJob& operator=(const EngineJob&) = delete;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    api::UInterface* reg = nullptr;
};

} // namespace bench
