#include <gtest/gtest.h>
#include "app/helperclient.h"
#include "mach_ports.h"
#include "mcom/cf.h"
#include "platform/dispatch.h"
#include "platform/mach.h"

namespace {

struct Recorder : app::HelperProgressDelegate {
    void setHelperProgressStatus(const std::string& s) override { seen += "status:" + s + ";"; }
    void setHelperProgressPercents(double f) override { seen += "percent:" + std::to_string(f) + ";"; }
    void setHelperProgressResult(CFErrorRef e) override {
        if (!e) {
            seen += "nil;";
        } else {
            mcom::CFRef<CFStringRef> text = mcom::CFRef<CFStringRef>::adopt(CFErrorCopyDescription(e));
            seen += mcom::toStdString(CFErrorGetDomain(e)) + ":" + std::to_string(CFErrorGetCode(e)) + ":" +
                    mcom::toStdString(text.get()) + ";";
        }
        done = true;
    }
    std::string seen;
    bool done = false;
};

// The helper's messages as the delegate sees them: code 0 is success, any
// other code is the domain's code 4 with the helper's text.
TEST(HelperDelegateServer, MessagesReachTheDelegateInOrder) {
    struct Case {
        int code;
        const char* text;
        std::string expected;
    } cases[] = {
        {0, "", "status:Converting;percent:0.250000;nil;"},
        {-5, "It failed", "status:Converting;percent:0.250000;brindlecast.BrindlecastError:4:It failed;"},
        {0x1234, "Other", "status:Converting;percent:0.250000;brindlecast.BrindlecastError:4:Other;"},
    };
    for (const Case& c : cases) {
        auto delegate = std::make_shared<Recorder>();
        machrs::receive_right right = testsupport::newPort();
        auto port = testsupport::sendTo(right.get());
        auto* server = new app::HelperDelegateServer(std::move(right), delegate);
        server->attach(dispatch_get_main_queue()); // deletes itself after the result
        machrs::HelperDelegate_client helper(port);
        helper.setProgressStatus("Converting");
        helper.setProgressPercents(0.25);
        helper.setProgressResult(c.code, c.text);
        ASSERT_TRUE(platform::dispatch::runMainUntil([&] { return delegate->done; }, 10000));
        platform::dispatch::runMainUntil([] { return false; }, 20); // the queued deletion
        EXPECT_EQ(delegate->seen, c.expected);
    }
}

// What a delegate heard, written where the test keeps it: it outlives the delegate.
struct Tap : app::HelperProgressDelegate {
    explicit Tap(std::shared_ptr<std::string> heard) : heard(std::move(heard)) {}
    void setHelperProgressStatus(const std::string& s) override { *heard += "status:" + s + ";"; }
    void setHelperProgressPercents(double) override { *heard += "percent;"; }
    void setHelperProgressResult(CFErrorRef) override { *heard += "result;"; }
    std::shared_ptr<std::string> heard;
};

// The server ends after the result whether or not its delegate is still
// there (its receive right goes with it). The delegate kept is the control:
// by then it has heard every message, so the released one heard none.
TEST(HelperDelegateServer, AReleasedDelegateHearsNothing) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "kept");
        auto heard = std::make_shared<std::string>();
        auto delegate = std::make_shared<Tap>(heard);
        std::weak_ptr<Tap> watch = delegate;
        machrs::receive_right right = testsupport::newPort();
        auto port = testsupport::sendTo(right.get());
        const size_t names = platform::mach::liveNames();
        auto* server = new app::HelperDelegateServer(std::move(right), std::weak_ptr<Tap>(delegate));
        server->attach(dispatch_get_main_queue());
        if (release) delegate.reset();
        machrs::HelperDelegate_client helper(port);
        helper.setProgressStatus("Converting");
        helper.setProgressResult(0, "");
        EXPECT_TRUE(platform::dispatch::runMainUntil([&] { return platform::mach::liveNames() < names; }, 10000))
            << "the server did not end after the result";
        EXPECT_EQ(*heard, release ? "" : "status:Converting;result;");
        EXPECT_EQ(watch.expired(), release);
    }
}

} // namespace
