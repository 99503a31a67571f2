// The FAT defragmenter on FAT12, FAT16 and FAT32 images that mkfs.fat made
// and mtools fragmented: after a complete run fsck.fat -n and our checker
// are clean, every file reads back with its name and MD5 through mtools and
// sleuthkit, and istat shows one run per file and folder, packed from
// cluster 2 in walk order (the FAT32 root first); the root PAGEFILE.SYS
// keeps its size at its place. Then the edge cases: a volume already in
// place, bad clusters, a break (both checkers clean after it), a plan of too
// many pieces, a cycle, the report and its limits.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include "fat_check_util.h"
#include "fat_defrag_util.h"
#include "sanitized.h"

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
        // The sanitizer pass packs each width in one order only: FAT16
        // sorted, the others in walk order.
        if (testsupport::SampleSweeps() && (sortFlags != 0) != (l.type == VORN::FS_TYPE_FAT16)) continue;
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
        uint64_t usedAfter = 0;
        ExpectCheckersClean(image, 512, &usedAfter, &total);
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
        const auto all = AllRuns(image, after);
        for (const Item& item : after) {
            const auto& runs = all.at(item.inode);
            if (item.path == "PAGEFILE.SYS") {
                uint64_t size = 0;
                EXPECT_EQ(Runs(image, item.inode, &size), runs);
                EXPECT_EQ(size, 20000u);
            }
            if (runs.empty()) continue;
            EXPECT_EQ(runs.size(), 1u) << item.path;
            place[item.path] = runs[0];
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

// --- edge cases, on FAT16 (the FAT32 root at cluster 2 is checked above) ---

class FatDefragCases : public FatDefrag {
protected:
    const Layout& L16() { return kLayouts[1]; }
    // The packed list behind the statistics: (name, bytes, runs) in order.
    static std::vector<std::tuple<std::string, uint64_t, uint32_t>> List(const std::vector<uint8_t>& report,
                                                                         uint64_t written) {
        std::vector<std::tuple<std::string, uint64_t, uint32_t>> list;
        for (uint64_t at = 160; at + 16 <= written;) {
            const uint32_t size = VORN::FatGet32(report.data() + at);
            if (size == 0 || at + size > written) break;
            uint64_t key = 0;
            std::memcpy(&key, report.data() + at + 8, 8);
            const uint16_t length = VORN::FatGet16(report.data() + at + 16);
            list.emplace_back(std::string(reinterpret_cast<const char*>(report.data() + at + 18), length), key,
                              VORN::FatGet32(report.data() + at + 4));
            at += size;
        }
        return list;
    }
};

TEST_F(FatDefragCases, VolumeInPlaceIsLeftAlone) {
    const std::string image = Make(kLayouts[2]);
    {
        FatDevice dev(image, true);
        DefragRun run;
        ASSERT_EQ(run.Go(VORN::FS_TYPE_FAT32, &dev, nullptr), api::OK);
    }
    FatDevice dev(image, true);
    DefragRun again;
    EXPECT_EQ(again.Go(VORN::FS_TYPE_FAT32, &dev, nullptr), api::OK);
    EXPECT_TRUE(again.Asked("Volume is already defragged!"));
    EXPECT_TRUE(dev.writes.empty());
}

TEST_F(FatDefragCases, BadClustersAreAskedAboutThenRefusedUnwritten) {
    const std::string image = Make(L16());
    SetFat16Entry(image, 20000, 0xFFF7);
    const auto pristine = ReadImage(image);
    VORN::DefragOptions options{};
    struct Case {
        const VORN::DefragOptions* options;
        uint32_t answer;
        api::status_t expect;
    } cases[] = {{nullptr, 0, api::ERR_FS_BADSTATE},
                 {&options, api::MSG_ANSWER_YES, api::ERR_FS_BADSTATE},
                 {&options, 7, api::ERR_USERBREAK}};
    const std::string notice =
        "There are 1 bad clusters in 1 fragments of bad clusters that can prevent full defragmentation";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options ? "options, answer " : "no options, answer ") + std::to_string(c.answer));
        FatDevice dev(image, true);
        DefragRun run;
        run.sink.answer = c.answer;
        EXPECT_EQ(run.Go(VORN::FS_TYPE_FAT16, &dev, c.options), c.expect);
        EXPECT_TRUE(c.options ? run.Asked(notice + "\nDo you want to continue?") : run.sink.Has(notice));
        EXPECT_EQ(run.Asked("1 bad blocks found! Can't defragment this volume"), c.expect == api::ERR_FS_BADSTATE);
        EXPECT_TRUE(dev.writes.empty());
        EXPECT_EQ(run.written, 0u);
    }
    EXPECT_TRUE(ReadImage(image) == pristine);
}

