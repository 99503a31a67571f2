/*
 * Runs the section reader on the test's own executable, which carries a known section, then on cut
 * and altered copies.
 */
#include <gtest/gtest.h>
#include <vector>
#include "platform/ServiceManagement.h"
#include "wholefile.h"

// The used attribute keeps the otherwise unreferenced data in the object file.
__attribute__((section(".brindlecast.test_note"), used)) static const char kNote[] = "<plist>note</plist>";

namespace {

TEST(ElfSections, FindsASectionOfThisProgramAndRejectsDamage) {
    auto bytes = testsupport::ReadWhole<std::vector<uint8_t>>("/proc/self/exe");
    std::string out;
    ASSERT_TRUE(platform::servicemanagement::elfSection(bytes.data(), bytes.size(), ".brindlecast.test_note", out));
    EXPECT_EQ(out, kNote);
    EXPECT_FALSE(platform::servicemanagement::elfSection(bytes.data(), bytes.size(), ".brindlecast.none", out));
    // Section headers cut off, and a file that is no ELF.
    EXPECT_FALSE(platform::servicemanagement::elfSection(bytes.data(), 4096, ".brindlecast.test_note", out));
    // Byte 4 is the ELF class; 1 means 32-bit, which the reader refuses.
    bytes[4] = 1;
    EXPECT_FALSE(platform::servicemanagement::elfSection(bytes.data(), bytes.size(), ".brindlecast.test_note", out));
}

} // namespace
