// Tree comparison, the cluster map and changed sector ranges on trees built
// by hand, as a scan would build them.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fslib/fsobject.h"
#include "ite/filetree.h"
#include "ite/uftcompare.h"
#include "job.h"

namespace {

using ite::FileLink;
using ite::RunEntry;
using ite::UFileTree;

// Holds one hand-built tree and gives its reference back at the end of the scope. The FileLink
// pointers from Add belong to that tree, so they must not be used after it.
struct Tree {
    Tree(testsupport::JobBase& job, uint32_t cluster0 = 0) {
        tree = ite::CreateUFileTree(&job.mm, job.reg);
        // Sectors of 512 bytes and clusters of 4096 make 8 sectors a cluster. cluster0 is the
        // sector where cluster 0 begins, so with 16, cluster 13 starts at sector 16 + 8 * 13 =
        // 120.
        tree->SetGeometry(ite::FS_EXT, 512, 4096, 1000, cluster0);
        EXPECT_EQ(tree->CreateRoot(2, &root), api::OK);
    }
    ~Tree() { tree->Release(); }
    // Adding an id a second time gives the same object another name, which is how the tests make
    // hard links. The default times are equal in both trees, so a case differs only in what it
    // passes.
    FileLink* Add(FileLink* parent, const char* name, uint64_t id, bool dir, std::vector<RunEntry> runs = {},
                  uint64_t size = 0, uint32_t attributes = 0, uint64_t writeTime = 200) {
        UFileTree::ObjectInfo oi{id, size, 100, writeTime, 300, (dir ? ite::FA_DIRECTORY : 0u) | attributes};
        FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name, std::strlen(name), parent, 0, &l), api::OK) << name;
        // The run list belongs to the object and not to the name, so it is attached with the first
        // name only. The runs argument of a later hard link is ignored.
        if (!dir && l->info->nameCount == 1) {
            EXPECT_EQ(tree->AddRunList(l->info, ite::FATR_DATA_EXT, runs.data(), uint32_t(runs.size())), api::OK);
        }
        return l;
    }
    UFileTree* tree = nullptr;
    FileLink* root = nullptr;
};