TEST_F(FatDefragCases, BreakBetweenMovesLeavesAConsistentVolume) {
    const std::string image = Make(L16());
    const std::vector<Item> before = Items(image);
    Tree tree;
    ASSERT_TRUE(MtoolsTree(image, dir / "before", &tree));
    {
        FatDevice dev(image, true);
        DefragRun run;
        run.sink.breakAfter = 12;
        EXPECT_EQ(run.Go(VORN::FS_TYPE_FAT16, &dev, nullptr), api::ERR_USERBREAK);
        EXPECT_TRUE(run.sink.Has("Restoring pagefile"));
        EXPECT_FALSE(dev.writes.empty());
    }
    ExpectCheckersClean(image);
    EXPECT_TRUE(FatCopiesEqual(image));
    Tree now;
    ASSERT_TRUE(MtoolsTree(image, dir / "after", &now));
    ASSERT_TRUE(now.count("PAGEFILE.SYS"));
    EXPECT_EQ(now["PAGEFILE.SYS"]->size(), 20000u);
    now.erase("PAGEFILE.SYS");
    tree.erase("PAGEFILE.SYS");
    EXPECT_TRUE(now == tree);
    // Some objects are in place, not all.
    size_t pieces = 0;
    const std::vector<Item> items = Items(image);
    for (const auto& [inode, runs] : AllRuns(image, items)) pieces += runs.size() > 1;
    EXPECT_GT(pieces, 0u);
}

TEST_F(FatDefragCases, PlanOfMoreThanTwentyPiecesIsRefusedBeforeAnyMove) {
    const std::string image = Make(L16());
    FatDevice dev(image, true);
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    mainttest::RecordingSink sink;
    VORN::FatDefragmenter defrag(&mm);
    ASSERT_EQ(defrag.Init(VORN::FS_TYPE_FAT16, &sm, nullptr, &sink, &dev, nullptr), api::OK);
    // Holes of one cluster everywhere: an object of more than 20 clusters
    // takes more than 20 pieces.
    for (uint32_t c = 3; c < defrag.Volume()->GetClusterEnd(); c += 2) ASSERT_TRUE(defrag.Occupy(c, 1));
    EXPECT_EQ(defrag.Prepare(), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(sink.asks, std::vector<std::string>{"Complex sort is not implemented"});
    EXPECT_TRUE(dev.writes.empty());
}

TEST_F(FatDefragCases, DirectoryOnItsOwnPathIsRefusedUnwritten) {
    const std::string image = Make(L16());
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        VORN::CDir* sub = nullptr;
        VORN::CDir* deep = nullptr;
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/SUB", &sub), api::OK);
        ASSERT_EQ(v.vol.OpenObject(api::ENC_UTF8, "/SUB/deep", &deep), api::OK);
        auto* d = static_cast<VORN::CFatDir*>(deep);
        // The last short entry of deep becomes a folder that is SUB again.
        uint8_t* loop = nullptr;
        for (uint32_t i = 2; i < d->EntryCount(); ++i) {
            uint8_t* e = d->EntryAt(i);
            if (e[0] == 0) break;
            if (e[0] != 0xE5 && e[11] != 0x0F) loop = e;
        }
        ASSERT_NE(loop, nullptr);
        loop[11] = 0x10;
        v.Fs()->SetEntryCluster(loop, static_cast<VORN::CFatDir*>(sub)->FirstCluster());
        VORN::FatPut32(loop + 28, 0);
        d->MarkDirty();
        ASSERT_EQ(v.vol.ReleaseObject(deep), api::OK);
        ASSERT_EQ(v.vol.ReleaseObject(sub), api::OK);
    }
    const auto pristine = ReadImage(image);
    FatDevice dev(image, true);
    DefragRun run;
    EXPECT_EQ(run.Go(VORN::FS_TYPE_FAT16, &dev, nullptr), api::ERR_INCONSISTENT);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_TRUE(ReadImage(image) == pristine);
}

