// Space reservation of the ReFS v1 volume: when an operation may go on, must
// ask for a checkpoint first or fails with disk full, and what a
// reservation record undoes.
#include <gtest/gtest.h>
#include "fslib/refs1space.h"
#include "fslib/refsstatus.h"

namespace {

using namespace VORN;

// Checks the space counters as plain arithmetic, without a volume: each test sets grants and
// charges by hand and passes in the free and pending amounts. Reserve charges what it gives out
// and fills a record, and Apply carries out the steps flagged in such a record, which is how a
// reservation is undone. Admit weighs the same amounts but leaves the counters alone, and Regrant
// raises the grants towards their wanted values. A refused Reserve must leave amount, counters and
// record unchanged.
struct ReserveCase {
    const char* name;
    uint64_t free, pending, granted1, granted2, charged;
    uint32_t ctxFlags;
    uint64_t amount;
    bool exact;
    api::status_t want;
    uint64_t wantAmount, wantGranted1, wantGranted2;
};

TEST(Refs1Space, ReserveAnswersByWhatIsAvailablePendingAndGranted) {
    // Second row: held is min(100, 30 + 20) = 50, and with 10 charged 40 remain, so 41 doesn't
    // fit, but the pending 30 would cover it after a checkpoint. In "grant 1 supplies", 18 - 8
    // leaves 10; the missing 5 come out of the grant, which drops from 8 to 3. When neither grant
    // nor pending is enough, grant 1 answers disk full but grant 2 has a status of its own.
    const ReserveCase cases[] = {
        {"fits", 100, 0, 0, 0, 0, 0, 40, true, api::OK, 40, 0, 0},
        {"held counts pending and grants", 100, 30, 20, 0, 10, 0, 41, true, REFS_LOG_FULL, 41, 20, 0},
        {"full, pending covers: checkpoint first", 0, 50, 0, 0, 0, 0, 10, true, REFS_LOG_FULL, 10, 0, 0},
        {"full, nothing pending: disk full", 0, 0, 0, 0, 0, 0, 10, true, REFS_DISK_FULL, 10, 0, 0},
        {"no waiting wanted: disk full", 0, 50, 0, 0, 0, REFS1_CTX_NO_WAIT, 10, true, REFS_DISK_FULL, 10, 0, 0},
        {"not exact lowers to what is there", 30, 0, 0, 0, 0, 0, 100, false, api::OK, 30, 0, 0},
        {"not exact, nothing there: one unit", 0, 0, 0, 0, 0, 0, 100, false, REFS_DISK_FULL, 4, 0, 0},
        {"never a grant", 0, 50, 0, 0, 0, REFS1_CTX_NO_GRANT, 10, true, REFS_DISK_FULL, 10, 0, 0},
        // held = min(free, pending + grants): grant 1 of 8 holds 8 of 18.
        {"grant 1 supplies", 18, 0, 8, 0, 0, REFS1_CTX_USE_GRANT1, 15, true, api::OK, 15, 3, 0},
        {"grant 1 short, pending covers", 10, 30, 5, 0, 0, REFS1_CTX_USE_GRANT1, 20, true, REFS_LOG_FULL, 20, 5, 0},
        {"grant 1 short, pending short", 5, 0, 5, 0, 0, REFS1_CTX_USE_GRANT1, 20, true, REFS_DISK_FULL, 20, 5, 0},
        {"grant 2 supplies", 8, 0, 0, 8, 0, REFS1_CTX_USE_GRANT2, 6, true, api::OK, 6, 0, 2},
        {"grant 2 short, pending covers", 0, 30, 0, 2, 0, REFS1_CTX_USE_GRANT2, 20, true, REFS_LOG_FULL, 20, 0, 2},
        {"grant 2 short, pending short", 2, 0, 0, 2, 0, REFS1_CTX_USE_GRANT2, 20, true, REFS1_SPACE_EXHAUSTED, 20, 0,
         2},
    };
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        CmsSpace1 s;
        s.granted1 = c.granted1;
        s.granted2 = c.granted2;
        s.charged1 = c.charged;
        uint64_t amount = c.amount;
        CmsReservation1 record;
        EXPECT_EQ(s.Reserve(c.ctxFlags, c.free, c.pending, &amount, c.exact, &record), c.want);
        // A refused call leaves the amount as it was asked, so wantAmount is compared only on
        // success.
        EXPECT_EQ(amount, c.want ? c.amount : c.wantAmount);
        EXPECT_EQ(s.granted1, c.wantGranted1);
        EXPECT_EQ(s.granted2, c.wantGranted2);
        if (c.want == api::OK) {
            // The whole amount is charged even when a grant supplied part of it: 15 in "grant 1
            // supplies", not 10.
            EXPECT_EQ(s.charged1, c.charged + c.wantAmount);
            EXPECT_EQ(record.amount, c.wantAmount);
            // The record holds the opposite step, a subtraction, ready for Apply on a rollback.
            EXPECT_EQ(record.flags, REFS1_RES_CHARGE1_SUB);
        } else {
            EXPECT_EQ(s.charged1, c.charged);
            EXPECT_EQ(record.flags, 0u);
        }
    }
}

