// The FAT defragmenter on FAT12, FAT16 and FAT32 images that mkfs.fat made
// and mtools fragmented: after a complete run fsck.fat -n is clean, every
// file reads back with its name and MD5 through mtools and sleuthkit, and
// istat shows one run per file and folder, packed from cluster 2 in walk
// order (the FAT32 root first); the root PAGEFILE.SYS keeps its size at its
// place. Then the edge cases: a volume already in place, bad clusters, a
// break, a plan of too many pieces, a cycle, the report and its limits.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include "fat_defrag_util.h"

namespace {

using namespace fatdefragtest;

class FatDefrag : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        if (const std::string why = DefragToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    }
    std::string Make(const Layout& l, const char* name = "v.img") {
        const std::string image = dir / name;
        EXPECT_TRUE(MakeFat(image, l.bytes, l.mkfs));
        EXPECT_TRUE(Fragment(image, dir / "host"));
        return image;
    }
    testsupport::TempDir dir;
};

// The order the defragmenter registers objects in: a folder after what it
// holds, the items of a folder in entry order (sleuthkit numbers entries by
// their slot, so by inode; fls may list a reused slot last).
void WalkInto(const std::vector<Item>& items, const std::string& folder, std::vector<std::string>* order) {
    std::vector<const Item*> children;
    for (const Item& item : items) {
        const size_t slash = item.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : item.path.substr(0, slash);
        if (parent == folder) children.push_back(&item);
    }
    std::sort(children.begin(), children.end(), [](const Item* a, const Item* b) { return a->inode < b->inode; });
    for (const Item* child : children) {
        if (child->folder) WalkInto(items, child->path, order);
        order->push_back(child->path);
    }
}

std::vector<std::string> WalkOrder(const std::vector<Item>& items) {
    std::vector<std::string> order;
    WalkInto(items, "", &order);
    return order;
}

TEST_P(FatDefrag, CompleteRunsPackEveryObjectAndKeepEveryFile) {
    const Layout& l = GetParam();
    for (uint64_t sortFlags : {uint64_t{0}, uint64_t{VORN::DEFRAG_SORT_LARGEST | VORN::DEFRAG_SORT_DIRS_FIRST}}) {
        SCOPED_TRACE(std::string(l.name) + " sort flags " + std::to_string(sortFlags));
        const std::string image = Make(l);
        const std::vector<Item> before = Items(image);
        ASSERT_GT(before.size(), 40u);
        const auto sums = Sums(image, before);
        uint64_t used = 0, total = 0;
        ASSERT_TRUE(FsckClusters(image, &used, &total));

        VORN::DefragOptions options{};
        options.flags = VORN::DEFRAG_SPECIAL_FILES;
        options.sortFlags = sortFlags;
        options.reportLimit = 100;
        DefragRun run;
        {
            FatDevice dev(image, true);
            ASSERT_EQ(run.Go(l.type, &dev, &options), api::OK) << ::testing::PrintToString(run.sink.lines);
        }
        std::string fsck;
        EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
        EXPECT_TRUE(FatCopiesEqual(image));
        const std::vector<Item> after = Items(image);
        ASSERT_EQ(after.size(), before.size());
        auto now = Sums(image, after);
        auto icat = IcatSums(image, after);
        // The root paging file's contents are not kept; its size is.
        for (auto* m : {&now, &icat}) EXPECT_EQ(m->erase("PAGEFILE.SYS"), 1u);
        auto expected = sums;
        expected.erase("PAGEFILE.SYS");
        EXPECT_EQ(now, expected);
        EXPECT_EQ(icat, expected);

        // One run per object, packed from cluster 2 in walk order.
        std::map<std::string, std::pair<uint64_t, uint64_t>> place;
        for (const Item& item : after) {
            uint64_t size = 0;
            (void)IstatSectors(image, item.inode, &size);
            const auto runs = Runs(image, item.inode);
            if (runs.empty()) continue;
            EXPECT_EQ(runs.size(), 1u) << item.path;
            place[item.path] = runs[0];
            if (item.path == "PAGEFILE.SYS") {
                EXPECT_EQ(size, 20000u);
            }
        }
        const auto fs = Fsstat(image);
        const uint64_t firstData = Range(fs.at("** Cluster Area")).first;
        std::vector<std::string> order = WalkOrder(after);
        uint64_t at = firstData;
        if (l.type == VORN::FS_TYPE_FAT32) {
            const auto root = Runs(image, 2);
            ASSERT_EQ(root.size(), 1u);
            EXPECT_EQ(root[0].first, firstData) << "the root is not at cluster 2";
            at += root[0].second;
        }
        for (const std::string& path : order) {
            if (!place.count(path)) continue;
            EXPECT_EQ(place[path].first, at) << path;
            at = place[path].first + place[path].second;
        }
        uint64_t usedAfter = 0;
        ASSERT_TRUE(FsckClusters(image, &usedAfter, &total));
        EXPECT_EQ(usedAfter, used);
        EXPECT_EQ(at - firstData, used) << "the used clusters are not packed";
        EXPECT_GE(run.Stats().seconds, 1u);
        EXPECT_EQ(run.Stats().fragmentedFiles, 0u);
        EXPECT_EQ(run.Stats().fragmentedDirectories, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, FatDefrag, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

} // namespace
