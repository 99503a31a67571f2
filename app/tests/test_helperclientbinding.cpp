// How the window sees the helper client's error objects: the text it prints
// after "error: Optional(" and the one its alert shows.
#include <gtest/gtest.h>
#include "app/HelperClientBinding.h"
#include "mcom/cf.h"

namespace {

TEST(HelperClientBinding, ErrorDebugDescriptions) {
    mcom::CFRef<CFStringRef> ours = mcom::makeCFString(app::kBrindlecastErrorDomain);
    struct Case {
        app::Error error;
        std::string expected;
    } cases[] = {
        {app::makeError(ours.get(), 4, "Error 0xa0001028 (-1610608600)"),
         "Error Domain=brindlecast.BrindlecastError Code=4 \"Error 0xa0001028 (-1610608600)\" "
         "UserInfo={NSLocalizedDescription=Error 0xa0001028 (-1610608600)}"},
        {app::makeError(kCFErrorDomainMach, 268435459), "Error Domain=NSMachErrorDomain Code=268435459 \"(null)\""},
        {app::makeError(kCFErrorDomainOSStatus, -60006), "Error Domain=NSOSStatusErrorDomain Code=-60006 \"(null)\""},
    };
    for (const Case& c : cases) EXPECT_EQ(app::errorDebugDescription(c.error.get()), c.expected);
}

} // namespace