// The volume's test of room: data and new objects stop at the grants,
// steps allowed into them go on; whole units; nothing is charged.
TEST(Refs1Space, AdmitKeepsTheGrantsFromDataAndLetsDeletionsIn) {
    const struct {
        const char* name;
        uint64_t free, pending;
        bool intoGrants, mayWait;
        uint64_t amount;
        api::status_t want;
        uint64_t wantAmount;
    } cases[] = {
        {"fits above the grants", 100, 0, false, true, 40, api::OK, 40},
        {"lowered to whole units", 100, 0, false, true, 90, api::OK, 68},
        {"at the grants: full", 30, 0, false, true, 4, REFS_DISK_FULL, 4},
        {"less than a unit above them: full", 33, 0, false, true, 4, REFS_DISK_FULL, 4},
        {"pending would cover: checkpoint first", 60, 30, false, true, 8, REFS_LOG_FULL, 8},
        {"pending, no waiting: full", 60, 30, false, false, 8, REFS_DISK_FULL, 8},
        {"into the grants", 30, 0, true, true, 20, api::OK, 20},
        {"into the grants, lowered", 30, 0, true, true, 40, api::OK, 28},
        {"nothing at all", 2, 0, true, true, 4, REFS_DISK_FULL, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CmsSpace1 s;
        // The grants hold 30 and the charge 2 in each case. Free 100 leaves 68, so 90 is lowered
        // to 68; free 33 leaves 1, too little for the 4 asked. Steps allowed into the grants lose
        // only the charge: 30 - 2 = 28.
        s.granted1 = 20;
        s.granted2 = 10;
        s.charged1 = 2;
        uint64_t amount = c.amount;
        EXPECT_EQ(s.Admit(c.free, c.pending, c.intoGrants, c.mayWait, &amount), c.want);
        EXPECT_EQ(amount, c.wantAmount);
        EXPECT_EQ(s.granted1, 20u);
        EXPECT_EQ(s.granted2, 10u);
        EXPECT_EQ(s.charged1, 2u);
    }
}

TEST(Refs1Space, ARolledBackReservationGivesItsChargeBack) {
    CmsSpace1 s;
    uint64_t amount = 12;
    CmsReservation1 record;
    ASSERT_EQ(s.Reserve(0, 100, 0, &amount, true, &record), api::OK);
    EXPECT_EQ(s.Available(100), 88u);
    s.Apply(&record);
    EXPECT_EQ(s.charged1, 0u);
    // Apply clears the flags, which leaves the record as empty as one from a refused call.
    EXPECT_EQ(record.flags, 0u);
    EXPECT_EQ(s.Available(100), 100u);
}

TEST(Refs1Space, ApplyMovesEveryCounterAndStopsSubtractionsAtZero) {
    CmsSpace1 s;
    uint64_t owner = 3;
    // The owner counter lies outside the space object and is reached through the record's pointer,
    // so one record can move both.
    CmsReservation1 add{5, &owner, REFS1_RES_GRANT2_ADD | REFS1_RES_OWNER_ADD | REFS1_RES_CHARGE1_ADD |
                                       REFS1_RES_CHARGE2_ADD};
    s.Apply(&add);
    EXPECT_EQ(s.granted2, 5u);
    EXPECT_EQ(owner, 8u);
    EXPECT_EQ(s.charged1, 5u);
    EXPECT_EQ(s.charged2, 5u);
    // The grant holds 5 and the two charges take 5 each, 15 against 12 free, which would be -3.
    EXPECT_EQ(s.Available(12), 0u); // never below zero
    CmsReservation1 sub{7, &owner, REFS1_RES_GRANT2_SUB | REFS1_RES_OWNER_SUB | REFS1_RES_CHARGE1_SUB |
                                       REFS1_RES_CHARGE2_SUB};
    // Taking 7 from the owner's 8 leaves 1, while the other counters hold only 5 and stop at 0
    // instead of wrapping round.
    s.Apply(&sub);
    EXPECT_EQ(s.granted2, 0u);
    EXPECT_EQ(owner, 1u);
    EXPECT_EQ(s.charged1, 0u);
    EXPECT_EQ(s.charged2, 0u);
}

TEST(Refs1Space, RegrantFillsGrantOneThenGrantTwoUpToWhatTheyWant) {
    CmsSpace1 s;
    s.wanted1 = 10;
    s.granted1 = 4;
    s.wanted2 = 5;
    // Grant 1 lacks 6 and grant 2 lacks 5, so 20 fills both, and neither goes past its wanted
    // value.
    s.Regrant(20);
    EXPECT_EQ(s.granted1, 10u);
    EXPECT_EQ(s.granted2, 5u);
}

} // namespace
