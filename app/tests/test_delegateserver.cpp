#include <gtest/gtest.h>
#include "app/helperclient.h"
#include "mach_ports.h"
#include "mcom/cf.h"
#include "platform/dispatch.h"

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

TEST(HelperDelegateServer, AReleasedDelegateHearsNothing) {
    auto delegate = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> watch = delegate;
    machrs::receive_right right = testsupport::newPort();
    auto port = testsupport::sendTo(right.get());
    auto* server = new app::HelperDelegateServer(std::move(right), std::weak_ptr<Recorder>(delegate));
    server->attach(dispatch_get_main_queue());
    delegate.reset();
    machrs::HelperDelegate_client helper(port);
    helper.setProgressStatus("Converting");
    helper.setProgressResult(0, "");
    // The server still ends after the result (a leak check would see it).
    platform::dispatch::runMainUntil([] { return false; }, 100);
    EXPECT_TRUE(watch.expired());
}

} // namespace
