// NTFS defragmentation: the file order, the analysis and its report, the
// refusals of an inconsistent volume and the plan, on volumes that ntfs-3g
// filled with fragmented, sparse and many small files. Counts are checked
// against sleuthkit (fsstat, icat, istat, ifind).
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include "fslib/maintenance.h"
#include "core/timemgr.h"
#include "fslib/ntfsdefrag.h"
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include "ntfs_mounted_fixture.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// --- file order ---

struct Entries {
    std::vector<DefragElement> e;
    uint64_t flags = 0;
};

int32_t Cmp(void* c, uint64_t a, uint64_t b) {
    auto* s = static_cast<Entries*>(c);
    return CompareDefragElements(s->e[a], s->e[b], s->flags, false);
}
void Swp(void* c, uint64_t a, uint64_t b) { std::swap(static_cast<Entries*>(c)->e[a], static_cast<Entries*>(c)->e[b]); }

TEST(NtfsDefragOrder, QuicksortOrdersEveryRangeSize) {
    std::mt19937 rng32(7);
    auto rng = [&] { return static_cast<uint32_t>(rng32()); };
    for (uint32_t n : {0u, 1u, 2u, 8u, 9u, 31u, 200u, 5000u}) {
        for (uint64_t flags : {uint64_t{4}, uint64_t{0x10 | 4}, uint64_t{8 | 2}}) {
            Entries s;
            s.flags = flags;
            for (uint32_t i = 0; i < n; ++i)
                s.e.push_back(DefragElement{i, rng() % 17, 0, (rng() % 5) | (rng() % 2 ? DEFRAG_KEY_DIRECTORY : 0)});
            std::vector<uint32_t> before;
            for (const auto& e : s.e) before.push_back(e.record);
            SortDefragElements(n, &Cmp, &Swp, &s);
            for (uint32_t i = 1; i < n; ++i) ASSERT_LE(Cmp(&s, i - 1, i), 0) << n << " " << flags << " at " << i;
            std::vector<uint32_t> after;
            for (const auto& e : s.e) after.push_back(e.record);
            std::sort(after.begin(), after.end());
            EXPECT_EQ(after, before);
        }
    }
}

TEST(NtfsDefragOrder, ComparisonFollowsTheSortFlags) {
    const uint32_t dir = DEFRAG_KEY_DIRECTORY;
    struct Case {
        DefragElement a, b;
        uint64_t flags;
        int expect; // sign
    } cases[] = {
        {{7, 100, 0, 0}, {0, 1, 0, 0}, 0, -1},             // $Boot first
        {{0, 1, 0, 0}, {7, 100, 0, 0}, 4, 1},
        {{30, 1, 0, 0}, {31, 5, 0, dir}, 0x10 | 4, 1},      // directories first beats size
        {{30, 9, 0, dir}, {31, 5, 0, dir}, 0x10 | 4, 1},    // then smallest first
        {{30, 1, 0, 0}, {31, 5, 0, dir}, 0x20, -1},         // files first
        {{30, 9, 0, 0}, {31, 5, 0, 0}, 8, -1},              // largest first
        {{30, 5, 0, 10}, {31, 5, 0, 20 | dir}, 1, -1},      // oldest first, directory bit masked
        {{30, 5, 0, 10}, {31, 5, 0, 20}, 2, 1},             // newest first
        {{30, 5, 0, 10}, {31, 6, 0, 20}, 0, 0},             // no flags: equal
    };
    for (const Case& c : cases) {
        const int32_t r = CompareDefragElements(c.a, c.b, c.flags, false);
        EXPECT_EQ((r > 0) - (r < 0), c.expect) << c.a.record << " vs " << c.b.record << " flags " << c.flags;
    }
    EXPECT_LT(CompareDefragElements({0, 1, 0, 0}, {30, 1, 0, 0}, 0, true), 0);
}

TEST(NtfsDefragOrder, AccessKeyCountsSecondsSince2000) {
    const uint64_t y2000 = 125911584000000000ull;
    EXPECT_EQ(DefragAccessKey(0, false), 0u);
    EXPECT_EQ(DefragAccessKey(y2000 - 1, true), DEFRAG_KEY_DIRECTORY);
    EXPECT_EQ(DefragAccessKey(y2000 + 10000000ull * 61, false), 61u);
    EXPECT_EQ(DefragAccessKey(~0ull, true), 0x7FFFFFFFu | DEFRAG_KEY_DIRECTORY);
}

// --- volumes ---

class NtfsDefrag : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfs-3g", "fusermount", "fsstat", "ifind", "setfattr"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }
    void TearDown() override {
        if (defrag) defrag->Destroy();
        NtfsMounted::TearDown();
    }
    // A fresh 32 MiB volume filled below an ntfs-3g mount: two files grown
    // by interleaved appends, a sparse file, a directory of many files and
    // pagefile.sys in the root and in a subdirectory.
    void Make(const std::string& label = "", const std::string& extra = "") {
        std::string script = "mkdir many sub;";
        // A compressed file grown between them as well.
        script += "mkdir comp; setfattr -h -v 0x00000800 -n system.ntfs_attrib_be comp;";
        script += ntfstest::InterleavedAppends(40, {{"a", 4096}, {"b", 8192}}, "comp/c1", 9000);
        script += "for i in $(seq 1 150); do echo file $i > many/f$i; done;";
        script += "truncate -s 10M sparse; head -c 20000 /dev/urandom | dd of=sparse bs=4096 seek=700 conv=notrunc 2>/dev/null;";
        script += "head -c 65536 /dev/urandom > pagefile.sys; head -c 8192 /dev/urandom > sub/pagefile.sys;";
        // One safeboot.* file; a longer name and a directory do not count.
        script += "echo x > SafeBoot.fs; echo x > safebootx; mkdir safeboot;";
        script += extra;
        MakeThroughNtfs3g("32M", 4096, script, label.empty() ? "" : "-L " + Quote(label), "-o compression");
    }
    // Mounts the defragmenter and runs the first analysis and the plan.
    api::status_t Prepare(const DefragOptions* options) {
        defrag = CFileSystem::New<CNtfsDfrg>(&mm, &sm, &clock, &cap.log);
        if (!defrag) return api::ERR_NOMEMORY;
        if (api::status_t st = defrag->Init(dev.get(), &sink, options)) return st;
        return defrag->Prepare();
    }
    std::string Out(const std::string& cmd) {
        std::string out;
        testsupport::RunHashing(cmd + " 2>/dev/null", &out);
        return out;
    }
    uint64_t Inode(const std::string& name) { return std::stoull(Out("ifind -n " + Quote(name) + " " + Quote(path))); }
    // The clusters of an attribute as istat lists them (first line with its type).
    std::vector<uint64_t> Clusters(uint64_t inode, const std::string& type) {
        std::istringstream in(Out("istat " + Quote(path) + " " + std::to_string(inode)));
        std::vector<uint64_t> clusters;
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Type: ", 0) == 0) {
                if (inside) break;
                inside = line.find(type) != std::string::npos && line.find("Non-Resident") != std::string::npos;
                continue;
            }
            if (!inside) continue;
            std::istringstream words(line);
            for (std::string w; words >> w;)
                if (std::all_of(w.begin(), w.end(), ::isdigit)) clusters.push_back(std::stoull(w));
        }
        return clusters;
    }
    static uint32_t Fragments(const std::vector<uint64_t>& c) {
        uint32_t n = c.empty() ? 0 : 1;
        for (size_t i = 1; i < c.size(); ++i) n += c[i] != c[i - 1] + 1;
        return n;
    }
    // Report entries: path -> (fragments, bytes).
    std::map<std::string, std::pair<uint32_t, uint64_t>> Entries(const std::vector<uint8_t>& report, uint64_t size) {
        std::map<std::string, std::pair<uint32_t, uint64_t>> out;
        uint64_t at = sizeof(DefragStatistics);
        while (at + 4 <= size) {
            const uint32_t length = NtfsGet32(report.data() + at);
            if (!length) break;
            const uint16_t nameLength = NtfsGet16(report.data() + at + 16);
            EXPECT_EQ(length, (nameLength + 26u) & ~7u);
            EXPECT_EQ(report[at + 18 + nameLength], 0);
            out[std::string(reinterpret_cast<const char*>(report.data() + at + 18), nameLength)] = {
                NtfsGet32(report.data() + at + 4), NtfsGet64(report.data() + at + 8)};
            at += length;
        }
        return out;
    }
    std::string Trail() const {
        std::string t;
        for (const auto& a : sink.asks) t += "ask: " + a + "\n";
        const auto& l = cap.stream.lines;
        for (size_t i = l.size() > 12 ? l.size() - 12 : 0; i < l.size(); ++i) t += l[i] + "\n";
        return t;
    }
    bool Asked(const std::string& text) const {
        return std::find(sink.asks.begin(), sink.asks.end(), text) != sink.asks.end();
    }

    core::TimeManager clock;
    mainttest::RecordingSink sink;
    CNtfsDfrg* defrag = nullptr;
};

