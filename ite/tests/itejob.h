// A job with the services an engine pass asks for: a message sink whose
// break request the test sets, a clock and, when asked, a thread factory.
#pragma once
#include "core/thread.h"
#include "core/timemgr.h"
#include "asksink.h"
#include "job.h"

namespace itetest {

struct EngineJob : testsupport::JobBase {
    explicit EngineJob(bool threads = false) : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
        if (threads) UseWriter();
    }
    // A thread factory: the data copy runs its writer thread.
    void UseWriter() { (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&factory)); }
    AskSink sink;
    core::TimeManager clock;
    core::SysThread factory{&mm, nullptr};
};

} // namespace itetest