TEST(TreeCompare, DifferenceRules) {
    testsupport::JobBase job("ite");
    Tree a(job), b(job);
    // The A side of each row has run {5, 1}, size 10 and write time 200; a marked row departs from
    // that in one property, or has no partner at all, so a failure names the rule that broke.
    struct Case {
        const char* name;
        uint64_t id;
        uint32_t attrA, attrB;
        uint64_t sizeB, timeB;
        uint32_t runB;
        bool inB;
        bool marked;
    } cases[] = {
        {"same", 20, 0, 0, 10, 200, 5, true, false},
        {"archive", 21, 0x20, 0, 10, 200, 5, true, false},      // bit 0x20 is not compared
        {"compressed", 22, 0x800, 0, 10, 200, 5, true, true},
        {"encrypted", 23, 0x4000, 0, 10, 200, 5, true, true},
        {"high", 24, 0x40000000, 0, 10, 200, 5, true, true},
        {"size", 25, 0, 0, 11, 200, 5, true, true},
        {"time", 26, 0, 0, 10, 201, 5, true, true},
        {"runs", 27, 0, 0, 10, 200, 6, true, true},
        {"gone", 28, 0, 0, 10, 200, 5, false, true},
    };
    FileLink* dirA = a.Add(a.root, "d", 10, true);
    // The directory's write time differs on purpose (999 against 200): a differing directory must
    // still not be marked.
    FileLink* dirB = b.Add(b.root, "d", 10, true, {}, 0, 0, 999);
    // Stale bits are planted in the state. The comparison has to clear the high byte and keep the
    // low one, so 0x0F21 becomes 0x21.
    dirA->info->state = 0x0F21;
    for (const Case& c : cases) {
        a.Add(dirA, c.name, c.id, false, {{5, 1}}, 10, c.attrA);
        if (c.inB) b.Add(dirB, c.name, c.id, false, {{c.runB, 1}}, c.sizeB, c.attrB, c.timeB);
    }
    // Option I forces a difference; a hard-linked object is compared once.
    FileLink* forced = a.Add(dirA, "forced", 30, false, {{9, 1}}, 10);
    b.Add(dirB, "forced", 30, false, {{9, 1}}, 10);
    forced->info->state |= ite::FST_OPTION_I;
    // Object 31 has two names in A and one in B. Its run starts at 12 here and at 13 there, so it
    // differs, yet it may add only one to the total.
    FileLink* h1 = a.Add(dirA, "h1", 31, false, {{12, 1}}, 10);
    a.Add(a.root, "h2", 31, false);
    b.Add(dirB, "h1", 31, false, {{13, 1}}, 10);

    ASSERT_EQ(ite::CmpFileTree(a.tree, b.tree), api::OK);
    for (const Case& c : cases) {
        FileLink* l = a.tree->FindLink(dirA->info->id, api::ENC_UTF8, c.name, false, false, true);
        ASSERT_NE(l, nullptr) << c.name;
        EXPECT_EQ((l->info->state & ite::FST_SELECTED) != 0, c.marked) << c.name;
    }
    EXPECT_TRUE(forced->info->state & ite::FST_SELECTED);
    EXPECT_TRUE(h1->info->state & ite::FST_SELECTED);
    EXPECT_EQ(dirA->info->state, 0x21); // never marked, high byte cleared
    // Seven table rows (three attributes, size, time, runs and the missing file) plus "forced" and
    // the hard-linked object make 9. Counting names instead of objects could give 10.
    EXPECT_EQ(a.tree->GetMarkedCounter(), 9u);
    EXPECT_TRUE(job.HasLine("TotalMarked 9"));
    EXPECT_EQ(ite::CmpFileTree(a.tree, nullptr), api::ERR_INVALIDARG);
}