TEST_F(NtfsDefrag, AnalysisAgreesWithSleuthkitAndThePlanCoversEveryCluster) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Prepare(nullptr), api::OK) << Trail();
    EXPECT_TRUE(dev->writes.empty());
    const DefragStatistics& s = defrag->GetStatistics();

    // Size and used clusters: fsstat and the $Bitmap that icat reads.
    const std::string fs = Out("fsstat " + Quote(path));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fs, m, std::regex("Total Cluster Range: 0 - (\\d+)")));
    const uint64_t clusters = std::stoull(m[1]) + 1;
    EXPECT_EQ(s.volumeBytes, clusters * 4096);
    const std::string bitmap = Out("icat " + Quote(path) + " 6");
    uint64_t used = 0;
    for (uint64_t c = 0; c < clusters; ++c) used += (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
    EXPECT_EQ(s.usedBytes, used * 4096);
    EXPECT_EQ(s.clusterBytes, 4096u);
    EXPECT_EQ(s.seconds, 0u);
    EXPECT_GE(s.directories, 4u);     // root, $Extend, many, sub
    EXPECT_GE(s.files, 150u + 4u);

    // The two interleaved files are listed with istat's fragment counts.
    std::vector<uint8_t> report(1 << 16);
    const uint64_t size = defrag->WriteReport(report.data(), report.size());
    ASSERT_GE(size, sizeof(DefragStatistics) + 4);
    EXPECT_EQ(NtfsGet32(report.data() + size - 4), 0u);
    const auto entries = Entries(report, size);
    for (const char* name : {"a", "b"}) {
        const auto c = Clusters(Inode(std::string("/") + name), "$DATA");
        ASSERT_GT(Fragments(c), 1u) << name;
        ASSERT_TRUE(entries.count(std::string("/") + name)) << name;
        EXPECT_EQ(entries.at(std::string("/") + name).first, Fragments(c)) << name;
        EXPECT_EQ(entries.at(std::string("/") + name).second, c.size() * 4096) << name;
    }
    EXPECT_GE(s.fragmentedFiles, 2u);

    // Only the root's pagefile.sys is special.
    EXPECT_EQ(defrag->GetSpecialFiles()[0].record, Inode("/pagefile.sys"));
    EXPECT_EQ(defrag->GetSpecialFiles()[0].clusters, 16u);

    // Every used cluster but the bad ones is planned once, inside the volume.
    std::vector<std::pair<uint32_t, uint32_t>> targets;
    uint64_t planned = 0;
    const CNtfsDfrg::Place* places = defrag->GetPlaces();
    const CNtfsDfrg::Plan* plans = defrag->GetPlans();
    for (uint32_t i = 0; i < defrag->GetExtentCount(); ++i) {
        ASSERT_NE(plans[i].target, CNtfsDfrg::NOT_PLANNED);
        ASSERT_LE(uint64_t{plans[i].target} + places[i].length, clusters);
        targets.emplace_back(plans[i].target, places[i].length);
        planned += places[i].length;
    }
    EXPECT_EQ(planned, used);
    std::sort(targets.begin(), targets.end());
    for (size_t i = 1; i < targets.size(); ++i) EXPECT_LE(targets[i - 1].first + targets[i - 1].second, targets[i].first);
    // A fragmented file gets one stretch of targets.
    const uint32_t aRecord = static_cast<uint32_t>(Inode("/a"));
    std::vector<std::pair<uint32_t, uint32_t>> a; // position, target
    for (uint32_t i = 0; i < defrag->GetExtentCount(); ++i)
        if (plans[i].owner == aRecord) a.emplace_back(plans[i].position, plans[i].target);
    ASSERT_GT(a.size(), 1u);
    for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i].second - a[0].second, a[i].first - a[0].first);
    EXPECT_GT(defrag->GetClustersToMove(), 0u);
}

TEST_F(NtfsDefrag, ReportLimitsLabelAndSpecialFileFlag) {
    const std::string label(40, 'L');
    Make(label);
    if (IsSkipped() || HasFatalFailure()) return;
    DefragOptions options{};
    options.reportLimit = 1;
    options.flags = 0; // special files are ordinary files
    options.sortFlags = DEFRAG_SORT_DIRS_FIRST | DEFRAG_SORT_SMALLEST;
    ASSERT_EQ(Prepare(&options), api::OK) << Trail();
    // $Boot, then the directories, then the files, each group smallest first.
    uint32_t count = 0;
    const DefragElement* order = defrag->GetElements(&count);
    ASSERT_GT(count, 8u); // resident files own no clusters
    EXPECT_EQ(order[0].record, 7u);
    for (uint32_t i = 2; i < count; ++i) {
        const bool dirBefore = order[i - 1].accessKey & DEFRAG_KEY_DIRECTORY, dir = order[i].accessKey & DEFRAG_KEY_DIRECTORY;
        EXPECT_TRUE(dirBefore || !dir) << i;
        if (dirBefore == dir) {
            EXPECT_LE(order[i - 1].clusters, order[i].clusters) << i;
        }
        EXPECT_EQ(order[i].position, i);
    }
    const DefragStatistics& s = defrag->GetStatistics();
    for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(s.label[i], 'L');
    EXPECT_EQ(s.labelEnd, 0);
    EXPECT_EQ(defrag->GetSpecialFiles()[0].record, 0u);

    std::vector<uint8_t> report(4096);
    const uint64_t size = defrag->WriteReport(report.data(), report.size());
    const auto entries = Entries(report, size);
    ASSERT_EQ(entries.size(), 1u);
    // b was grown by twice the clusters of a at every step.
    EXPECT_EQ(entries.begin()->first, "/b");
    EXPECT_EQ(defrag->WriteReport(report.data(), 159), 0u);
    EXPECT_EQ(defrag->WriteReport(report.data(), 170), 170u);

    defrag->Destroy();
    defrag = nullptr;
    options.reportLimit = 0;
    ASSERT_EQ(Prepare(&options), api::OK) << Trail();
    EXPECT_EQ(defrag->WriteReport(report.data(), report.size()), sizeof(DefragStatistics) + 4);
    EXPECT_TRUE(dev->writes.empty());
}

TEST_F(NtfsDefrag, InconsistentVolumesAreRefusedUnwritten) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    const ntfstest::Bytes pristine = dev->Memory();
    const uint64_t mftLcn = NtfsGet64(pristine.data() + 0x30);
    const uint64_t aRecord = Inode("/a"), pageRecord = Inode("/pagefile.sys");
    const auto bitmapLcn = Clusters(6, "$DATA").at(0);
    const auto mftBitmapLcn = Clusters(0, "$BITMAP").at(0);
    const std::string volumeBitmap = Out("icat " + Quote(path) + " 6");
    uint64_t freeCluster = 0;
    for (uint64_t c = 8000; c > 0; --c)
        if (!((static_cast<uint8_t>(volumeBitmap[c / 8]) >> (c % 8)) & 1)) {
            freeCluster = c;
            break;
        }
    ASSERT_NE(freeCluster, 0u);
    // The first run of pagefile.sys repointed at the first cluster of a.
    const uint64_t aFirst = Clusters(aRecord, "$DATA").at(0);
    auto crossLink = [&](ntfstest::Bytes& img) {
        uint8_t* r = img.data() + mftLcn * 4096 + pageRecord * 1024;
        for (uint32_t at = NtfsGet16(r + 20); NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
            if (NtfsGet32(r + at) != 0x80 || !r[at + 8]) continue;
            uint8_t* pairs = r + at + NtfsGet16(r + at + 0x20);
            const uint32_t lengthBytes = pairs[0] & 0xF, offsetBytes = pairs[0] >> 4;
            ASSERT_GE(offsetBytes, 2u);
            for (uint32_t i = 0; i < offsetBytes; ++i) pairs[1 + lengthBytes + i] = static_cast<uint8_t>(aFirst >> (8 * i));
            return;
        }
        FAIL() << "no $DATA";
    };
    struct Case {
        const char* name;
        std::function<void(ntfstest::Bytes&)> damage;
        const char* ask;
    } cases[] = {
        {"lost cluster", [&](ntfstest::Bytes& img) { img[bitmapLcn * 4096 + freeCluster / 8] |= uint8_t(1u << (freeCluster % 8)); },
         "Lost clusters! Run chkdsk /f for this volume"},
        {"lost record", [&](ntfstest::Bytes& img) { img[mftBitmapLcn * 4096 + 60 / 8] |= uint8_t(1u << (60 % 8)); },
         "Lost records! Run chkdsk /f for this volume"},
        {"cross-link", crossLink, "Crosslinked clusters!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (defrag) defrag->Destroy();
        defrag = nullptr;
        sink.asks.clear();
        dev->Memory() = pristine;
        c.damage(dev->Memory());
        const ntfstest::Bytes damaged = dev->Memory();
        dev->writes.clear();
        EXPECT_EQ(Prepare(nullptr), api::ERR_INCONSISTENT);
        EXPECT_TRUE(Asked(c.ask)) << (sink.asks.empty() ? "" : sink.asks.back());
        defrag->Destroy();
        defrag = nullptr;
        EXPECT_TRUE(dev->writes.empty());
        EXPECT_TRUE(dev->Memory() == damaged);
    }
}

// A device that records the order of writes and flushes.
class OrderDevice final : public ntfstest::PassThroughDevice {
public:
    using PassThroughDevice::PassThroughDevice;
    std::vector<std::pair<uint64_t, uint64_t>> events; // (offset, length); length 0: a flush
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t l, uint32_t f) override {
        events.emplace_back(*o, l);
        return m_inner->WriteBytes(o, b, l, f);
    }
    api::status_t Flush() override {
        events.emplace_back(0, 0);
        return api::OK;
    }
};

