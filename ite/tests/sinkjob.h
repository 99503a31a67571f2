// An engine job whose message sink answers questions as the test sets it
// (a sink of the AskSink kind, which may record more) and whose clock is
// the real one.
#pragma once
#include "api/interface.h"
#include "asksink.h"
#include "core/timemgr.h"
#include "job.h"

namespace itetest {

template <class Sink>
struct SinkJobOf : testsupport::JobBase {
    SinkJobOf() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    Sink sink;
    core::TimeManager clock;
};

using SinkJob = SinkJobOf<AskSink>;

} // namespace itetest
