// A test job of the engine: the basic services with the "ite" log, a message
// sink whose break and answers the test sets, and the time service.
#pragma once
#include "asksink.h"
#include "core/timemgr.h"
#include "job.h"

namespace itetest {

struct SinkJob : testsupport::JobBase {
    SinkJob() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    AskSink sink;
    core::TimeManager clock;
};

} // namespace itetest