class NtfsDefragMoves : public NtfsDefrag {
protected:
    void Save() {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    // Forced: a run that failed halfway leaves the volume marked dirty.
    std::string Md5(const std::string& name) { return Out("ntfscat -f " + Quote(path) + " " + Quote(name) + " | md5sum"); }
    std::map<std::string, std::string> Sums() {
        std::map<std::string, std::string> sums;
        for (const char* name : {"/a", "/b", "/h", "/sparse", "/comp/c1", "/many/f1", "/many/f150", "/sub/pagefile.sys"}) sums[name] = Md5(name);
        return sums;
    }
    std::string Tree() { return Out("ntfsls -R -a -l " + Quote(path) + " | sed -E 's/[0-9]+:[0-9]+ [0-9]+-[0-9]+-[0-9]+//'"); }
    void ExpectClean() {
        std::string out;
        EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
    api::status_t RunDefrag(api::IDeviceRWBlock* device) {
        sink.asks.clear();
        sink.lines.clear();
        return DefragVolume(FS_TYPE_NTFS, &mm, device, &sm, &clock, &sink, nullptr,
                            reinterpret_cast<uint64_t>(report.data()), report.size(), reinterpret_cast<uint64_t>(&written), 0);
    }
    std::string Lines() const {
        std::string t;
        for (const auto& l : sink.lines) t += "sink: " + l + "\n";
        return t;
    }
    bool Printed(const std::string& text) const {
        return std::find(sink.lines.begin(), sink.lines.end(), text) != sink.lines.end();
    }
    std::vector<uint8_t> report = std::vector<uint8_t>(1 << 16);
    uint64_t written = 0;
};

TEST_F(NtfsDefrag, FrontEndStopsOnSafebootWithoutASink) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    // Without a sink the safeboot file stops the run before anything is written.
    EXPECT_EQ(DefragVolume(FS_TYPE_NTFS, &mm, dev.get(), &sm, &clock, nullptr, nullptr, 0, 0, 0, 0), api::ERR_USERBREAK);
    EXPECT_TRUE(dev->writes.empty());
}

TEST_F(NtfsDefragMoves, FilesKeepTheirBytesAndLieInOnePiece) {
    // h: so many pieces that its runs need extension records.
    Make("", ntfstest::InterleavedAppends(400, {{"h", 4096}, {"gap", 4096}}) + " rm gap;");
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "istat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const auto sums = Sums();
    const std::string tree = Tree();
    const uint64_t aInode = Inode("/a"), bInode = Inode("/b"), cInode = Inode("/comp/c1"), hInode = Inode("/h");
    ASSERT_GT(Fragments(Clusters(hInode, "$DATA")), 150u);
    ASSERT_NE(Out("istat " + Quote(path) + " " + std::to_string(hInode)).find("$ATTRIBUTE_LIST"), std::string::npos);
    ASSERT_GT(Fragments(Clusters(aInode, "$DATA")), 1u);
    OrderDevice order(dev.get());
    ASSERT_EQ(RunDefrag(&order), api::OK) << Trail();
    EXPECT_TRUE(std::find(sink.lines.begin(), sink.lines.end(), "Sorting elements...") != sink.lines.end());
    // With a sink the safeboot question is asked twice and "no" goes on.
    EXPECT_EQ(std::count_if(sink.asks.begin(), sink.asks.end(),
                            [](const std::string& a) { return a.rfind("1 safeboot file(s) found.\n", 0) == 0; }),
              2);
    Save();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Fragments(Clusters(aInode, "$DATA")), 1u);
    EXPECT_EQ(Fragments(Clusters(bInode, "$DATA")), 1u);
    EXPECT_EQ(Fragments(Clusters(hInode, "$DATA")), 1u);
    // istat lists the holes of compression units as cluster 0.
    auto stored = Clusters(cInode, "$DATA");
    stored.erase(std::remove(stored.begin(), stored.end(), 0u), stored.end());
    EXPECT_EQ(Fragments(stored), 1u);
    EXPECT_NE(Out("istat " + Quote(path) + " " + std::to_string(cInode)).find("Non-Resident, Compressed"), std::string::npos);
    // The emptied pagefile.sys is given back its size; its content is not kept.
    EXPECT_TRUE(std::any_of(sink.lines.begin(), sink.lines.end(),
                            [](const std::string& l) { return l.rfind("\"pagefile.sys\" is emptied", 0) == 0; }));
    EXPECT_EQ(Out("ntfscat " + Quote(path) + " /pagefile.sys | wc -c"), "65536\n");
    // Final statistics: what fsstat and $Bitmap count now.
    ASSERT_GE(written, sizeof(DefragStatistics));
    DefragStatistics s{};
    std::memcpy(&s, report.data(), sizeof(s));
    const std::string bitmap = Out("icat " + Quote(path) + " 6");
    const uint64_t clusters = s.volumeBytes / 4096;
    uint64_t used = 0;
    for (uint64_t c = 0; c < clusters; ++c) used += (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
    EXPECT_EQ(s.usedBytes, used * 4096);
    EXPECT_GE(s.seconds, 1u);
    EXPECT_EQ(s.fragmentedFiles, 0u);
    // Data reached the device before any record that names it: no record
    // write while cluster-sized writes wait for a flush.
    bool pending = false;
    size_t recordWrites = 0;
    for (const auto& [offset, length] : order.events) {
        if (length == 0) pending = false;
        else if (length % 4096 == 0) pending = true;
        else if (length == 1024) {
            ++recordWrites;
            EXPECT_FALSE(pending) << "record write at " << offset;
        }
    }
    EXPECT_GT(recordWrites, 0u);
    // A second run finds nothing to do.
    dev->writes.clear();
    ASSERT_EQ(RunDefrag(dev.get()), api::OK) << Trail();
    EXPECT_TRUE(Asked("Volume is already defragged!"));
}

TEST_F(NtfsDefragMoves, WholeStretchMovesOnceIntoFreeSpace) {
    for (const char* tool : {"ntfs-3g", "fusermount", "ntfscat", "ntfsfix", "istat", "ifind"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // A file of 200 clusters behind a 30-cluster hole, far from its target.
    MakeThroughNtfs3g("32M", 4096, "head -c 122880 /dev/urandom > x; sync -f .; head -c 819200 /dev/urandom > big; sync -f .; rm x");
    if (IsSkipped() || HasFatalFailure()) return;
    const uint64_t big = Inode("/big");
    const std::string sum = Md5("/big");
    const auto before = Clusters(big, "$DATA");
    ASSERT_EQ(Fragments(before), 1u);
    ASSERT_EQ(DefragNtfsSafeLogged(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(), &written,
                                   &cap.log),
              api::OK)
        << Trail();
    Save();
    ExpectClean();
    EXPECT_EQ(Md5("/big"), sum);
    const auto after = Clusters(big, "$DATA");
    ASSERT_EQ(Fragments(after), 1u);
    ASSERT_LT(after[0], before[0]);
    // One move, straight into the target (the log names every piece moved).
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "Move r=%x p=0: ", static_cast<unsigned>(big));
    std::vector<std::pair<uint64_t, uint64_t>> moves;
    for (const auto& line : cap.stream.lines) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        unsigned from = 0, to = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at + std::strlen(prefix), "%x => %x", &from, &to), 2) << line;
        moves.emplace_back(from, to);
    }
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].first, before[0]);
    EXPECT_EQ(moves[0].second, after[0]);
}

