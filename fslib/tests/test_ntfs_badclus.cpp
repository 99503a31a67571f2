// Bad clusters on an mkntfs volume: ranges mapped in $BadClus:$Bad through
// our own builder are seen by ntfscluster and sleuthkit, leave the volume
// clean for ntfsfix, and make every later mount refuse byte ranges that touch
// them.
#include <gtest/gtest.h>
#include <string>
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;

using NtfsBadClusters = ntfstest::NtfsMounted;

TEST_F(NtfsBadClusters, MarkedRangesAreRefusedAfterTheNextMount) {
    if (!testsupport::HaveTool("ntfscluster")) GTEST_SKIP() << "ntfscluster (ntfs-3g) is not installed";
    Mount();
    EXPECT_EQ(vol->GetBadClusters(), 0u);
    IBitmap* bitmap = vol->GetClusterBitmap();
    const uint32_t total = vol->GetTotalClusters();
    // Two free ranges near the end: three clusters and one.
    const uint64_t a = total - 40, b = total - 30;
    ASSERT_TRUE(bitmap->IsFree(a, 3));
    ASSERT_TRUE(bitmap->IsFree(b, 1));
    CFileRecord* bad = vol->GetFileRecord(8);
    ASSERT_NE(bad, nullptr);
    if (!bad->GetBase()->GetBuffer()) {
        ASSERT_EQ(bad->Load(8), api::OK);
    }
    const uint16_t name[4] = {'$', 'B', 'a', 'd'};
    ASSERT_EQ(bad->RemoveAttributes(0x80, name, 4), api::OK);
    const uint64_t ranges[] = {a * 4096, 3 * 4096, b * 4096 + 100, 1, 0, 0};
    ASSERT_EQ(bad->AddBadClusStream(ranges, true), api::OK);
    EXPECT_TRUE(bitmap->IsUsed(a, 3));
    EXPECT_TRUE(bitmap->IsUsed(b, 1));
    // Let go with its changes unwritten: the volume's flush at unmount still
    // writes them.
    bad->Release();
    Unmount();
    ExpectClean();
    // ntfs-3g finds the bad clusters owned by $BadClus's $Bad stream.
    for (uint64_t c : {a, a + 2, b}) {
        const std::string owner = Tool("ntfscluster -f -c " + std::to_string(c) + " " + Quote(path));
        EXPECT_NE(owner.find("/$BadClus/$DATA($Bad)"), std::string::npos) << c << ": " << owner;
    }
    EXPECT_EQ(Tool("ntfscluster -f -c " + std::to_string(a + 3) + " " + Quote(path)).find("$BadClus"), std::string::npos);
    EXPECT_NE(Tool("blkstat " + Quote(path) + " " + std::to_string(b)).find("Allocated"), std::string::npos);

    cap.stream.lines.clear();
    Mount();
    EXPECT_EQ(vol->GetBadClusters(), 4u);
    EXPECT_EQ(Count("Volume contains bad blocks"), 1);
    char line[40];
    std::snprintf(line, sizeof(line), "[%08x %08x)", unsigned(a), unsigned(a + 3));
    EXPECT_TRUE(Has(line)) << line;
    std::snprintf(line, sizeof(line), "[%08x %08x)", unsigned(b), unsigned(b + 1));
    EXPECT_TRUE(Has(line)) << line;
    // Reads and writes touching a bad cluster move nothing; their neighbours work.
    ntfstest::Bytes buffer(3 * 4096, 0x5A);
    const struct {
        uint64_t offset, length;
        uint32_t mode;
        api::status_t expect;
    } cases[] = {
        {a * 4096, 4096, NTFS_IO_READ, api::ERR_READ},
        {a * 4096 - 4096, 2 * 4096, NTFS_IO_READ, api::ERR_READ},      // starts good, ends bad
        {(a + 2) * 4096 + 4095, 2, NTFS_IO_READ, api::ERR_READ},       // starts bad, ends good
        {b * 4096 + 512, 512, NTFS_IO_WRITE, api::ERR_READ},
        {(a - 1) * 4096, 4096, NTFS_IO_READ, api::OK},
        {(a + 3) * 4096, 3 * 4096, NTFS_IO_READ, api::OK},
        {(b + 1) * 4096, 4096, NTFS_IO_WRITE, api::OK},
    };
    for (const auto& c : cases) {
        const size_t writes = dev->writes.size();
        EXPECT_EQ(vol->ReadWrite(&c.offset, c.length, buffer.data(), c.mode), c.expect) << c.offset << " " << c.length;
        if (c.expect != api::OK) {
            EXPECT_EQ(dev->writes.size(), writes);
        }
    }
    // The allocator never hands them out.
    EXPECT_TRUE(vol->GetClusterBitmap()->IsUsed(a, 3));
    Unmount();
    ExpectClean();
}

} // namespace