TEST(TreeCompare, ClusterMapAndModifiedRanges) {
    testsupport::JobBase job("ite");
    Tree t(job, 16); // clusters of 8 sectors from sector 16
    // The sparse run takes up file positions 4 and 5 but no clusters, so the run at cluster 40
    // begins at position 4 + 2 = 6 within the file.
    FileLink* f1 = t.Add(t.root, "one", 20, false, {{10, 4}, {ite::SPARSE_RUN, 2}, {40, 3}}, 9 * 4096);
    FileLink* f2 = t.Add(t.root, "two", 21, false, {{14, 2}}, 8192);
    FileLink* f3 = t.Add(t.root, "dup", 22, false, {{40, 1}}, 100); // same first cluster: not mapped
    FileLink* f4 = t.Add(t.root, "far", 23, false, {{100, 10}}, 5000); // valid data ends early
    {
        ite::CClusterMap map(&job.mm, t.tree->GetLog());
        ASSERT_EQ(ite::GenClusterMap(t.tree, &map), api::OK);
        EXPECT_EQ(map.GetCount(), 5u);
        EXPECT_TRUE(job.HasLine("~GenClusterMap n=5"));
        // A lookup yields the lowest run that overlaps the asked range, with -1 for none. {0, 10}
        // ends at cluster 9 and misses, {0, 11} reaches cluster 10, and {16, 25} just touches 40.
        struct Find { uint64_t first, count; int64_t want; } finds[] = {
            {0, 10, -1}, {0, 11, 10}, {12, 10, 10}, {13, 1, 10}, {14, 1, 14}, {16, 24, -1},
            {16, 25, 40}, {42, 100, 40}, {43, 57, -1}, {0, 1000, 10}, {109, 1, 100},
        };
        for (const Find& f : finds) {
            const ite::ClusterRun* r = map.FindByCluster(f.first, f.count);
            EXPECT_EQ(r ? int64_t(r->first) : -1, f.want) << f.first << "+" << f.count;
        }
        const ite::ClusterRun* far = map.FindByCluster(40, 1);
        ASSERT_NE(far, nullptr);
        EXPECT_EQ(far->owner, f1);
        EXPECT_EQ(far->position, 6u);
        // Sector 15 lies before the cluster area, so the answer is null even though the 100
        // sectors reach into clusters 10 to 12, which are mapped.
        EXPECT_EQ(map.FindBySector(t.tree, 15, 100), nullptr);
        // Sector 16 + 8*13 + 7 starts in cluster 13 and its 2 sectors reach cluster 14.
        const ite::ClusterRun* two = map.FindBySector(t.tree, 16 + 8 * 13 + 7, 2);
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(two->first, 10u);

        // Sectors 127 and 128 fall in two files. Cluster 13 is the fourth of "one", hence offset
        // 0x3000, and cluster 14 is the first of "two", hence offset 0.
        ASSERT_EQ(ite::MarkModifiedSectors(t.tree, &map, 16 + 8 * 13 + 7, 2), api::OK);
        EXPECT_TRUE(f1->info->state & ite::FST_MODIFIED);
        EXPECT_TRUE(f2->info->state & ite::FST_MODIFIED);
        EXPECT_FALSE(f3->info->state & ite::FST_MODIFIED);
        EXPECT_TRUE(job.HasLine("Modified foff=0x3000 len=0x1000 fsize=0x9000"));
        EXPECT_TRUE(job.HasLine("Modified foff=0x0 len=0x1000 fsize=0x2000"));
        // Cluster 105 is the sixth of its run, so the change ends at file offset 0x6000. That is
        // past the 5000 bytes (0x1388) of data, which fill two clusters (0x2000); the file is
        // marked all the same.
        ASSERT_EQ(ite::MarkModifiedSectors(t.tree, &map, 16 + 8 * 105, 8), api::OK);
        EXPECT_TRUE(f4->info->state & ite::FST_MODIFIED);
        EXPECT_TRUE(job.HasLine("Not valid size 0x1388/0x2000 bend 0x6000"));
        // Sectors 3 to 6 lie before the cluster area and belong to no file, which is not an error.
        EXPECT_EQ(ite::MarkModifiedSectors(t.tree, &map, 3, 4), api::OK);
    }
    // The map logs this line in its destructor, so the check has to stand after the inner scope.
    EXPECT_TRUE(job.HasLine("~CClusterMap n=5"));
}

// ---- the caller's comparison and the enumeration ----

struct Seen {
    std::vector<std::pair<uint64_t, uint64_t>> pairs; // (id, partner id or 0)
    uint64_t differing = 0;
};

// Records each call and reports a difference for one chosen id only. The partner is null when the
// other tree has no match, and that is stored as 0.
int Compare(void* context, FileLink* link, FileLink* partner) {
    auto* seen = static_cast<Seen*>(context);
    seen->pairs.push_back({link->info->id, partner ? partner->info->id : 0});
    return link->info->id == seen->differing;
}

TEST(TreeCompare, CallerComparatorOncePerObjectWithItsLinkedPartner) {
    testsupport::JobBase job("ite");
    Tree a(job), b(job);
    FileLink* dA = a.Add(a.root, "d", 10, true);
    // The ids differ between the trees (10 and 50, 11 and 51), so a right pair can come only from
    // linking by name.
    FileLink* dB = b.Add(b.root, "d", 50, true);
    a.Add(dA, "f", 11, false, {{5, 1}}, 10);
    b.Add(dB, "f", 51, false, {{5, 1}}, 10);
    a.Add(dA, "only", 12, false, {{6, 1}}, 10);
    a.Add(dA, "h1", 13, false, {{7, 1}}, 10);
    // A second name for object 13 must not bring a second call: six links in A give five pairs.
    a.Add(a.root, "h2", 13, false);
    Seen seen;
    seen.differing = 11;
    EXPECT_EQ(ite::CmpTree(a.tree, nullptr, &Compare, &seen), api::ERR_INVALIDARG);
    ASSERT_EQ(ite::CmpTree(a.tree, b.tree, &Compare, &seen), api::OK);
    // The roots are not paired by the name linking.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{2, 0}, {10, 50}, {11, 51}, {12, 0}, {13, 0}};
    EXPECT_EQ(seen.pairs, want);
    EXPECT_TRUE(job.HasLine("CmpTree begin"));
    EXPECT_TRUE(job.HasLine("file 0xb /d/f"));
}

