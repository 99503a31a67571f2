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
        ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s 32M " + Quote(path) + " && mkntfs -q -F -f -c 4096 " +
                             (label.empty() ? "" : "-L " + Quote(label) + " ") + Quote(path) + " >/dev/null 2>&1"),
                  0);
        const std::string mnt = dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g -o compression " + Quote(path) + " " + Quote(mnt)) != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        const std::string m = Quote(mnt);
        std::string script = "set -e; cd " + m + "; mkdir many sub;";
        // A compressed file grown between them as well.
        script += "mkdir comp; setfattr -h -v 0x00000800 -n system.ntfs_attrib_be comp;";
        script += "for i in $(seq 1 40); do head -c 4096 /dev/urandom >> a; head -c 8192 /dev/urandom >> b;"
                  " yes line $i | head -c 9000 >> comp/c1; done;";
        script += "for i in $(seq 1 150); do echo file $i > many/f$i; done;";
        script += "truncate -s 10M sparse; head -c 20000 /dev/urandom | dd of=sparse bs=4096 seek=700 conv=notrunc 2>/dev/null;";
        script += "head -c 65536 /dev/urandom > pagefile.sys; head -c 8192 /dev/urandom > sub/pagefile.sys;";
        // One safeboot.* file; a longer name and a directory do not count.
        script += "echo x > SafeBoot.fs; echo x > safebootx; mkdir safeboot;";
        script += extra;
        ASSERT_EQ(RunCommand("bash -c " + Quote(script)), 0);
        ASSERT_EQ(RunCommand("fusermount -u " + m), 0);
        std::ifstream in(path, std::ios::binary);
        dev = std::make_unique<ntfstest::ImageDevice>(ntfstest::Bytes(std::istreambuf_iterator<char>(in), {}));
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
        RunCommand(cmd + " 2>/dev/null", &out);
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
class OrderDevice final : public api::IDeviceRWBlock {
public:
    explicit OrderDevice(ntfstest::ImageDevice* inner) : m_inner(inner) {}
    std::vector<std::pair<uint64_t, uint64_t>> events; // (offset, length); length 0: a flush
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
    uint64_t GetSize() override { return m_inner->GetSize(); }
    api::status_t Discard(const uint64_t* o, const uint64_t* l, uint32_t f) override { return m_inner->Discard(o, l, f); }
    api::status_t ReadBytes(const uint64_t* o, void* b, uint64_t l, uint32_t f) override { return m_inner->ReadBytes(o, b, l, f); }
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t l, uint32_t f) override {
        events.emplace_back(*o, l);
        return m_inner->WriteBytes(o, b, l, f);
    }
    api::status_t Flush() override {
        events.emplace_back(0, 0);
        return api::OK;
    }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    ntfstest::ImageDevice* m_inner;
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
    Make("", "for i in $(seq 1 400); do head -c 4096 /dev/urandom >> h; head -c 4096 /dev/urandom >> gap; done; rm gap;");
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
    ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s 32M " + Quote(path) + " && mkntfs -q -F -f -c 4096 " +
                         Quote(path) + " >/dev/null 2>&1"),
              0);
    const std::string mnt = dir / "mnt";
    RunCommand("mkdir -p " + Quote(mnt));
    if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here";
    ASSERT_EQ(RunCommand("bash -c " + Quote("set -e; cd " + Quote(mnt) +
                                            "; head -c 122880 /dev/urandom > x; sync; head -c 819200 /dev/urandom > big; "
                                            "sync; rm x")),
              0);
    ASSERT_EQ(RunCommand("fusermount -u " + Quote(mnt)), 0);
    {
        std::ifstream in(path, std::ios::binary);
        dev = std::make_unique<ntfstest::ImageDevice>(ntfstest::Bytes(std::istreambuf_iterator<char>(in), {}));
    }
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
    ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s 32M " + Quote(path) + " && mkntfs -q -F -f -c 4096 " +
                         Quote(path) + " >/dev/null 2>&1"),
              0);
    const std::string mnt = dir / "mnt";
    RunCommand("mkdir -p " + Quote(mnt));
    if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here";
    ASSERT_EQ(RunCommand("head -c 819200 /dev/urandom > " + Quote(mnt + "/big")), 0);
    ASSERT_EQ(RunCommand("fusermount -u " + Quote(mnt)), 0);
    {
        std::ifstream in(path, std::ios::binary);
        dev = std::make_unique<ntfstest::ImageDevice>(ntfstest::Bytes(std::istreambuf_iterator<char>(in), {}));
    }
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

// --- $MFT with extension records ---

// A volume that scatters clusters of its own $MFT over the free space until
// the run list needs extension records, and that can give $MFT a resident
// stream.
class MftScatterVolume final : public CFileSystemNtfs {
public:
    using CFileSystemNtfs::CFileSystemNtfs;
    void Destroy() override { Delete(this); }
    // Every other cluster from vcn on, one at a time, to the free clusters
    // counted down from the volume's end. The extension records come from
    // the record zone: it is set to the first 8 free records.
    api::status_t Scatter(uint32_t vcn) {
        uint32_t zone = NTFS_FIRST_HINT_RECORD;
        while (zone + 8 <= m_mftRecordsAllocated && !m_mftBitmap->IsFree(zone, 8)) ++zone;
        if (zone + 8 > m_mftRecordsAllocated) return api::ERR_FS_BADSTATE;
        m_mftBitmap->SetZone(zone, 8);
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
        for (const char* tool : {"ntfscat", "ntfsls", "ntfsfix", "istat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        Make("", "for i in $(seq 1 700); do : > many/e$i; done; rm many/e1[0-7];");
        if (IsSkipped() || HasFatalFailure()) return;
        Mount<MftScatterVolume>();
        auto* v = static_cast<MftScatterVolume*>(vol);
        ASSERT_EQ(v->Scatter(8), api::OK);
        if (!pad.empty()) ASSERT_EQ(v->AddMftStream(kPad, 3, pad), api::OK);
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
    static constexpr uint16_t kPad[3] = {'p', 'a', 'd'};
    std::vector<uint32_t> subrecords;
};

TEST_F(NtfsDefragMftList, RecordZeroIsRebuiltAndItsExtensionRecordsFreed) {
    MakeScattered();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sums = Sums();
    const std::string tree = Tree();
    ASSERT_EQ(RunLogged(), api::OK) << Trail();
    EXPECT_TRUE(Has("$MFT record rebuilt without attribute list")) << Trail();
    Save();
    ExpectClean();
    ExpectMirrorEqual();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    const std::string stat = Out("istat " + Quote(path) + " 0");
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
    ASSERT_EQ(RunLogged(), api::OK) << Trail();
    EXPECT_TRUE(Has("$MFT record keeps its attribute list")) << Trail();
    Save();
    ExpectClean();
    ExpectMirrorEqual();
    EXPECT_EQ(Sums(), sums);
    EXPECT_EQ(Tree(), tree);
    const std::string stat = Out("istat " + Quote(path) + " 0");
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

} // namespace