TEST_F(NtfsDefragMoves, StretchOverlappingItsTargetStepsAsideFirst) {
    for (const char* tool : {"ntfs-3g", "fusermount", "ntfscat", "ntfsfix", "istat", "ifind"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    MakeThroughNtfs3g("32M", 4096, "head -c 819200 /dev/urandom > big");
    if (IsSkipped() || HasFatalFailure()) return;
    const uint64_t big = Inode("/big");
    const std::string sum = Md5("/big");
    const auto before = Clusters(big, "$DATA");
    ASSERT_EQ(before.size(), 200u);
    ASSERT_EQ(Fragments(before), 1u);
    // Where the plan puts it.
    ASSERT_EQ(Prepare(nullptr), api::OK) << Trail();
    uint32_t target = CNtfsDfrg::NOT_PLANNED;
    for (uint32_t i = 0; i < defrag->GetExtentCount(); ++i)
        if (defrag->GetPlans()[i].owner == big) target = defrag->GetPlans()[i].target;
    defrag->Destroy();
    defrag = nullptr;
    ASSERT_NE(target, CNtfsDfrg::NOT_PLANNED);
    // Moved by hand to 30 clusters behind its target (all of which must be free).
    ntfstest::Bytes& img = dev->Memory();
    const uint64_t bitmapLcn = Clusters(6, "$DATA").at(0);
    auto used = [&](uint64_t c) { return (img[bitmapLcn * 4096 + c / 8] >> (c % 8)) & 1; };
    auto mark = [&](uint64_t c, bool on) {
        uint8_t& byte = img[bitmapLcn * 4096 + c / 8];
        byte = static_cast<uint8_t>(on ? byte | (1u << (c % 8)) : byte & ~(1u << (c % 8)));
    };
    const uint64_t place = target + 30;
    ASSERT_LE(place + 200, before[0]);
    for (uint64_t c = target; c < place + 200; ++c) ASSERT_FALSE(used(c)) << c;
    std::memcpy(img.data() + place * 4096, img.data() + before[0] * 4096, 200 * 4096);
    for (uint64_t c = 0; c < 200; ++c) {
        mark(before[0] + c, false);
        mark(place + c, true);
    }
    const uint64_t mftLcn = NtfsGet64(img.data() + 0x30);
    uint8_t* r = img.data() + mftLcn * 4096 + big * 1024;
    bool patched = false;
    for (uint32_t at = NtfsGet16(r + 20); at < 1024 && NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
        if (NtfsGet32(r + at) != 0x80 || !r[at + 8]) continue;
        uint8_t* pairs = r + at + NtfsGet16(r + at + 0x20);
        const uint32_t lengthBytes = pairs[0] & 0xF, offsetBytes = pairs[0] >> 4;
        ASSERT_EQ(pairs[1 + lengthBytes + offsetBytes], 0); // one run
        ASSERT_GE(offsetBytes, 2u);
        ASSERT_LT(pairs + 1 + lengthBytes + offsetBytes - r, 510);
        for (uint32_t i = 0; i < offsetBytes; ++i) pairs[1 + lengthBytes + i] = static_cast<uint8_t>(place >> (8 * i));
        patched = true;
        break;
    }
    ASSERT_TRUE(patched);
    Save();
    ExpectClean();
    ASSERT_EQ(Clusters(big, "$DATA").at(0), place);
    ASSERT_EQ(Md5("/big"), sum);

    ASSERT_EQ(DefragNtfsSafeLogged(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(), &written,
                                   &cap.log),
              api::OK)
        << Trail();
    Save();
    ExpectClean();
    EXPECT_EQ(Md5("/big"), sum);
    const auto after = Clusters(big, "$DATA");
    ASSERT_EQ(Fragments(after), 1u);
    EXPECT_EQ(after.at(0), target);
    // Out of the way first (outside the plan), then into the target.
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "Move r=%x p=0: ", static_cast<unsigned>(big));
    std::vector<std::pair<uint64_t, uint64_t>> moves;
    for (const auto& line : cap.stream.lines) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        unsigned from = 0, to = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at + std::strlen(prefix), "%x => %x", &from, &to), 2) << line;
        moves.emplace_back(from, to);
    }
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].first, place);
    EXPECT_GE(moves[0].second, place + 200);
    EXPECT_EQ(moves[1].first, moves[0].second);
    EXPECT_EQ(moves[1].second, target);
}

TEST_F(NtfsDefragMoves, InterruptedRunsLeaveACleanVolume) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"ntfscat", "ntfsfix"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const auto sums = Sums();
    const ntfstest::Bytes pristine = dev->Memory();
    // A break after some moves (the analysis polls once per record first):
    // the special file is restored.
    ASSERT_EQ(Prepare(nullptr), api::OK) << Trail();
    const int records = static_cast<int>(defrag->GetMftRecordsInUse());
    defrag->Destroy();
    defrag = nullptr;
    dev->Memory() = pristine;
    sink.breakAfter = records + 6;
    EXPECT_EQ(RunDefrag(dev.get()), api::ERR_USERBREAK) << Trail();
    EXPECT_TRUE(Printed("Restoring pagefile.")) << Trail();
    sink.breakAfter = -1;
    Save();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Out("ntfscat " + Quote(path) + " /pagefile.sys | wc -c"), "65536\n");
    EXPECT_GT(dev->writes.size(), 20u);
    // A device that fails from its Nth write on, at points spread over the
    // moves of a whole run (a failure between a record below 4 and its
    // $MFTMirr copy leaves a difference any NTFS writer has there).
    dev->Memory() = pristine;
    dev->writes.clear();
    ASSERT_EQ(RunDefrag(dev.get()), api::OK) << Trail();
    const int total = static_cast<int>(dev->writes.size());
    for (int n : {total / 6, total / 3, total / 2, 2 * total / 3, 5 * total / 6}) {
        SCOPED_TRACE(n);
        dev->Memory() = pristine;
        dev->writes.clear();
        dev->failFromWrite = n;
        EXPECT_NE(RunDefrag(dev.get()), api::OK);
        dev->failFromWrite = -1;
        Save();
        ExpectClean();
        EXPECT_EQ(Sums(), sums);
    }
}

// A safe defragmenter whose $MFT grows by 64 records at its first copy of a
// stretch, as when a moved record needs an extension record while no
// record is free.
class GrowingDfrg final : public CNtfsDfrg {
public:
    using CNtfsDfrg::CNtfsDfrg;
    static inline bool grown = false;
    static inline api::status_t growth = api::OK;
    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override {
        if (!grown && GetPass() == 1 && mode == NTFS_IO_READ && buffer == m_moveBuffer) {
            grown = true;
            growth = GrowMft(64);
        }
        return CNtfsDfrg::ReadWrite(offset, length, buffer, mode);
    }
};

TEST_F(NtfsDefragMoves, MftGrownDuringTheMovesIsTrimmedAgain) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "istat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const auto sums = Sums();
    const std::string tree = Tree();
    const size_t mftClusters = Clusters(0, "$DATA").size();
    GrowingDfrg::grown = false;
    ASSERT_EQ(RunNtfsDefragmenter<GrowingDfrg>(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(),
                                               &written, &cap.log),
              api::OK)
        << Trail();
    ASSERT_TRUE(GrowingDfrg::grown);
    ASSERT_EQ(GrowingDfrg::growth, api::OK);
    EXPECT_TRUE(std::any_of(cap.stream.lines.begin(), cap.stream.lines.end(),
                            [](const std::string& l) { return l.find("Truncate MFT: ") != std::string::npos; }));
    Save();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Clusters(0, "$DATA").size(), mftClusters);
    EXPECT_EQ(Fragments(Clusters(Inode("/a"), "$DATA")), 1u);
}

