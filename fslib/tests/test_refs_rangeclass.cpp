// The volume's range answers: one range class, and a range taken in the
// global allocator only when none of it is in use.
#include <gtest/gtest.h>
#include "fslib/refsrangeclass.h"
#include "fslib/refsstatus.h"
#include "refs_global_rig.h"

namespace {

using namespace VORN;
using refstest::GlobalRig;

TEST(RefsRangeClass, EnsureAllocatedTakesOnlyFreeRanges) {
    GlobalRig r{1016};
    r.Row(0, 1000, false);
    r.Mark({0, 400}, true);
    struct Case {
        const char* what;
        RefsRange range;
        bool taken;
        uint64_t freeAfter;
    };
    const Case cases[] = {
        {"free: taken now", {500, 10}, true, 590},
        {"the same again: already in use", {500, 10}, false, 590},
        {"partly in use: left alone", {390, 20}, false, 590},
        {"empty: nothing", {700, 0}, false, 590},
        {"free next to a taken one", {510, 5}, true, 585},
    };
    for (const Case& c : cases) {
        bool taken = !c.taken;
        ASSERT_EQ(RefsEnsureAllocated(r.g, &r.tr, c.range, &taken), api::OK) << c.what;
        EXPECT_EQ(taken, c.taken) << c.what;
        EXPECT_EQ(r.g->Header().Free(), c.freeAfter) << c.what;
    }
    EXPECT_TRUE(r.Used(505));
    EXPECT_TRUE(r.Used(514));
    EXPECT_FALSE(r.Used(515));
    EXPECT_FALSE(r.Used(405));
    // An isolated row's clusters are never taken.
    ASSERT_EQ(r.g->CreateRegion(&r.tr, {1000, 16}, REFS_REGION_NO_BITMAP | REFS_REGION_EXCLUDED, 0, nullptr),
              api::OK);
    bool taken = true;
    ASSERT_EQ(RefsEnsureAllocated(r.g, &r.tr, {1004, 4}, &taken), api::OK);
    EXPECT_FALSE(taken);
    taken = true;
    EXPECT_EQ(RefsEnsureAllocated(nullptr, &r.tr, {1, 1}, &taken), REFS_INVALID_PARAMETER);
    EXPECT_FALSE(taken);
}

} // namespace
