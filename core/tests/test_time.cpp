/*
 * Checks the time manager's conversion, clock reading, zone bias and creation. Zone tests change
 * TZ, which the whole process shares, so the fixture saves it before a test and puts it back
 * afterwards. Each zone case builds a new manager after setting TZ, since a manager keeps the bias
 * of its first call.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>
#include "core/timemgr.h"

namespace {

TEST(TimeManager, GetTimeCountsWholeSecondsSince1601) {
    EXPECT_EQ(core::TimeManager::FromUnixSeconds(0), 116444736000000000ull);
    EXPECT_EQ(core::TimeManager::FromUnixSeconds(1), 116444736010000000ull);

    core::TimeManager tm;
    // Two clock readings bracket the call, so a second that ticks over in between cannot fail the
    // test.
    const uint64_t before = core::TimeManager::FromUnixSeconds(time(nullptr));
    const uint64_t now = tm.GetTime();
    const uint64_t after = core::TimeManager::FromUnixSeconds(time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ((now - api::FILETIME_UNIX_EPOCH) % api::FILETIME_PER_SECOND, 0u);
}

// Sets TZ for one test and restores it.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // An unset TZ is told apart from an empty one, so TearDown can remove the variable.
        m_had = tz != nullptr;
        if (tz) m_old = tz;
    }
    void TearDown() override {
        if (m_had) setenv("TZ", m_old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static void Zone(const char* tz) { ASSERT_EQ(setenv("TZ", tz, 1), 0); }

private:
    bool m_had = false;
    std::string m_old;
};

TEST_F(ZoneTest, BiasIsMinutesWestReadOncePerObject) {
    struct Case {
        const char* tz;
        int32_t bias;
    } cases[] = {
        {"UTC0", 0},
        {"CET-1", -60},     // one hour east
        {"EST5", 300},      // five hours west
        {"IST-5:30", -330},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        Zone(c.tz);
        core::TimeManager tm;
        EXPECT_EQ(tm.GetTimeZoneBias(), c.bias);
        Zone("HST10");
        EXPECT_EQ(tm.GetTimeZoneBias(), c.bias); // kept from the first call
    }
    // HST10 is still set from the loop, so a new object reads 10 * 60 = 600.
    core::TimeManager fresh;
    EXPECT_EQ(fresh.GetTimeZoneBias(), 600);
}

TEST(TimeManager, CreateFunction) {
    EXPECT_EQ(core::CreateTimeManager(nullptr), api::ERR_INVALIDARG);
    api::ITime* t = nullptr;
    ASSERT_EQ(core::CreateTimeManager(&t), api::OK);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->GetTime(), api::FILETIME_UNIX_EPOCH);
    t->Release();
}

} // namespace