TEST_F(NtfsDefragMoves, BadClustersStayWithBadClus) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "ntfscluster", "icat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // Two free clusters among the files, where the plan would put data.
    const std::string bitmap = Out("icat " + Quote(path) + " 6");
    uint64_t last = 0;
    for (uint64_t c = 0; c < bitmap.size() * 8; ++c)
        if ((static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1) last = c;
    std::vector<uint32_t> bad;
    for (uint64_t c = 32; c < last && bad.size() < 2; ++c)
        if (!((static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1) && (bad.empty() || c > bad.back() + 1))
            bad.push_back(static_cast<uint32_t>(c));
    ASSERT_EQ(bad.size(), 2u);
    Mount();
    std::vector<uint8_t> list(4 + 8 * bad.size());
    NtfsPut32(list.data(), static_cast<uint32_t>(bad.size()));
    for (size_t i = 0; i < bad.size(); ++i) {
        NtfsPut32(list.data() + 4 + 8 * i, bad[i]);
        NtfsPut32(list.data() + 8 + 8 * i, 1);
    }
    ASSERT_EQ(vol->IoControl(41, list.data(), list.size(), nullptr, 0, nullptr), api::OK);
    Unmount();
    ExpectClean();
    const auto sums = Sums();
    const std::string tree = Tree();
    cap.stream.lines.clear();
    ASSERT_EQ(DefragNtfsSafeLogged(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(), &written,
                                   &cap.log),
              api::OK)
        << Trail() << Lines();
    EXPECT_TRUE(std::any_of(sink.lines.begin(), sink.lines.end(),
                            [](const std::string& l) { return l.rfind("There are 2 bad clusters in 2 fragments", 0) == 0; }));
    DefragStatistics s{};
    std::memcpy(&s, report.data(), sizeof(s));
    EXPECT_EQ(s.badBytes, 2u * 4096);
    EXPECT_EQ(s.badFragments, 2u);
    Save();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    for (uint32_t c : bad)
        EXPECT_NE(Out("ntfscluster -f -c " + std::to_string(c) + " " + Quote(path)).find("/$BadClus/$DATA($Bad)"),
                  std::string::npos)
            << c;
}


// --- the allocation and pass rules, the plan's refusals ---

// One "Move r=%x p=%x: %x => %x, %x" line of the log.
struct LoggedMove {
    uint32_t record, position, from, to, count;
};

class NtfsDefragRules : public NtfsDefragMoves {
protected:
    void SetUp() override {
        NtfsDefragMoves::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "istat", "ntfscluster"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Volume bitmap as icat reads it from the image file.
    std::vector<bool> UsedMap() {
        const std::string bitmap = Out("icat " + Quote(path) + " 6");
        std::vector<bool> used(bitmap.size() * 8);
        for (size_t c = 0; c < used.size(); ++c) used[c] = (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
        return used;
    }
    // Marks clusters bad through the volume's own control code 41.
    void MarkBad(const std::vector<uint32_t>& clusters) {
        Mount();
        std::vector<uint8_t> list(4 + 8 * clusters.size());
        NtfsPut32(list.data(), static_cast<uint32_t>(clusters.size()));
        for (size_t i = 0; i < clusters.size(); ++i) {
            NtfsPut32(list.data() + 4 + 8 * i, clusters[i]);
            NtfsPut32(list.data() + 8 + 8 * i, 1);
        }
        ASSERT_EQ(vol->IoControl(41, list.data(), list.size(), nullptr, 0, nullptr), api::OK);
        Unmount();
    }
    uint64_t ClusterBytes() {
        const ntfstest::Bytes& img = dev->Memory();
        return uint64_t{NtfsGet16(img.data() + 0x0B)} * img[0x0D];
    }
    // The run pairs of the unnamed non-resident attribute of the type.
    uint8_t* Runs(uint64_t record, uint32_t type) {
        ntfstest::Bytes& img = dev->Memory();
        uint8_t* r = img.data() + NtfsGet64(img.data() + 0x30) * ClusterBytes() + record * 1024;
        for (uint32_t at = NtfsGet16(r + 20); at < 1024 && NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4))
            if (NtfsGet32(r + at) == type && r[at + 8] && !r[at + 9] && NtfsGet64(r + at + 0x10) == 0)
                return r + at + NtfsGet16(r + at + 0x20);
        return nullptr;
    }
    static uint64_t Field(const uint8_t* p, uint32_t bytes) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
        return v;
    }
    // First cluster and length of the first run (the LCN taken unsigned).
    std::pair<uint64_t, uint64_t> FirstRun(uint64_t record, uint32_t type) {
        const uint8_t* pairs = Runs(record, type);
        if (!pairs) return {0, 0};
        const uint32_t lb = pairs[0] & 0xF, ob = pairs[0] >> 4;
        return {Field(pairs + 1 + lb, ob), Field(pairs + 1, lb)};
    }
    // Moves a file's one-run $DATA to the given free clusters by hand: the
    // data, the volume bitmap and the run.
    void Relocate(uint64_t record, uint64_t to) {
        uint8_t* pairs = Runs(record, 0x80);
        ASSERT_NE(pairs, nullptr);
        const uint32_t lb = pairs[0] & 0xF, ob = pairs[0] >> 4;
        ASSERT_EQ(pairs[1 + lb + ob], 0) << "more than one run";
        ASSERT_LT(to, uint64_t{1} << (8 * ob - 1));
        const uint64_t from = Field(pairs + 1 + lb, ob), length = Field(pairs + 1, lb), cb = ClusterBytes();
        const uint8_t* bitmapPairs = Runs(6, 0x80);
        ASSERT_EQ(bitmapPairs[1 + (bitmapPairs[0] & 0xF) + (bitmapPairs[0] >> 4)], 0) << "$Bitmap in pieces";
        ntfstest::Bytes& img = dev->Memory();
        uint8_t* bits = img.data() + FirstRun(6, 0x80).first * cb;
        for (uint64_t c = to; c < to + length; ++c) {
            if (c < from || c >= from + length) {
                ASSERT_FALSE((bits[c / 8] >> (c % 8)) & 1) << c;
            }
        }
        std::memmove(img.data() + to * cb, img.data() + from * cb, length * cb);
        for (uint64_t c = from; c < from + length; ++c) bits[c / 8] = static_cast<uint8_t>(bits[c / 8] & ~(1u << (c % 8)));
        for (uint64_t c = to; c < to + length; ++c) bits[c / 8] = static_cast<uint8_t>(bits[c / 8] | (1u << (c % 8)));
        for (uint32_t i = 0; i < ob; ++i) pairs[1 + lb + i] = static_cast<uint8_t>(to >> (8 * i));
    }
    std::vector<LoggedMove> Moves() const {
        std::vector<LoggedMove> moves;
        for (const auto& line : cap.stream.lines) {
            const auto at = line.find("Move r=");
            if (at == std::string::npos) continue;
            LoggedMove m{};
            if (std::sscanf(line.c_str() + at, "Move r=%x p=%x: %x => %x, %x", &m.record, &m.position, &m.from, &m.to,
                            &m.count) == 5)
                moves.push_back(m);
        }
        return moves;
    }
    bool Logged(const std::string& text) const {
        return std::any_of(cap.stream.lines.begin(), cap.stream.lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// Sorted, merged ranges [first, end) of every planned target in the table.
std::vector<std::pair<uint64_t, uint64_t>> PlannedRanges(const CNtfsDfrg& d) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (uint32_t i = 0; i < d.GetExtentCount(); ++i)
        if (d.GetPlans()[i].target != CNtfsDfrg::NOT_PLANNED)
            r.emplace_back(d.GetPlans()[i].target, uint64_t{d.GetPlans()[i].target} + d.GetPlaces()[i].length);
    std::sort(r.begin(), r.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& x : r) {
        if (!merged.empty() && x.first <= merged.back().second) merged.back().second = std::max(merged.back().second, x.second);
        else merged.push_back(x);
    }
    return merged;
}

// What CrowdedDfrg saw at its first move.
struct CrowdSeen {
    int stage = 0;
    uint32_t owner = 0, ownerEnd = 0, expectTarget = CNtfsDfrg::NOT_PLANNED;
    api::status_t outside = api::OK, inside = api::ERR_INVALIDARG;
    uint32_t first = 0, count = 0;
    bool insidePlan = false, entry = false, dropped = false;
    CNtfsDfrg::Plan plan{};
    uint64_t totalBefore = 0, totalAfter = 0;
};

// At its first move this defragmenter takes every free cluster outside the
// plan away for a moment and asks for three clusters twice: before the data
// is copied, and while the moved record is written. The second answer and
// its table entry are noted and given back at once.
class CrowdedDfrg final : public CNtfsDfrg {
public:
    using CNtfsDfrg::CNtfsDfrg;
    static constexpr uint32_t kWanted = 3;
    static inline CrowdSeen seen;

    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override {
        if (GetPass() >= 1 && GetPass() <= 3) {
            if (seen.stage == 0 && mode == NTFS_IO_READ && buffer == m_moveBuffer) {
                seen.stage = 1;
                const uint64_t from = *offset >> GetClusterShift();
                for (uint32_t i = 0; i < GetExtentCount(); ++i)
                    if (GetPlaces()[i].lcn <= from && from < uint64_t{GetPlaces()[i].lcn} + GetPlaces()[i].length)
                        seen.owner = GetPlans()[i].owner;
                for (uint32_t i = 0; i < GetExtentCount(); ++i)
                    if (GetPlans()[i].owner == seen.owner)
                        seen.ownerEnd = std::max(seen.ownerEnd, GetPlans()[i].position + GetPlaces()[i].length);
                const auto taken = Crowd();
                uint32_t first = 0, count = 0;
                seen.outside = AllocateClusters(0, kWanted, &first, &count, 1);
                if (seen.outside == api::OK) GetClusterBitmap()->MarkFree(first, count);
                Uncrowd(taken);
            } else if (seen.stage == 1 && mode == NTFS_IO_WRITE && buffer != m_moveBuffer &&
                       length == (uint64_t{1} << GetRecordShift())) {
                seen.stage = 2;
                const auto planned = PlannedRanges(*this);
                uint64_t gap = 0;
                for (const auto& r : planned) {
                    if (r.first >= gap + kWanted) break;
                    gap = r.second;
                }
                if (gap + kWanted <= GetTotalClusters()) seen.expectTarget = static_cast<uint32_t>(gap);
                const auto taken = Crowd();
                seen.totalBefore = m_sink->GetTotal();
                seen.inside = AllocateClusters(0, kWanted, &seen.first, &seen.count, 1);
                seen.totalAfter = m_sink->GetTotal();
                Uncrowd(taken);
                if (seen.inside == api::OK) {
                    seen.insidePlan = std::any_of(planned.begin(), planned.end(), [](const auto& r) {
                        return r.first <= seen.first && seen.first + seen.count <= r.second;
                    });
                    for (uint32_t i = 0; i < GetExtentCount(); ++i)
                        if (GetPlaces()[i].lcn == seen.first && GetPlaces()[i].length == seen.count) {
                            seen.entry = true;
                            seen.plan = GetPlans()[i];
                        }
                    // Given back while the record is written: the table forgets it.
                    GetClusterBitmap()->MarkFree(seen.first, seen.count);
                    seen.dropped = true;
                    for (uint32_t i = 0; i < GetExtentCount(); ++i)
                        if (GetPlaces()[i].lcn <= seen.first && seen.first < uint64_t{GetPlaces()[i].lcn} + GetPlaces()[i].length)
                            seen.dropped = false;
                }
            }
        }
        return CNtfsDfrg::ReadWrite(offset, length, buffer, mode);
    }

private:
    // Marks every free cluster outside the planned targets used.
    std::vector<uint64_t> Crowd() {
        const auto planned = PlannedRanges(*this);
        std::vector<uint64_t> taken;
        size_t k = 0;
        for (uint64_t c = 0; c < GetTotalClusters(); ++c) {
            while (k < planned.size() && planned[k].second <= c) ++k;
            if (k < planned.size() && planned[k].first <= c) continue;
            if (GetClusterBitmap()->IsFree(c, 1)) {
                GetClusterBitmap()->MarkUsed(c, 1);
                taken.push_back(c);
            }
        }
        return taken;
    }
    void Uncrowd(const std::vector<uint64_t>& taken) {
        for (uint64_t c : taken) GetClusterBitmap()->MarkFree(c, 1);
    }
};

TEST_F(NtfsDefragRules, ClustersNeededWhileARecordIsWrittenGetATargetInTheFirstGap) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sums = Sums();
    const std::string tree = Tree();
    CrowdedDfrg::seen = {};
    ASSERT_EQ(RunNtfsDefragmenter<CrowdedDfrg>(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(),
                                               &written, &cap.log),
              api::OK)
        << Trail();
    const CrowdSeen& seen = CrowdedDfrg::seen;
    ASSERT_EQ(seen.stage, 2);
    // No room outside the plan and no record being written: refused aloud.
    EXPECT_EQ(seen.outside, api::ERR_FS_NOCLUSTERS);
    EXPECT_TRUE(Printed("There is not enough free space to perform defragmentation!")) << Lines();
    EXPECT_TRUE(Logged("Can not allocate 3 cluster(s), flags 1"));
    // While the moved record is written: free clusters inside the planned
    // area, entered behind the record's other clusters with a target in the
    // first gap of the plan that holds them, the total raised.
    ASSERT_EQ(seen.inside, api::OK);
    EXPECT_EQ(seen.count, CrowdedDfrg::kWanted);
    EXPECT_TRUE(seen.insidePlan);
    ASSERT_TRUE(seen.entry);
    EXPECT_EQ(seen.plan.owner, seen.owner);
    EXPECT_EQ(seen.plan.position, seen.ownerEnd);
    ASSERT_NE(seen.expectTarget, CNtfsDfrg::NOT_PLANNED);
    EXPECT_EQ(seen.plan.target, seen.expectTarget);
    EXPECT_EQ(seen.totalAfter, seen.totalBefore + CrowdedDfrg::kWanted);
    EXPECT_EQ(std::count(sink.totals.begin(), sink.totals.end(), " "), 1);
    // Freed while the record is written, they leave the table at once.
    EXPECT_TRUE(seen.dropped);
    Save();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Fragments(Clusters(Inode("/a"), "$DATA")), 1u);

    // A second run: nothing to move, nothing written, and a report buffer
    // of 159 bytes receives nothing while the run still succeeds.
    sink.asks.clear();
    dev->writes.clear();
    cap.stream.lines.clear();
    std::vector<uint8_t> small(159, 0xAB);
    uint64_t smallWritten = 0x5A5A;
    ASSERT_EQ(DefragNtfsSafeLogged(&mm, dev.get(), &sm, &clock, &sink, nullptr, small.data(), small.size(), &smallWritten,
                                   &cap.log),
              api::OK)
        << Trail();
    EXPECT_TRUE(Asked("Volume is already defragged!"));
    EXPECT_TRUE(Logged("Volume is already defragged!"));
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_EQ(smallWritten, 0x5A5Au);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xAB; }));
}


