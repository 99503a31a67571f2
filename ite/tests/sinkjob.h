// An engine job whose message sink answers questions as the test sets it
// and whose clock is the real one.
#pragma once
#include "api/interface.h"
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
