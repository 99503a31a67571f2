// The mapping of ext results to status codes, the rw_block option text and
// the time conversions of the legacy ext volume.
#include <cstring>
#include <gtest/gtest.h>
#include "api/status_fs.h"
#include "fslib/e2fs_status.h"

using namespace VORN::E2fs;

TEST(ExtLegacyErrors, EveryKindOfResultMapsToItsStatus) {
    struct Case {
        e2fs_code in;
        uint32_t out;
    };
    const Case cases[] = {
        {0, 0},
        {int64_t(int32_t(0xA0001028)), 0xA0001028}, // the user's stop, sign-extended
        {-1, 0xA000101C},
        {int64_t(int32_t(0xA0001001)), 0xA000101C},
        {28, 0xA0000123},
        // POSIX numbers the library answers: never passed on as statuses.
        {5, 0xA000100C},
        {12, 0xA0001007},
        {17, 0xA000100F},
        {22, 0xA0001001},
        {84, 0xA0001001},
        {ExtError(21), 0xA0001020},
        {ExtError(77), 0xA0001020},
        {ExtError(38), 0xA0000123},
        {ExtError(43), 0xA0000123},
        {ExtError(72), 0xA0000123},
        {ExtError(73), 0xA0000123},
        {ExtError(91), 0xA0000123},
        {ExtError(67), 0xA0001029},
        {ExtError(68), 0xA0001029},
        {ExtError(70), 0xA0001007},
        {ExtError(71), 0xA0001001},
        {ExtError(74), 0xA000100E},
        {ExtError(76), 0xA000100E},
        {ExtError(79), 0xA000100F},
        {ExtError(80), 0xA0001024},
        {ExtError(75), 0xA000101C},
        {ExtError(1), 0xA000101C},
        {ExtError(136), 0xA000101C},
        // A device failure as rw_block passes it up stays the device's.
        {e2fs_code(0xA000100C), 0xA000100C},
        {e2fs_code(0x123456789), 0xA000101C},
    };
    for (const Case& c : cases) EXPECT_EQ(uint32_t(ExtErrorToStatus(c.in)), c.out) << "in=" << c.in;
}

TEST(ExtLegacyErrors, RwBlockNameIsLowerHexWithoutLeadingZeros) {
    char text[64];
    EXPECT_EQ(MakeRwBlockName(text, sizeof text, "rw_block", reinterpret_cast<void*>(0x00ABCDEF12ull)), 19u);
    EXPECT_STREQ(text, "rw_block=0xabcdef12");
    EXPECT_EQ(MakeRwBlockName(text, sizeof text, "rw_block", nullptr), 11u);
    EXPECT_STREQ(text, "rw_block=0x");
    // A short buffer is cut, never overrun; the full length is answered.
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(MakeRwBlockName(small, sizeof small, "rw_block", reinterpret_cast<void*>(0x10)), 13u);
    EXPECT_STREQ(small, "rw_bloc");
}

TEST(ExtLegacyErrors, TimesConvertBothWays) {
    EXPECT_EQ(UnixTimeToNt(0), 116444736000000000ull);
    EXPECT_EQ(UnixTimeToNt(1), 116444736010000000ull);
    EXPECT_EQ(NtTimeToUnix(116444736010000000ull + 9999999), 1u);
    EXPECT_EQ(NtTimeToUnix(116444736000000000ull), 0u);
    EXPECT_EQ(NtTimeToUnix(1000), 0u); // before 1970
    EXPECT_EQ(NtTimeToUnix(UnixTimeToNt(0xFFFFFFFFu)), 0xFFFFFFFFu);
}