// A safe defragmenter that finds no room outside the plan in pass 2, so that
// every occupant whose own target is taken waits for pass 3. It notes the
// pass of every copy and of every refusal.
class TightDfrg final : public CNtfsDfrg {
public:
    using CNtfsDfrg::CNtfsDfrg;
    struct Event {
        uint32_t pass;
        bool refusal;
    };
    static inline std::vector<Event> events;
    api::status_t AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                   int32_t mode) override {
        if (GetPass() == 2 && !hint && mode < 0) {
            events.push_back({2, true});
            *first = *obtained = 0;
            return api::ERR_FS_NOCLUSTERS;
        }
        return CNtfsDfrg::AllocateClusters(hint, wanted, first, obtained, mode);
    }
    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override {
        if (GetPass() >= 1 && GetPass() <= 3 && mode == NTFS_IO_READ && buffer == m_moveBuffer)
            events.push_back({GetPass(), false});
        return CNtfsDfrg::ReadWrite(offset, length, buffer, mode);
    }
};

TEST_F(NtfsDefragRules, PassThreeMovesWhatPassTwoCannotAndYieldsAfter4095Clusters) {
    // 1 KiB clusters; three files of 2100 clusters, planned one behind the
    // other in the free space after the small system files.
    constexpr uint32_t kLength = 2100;
    MakeThroughNtfs3g("64M", 1024, "for f in p q r; do head -c " + std::to_string(kLength * 1024) + " /dev/urandom > $f; done");
    if (IsSkipped() || HasFatalFailure()) return;
    std::map<uint64_t, std::string> names;
    std::map<std::string, std::string> sums;
    for (const char* name : {"/p", "/q", "/r"}) {
        names[Inode(name)] = name;
        sums[name] = Md5(name);
    }
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES;
    options.sortFlags = DEFRAG_SORT_SMALLEST;
    options.reportLimit = 50;
    // The plan does not depend on where the files lie now.
    ASSERT_EQ(Prepare(&options), api::OK) << Trail();
    std::vector<CNtfsDfrg::Plan> plans;
    std::vector<uint32_t> lengths;
    std::vector<std::pair<uint32_t, uint64_t>> targets; // (target, record)
    for (uint32_t i = 0; i < defrag->GetExtentCount(); ++i) {
        const CNtfsDfrg::Plan& plan = defrag->GetPlans()[i];
        plans.push_back(plan);
        lengths.push_back(defrag->GetPlaces()[i].length);
        if (names.count(plan.owner)) targets.emplace_back(plan.target, plan.owner);
    }
    defrag->Destroy();
    defrag = nullptr;
    ASSERT_EQ(targets.size(), 3u);
    std::sort(targets.begin(), targets.end());
    ASSERT_EQ(targets[1].first, targets[0].first + kLength);
    ASSERT_EQ(targets[2].first, targets[1].first + kLength);
    // Each file laid on the next one's target, the last on the first's: a
    // cycle without a free cluster, which pass 2 can only break with room
    // outside the plan (refused here).
    for (int i = 0; i < 3; ++i) {
        Relocate(targets[i].second, targets[(i + 1) % 3].first);
        if (HasFatalFailure()) return;
    }
    Save();
    ExpectClean();
    for (const auto& [name, sum] : sums) ASSERT_EQ(Md5(name), sum) << name;
    auto reaches = [&](const LoggedMove& m) {
        for (size_t i = 0; i < plans.size(); ++i)
            if (plans[i].owner == m.record && plans[i].position <= m.position && m.position < plans[i].position + lengths[i])
                return uint64_t{plans[i].target} + (m.position - plans[i].position) == m.to;
        return false;
    };
    TightDfrg::events.clear();
    cap.stream.lines.clear();
    ASSERT_EQ(RunNtfsDefragmenter<TightDfrg>(&mm, dev.get(), &sm, &clock, &sink, &options, report.data(), report.size(),
                                             &written, &cap.log),
              api::OK)
        << Trail();
    // The copies in order, each with its pass (one copy per logged move).
    const auto moves = Moves();
    struct Step {
        uint32_t pass;
        bool refusal;
        LoggedMove move;
    };
    std::vector<Step> steps;
    size_t m = 0;
    for (const auto& e : TightDfrg::events) {
        if (!e.refusal && m >= moves.size()) break;
        steps.push_back({e.pass, e.refusal, e.refusal ? LoggedMove{} : moves[m++]});
    }
    ASSERT_EQ(m, moves.size());
    // Pass 2 found no room and handed over to pass 3...
    const auto firstThree = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.pass == 3; });
    ASSERT_NE(firstThree, steps.end());
    EXPECT_TRUE(std::any_of(steps.begin(), firstThree, [](const Step& s) { return s.refusal; }));
    // ...which moved an occupant out of the plan and then stretches into
    // their targets, and went back to pass 1 at the first copy that took it
    // over 4095 clusters: the cycle's last file reached its target in pass 1.
    uint64_t reached = 0, last = 0;
    auto it = firstThree;
    for (; it != steps.end() && it->pass == 3; ++it) {
        ASSERT_LE(reached, 4095u) << "pass 3 went on after 4095 clusters";
        last = reaches(it->move) ? it->move.count : 0;
        reached += last;
    }
    EXPECT_GT(reached, 4095u);
    EXPECT_GT(last, 0u);
    ASSERT_NE(it, steps.end());
    EXPECT_EQ(it->pass, 1u);
    EXPECT_FALSE(it->refusal);
    EXPECT_TRUE(reaches(it->move));
    Save();
    ExpectClean();
    for (const auto& [name, sum] : sums) EXPECT_EQ(Md5(name), sum) << name;
    for (const auto& [target, record] : targets) {
        const auto c = Clusters(record, "$DATA");
        EXPECT_EQ(Fragments(c), 1u) << names[record];
        EXPECT_EQ(c.at(0), target) << names[record];
    }
}

TEST_F(NtfsDefragRules, APlanNeedingMoreThanTwentyPiecesIsRefused) {
    // 25 two-cluster files, each followed by a one-cluster file deleted
    // again, then one file filling the volume.
    MakeThroughNtfs3g("32M", 4096,
          "for i in $(seq 1 25); do head -c 8192 /dev/urandom > s$i; head -c 4096 /dev/urandom > h$i; done; sync -f .;"
          " dd if=/dev/urandom of=z bs=1M 2>/dev/null || true; sync -f .; rm h*");
    if (IsSkipped() || HasFatalFailure()) return;
    uint64_t lo = ~0ull, hi = 0;
    for (int i = 1; i <= 25; ++i) {
        const auto c = Clusters(Inode("/s" + std::to_string(i)), "$DATA");
        ASSERT_EQ(c.size(), 2u);
        lo = std::min(lo, c.front());
        hi = std::max(hi, c.back());
    }
    const auto used = UsedMap();
    std::vector<uint32_t> holes;
    for (uint64_t c = lo; c <= hi; ++c)
        if (!used[c]) holes.push_back(static_cast<uint32_t>(c));
    ASSERT_GE(holes.size(), 21u);
    MarkBad(holes);
    ExpectClean();
    const ntfstest::Bytes marked = dev->Memory();
    sink.answer = api::MSG_ANSWER_YES; // go on despite the bad clusters
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES;
    options.reportLimit = 50;
    // z planned last finds only the places the small files left: refused
    // before anything is written.
    options.sortFlags = DEFRAG_SORT_SMALLEST;
    dev->writes.clear();
    EXPECT_EQ(Prepare(&options), api::ERR_NOTSUPPORTED) << Trail();
    EXPECT_TRUE(Asked("Complex sort is not implemented")) << Trail();
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_TRUE(dev->Memory() == marked);
    // Planned first, z keeps to its own places and the plan succeeds.
    defrag->Destroy();
    defrag = nullptr;
    sink.asks.clear();
    options.sortFlags = DEFRAG_SORT_LARGEST;
    EXPECT_EQ(Prepare(&options), api::OK) << Trail();
}