TEST_F(FatDefragCases, ReportListsTheMostFragmentedAndShortBuffersGetNothing) {
    const std::string image = Make(L16());
    const auto pristine = ReadImage(image);
    const std::vector<Item> items = Items(image);
    uint64_t used = 0, total = 0;
    ASSERT_TRUE(FsckClusters(image, &used, &total));
    VORN::DefragOptions options{};
    options.flags = VORN::DEFRAG_SKIP_FINAL;
    std::vector<std::tuple<std::string, uint64_t, uint32_t>> full;
    for (uint64_t limit : {uint64_t{100}, uint64_t{2}}) {
        WriteImage(image, pristine);
        options.reportLimit = limit;
        FatDevice dev(image, true);
        DefragRun run;
        ASSERT_EQ(run.Go(VORN::FS_TYPE_FAT16, &dev, &options), api::OK);
        // With the final analysis skipped the report is the first one.
        const VORN::DefragStatistics& st = run.Stats();
        EXPECT_EQ(st.clusterBytes, 512u);
        EXPECT_EQ(st.volumeBytes, uint64_t(total + 2) * 512);
        EXPECT_EQ(st.usedBytes, used * 512);
        EXPECT_EQ(st.seconds, 0u);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(st.label)).substr(0, 8), u"DEFRAGME");
        uint32_t files = 0, folders = 0;
        for (const Item& item : items) (item.folder ? folders : files)++;
        EXPECT_EQ(st.files, files);
        EXPECT_EQ(st.directories, folders);
        EXPECT_GT(st.fragmentedFiles, 2u);
        EXPECT_GT(st.fragmentedDirectories, 0u);
        const auto list = List(run.report, run.written);
        if (limit == 100) {
            full = list;
            EXPECT_EQ(list.size(), st.fragmentedFiles + st.fragmentedDirectories);
            for (size_t i = 1; i < list.size(); ++i)
                EXPECT_GE(std::make_pair(std::get<1>(list[i - 1]), std::get<2>(list[i - 1])),
                          std::make_pair(std::get<1>(list[i]), std::get<2>(list[i])));
            bool named = false;
            for (const auto& e : list) named = named || std::get<0>(e) == "/A Folder With A Long Name";
            EXPECT_TRUE(named);
        } else {
            ASSERT_GE(full.size(), 2u);
            EXPECT_TRUE(list.size() == 2 && std::equal(list.begin(), list.end(), full.begin()));
        }
        // The statistics block of code 19.
        EXPECT_EQ(VORN::FatGet16(run.statistics + 312), VORN::FS_TYPE_FAT16);
        EXPECT_GT(VORN::FatGet32(run.statistics + 8 * VORN::FAT_IOSTAT_BYTES_WRITTEN), 0u);
    }
    // A buffer under 160 bytes receives nothing, and no count.
    WriteImage(image, pristine);
    FatDevice dev(image, true);
    DefragRun run;
    run.report.assign(159, 0xAB);
    run.written = 12345;
    ASSERT_EQ(run.Go(VORN::FS_TYPE_FAT16, &dev, nullptr), api::OK);
    EXPECT_EQ(run.written, 12345u);
    EXPECT_EQ(run.report, std::vector<uint8_t>(159, 0xAB));
    EXPECT_EQ(VORN::FatGet16(run.statistics + 312), VORN::FS_TYPE_FAT16);
}

// Debian's forensics sample volume (FAT32 in a partition at sector 2048):
// after a run fsck.fat -n and our checker are clean and every file keeps
// its name and MD5.
TEST_F(FatDefragCases, ForensicsSampleKeepsEveryFile) {
    const std::string sample = "/usr/share/forensics-samples/fs.vfat.xz";
    if (testsupport::HostSize(sample) == ~0ull) GTEST_SKIP() << "forensics-samples-vfat is not installed";
    const std::string image = dir / "vfat.img";
    ASSERT_EQ(RunCommand("xz -dc " + Quote(sample) + " | dd of=" + Quote(image) +
                         " bs=512 skip=2048 count=100352 status=none"),
              0);
    const std::vector<Item> before = Items(image);
    ASSERT_FALSE(before.empty());
    const auto sums = Sums(image, before);
    {
        FatDevice dev(image, true);
        DefragRun run;
        const api::status_t st = run.Go(VORN::FS_TYPE_FAT32, &dev, nullptr);
        EXPECT_TRUE(st == api::OK) << st << " " << ::testing::PrintToString(run.sink.asks);
    }
    ExpectCheckersClean(image);
    const std::vector<Item> after = Items(image);
    EXPECT_EQ(Sums(image, after), sums);
    EXPECT_EQ(IcatSums(image, after), sums);
    const auto all = AllRuns(image, after);
    for (const Item& item : after) EXPECT_LE(all.at(item.inode).size(), 1u) << item.path;
}
