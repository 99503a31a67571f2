/*
 * Runs TranslateForCifs over a table of argument lists without starting a helper; an empty
 * expected vector means that the list must be refused.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/netshare.h"

namespace {

using Args = std::vector<std::string>;

TEST(NetShare, ShareMountVectorTranslatesForTheCifsHelper) {
    // Options keep their given order and username comes last, because the address is taken apart
    // after the flags.
    struct Case {
        Args in;
        Args out;
    } cases[] = {
        {{"-d0700", "-f0700", "-onodev,nosuid", "//srv/data", "/mnt/p"},
         {"mount.cifs", "//srv/data", "/mnt/p", "-o", "dir_mode=0700,file_mode=0700,nodev,nosuid"}},
        {{"-d0700", "-onodev", "//user@srv/data/sub", "/mnt/p"},
         {"mount.cifs", "//srv/data/sub", "/mnt/p", "-o", "dir_mode=0700,nodev,username=user"}},
        {{"//me@corp.example@srv/s", "/m"}, {"mount.cifs", "//srv/s", "/m", "-o", "username=me@corp.example"}},
        {{"//srv/s", "/m"}, {"mount.cifs", "//srv/s", "/m"}},
        // A user name must not smuggle in options; operands must be complete.
        {{"-onodev", "//u,uid=0@srv/s", "/m"}, {}},
        {{"//srv/s"}, {}},
        {{"srv/s", "/m"}, {}},
    };
    for (const Case& c : cases) {
        // back() needs a non-empty list, hence the guard in the message.
        EXPECT_EQ(platform::netshare::TranslateForCifs(c.in), c.out) << (c.in.empty() ? "" : c.in.back());
    }
}

} // namespace