TEST_F(NtfsDefragRules, FixedFileBlockedBehindItsFirstStretchIsPlannedApart) {
    MakeThroughNtfs3g("32M", 4096, ntfstest::InterleavedAppends(40, {{"a", 4096}, {"b", 8192}}));
    if (IsSkipped() || HasFatalFailure()) return;
    // The cluster right behind the first stretch of $MFT goes bad.
    const auto [mftLcn, mftLength] = FirstRun(0, 0x80);
    ASSERT_GT(mftLength, 0u);
    const uint64_t behind = mftLcn + mftLength;
    ASSERT_FALSE(UsedMap().at(behind));
    MarkBad({static_cast<uint32_t>(behind)});
    ExpectClean();
    const std::map<std::string, std::string> sums = {{"/a", Md5("/a")}, {"/b", Md5("/b")}};
    ASSERT_EQ(Prepare(nullptr), api::OK) << Trail();
    EXPECT_TRUE(Logged("Record 0 can't be defragmented"));
    // The first stretch stays; the rest of $MFT got targets of its own.
    uint32_t rest = 0;
    for (uint32_t i = 0; i < defrag->GetExtentCount(); ++i) {
        const auto& plan = defrag->GetPlans()[i];
        if (plan.owner != 0) continue;
        ASSERT_NE(plan.target, CNtfsDfrg::NOT_PLANNED);
        if (plan.position == 0) EXPECT_EQ(plan.target, defrag->GetPlaces()[i].lcn);
        else {
            ++rest;
            EXPECT_NE(plan.target, behind);
        }
    }
    EXPECT_GT(rest, 0u);
    defrag->Destroy();
    defrag = nullptr;
    ASSERT_EQ(DefragNtfsSafeLogged(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(), &written,
                                   &cap.log),
              api::OK)
        << Trail();
    Save();
    ExpectClean();
    for (const auto& [name, sum] : sums) EXPECT_EQ(Md5(name), sum) << name;
    EXPECT_EQ(Fragments(Clusters(Inode("/a"), "$DATA")), 1u);
    EXPECT_EQ(Fragments(Clusters(Inode("/b"), "$DATA")), 1u);
    EXPECT_NE(Out("ntfscluster -f -c " + std::to_string(behind) + " " + Quote(path)).find("/$BadClus/$DATA($Bad)"),
              std::string::npos);
}

TEST_F(NtfsDefragRules, BootThatDoesNotStartAtClusterZeroIsRefusedUnwritten) {
    // The fixture's bare mkntfs volume; $Boot's one run moved to two free
    // clusters, so that no cluster is cross-linked or lost.
    ntfstest::Bytes& img = dev->Memory();
    const auto used = UsedMap();
    uint32_t spot = 0;
    for (uint32_t c = static_cast<uint32_t>(used.size()) - 2; c > 0x100 && !spot; --c)
        if (!used.at(c) && !used.at(c + 1)) spot = c;
    ASSERT_NE(spot, 0u);
    uint8_t* r = img.data() + NtfsGet64(img.data() + 0x30) * 4096 + 7 * 1024;
    bool patched = false;
    for (uint32_t at = NtfsGet16(r + 20); at < 1024 && NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
        if (NtfsGet32(r + at) != 0x80 || !r[at + 8]) continue;
        uint8_t* pairs = r + at + NtfsGet16(r + at + 0x20);
        ASSERT_EQ(pairs[0], 0x11);
        ASSERT_EQ(pairs[3], 0);
        ASSERT_LT(pairs + 5 - r, 510);
        const uint8_t run[] = {0x21, pairs[1], static_cast<uint8_t>(spot), static_cast<uint8_t>(spot >> 8), 0};
        std::memcpy(pairs, run, sizeof(run));
        patched = true;
        break;
    }
    ASSERT_TRUE(patched);
    const ntfstest::Bytes damaged = img;
    dev->writes.clear();
    EXPECT_EQ(Prepare(nullptr), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Asked("File $Boot is invalid!. Use chkdsk /f for this volume!")) << Trail();
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_TRUE(dev->Memory() == damaged);
}

// --- $MFT with extension records ---

// A volume that scatters clusters of its own $MFT over the free space until
// the run list needs extension records, and that can give $MFT a resident
// stream.
class MftScatterVolume final : public CFileSystemNtfs {
public:
    using CFileSystemNtfs::CFileSystemNtfs;
    void Destroy() override { Delete(this); }
    // Every other cluster from vcn on, one at a time, to the free clusters
    // counted down from the volume's end. With recordZone the extension
    // records come from the record zone, set to the first 8 free records;
    // without, the zone is emptied and the volume finds them itself.
    api::status_t Scatter(uint32_t vcn, bool recordZone = true) {
        if (recordZone) {
            uint32_t zone = NTFS_FIRST_HINT_RECORD;
            while (zone + 8 <= m_mftRecordsAllocated && !m_mftBitmap->IsFree(zone, 8)) ++zone;
            if (zone + 8 > m_mftRecordsAllocated) return api::ERR_FS_BADSTATE;
            m_mftBitmap->SetZone(zone, 8);
        } else {
            m_mftBitmap->SetZone(m_mftBitmap->GetZoneStart(), 0);
        }
        CAttribute* data = m_mftFile->GetDataSlot();
        const auto clusters = static_cast<uint32_t>(data->GetAllocatedClusters());
        uint32_t target = m_totalClusters;
        for (; vcn < clusters; vcn += 2) {
            do --target;
            while (target && !m_clusterBitmap->IsFree(target, 1));
            m_state |= NTFS_STATE_MOVING_MFT;
            api::status_t st = data->MoveClusters(vcn, target, 1, nullptr, nullptr, 0, false);
            if (st == api::OK) st = data->Save(nullptr);
            if (st == api::OK) st = m_mftFile->Flush(nullptr, 0);
            if (st == api::OK) st = Flush(false);
            m_state &= ~NTFS_STATE_MOVING_MFT;
            if (st) return st;
        }
        return api::OK;
    }
    api::status_t AddMftStream(const uint16_t* name, uint32_t units, const std::vector<uint8_t>& value) {
        api::status_t st = m_mftFile->AddValue(0x80, value.data(), static_cast<uint32_t>(value.size()), name, units);
        if (st == api::OK) st = m_mftFile->Flush(nullptr, 0);
        return st ? st : Flush(false);
    }
};

class NtfsDefragMftList : public NtfsDefragMoves {
protected:
    // The usual volume with 700 more files, its $MFT scattered by our own
    // volume until it has extension records (ntfs-3g keeps $MFT in one
    // piece inside its zone); pad, when given, becomes a resident stream of $MFT.
    void MakeScattered(const std::vector<uint8_t>& pad = {}) {
        for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "istat"}) {
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        Make("", "for i in $(seq 1 700); do : > many/e$i; done; rm many/e1[0-7];");
        if (IsSkipped() || HasFatalFailure()) return;
        Mount<MftScatterVolume>();
        auto* v = static_cast<MftScatterVolume*>(vol);
        ASSERT_EQ(v->Scatter(8), api::OK);
        if (!pad.empty()) {
            ASSERT_EQ(v->AddMftStream(kPad, 3, pad), api::OK);
        }
        Unmount();
        ExpectClean();
        ASSERT_GT(Fragments(Clusters(0, "$DATA")), 100u);
        ASSERT_NE(Out("istat " + Quote(path) + " 0").find("$ATTRIBUTE_LIST"), std::string::npos);
        subrecords = Subrecords();
        ASSERT_FALSE(subrecords.empty());
    }
    // f with the volume mounted read-only by our own code.
    template <class F>
    void Inspect(F f) {
        ntfstest::ImageDevice copy(dev->Memory());
        copy.readOnly = true;
        CFileSystemNtfs* v = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
        ASSERT_NE(v, nullptr);
        api::IDeviceRWBlock* list[1] = {&copy};
        uint64_t flags = 0;
        const api::status_t st = v->Init(list, 1, 0, &flags);
        EXPECT_EQ(st, api::OK);
        if (st == api::OK) f(v);
        v->Destroy();
    }
    // The extension records the attribute list of $MFT names.
    std::vector<uint32_t> Subrecords() {
        std::vector<uint32_t> out;
        Inspect([&](CFileSystemNtfs* v) {
            CAttrList* list = v->GetMftFile()->GetAttrList();
            for (const uint8_t* e = list ? list->Next(nullptr) : nullptr; e; e = list->Next(e)) {
                const uint32_t n = NtfsGet32(e + NTFS_AL_RECORD);
                if (n && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
            }
        });
        return out;
    }
    std::vector<uint8_t> Pad() {
        std::vector<uint8_t> value(4096);
        uint64_t offset = 0, read = 0;
        Inspect([&](CFileSystemNtfs* v) {
            EXPECT_EQ(v->GetMftFile()->ReadAttribute(0x80, kPad, 3, nullptr, &offset, value.data(), value.size(), &read),
                      api::OK);
        });
        value.resize(read);
        return value;
    }
    api::status_t RunLogged() {
        sink.asks.clear();
        cap.stream.lines.clear();
        return DefragNtfsSafeLogged(&mm, dev.get(), &sm, &clock, &sink, nullptr, report.data(), report.size(), &written,
                                    &cap.log);
    }
    // One run that logs line, leaving the volume clean with the mirror equal
    // and the contents and tree as they were; returns istat of record 0.
    std::string RunIntact(const std::string& line, const std::map<std::string, std::string>& sums, const std::string& tree) {
        EXPECT_EQ(RunLogged(), api::OK) << Trail();
        EXPECT_TRUE(Has(line)) << Trail();
        Save();
        ExpectClean();
        ExpectMirrorEqual();
        EXPECT_EQ(Sums(), sums);
        EXPECT_EQ(Tree(), tree);
        return Out("istat " + Quote(path) + " 0");
    }
    static constexpr uint16_t kPad[3] = {'p', 'a', 'd'};
    std::vector<uint32_t> subrecords;
};