struct Listed {
    std::vector<std::string> names;
    std::vector<uint32_t> flags;
    std::string stopAt;
};

// Stores each entry as "path|name|parent id". Narrowing the UTF-16 path to char works because the
// test names are plain ASCII. The return value 77 asks the enumeration to stop.
int32_t Collect(void* context, const uint16_t* path, const VORN::FSObjectInfo* info, uint64_t parent, uint32_t flags,
                uint32_t*) {
    auto* l = static_cast<Listed*>(context);
    std::string p;
    for (const uint16_t* c = path; *c; ++c) p += static_cast<char>(*c);
    const std::string name(reinterpret_cast<const char*>(info->longName), info->longNameLength);
    l->names.push_back(p + "|" + name + "|" + std::to_string(parent));
    l->flags.push_back(flags);
    return name == l->stopAt ? 77 : 0;
}

TEST(TreeEnum, EmptyListFiltersAndPaths) {
    testsupport::JobBase job("ite");
    Tree a(job);
    FileLink* d = a.Add(a.root, "d", 10, true);
    FileLink* e = a.Add(d, "e", 11, true);
    a.Add(e, "x", 12, false, {{5, 1}}, 10);
    FileLink* f = a.Add(d, "f", 13, false, {{6, 1}}, 10);
    a.Add(a.root, "g", 14, false, {{7, 1}}, 10);
    // No other object gets extra state bits, so filter 1 has to return "f" alone, and its flags
    // can be checked by themselves further down.
    f->info->state |= ite::FST_MODIFIED | 0x0400;
    // The expected order is depth first, a directory before its contents. The written \0 together
    // with the literal's own terminator leaves two zero bytes after the path in the last row.
    struct Case {
        const char* list;
        uint32_t filter;
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, 0, {"/|d|2", "/d|e|10", "/d/e|x|11", "/d|f|10", "/|g|2"}},
        {nullptr, 4, {"/d/e|x|11", "/d|f|10", "/|g|2"}},  // files only, every directory walked
        {nullptr, 8, {"/|d|2", "/d|e|10"}},
        {nullptr, 1, {"/d|f|10"}},
        {"/d/e/x\0", 0, {"/|d|2", "/d|e|10", "/d/e|x|11"}},  // the match with its ancestors
    };
    for (const Case& c : cases) {
        Listed got;
        ASSERT_EQ(ite::EnumFiles(a.tree, &got, &Collect, 1, c.list, c.filter), api::OK) << c.filter;
        EXPECT_EQ(got.names, c.want) << (c.list ? c.list : "") << " " << c.filter;
    }
    Listed flags;
    ASSERT_EQ(ite::EnumFiles(a.tree, &flags, &Collect, 1, nullptr, 1), api::OK);
    ASSERT_EQ(flags.flags.size(), 1u);
    EXPECT_EQ(flags.flags[0], 0x0102u);
    Listed stop;
    stop.stopAt = "x";
    // A non-zero result from the callback ends the walk and becomes the return value. Since "d"
    // and "e" come before "x", three names are recorded and "f" and "g" are not reached.
    EXPECT_EQ(ite::EnumFiles(a.tree, &stop, &Collect, 1, nullptr, 0), api::status_t(77));
    EXPECT_EQ(stop.names.size(), 3u);
    EXPECT_EQ(ite::EnumFiles(a.tree, &stop, nullptr, 1, nullptr, 0), api::ERR_INVALIDARG);
}

} // namespace
