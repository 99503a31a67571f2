/*
 * Checks the byte-count text against a table of inputs, mostly at the edges where the unit or the
 * rounding changes.
 */
#include <gtest/gtest.h>
#include "platform/ByteCountFormatter.h"

namespace {

TEST(ByteCountFormatter, FileStyleTable) {
    // 999499 rounds to 999 KB, while 999500 would round to 1000 KB and so moves on to "1 MB".
    // INT64_MIN has no positive int64_t counterpart, so it tests the unsigned negation.
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999499, "999 KB"},
        {999500, "1 MB"},
        {1000000, "1 MB"},
        {1250000, "1.3 MB"},
        {123456789, "123.5 MB"},
        {999950000, "1 GB"},
        {1500000000, "1.5 GB"},
        {2000000000, "2 GB"},
        {1234567890, "1.23 GB"},
        {1005000000, "1.01 GB"},
        {500107862016, "500.11 GB"},
        {4000000000000, "4 TB"},
        {INT64_MAX, "9.22 EB"},
        {-1500, "-2 KB"},
        {INT64_MIN, "-9.22 EB"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::foundation::formatFileByteCount(c.bytes), c.text) << c.bytes;
}

} // namespace
