// ReFS v1 pages: the page header and the root record chain of a root page
// holding the roots of several tables.
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1page.h"

namespace {

using namespace VORN;

// A root record with root data of dataBytes and an index header whose key
// index ends keyIndexEnd bytes after it.
uint32_t PutRecord(std::vector<uint8_t>& area, uint32_t at, uint16_t type, uint32_t dataBytes, uint32_t keyIndexEnd,
                   uint16_t flags) {
    uint8_t* r = area.data() + at;
    api::PutLe32(r, 40 + dataBytes);
    api::PutLe16(r + 4, 40);
    api::PutLe16(r + 6, type);
    api::PutLe16(r + 8, flags);
    api::PutLe32(r + 12, 0x130);
    api::PutLe32(r + 16, 0x130);
    api::PutLe16(r + 20, 2);
    uint8_t* index = r + 40 + dataBytes;
    api::PutLe32(index, 32);
    api::PutLe32(index + 16, keyIndexEnd);
    api::PutLe32(index + 24, keyIndexEnd);
    return at + 40 + dataBytes + ((keyIndexEnd + 7) & ~7u);
}

TEST(Refs1Page, HeaderNamesItsPage) {
    std::vector<uint8_t> page(REFS1_PAGE_BYTES, 0);
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    RefsWritePageHeader1(page.data(), 77, 5, id);
    EXPECT_EQ(api::GetLe64(page.data() + 8), 5u);
    EXPECT_EQ(page[16], 1);
    EXPECT_EQ(page[31], 16);
    EXPECT_EQ(api::GetLe64(page.data() + 32), 1u);
    EXPECT_EQ(api::GetLe64(page.data() + 40), 0u);
    EXPECT_EQ(RefsCheckPageHeader1(page.data(), 77), api::OK);
    EXPECT_EQ(RefsCheckPageHeader1(page.data(), 78), REFS1_CHECKSUM_MISMATCH);
}

TEST(Refs1Page, RootRecordChain) {
    std::vector<uint8_t> area(1024, 0);
    const uint32_t second = PutRecord(area, 0, 0xE010, 16, 100, 0);
    EXPECT_EQ(second, 40u + 16 + 104);
    const uint32_t third = PutRecord(area, second, 0xE020, 16, 64, 0);
    PutRecord(area, third, 1, 0, 32, REFS1_ROOT_LAST);
    EXPECT_EQ(RefsFindRootRecord1(area.data(), 1024, 0xE010), 0);
    EXPECT_EQ(RefsFindRootRecord1(area.data(), 1024, 0xE020), int64_t(second));
    EXPECT_EQ(RefsFindRootRecord1(area.data(), 1024, 1), int64_t(third));
    EXPECT_EQ(RefsFindRootRecord1(area.data(), 1024, 7), -1); // the last record ends the walk
    // A record must leave 72 bytes before the area's end.
    EXPECT_EQ(RefsFindRootRecord1(area.data(), third + 72, 1), int64_t(third));
    EXPECT_EQ(RefsFindRootRecord1(area.data(), third + 71, 1), -1);
    // An index header whose key index runs past the area ends the chain.
    api::PutLe32(area.data() + second + 56 + 24, 5000);
    EXPECT_EQ(RefsFindRootRecord1(area.data(), 1024, 0xE020), -1);
    EXPECT_EQ(RefsFindRootRecord1(area.data(), 1024, 0xE010), 0);
    // A free record is passed over, never matched; one that leads back stops.
    std::vector<uint8_t> loop(512, 0);
    api::PutLe32(loop.data() + 24, 0); // free record: type, size, schema word 0
    EXPECT_EQ(RefsFindRootRecord1(loop.data(), 512, 0), -1);
    PutRecord(loop, 0, 3, 0, 0, 0); // next record = this one
    EXPECT_EQ(RefsFindRootRecord1(loop.data(), 512, 9), -1);
    EXPECT_EQ(RefsFindRootRecord1(loop.data(), 0, 3), -1);
}

} // namespace