TEST_F(NtfsDefragMftList, RecordZeroIsRebuiltAndItsExtensionRecordsFreed) {
    MakeScattered();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sums = Sums();
    const std::string tree = Tree();
    const std::string stat = RunIntact("$MFT record rebuilt without attribute list", sums, tree);
    EXPECT_EQ(stat.find("$ATTRIBUTE_LIST"), std::string::npos) << stat;
    EXPECT_NE(stat.find("$BITMAP"), std::string::npos) << stat;
    // istat lists the clusters past the initialized size as cluster 0.
    auto mftClusters = Clusters(0, "$DATA");
    mftClusters.erase(std::remove(mftClusters.begin(), mftClusters.end(), 0u), mftClusters.end());
    EXPECT_EQ(Fragments(mftClusters), 1u);
    // The extension records are free: in the MFT bitmap, by their flags, for istat.
    EXPECT_TRUE(Subrecords().empty());
    Inspect([&](CFileSystemNtfs* v) {
        for (uint32_t n : subrecords) {
            CMftRecord r(&mm, v);
            EXPECT_TRUE(v->GetMftBitmap()->IsFree(n, 1)) << n;
            ASSERT_EQ(r.Load(n), api::OK) << n;
            EXPECT_FALSE(NtfsGet16(r.GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) << n;
        }
    });
    for (uint32_t n : subrecords)
        EXPECT_NE(Out("istat " + Quote(path) + " " + std::to_string(n)).find("Not Allocated"), std::string::npos) << n;
    // The released list cluster (the list of $MFT is non-resident here)
    // leaves a gap behind $MFT that the next run closes; then nothing is left.
    ASSERT_EQ(RunLogged(), api::OK) << Trail();
    ASSERT_EQ(RunLogged(), api::OK) << Trail();
    EXPECT_TRUE(Asked("Volume is already defragged!"));
    Save();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
}

TEST_F(NtfsDefragMftList, RecordThatWouldNotFitKeepsItsAttributeList) {
    // A resident stream that leaves no room for the rest of $MFT in one record.
    std::vector<uint8_t> pad(700);
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(i * 7);
    MakeScattered(pad);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Pad(), pad);
    const auto sums = Sums();
    const std::string tree = Tree();
    const std::string stat = RunIntact("$MFT record keeps its attribute list", sums, tree);
    EXPECT_NE(stat.find("$ATTRIBUTE_LIST"), std::string::npos) << stat;
    EXPECT_TRUE(std::regex_search(stat, std::regex("Name: pad +Resident +size: 700"))) << stat;
    EXPECT_FALSE(Subrecords().empty());
    EXPECT_EQ(Pad(), pad);
    ASSERT_EQ(RunLogged(), api::OK) << Trail();
    EXPECT_TRUE(Asked("Volume is already defragged!"));
}

TEST_F(NtfsDefragMftList, DeviceFailingDuringTheRebuildLeavesACleanVolume) {
    MakeScattered();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sums = Sums();
    // Forced: a run that failed leaves the volume marked dirty. An emptied
    // pagefile.sys is not given its size back once the device fails.
    const auto forcedTree = [&] {
        return Out("ntfsls -f -R -a -l " + Quote(path) +
                   " | sed -E 's/[0-9]+:[0-9]+ [0-9]+-[0-9]+-[0-9]+//' | grep -v ' pagefile.sys$'");
    };
    const std::string tree = forcedTree();
    const ntfstest::Bytes pristine = dev->Memory();
    dev->writes.clear();
    ASSERT_EQ(RunDefrag(dev.get()), api::OK) << Trail();
    // $MFT stays where it starts; $MFTMirr moves with the rest.
    const uint64_t mftAt = NtfsGet64(pristine.data() + 0x30) * 4096, mirrorAt = NtfsGet64(dev->Memory().data() + 0x38) * 4096;
    // The rebuilt record 0, its $MFTMirr copy, then the extension records
    // written free ($MFT lies in one piece by then), then the MFT bitmap.
    const auto w = dev->writes;
    const std::pair<uint64_t, uint64_t> firstSub{mftAt + uint64_t{subrecords[0]} * 1024, 1024};
    size_t freed = w.size();
    for (size_t i = w.size(); i-- > 0;)
        if (w[i] == firstSub) {
            freed = i;
            break;
        }
    ASSERT_LT(freed, w.size());
    size_t record0 = freed;
    while (record0 > 0 && w[--record0] != std::pair<uint64_t, uint64_t>{mftAt, 1024}) {
    }
    ASSERT_EQ(w[record0], (std::pair<uint64_t, uint64_t>{mftAt, 1024}));
    ASSERT_EQ(w[record0 + 1].first, mirrorAt);
    for (uint32_t n : subrecords) {
        const std::pair<uint64_t, uint64_t> at{mftAt + uint64_t{n} * 1024, 1024};
        size_t last = 0;
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] == at) last = i;
        EXPECT_GT(last, record0 + 1) << n;
    }
    // Between record 0 and its mirror copy the two differ, as after any
    // interrupted write of a mirrored record: ntfsfix puts $MFT's copy in
    // the mirror and nothing is lost.
    for (size_t n : {record0, record0 + 1, freed, freed + subrecords.size()}) {
        SCOPED_TRACE(n - record0);
        dev->Memory() = pristine;
        dev->writes.clear();
        dev->failFromWrite = static_cast<int>(n);
        EXPECT_NE(RunDefrag(dev.get()), api::OK);
        dev->failFromWrite = -1;
        Save();
        if (n == record0 + 1) {
            std::string out;
            EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(path) + " 2>&1", &out), 1) << out;
            EXPECT_NE(out.find("Correcting differences in $MFTMirr record 0"), std::string::npos) << out;
            ASSERT_EQ(RunCommand("ntfsfix " + Quote(path) + " >/dev/null 2>&1"), 0);
        }
        ExpectClean();
        EXPECT_EQ(Sums(), sums);
        EXPECT_EQ(forcedTree(), tree);
    }
}

// With the record zone empty, the first extension record of $MFT makes the
// volume grow $MFT, and saving the grown $MFT asks for an extension record
// again: that request takes a reserved record instead of growing once more.
TEST_F(NtfsDefragMftList, ExtensionRecordWithoutRecordZoneTakesAReservedRecord) {
    for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "istat"}) {
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    Make("", "for i in $(seq 1 700); do : > many/e$i; done; rm many/e1[0-7];");
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sums = Sums();
    const std::string tree = Tree();
    Mount<MftScatterVolume>();
    auto* v = static_cast<MftScatterVolume*>(vol);
    ASSERT_EQ(v->Scatter(8, false), api::OK) << Trail();
    // Record 11 is $Extend on an mkntfs volume: 12 is the first usable one.
    EXPECT_EQ(v->GetNextReserved(), 12u);
    Unmount();
    ExpectClean();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    ASSERT_GT(Fragments(Clusters(0, "$DATA")), 100u);
    const auto subs = Subrecords();
    ASSERT_NE(std::find(subs.begin(), subs.end(), 12u), subs.end());
    // Record 12 is an extension record of $MFT holding a later piece of its data.
    Inspect([&](CFileSystemNtfs* mounted) {
        CMftRecord r(&mm, mounted);
        ASSERT_EQ(r.Load(12), api::OK);
        const uint8_t* b = r.GetBuffer();
        EXPECT_TRUE(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE);
        EXPECT_EQ(NtfsGet64(b + NTFS_REC_BASE) & 0xFFFFFFFFFFFFull, 0u);
        const uint8_t* h = r.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(h[NTFS_AH_NONRESIDENT]);
        EXPECT_GT(NtfsGet64(h + NTFS_AH_LOWEST_VCN), 0u);
    });
    const std::string stat = Out("istat " + Quote(path) + " 0");
    EXPECT_TRUE(std::regex_search(stat, std::regex("Type: 128-0[ \\t]+MFT Entry: 12[ \\t]+VCN: [1-9]"))) << stat;
}

} // namespace
