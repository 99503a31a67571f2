#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "helper/Message.h"

namespace {

struct Report {
    bool hasFraction;
    double fraction;
    std::string text;
};

class MessageTest : public ::testing::Test {
protected:
    std::atomic<uint8_t> cancel{0};
    std::vector<Report> reports;
    helper::Message msg{&cancel, [this](const mcom::Optional<double>* f, const char* text) {
                            reports.push_back({f && f->hasValue(), f && f->hasValue() ? **f : 0.0,
                                               text ? text : "(null)"});
                        }};
    void setPos(uint64_t p) { msg.SetPos(&p); }
    void setTotal(uint64_t t, const char* text) { msg.SetTotal(0, &t, "%s", text); }
};

TEST_F(MessageTest, TinyStepsReportNothingLargeStepsReportEach) {
    setTotal(1000, "phase");
    ASSERT_EQ(reports.size(), 1u); // the text only: the position was already 0
    EXPECT_FALSE(reports[0].hasFraction);
    EXPECT_EQ(reports[0].text, "phase");
    for (uint64_t p = 1; p <= 1000; ++p) setPos(p);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(msg.GetPos(), 1000u);

    setTotal(1000, "next");
    ASSERT_EQ(reports.size(), 3u); // the text, then the fall back to 0.0
    EXPECT_EQ(reports[1].text, "next");
    EXPECT_TRUE(reports[2].hasFraction);
    EXPECT_EQ(reports[2].fraction, 0.0);
    for (uint64_t p = 10; p <= 100; p += 10) setPos(p);
    EXPECT_EQ(reports.size(), 13u);
    EXPECT_DOUBLE_EQ(reports.back().fraction, 0.1);
    uint64_t step = 6;
    msg.AddPos(&step); // 0.6 % on: reported
    EXPECT_EQ(reports.size(), 14u);
    setPos(50); // any step back is reported
    EXPECT_EQ(reports.size(), 15u);
    EXPECT_DOUBLE_EQ(reports.back().fraction, 0.05);
}

TEST_F(MessageTest, PercentAndFixedAnswers) {
    setTotal(200, "");
    setPos(250);
    EXPECT_EQ(msg.GetPercent(), 100u);
    setTotal(3, "");
    setPos(1);
    EXPECT_EQ(msg.GetPercent(), 33u);
    EXPECT_EQ(msg.GetTotal(), 3u);
    // A total of 0 answers 0 and reports no fraction.
    setTotal(0, "zero");
    size_t before = reports.size();
    setPos(5);
    EXPECT_EQ(msg.GetPercent(), 0u);
    EXPECT_EQ(reports.size(), before);
    EXPECT_EQ(msg.Begin(nullptr), 1u);
    EXPECT_EQ(msg.Begin("title %d", 1), 1u);
    EXPECT_EQ(msg.End(), 0u);
    EXPECT_EQ(msg.Print(1, "note"), 0u);
    EXPECT_EQ(msg.Ask(0, "Do you really want to break the operation?"), api::MSG_ANSWER_YES);
    EXPECT_EQ(msg.Reserved8(), 0u);
    EXPECT_EQ(msg.Reserved11(), 0u);
}

TEST_F(MessageTest, BreakIsClearedWhenAsked) {
    EXPECT_FALSE(msg.IsBreak(1));
    cancel = 1;
    EXPECT_TRUE(msg.IsBreak(0));
    EXPECT_TRUE(msg.IsBreak(1));
    EXPECT_FALSE(msg.IsBreak(1));
    EXPECT_FALSE(msg.IsBreak(0));
}

} // namespace
