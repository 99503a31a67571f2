// The fast NTFS defragmenter: the hooks refuse everything outside a pass,
// the rehearsal on volumes that ntfs-3g filled (fragmented, sparse,
// compressed files, pagefile.sys in the root) writes nothing, closes its maps
// and lays the files out in the file order, and the map checks answer
// ERR_INVALIDARG without touching the device.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <cstring>
#include "core/timemgr.h"
#include "filedigest.h"
#include "ntfs3gread.h"
#include "ntfsclusters.h"
#include "wholefile.h"
#include "fslib/maintenance.h"
#include "fslib/ntfsdefragfast.h"
#include "fslib/spbitmap.h"
#include "ntfs_mounted_fixture.h"

namespace VORN {

// Reaches the map operations for the checks of their refusals.
struct FastDefragAccess {
    static api::status_t Move(CNtfsDefrag* d, uint32_t source, uint32_t destination, uint32_t count) {
        return d->MoveClusters(source, destination, count);
    }
    static api::status_t Reset(CNtfsDefrag* d) { return d->ResetMaps(); }
    static CRunList& Direct(CNtfsDefrag* d) { return d->m_direct; }
    static api::status_t Copy(CNtfsDefrag* d) {
        return d->CopyBitmap(d->GetClusterBitmap(), &d->m_targetClusters, d->GetTotalClusters());
    }
    static CSpBitmap* Target(CNtfsDefrag* d) { return d->m_targetClusters; }
};

} // namespace VORN

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

std::map<std::string, std::string> Contents(const std::string& image, const std::string& listing);

class NtfsDefragFast : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfs-3g", "fusermount"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }
    void TearDown() override {
        if (defrag) defrag->Destroy();
        NtfsMounted::TearDown();
    }
    // A fresh 32 MiB volume filled below an ntfs-3g mount: two files grown by
    // interleaved appends, a sparse file, a compressed directory's file, many
    // small files and pagefile.sys in the root.
    // crowded: a 14 MiB file made first takes the clusters files are given
    // first, so that the others lie where the packed files go and are moved
    // aside on the way.
    void Make(bool crowded = false) {
        std::string script;
        if (crowded) script += "head -c 14M /dev/urandom > filler;";
        script += "mkdir many packed;";
        script += "for i in $(seq 1 30); do head -c 4096 /dev/urandom >> a; head -c 12288 /dev/urandom >> b; done;";
        script += "for i in $(seq 1 60); do echo file $i > many/f$i; done;";
        script += "truncate -s 6M sparse; head -c 20000 /dev/urandom | dd of=sparse bs=4096 seek=500 conv=notrunc 2>/dev/null;";
        script += "setfattr -n system.ntfs_attrib_be -v 0x00000800 packed 2>/dev/null || true;";
        script += "for i in $(seq 1 8); do yes compressible line $i | head -c 40000 >> packed/c; head -c 4096 /dev/urandom >> a; done;";
        script += "head -c 65536 /dev/urandom > pagefile.sys;";
        MakeThroughNtfs3g("32M", 4096, script);
    }
    api::status_t Open(const DefragOptions* options) {
        defrag = CFileSystem::New<CNtfsDefrag>(&mm, &sm, &clock, &cap.log);
        if (!defrag) return api::ERR_NOMEMORY;
        return defrag->Init(dev.get(), &sink, options);
    }
    bool Asked(const std::string& text) const {
        return std::find(sink.asks.begin(), sink.asks.end(), text) != sink.asks.end();
    }
    std::string Trail() const {
        std::string t;
        for (const auto& l : sink.lines) t += "print: " + l + "\n";
        for (const auto& l : sink.totals) t += "total: " + l + "\n";
        for (const auto& a : sink.asks) t += "ask: " + a + "\n";
        const auto& l = cap.stream.lines;
        for (size_t i = l.size() > 12 ? l.size() - 12 : 0; i < l.size(); ++i) t += l[i] + "\n";
        return t;
    }

    // Every file's listing line and MD5 (ntfsls, ntfscat) of the image at path.
    void List(std::map<std::string, std::string>* out) {
        for (const char* tool : {"ntfsls", "ntfscat", "md5sum"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        std::string listing;
        ASSERT_EQ(RunCommand("ntfsls -R -a -l -p / " + Quote(path) + " 2>/dev/null", &listing), 0);
        *out = Contents(path, listing);
    }

    core::TimeManager clock;
    mainttest::RecordingSink sink;
    CNtfsDefrag* defrag = nullptr;
};

TEST_F(NtfsDefragFast, HooksRefuseOutsideAPass) {
    ASSERT_EQ(Open(nullptr), api::OK) << Trail();
    uint32_t first = 0, got = 0, record = 0;
    EXPECT_EQ(defrag->GetPassState(), 0u);
    EXPECT_EQ(defrag->AllocateClusters(0, 1, &first, &got, 1), api::ERR_INVALIDARG);
    EXPECT_EQ(defrag->AllocateRecord(&record, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(defrag->GrowMft(128), api::ERR_INVALIDARG);
    std::vector<uint8_t> block(4096);
    const uint64_t offset = 4096 * 20;
    EXPECT_EQ(defrag->ReadWrite(&offset, block.size(), block.data(), NTFS_IO_WRITE), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(defrag->ReadWrite(&offset, block.size(), block.data(), NTFS_IO_READ), api::OK);
    EXPECT_TRUE(dev->writes.empty());
}

TEST_F(NtfsDefragFast, MapChecksRefuseWithoutWriting) {
    ASSERT_EQ(Open(nullptr), api::OK) << Trail();
    ASSERT_EQ(FastDefragAccess::Reset(defrag), api::OK);
    ASSERT_EQ(FastDefragAccess::Copy(defrag), api::OK);
    CSpBitmap* target = FastDefragAccess::Target(defrag);
    // A free source cluster should hold data but does not.
    uint64_t freeCluster = 0;
    ASSERT_EQ(target->FindFree(1, 100, nullptr, nullptr, 0, &freeCluster), 1u);
    EXPECT_EQ(FastDefragAccess::Move(defrag, static_cast<uint32_t>(freeCluster), 200, 1), api::ERR_INVALIDARG);
    // A map with a hole: the lookup finds no run at the asked cluster.
    FastDefragAccess::Direct(defrag).Truncate(50);
    EXPECT_EQ(FastDefragAccess::Move(defrag, 60, 200, 1), api::ERR_INVALIDARG);
    // A move larger than one buffer is refused.
    EXPECT_EQ(FastDefragAccess::Move(defrag, 10, 200, 0x100000), api::ERR_INVALIDARG);
    EXPECT_TRUE(dev->writes.empty());
}

TEST_F(NtfsDefragFast, RehearsalClosesTheMapsAndWritesNothing) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    const ntfstest::Bytes pristine = dev->Memory();
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES;
    options.sortFlags = DEFRAG_SORT_DIRS_FIRST;
    ASSERT_EQ(Open(&options), api::OK) << Trail();
    bool changed = false;
    ASSERT_EQ(defrag->Rehearse(&changed), api::OK) << Trail();
    EXPECT_TRUE(changed);
    EXPECT_FALSE(Asked("Volume is already defragged!"));
    EXPECT_FALSE(Asked("Impossible defragment due to internal error!"));
    EXPECT_GT(defrag->GetOnDiskWork(), 0u);
    EXPECT_EQ(defrag->GetPassState(), 0u);
    // Every used cluster was laid once behind $Boot: the packed stretch ends
    // at the used-cluster count.
    EXPECT_EQ(defrag->GetPackedEnd(), defrag->GetStatistics().usedBytes / 4096) << Trail();
    EXPECT_EQ(defrag->GetExtraRecordsNeeded(), 0u);
    // The direct map closed to one run over the volume that says "not moved".
    const CRunList& direct = defrag->GetDirectMap();
    ASSERT_EQ(direct.GetCount(), 1u);
    uint32_t start = 1, target = 0, length = 0;
    direct.GetRun(0, &start, &target, &length);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(target, CRunList::SPARSE_LCN);
    EXPECT_EQ(length, defrag->GetTotalClusters());
    // $Boot first, then $MFT, then directories before files.
    uint32_t count = 0;
    const uint32_t* order = defrag->GetOrder(&count);
    ASSERT_GT(count, 4u);
    EXPECT_EQ(order[0], 7u);
    EXPECT_EQ(order[1], 0u);
    EXPECT_TRUE(std::find(sink.totals.begin(), sink.totals.end(), "Defragging NTFS in memory...") != sink.totals.end());
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_TRUE(dev->Memory() == pristine);

}

// The clusters of the unnamed $DATA as istat lists them.
std::vector<uint64_t> Clusters(const std::string& image, uint64_t inode) {
    std::string text;
    RunCommand("istat " + Quote(image) + " " + std::to_string(inode) + " 2>/dev/null", &text);
    std::istringstream in(text);
    std::vector<uint64_t> clusters;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Type: ", 0) == 0) {
            if (inside) break;
            inside = line.find("$DATA (128-") != std::string::npos && line.find("Non-Resident") != std::string::npos;
            continue;
        }
        if (!inside) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;)
            if (std::all_of(w.begin(), w.end(), ::isdigit)) clusters.push_back(std::stoull(w));
    }
    return clusters;
}

// Every file's listing line and content digest (ntfscat), pagefile.sys
// without its content (the fast method does not keep it).
std::map<std::string, std::string> Contents(const std::string& image, const std::string& listing) {
    std::map<std::string, std::string> out;
    std::istringstream in(listing);
    std::string dirPath;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.back() == ':') {
            dirPath = line.substr(0, line.size() - 1);
            if (!dirPath.empty() && dirPath[0] == '.') dirPath = dirPath.substr(1);
            continue;
        }
        out["ls " + dirPath + " " + line] = "";
    }
    for (const char* name : {"/a", "/b", "/sparse", "/packed/c", "/many/f7", "/many/f60"}) {
        std::string digest;
        testsupport::RunHashing("ntfscat -f " + Quote(image) + " " + Quote(name) + " 2>/dev/null | md5sum", &digest);
        out[std::string("md5 ") + name] = digest;
    }
    return out;
}

TEST_F(NtfsDefragFast, OnDiskPassPacksFilesAndKeepsContents) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"ntfsls", "ntfscat", "md5sum", "istat", "ifind"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    std::string listing;
    ASSERT_EQ(RunCommand("ntfsls -R -a -l -p / " + Quote(path) + " 2>/dev/null", &listing), 0);
    const auto before = Contents(path, listing);
    ASSERT_NE(before.at("md5 /a").rfind("d41d8cd98f00b204e9800998ecf8427e", 0), 0u); // not empty
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES;
    std::vector<uint8_t> report(4096);
    uint64_t written = 0;
    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &sink, &options, report.data(), report.size(),
                                   &written, &cap.log),
              api::OK)
        << Trail();
    EXPECT_FALSE(dev->writes.empty());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    ExpectClean();
    ExpectMirrorEqual();
    // The volume stays marked dirty (a checker looks at it at the next
    // mount): ntfsls must be forced.
    std::string after;
    ASSERT_EQ(RunCommand("ntfsls -f -R -a -l -p / " + Quote(path) + " 2>/dev/null", &after), 0);
    EXPECT_EQ(Contents(path, after), before);
    // The final analysis finds no fragmented file.
    ASSERT_GE(written, sizeof(DefragStatistics));
    DefragStatistics stats{};
    std::memcpy(&stats, report.data(), sizeof(stats));
    EXPECT_EQ(stats.fragmentedFiles, 0u);
    EXPECT_EQ(stats.mftFragments, 1u);
    EXPECT_GE(stats.seconds, 1u);
    // istat: $MFT right behind $Boot, a and b each one stretch, in record order.
    const auto mft = Clusters(path, 0);
    ASSERT_FALSE(mft.empty());
    EXPECT_EQ(mft.front(), 2u); // $Boot is 8 KiB
    std::string inode;
    uint64_t previousEnd = 0;
    for (const char* name : {"/a", "/b"}) {
        RunCommand("ifind -n " + Quote(name) + " " + Quote(path), &inode);
        const auto c = Clusters(path, std::stoull(inode));
        ASSERT_FALSE(c.empty()) << name;
        for (size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i], c[i - 1] + 1) << name;
        EXPECT_GT(c.front(), previousEnd) << name;
        previousEnd = c.back();
    }
    // The compressed file kept its compression units (contents checked above).
    RunCommand("ifind -n /packed/c " + Quote(path), &inode);
    std::string compressed;
    RunCommand("istat " + Quote(path) + " " + std::to_string(std::stoull(inode)) + " 2>/dev/null", &compressed);
    EXPECT_NE(compressed.find("Compressed"), std::string::npos) << compressed;

    // A second run finds everything in place and writes nothing.
    dev->writes.clear();
    sink.asks.clear();
    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &sink, &options, nullptr, 0, nullptr, &cap.log),
              api::OK)
        << Trail();
    EXPECT_TRUE(Asked("Volume is already defragged!")) << Trail();
    EXPECT_TRUE(dev->writes.empty());
}

TEST_F(NtfsDefragFast, ConfirmedStopOnDiskLeavesAConsistentVolume) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    List(&before);
    if (IsSkipped() || HasFatalFailure()) return;
    const ntfstest::Bytes pristine = dev->Memory();
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES | DEFRAG_SKIP_FINAL; // no polls after the on-disk pass
    // Polls up to the end of the rehearsal, then of the whole run.
    sink.breakAfter = 1 << 30;
    ASSERT_EQ(Open(&options), api::OK) << Trail();
    bool changed = false;
    ASSERT_EQ(defrag->Rehearse(&changed), api::OK) << Trail();
    const int rehearsal = sink.BreakCalls() + 1; // the entry clears the break first
    defrag->Destroy();
    defrag = nullptr;
    sink.ResetBreakCalls();
    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &sink, &options, nullptr, 0, nullptr, &cap.log),
              api::OK)
        << Trail();
    const int whole = sink.BreakCalls();
    ASSERT_GT(whole, rehearsal + 4);

    // One break in the middle of the on-disk pass ($MFT is placed first),
    // confirmed: the rest keeps its data where it lies (on this small volume
    // the break finds no data moved aside, so only pagefile.sys is restored).
    dev->Memory() = pristine;
    sink.asks.clear();
    sink.totals.clear();
    sink.ResetBreakCalls();
    sink.breakAfter = rehearsal + (whole - rehearsal) / 2;
    sink.breakOnce = true;
    sink.answer = api::MSG_ANSWER_YES;
    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &sink, &options, nullptr, 0, nullptr, &cap.log),
              api::OK)
        << Trail();
    EXPECT_TRUE(Asked("Do you really want to stop defragmentation?")) << Trail();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    ExpectClean();
    ExpectMirrorEqual();
    std::string after;
    ASSERT_EQ(RunCommand("ntfsls -f -R -a -l -p / " + Quote(path) + " 2>/dev/null", &after), 0);
    EXPECT_EQ(Contents(path, after), before);
}

TEST_F(NtfsDefragFast, BreakInTheRehearsalWritesNothing) {
    Make();
    if (IsSkipped() || HasFatalFailure()) return;
    const ntfstest::Bytes pristine = dev->Memory();
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES | DEFRAG_USE_FAST;
    // Counts the polls of a rehearsal (no changes are made: analysis only
    // plus the rehearsal, then the run is broken at its last poll).
    sink.breakAfter = 1 << 30;
    sink.ResetBreakCalls();
    ASSERT_EQ(Open(&options), api::OK) << Trail();
    bool changed = false;
    ASSERT_EQ(defrag->Rehearse(&changed), api::OK) << Trail();
    defrag->Destroy();
    defrag = nullptr;
    EXPECT_TRUE(dev->writes.empty());

    // The entry clears the break first: one poll more than the rehearsal's.
    sink.totals.clear();
    sink.breakAfter = sink.BreakCalls();
    sink.ResetBreakCalls();
    EXPECT_EQ(DefragVolume(FS_TYPE_NTFS, &mm, dev.get(), &sm, &clock, &sink, &options, 0, 0, 0, 0),
              api::ERR_USERBREAK);
    EXPECT_TRUE(std::find(sink.totals.begin(), sink.totals.end(), "Defragging NTFS in memory...") != sink.totals.end());
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_TRUE(dev->Memory() == pristine);
}

TEST_F(NtfsDefragFast, StopsWithDataMovedAsideKeepContents) {
    Make(true);
    if (IsSkipped() || HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    List(&before);
    if (IsSkipped() || HasFatalFailure()) return;
    const ntfstest::Bytes pristine = dev->Memory();
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES | DEFRAG_SKIP_FINAL | DEFRAG_PRINT_NAMES;
    // Yes to the stop, no to giving up a stop under way.
    mainttest::RecordingSink stop;
    stop.answerFor = [](const std::string& text) {
        return text.rfind("Defragmentator is stopping.", 0) == 0 ? 7u : api::MSG_ANSWER_YES;
    };
    // Polls up to the end of the rehearsal, then of the whole run.
    stop.breakAfter = 1 << 30;
    {
        CNtfsDefrag* probe = CFileSystem::New<CNtfsDefrag>(&mm, &sm, &clock, &cap.log);
        ASSERT_NE(probe, nullptr);
        bool changed = false;
        EXPECT_EQ(probe->Init(dev.get(), &stop, &options), api::OK);
        EXPECT_EQ(probe->Rehearse(&changed), api::OK);
        probe->Destroy();
    }
    const int rehearsal = stop.BreakCalls() + 1; // the entry clears the break first
    stop.ResetBreakCalls();
    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &stop, &options, nullptr, 0, nullptr, &cap.log),
              api::OK);
    const int whole = stop.BreakCalls();
    ASSERT_GT(whole, rehearsal + 8);
    // Each file's name is printed while it is processed.
    EXPECT_TRUE(stop.Has("a")) << Trail();
    EXPECT_TRUE(stop.Has("b")) << Trail();

    auto check = [&](const std::string& what) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
        SCOPED_TRACE(what);
        ExpectClean();
        std::string after;
        ASSERT_EQ(RunCommand("ntfsls -f -R -a -l -p / " + Quote(path) + " 2>/dev/null", &after), 0);
        EXPECT_EQ(Contents(path, after), before);
    };
    // Breaks through the on-disk pass, each confirmed: some of
    // them find data moved aside and give it back to its files.
    int withMoved = -1;
    for (int k = rehearsal + 1; k < whole; k += std::max(1, (whole - rehearsal) / 12)) {
        dev->Memory() = pristine;
        stop.totals.clear();
        stop.asks.clear();
        stop.ResetBreakCalls();
        stop.breakAfter = k;
        stop.breakOnce = true;
        ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &stop, &options, nullptr, 0, nullptr, &cap.log),
                  api::OK)
            << "break at " << k << "\n" << Trail();
        check("break at " + std::to_string(k));
        const bool moved = std::find(stop.totals.begin(), stop.totals.end(), "Stopping defragmentator...") !=
                           stop.totals.end();
        if (moved && withMoved < 0) withMoved = k;
    }
    ASSERT_GE(withMoved, 0) << "no break found data moved aside";

    // Breaks from there on without end: the stop walk asks whether to give
    // up stopping, is told no, and finishes.
    dev->Memory() = pristine;
    stop.asks.clear();
    stop.ResetBreakCalls();
    stop.breakAfter = withMoved;
    stop.breakOnce = false;
    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &stop, &options, nullptr, 0, nullptr, &cap.log),
              api::OK)
        << Trail();
    EXPECT_TRUE(std::any_of(stop.asks.begin(), stop.asks.end(), [](const std::string& a) {
        return a.rfind("Defragmentator is stopping.", 0) == 0;
    }));
    check("breaks during the stop");
}

// Counts how often each tagged block of file data (a 4 KiB block that starts
// with "DFRG" and its number, as NtfsDefragFastFilled::Fill writes them) is
// read and written, by looking at what goes through; everything goes on to
// the image.
class TagCounter final : public ntfstest::PassThroughDevice {
public:
    using PassThroughDevice::PassThroughDevice;
    struct Count {
        int reads = 0, writes = 0;
    };
    std::map<uint32_t, Count> tags;
    uint64_t longest = 0; // the longest request
    std::set<uint64_t> lengths;

    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        const api::status_t st = m_inner->ReadBytes(offset, buffer, length, flags);
        if (st == api::OK) Note(*offset, buffer, length, false);
        return st;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        Note(*offset, buffer, length, true);
        return m_inner->WriteBytes(offset, buffer, length, flags);
    }

    // The counts of the tags from first to first + count.
    int MaxReads(uint32_t first, uint32_t count) const { return Extreme(first, count, false, true); }
    int MaxWrites(uint32_t first, uint32_t count) const { return Extreme(first, count, true, true); }
    int MinReads(uint32_t first, uint32_t count) const { return Extreme(first, count, false, false); }
    int MinWrites(uint32_t first, uint32_t count) const { return Extreme(first, count, true, false); }

private:
    void Note(uint64_t offset, const void* buffer, uint64_t length, bool write) {
        longest = std::max(longest, length);
        lengths.insert(length);
        if (offset % 4096 || !buffer) return;
        const auto* b = static_cast<const uint8_t*>(buffer);
        for (uint64_t at = 0; at + 4096 <= length; at += 4096) {
            if (std::memcmp(b + at, "DFRG", 4) != 0) continue;
            const uint8_t* n = b + at + 4;
            const uint32_t tag = uint32_t{n[0]} << 24 | uint32_t{n[1]} << 16 | uint32_t{n[2]} << 8 | n[3];
            ++(write ? tags[tag].writes : tags[tag].reads);
        }
    }
    int Extreme(uint32_t first, uint32_t count, bool writes, bool max) const {
        int result = max ? 0 : 1 << 30;
        for (uint32_t t = first; t < first + count; ++t) {
            const auto it = tags.find(t);
            const int n = it == tags.end() ? 0 : writes ? it->second.writes : it->second.reads;
            result = max ? std::max(result, n) : std::min(result, n);
        }
        return result;
    }
};

// Volumes of other sizes and contents, filled by a perl script run inside the
// ntfs-3g mount, for the paths the small volume does not reach.
class NtfsDefragFastFilled : public NtfsDefragFast {
protected:
    void SetUp() override {
        NtfsDefragFast::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"perl", "ntfsls", "ntfscat", "md5sum", "istat", "ifind"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // A fresh sparse volume of megabytes (4 KiB clusters) with what perl
    // makes in the mount (ntfs-3g options mountOptions), loaded as the device.
    void Fill(uint32_t megabytes, const std::string& mountOptions, const std::string& perl) {
        const std::string script = dir / "fill.pl";
        // Every 4 KiB block of file data starts with "DFRG" and a number of
        // its own (tag + block index), so that TagCounter knows it.
        std::ofstream(script) << "use strict;\n"
                                 "sub blob { my ($n, $tag) = @_; my $b = ''; $b .= 'DFRG' . pack('N', $tag + $_) . "
                                 "'x' x 4088 for 0 .. int(($n - 1) / 4096); substr($b, 0, $n) }\n"
                                 "sub put { my ($name, $n, $tag) = @_; open(my $f, '>', $name) or die \"$name: $!\"; "
                                 "for (my $o = 0; $o < $n; $o += 1 << 20) { "
                                 "my $k = $n - $o < 1 << 20 ? $n - $o : 1 << 20; "
                                 "print $f blob($k, $tag + $o / 4096) } close $f or die \"$name: $!\" }\n"
                              << perl;
        MakeThroughNtfs3g(std::to_string(megabytes) + "M", 4096, "perl " + Quote(script), "",
                          mountOptions.empty() ? "" : "-o " + mountOptions);
    }
    // The listing and the MD5 of each "path" or "path:stream" of streams
    // (ntfscat, eight at a time).
    std::map<std::string, std::string> Snapshot(const std::vector<std::string>& streams, bool force = false) {
        std::string listing;
        EXPECT_EQ(RunCommand(std::string("ntfsls ") + (force ? "-f " : "") + "-R -a -l -p / " + Quote(path) +
                                 " 2>/dev/null",
                             &listing),
                  0);
        std::map<std::string, std::string> out;
        std::istringstream in(listing);
        std::string directory;
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            if (line.back() == ':') directory = line;
            else out["ls " + directory + " " + line] = "";
        }
        // Through one read-only ntfs-3g mount where FUSE is at hand; what it
        // cannot read through ntfscat, eight at a time.
        testsupport::Ntfs3gReadMount reader;
        reader.Mount(path);
        std::vector<std::string> rest;
        for (const std::string& s : streams) {
            const size_t colon = s.find(':');
            std::string data;
            if (reader.Read(s.substr(0, colon), colon == std::string::npos ? "" : s.substr(colon + 1), &data))
                out["md5 " + s] = testsupport::DigestHex(EVP_md5(), data);
            else
                rest.push_back(s);
        }
        if (reader.Mounted()) {
            EXPECT_EQ(reader.Unmount(), 0);
        }
        std::string script;
        for (size_t i = 0; i < rest.size(); ++i) {
            const std::string& s = rest[i];
            const size_t colon = s.find(':');
            const std::string stream = colon == std::string::npos ? "" : " -a 0x80 -n " + Quote(s.substr(colon + 1));
            // One line in one write: the jobs run side by side.
            script += "echo " + Quote(s) + " \"$(ntfscat -f" + stream + " " + Quote(path) + " " +
                      Quote(s.substr(0, colon)) + " 2>/dev/null | md5sum)\" &\n";
            if (i % 8 == 7) script += "wait\n";
        }
        script += "wait\n";
        const std::string file = dir / "digests.sh";
        std::ofstream(file) << script;
        std::string digests;
        EXPECT_EQ(RunCommand("bash " + Quote(file), &digests), 0);
        std::istringstream lines(digests);
        for (std::string name, digest; lines >> name >> digest;) {
            std::string dash;
            lines >> dash;
            out["md5 " + name] = digest;
        }
        for (const std::string& s : streams) EXPECT_EQ(out.count("md5 " + s), 1u) << s;
        return out;
    }
    void Save() {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    // The runs of a file's unnamed $DATA: (first cluster, length) as istat lists them.
    std::vector<std::pair<uint64_t, uint64_t>> Runs(const std::string& name) {
        std::string inode;
        RunCommand("ifind -n " + Quote(name) + " " + Quote(path), &inode);
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        if (inode.empty() || !::isdigit(static_cast<unsigned char>(inode[0]))) return runs;
        for (uint64_t c : Clusters(path, std::stoull(inode))) {
            if (!runs.empty() && runs.back().first + runs.back().second == c) ++runs.back().second;
            else runs.emplace_back(c, 1);
        }
        return runs;
    }
    // The records $MFT has room for (its $DATA's allocated size, ntfsinfo).
    uint64_t MftRecords() {
        std::string text;
        RunCommand("ntfsinfo -f -i 0 " + Quote(path) + " 2>/dev/null", &text);
        const size_t data = text.find("Dumping attribute $DATA");
        const size_t size = data == std::string::npos ? data : text.find("Allocated size:", data);
        if (size == std::string::npos) return 0;
        return std::stoull(text.substr(size + 15)) / 1024;
    }
};

// s has 150 named streams: nine fill its base record, the others lie about
// eleven to an extension record. Placing a stream takes its header out and
// writes it anew: the base record is full and the old extension records still
// hold the other streams, so each goes to a new record, and the emptied ones
// come back only when the file record is written. The pads crowd the MFT, so
// the rehearsal hands out records beyond it and the on-disk pass grows $MFT
// first.
TEST_F(NtfsDefragFastFilled, ExtraRecordsGrowTheMftFirst) {
    Fill(32, "streams_interface=windows",
         "put('s', 0, 0);\n"
         "for my $i (1 .. 150) { put(\"s:st$i\", 6000, $i << 8); put(\"pad$i\", 5000, (1000 + $i) << 8) }\n");
    if (IsSkipped() || HasFatalFailure()) return;
    // Every stream of s (their headers are rewritten) and every tenth pad.
    std::vector<std::string> streams;
    for (int i = 1; i <= 150; ++i) {
        streams.push_back("/s:st" + std::to_string(i));
        if (i % 10 == 1) streams.push_back("/pad" + std::to_string(i));
    }
    const auto before = Snapshot(streams);
    ASSERT_NE(before.at("md5 /s:st77").rfind("d41d8cd98f00b204e9800998ecf8427e", 0), 0u); // not empty
    const uint64_t records = MftRecords();
    ASSERT_GT(records, 150u);
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES;
    ASSERT_EQ(Open(&options), api::OK) << Trail();
    bool changed = false;
    ASSERT_EQ(defrag->Rehearse(&changed), api::OK) << Trail();
    const uint32_t extra = defrag->GetExtraRecordsNeeded();
    ASSERT_GT(extra, 0u) << Trail();
    EXPECT_TRUE(Has("The operation requires " + std::to_string(extra) + " additional MFT records")) << Trail();
    EXPECT_TRUE(dev->writes.empty());
    const uint32_t allocated = defrag->GetMftRecordsAllocated();
    defrag->Destroy();
    defrag = nullptr;

    ASSERT_EQ(DefragNtfsFastLogged(&mm, dev.get(), &sm, &clock, &sink, &options, nullptr, 0, nullptr, &cap.log),
              api::OK)
        << Trail();
    EXPECT_TRUE(sink.Has("Increasing MFT...")) << Trail();
    Save();
    ExpectClean();
    ExpectMirrorEqual();
    EXPECT_EQ(Snapshot(streams, true), before);
    // Grown by the counted records, to a multiple of 128.
    const uint64_t grown = MftRecords();
    EXPECT_EQ(grown, (uint64_t{allocated} + extra + 127) / 128 * 128) << records;
    EXPECT_EQ(grown % 128, 0u);
    // $MFT is one stretch behind $Boot (istat lists the clusters past the
    // initialised size as 0).
    auto mft = Clusters(path, 0);
    mft.erase(std::remove(mft.begin(), mft.end(), 0u), mft.end());
    ASSERT_FALSE(mft.empty());
    EXPECT_EQ(mft.front(), 2u);
    for (size_t i = 1; i < mft.size(); ++i) EXPECT_EQ(mft[i], mft[i - 1] + 1);
}

// The volume of the data-move test (96 MiB, sparse): big is one run of
// 8448 clusters, more than one 32 MiB buffer, created first so that it lies
// in the middle of the volume; pad fills behind it, and occ then goes low,
// where big is to go. With the largest files first, big is moved in two
// pieces and occ is moved out of its way and later to its own place.
// pagefile.sys is laid at the cursor without its data.
constexpr uint32_t kBig = 2 << 20, kBigBlocks = 8448, kPad = 3 << 20, kPadBlocks = 3072, kOcc = 4 << 20,
                   kOccBlocks = 1024, kPagefile = 5 << 20, kPagefileBlocks = 256;
const char* const kMoveFill = "put('big', 33 << 20, 2 << 20);\n"
                              "put('pad', 12 << 20, 3 << 20);\n"
                              "put('occ', 4 << 20, 4 << 20);\n"
                              "put('pagefile.sys', 1 << 20, 5 << 20);\n"
                              "mkdir 'd' or die; put(\"d/f$_\", 5000 + 7 * $_, (16 + $_) << 20) for 1 .. 20;\n";
// Every file but pagefile.sys (whose content is not kept), with d/f1 .. d/f20.
std::vector<std::string> MoveFiles(bool withPad = true) {
    std::vector<std::string> files = {"/big", "/occ"};
    if (withPad) files.push_back("/pad");
    for (int i = 1; i <= 20; ++i) files.push_back("/d/f" + std::to_string(i));
    return files;
}

// The first run moves every file (the counting device sees each block of
// data read and written at most twice); then pad is deleted through ntfs-3g
// and the second run keeps what lies at the cursor and moves the rest down.
TEST_F(NtfsDefragFastFilled, LongRunsMoveInPiecesEachBlockAtMostTwice) {
    Fill(96, "", kMoveFill);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto before = Snapshot(MoveFiles());
    const auto big = Runs("/big"), occ = Runs("/occ");
    ASSERT_EQ(big.size(), 1u);
    ASSERT_EQ(big[0].second, kBigBlocks);
    ASSERT_FALSE(occ.empty());
    ASSERT_LT(occ[0].first, kBigBlocks); // where big goes
    DefragOptions options{};
    options.flags = DEFRAG_SPECIAL_FILES;
    options.sortFlags = DEFRAG_SORT_LARGEST;
    TagCounter counter(dev.get());
    ASSERT_EQ(DefragNtfsFastLogged(&mm, &counter, &sm, &clock, &sink, &options, nullptr, 0, nullptr, &cap.log),
              api::OK)
        << Trail();
    // Pieces of at most one buffer; big's first piece fills one.
    EXPECT_LE(counter.longest, 0x2000000u);
    EXPECT_EQ(counter.lengths.count(0x2000000), 1u);
    // Each block of data is read and written at most twice: once out of the
    // way, once into its place. big goes first: once each.
    for (const auto& [tag, count] : counter.tags) {
        EXPECT_LE(count.reads, 2) << std::hex << tag;
        EXPECT_LE(count.writes, 2) << std::hex << tag;
        EXPECT_EQ(count.reads, count.writes) << std::hex << tag;
    }
    EXPECT_EQ(counter.MinReads(kBig, kBigBlocks), 1);
    EXPECT_EQ(counter.MaxReads(kBig, kBigBlocks), 1);
    EXPECT_EQ(counter.MinWrites(kBig, kBigBlocks), 1);
    EXPECT_EQ(counter.MinWrites(kPad, kPadBlocks), 1);
    EXPECT_EQ(counter.MinWrites(kOcc, kOccBlocks), 2); // moved out of big's way first
    // pagefile.sys: laid without its data.
    EXPECT_EQ(counter.MaxReads(kPagefile, kPagefileBlocks), 0);
    EXPECT_EQ(counter.MaxWrites(kPagefile, kPagefileBlocks), 0);
    Save();
    ExpectClean();
    ExpectMirrorEqual();
    EXPECT_EQ(Snapshot(MoveFiles(), true), before);
    // The pieces merged into one run, right behind $MFT's $DATA and $BITMAP.
    auto mft = Clusters(path, 0);
    mft.erase(std::remove(mft.begin(), mft.end(), 0u), mft.end());
    ASSERT_FALSE(mft.empty());
    const auto packedBig = Runs("/big");
    ASSERT_EQ(packedBig.size(), 1u);
    EXPECT_EQ(packedBig[0].first, mft.back() + 2);
    EXPECT_EQ(packedBig[0].second, kBigBlocks);
    // pagefile.sys was laid at the cursor, behind $LogFile (the next larger
    // file), and its clusters are marked used.
    const auto pagefile = Runs("/pagefile.sys"), logFile = Runs("/$LogFile");
    ASSERT_EQ(pagefile.size(), 1u);
    ASSERT_EQ(logFile.size(), 1u);
    EXPECT_EQ(pagefile[0].first, logFile[0].first + logFile[0].second);
    EXPECT_EQ(pagefile[0].second, kPagefileBlocks);
    for (uint64_t c : {pagefile[0].first, pagefile[0].first + pagefile[0].second - 1})
        EXPECT_NE(Tool("blkstat -f ntfs " + Quote(path) + " " + std::to_string(c)).find("Allocated"), std::string::npos)
            << c;
    EXPECT_EQ(Tool("blkstat -f ntfs " + Quote(path) + " " + std::to_string(pagefile[0].first)).find("Not Allocated"),
              std::string::npos);

    // pad deleted by ntfs-3g: $MFT and big lie at the cursor and keep their
    // clusters (nothing of big is read or written); occ moves down into the gap.
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(RunCommand("ntfsfix -d " + Quote(path) + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)), 0);
    const int removed = RunCommand("rm " + Quote(mnt + "/pad"));
    ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    ASSERT_EQ(removed, 0);
    {
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
    }
    const std::vector<std::string> kept = MoveFiles(false);
    const auto second = Snapshot(kept);
    const auto padGap = Runs("/big")[0].first + kBigBlocks;
    TagCounter again(dev.get());
    sink.asks.clear();
    ASSERT_EQ(DefragNtfsFastLogged(&mm, &again, &sm, &clock, &sink, &options, nullptr, 0, nullptr, &cap.log), api::OK)
        << Trail();
    EXPECT_FALSE(Asked("Volume is already defragged!"));
    EXPECT_EQ(again.MaxReads(kBig, kBigBlocks), 0);
    EXPECT_EQ(again.MaxWrites(kBig, kBigBlocks), 0);
    EXPECT_EQ(again.MinReads(kOcc, kOccBlocks), 1);
    EXPECT_EQ(again.MaxWrites(kOcc, kOccBlocks), 1);
    Save();
    ExpectClean();
    EXPECT_EQ(Snapshot(kept, true), second);
    EXPECT_EQ(Runs("/big"), packedBig);
    const auto movedOcc = Runs("/occ");
    ASSERT_EQ(movedOcc.size(), 1u);
    EXPECT_EQ(movedOcc[0].first, padGap);
}

} // namespace

// --- The stop protocol: a break before $MFT is placed, a stop with nothing
// moved aside, and the unpredictable stop with its trial accepted or refused.
namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// Notes the figures each stop request is judged by and which file was being
// placed; starved, it reports no free clusters or records (no small volume
// runs that short); and it can fail the record reads of a trial stop.
class StopProbe final : public CNtfsDefrag {
public:
    using CNtfsDefrag::CNtfsDefrag;
    struct Seen {
        int poll;          // index of the break poll that asked
        uint32_t remapped; // clusters moved aside then
        std::string file;  // the last name printed: the record being placed
    };
    static inline mainttest::RecordingSink* sink = nullptr;
    static inline std::vector<Seen> seen;
    static inline bool starve = false;
    static inline bool failTrialReads = false;
    static inline int trialReadsFailed = 0;
    static inline bool hideTrialFiles = false; // user records read as free during a trial

    api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) override {
        const bool trialRead = mode == NTFS_IO_READ && (GetPassState() & STATE_TRIAL);
        if (failTrialReads && trialRead) {
            ++trialReadsFailed;
            return api::ERR_READ;
        }
        const api::status_t st = CNtfsDefrag::ReadWriteRecord(number, buffer, mode, torn);
        if (hideTrialFiles && trialRead && st == api::OK && number >= 24) {
            ++trialReadsFailed;
            NtfsPut16(buffer + NTFS_REC_FLAGS, uint16_t(NtfsGet16(buffer + NTFS_REC_FLAGS) & ~1u));
        }
        return st;
    }

protected:
    void StopFigures(uint32_t* remapped, uint64_t* freeClusters, uint64_t* freeRecords) override {
        CNtfsDefrag::StopFigures(remapped, freeClusters, freeRecords);
        seen.push_back({sink->BreakCalls() - 1, *remapped, sink->lines.empty() ? "" : sink->lines.back()});
        if (starve) *freeClusters = *freeRecords = 0;
    }
};

class NtfsDefragFastStop : public NtfsDefragFast {
protected:
    void SetUp() override {
        NtfsDefragFast::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfsls", "ntfscat", "md5sum", "istat", "ifind", "blkstat", "icat", "ntfscluster", "fiwalk"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        StopProbe::sink = &sink;
        StopProbe::seen.clear();
        StopProbe::starve = StopProbe::failTrialReads = StopProbe::hideTrialFiles = false;
        StopProbe::trialReadsFailed = 0;
        options.flags = DEFRAG_SPECIAL_FILES | DEFRAG_PRINT_NAMES;
        options.sortFlags = DEFRAG_SORT_SMALLEST;
    }

    // Thirty 64 KiB files, then pagefile.sys (5 MiB) and files of 6, 3 and
    // 4 MiB; ntfs-3g lays the 6 MiB file right behind the system files. The
    // smallest go first: $LogFile and the 3 and 4 MiB files are laid over
    // the 6 MiB file, which is moved aside until its turn (the last), partly
    // onto the old clusters of pagefile.sys.
    void MakeCrowded() {
        std::string script = "mkdir small;";
        script += "for i in $(seq 1 30); do head -c 65536 /dev/urandom > small/s$i; done;";
        script += "head -c 5M /dev/urandom > pagefile.sys; head -c 6M /dev/urandom > big;";
        script += "head -c 3M /dev/urandom > mid; head -c 4M /dev/urandom > mid2;";
        MakeThroughNtfs3g("32M", 4096, script);
        if (IsSkipped() || HasFatalFailure()) return;
        pristine = dev->Memory();
        Snapshot(&before, false);
        pagefileBefore = Clusters(path, Inode("/pagefile.sys"));
        bigBefore = Clusters(path, Inode("/big"));
    }

    uint64_t Inode(const std::string& name) {
        std::string inode;
        RunCommand("ifind -n " + Quote(name) + " " + Quote(path) + " 2>/dev/null", &inode);
        return inode.empty() ? 0 : std::stoull(inode);
    }

    // The listing lines and the MD5 of every file but pagefile.sys (its
    // content is not kept). After a run the volume is marked dirty: forced.
    void Snapshot(std::map<std::string, std::string>* out, bool force) {
        std::string listing;
        ASSERT_EQ(RunCommand(std::string("ntfsls ") + (force ? "-f " : "") + "-R -a -l -p / " + Quote(path) +
                                 " 2>/dev/null",
                             &listing),
                  0);
        *out = Contents(path, listing);
        std::vector<std::string> names = {"/big", "/mid", "/mid2"};
        for (int i = 1; i <= 30; i += 6) names.push_back("/small/s" + std::to_string(i));
        for (const auto& name : names) {
            std::string digest;
            testsupport::RunHashing("ntfscat -f " + Quote(path) + " " + Quote(name) + " 2>/dev/null | md5sum", &digest);
            (*out)["md5 " + name] = digest;
        }
    }

    // Polls of the entry and the rehearsal: the index of the on-disk pass's
    // first break poll.
    int RehearsalPolls() {
        sink.breakAfter = 1 << 30;
        sink.ResetBreakCalls();
        CNtfsDefrag* probe = CFileSystem::New<CNtfsDefrag>(&mm, &sm, &clock, &cap.log);
        EXPECT_NE(probe, nullptr);
        if (!probe) return -1;
        bool changed = false;
        EXPECT_EQ(probe->Init(dev.get(), &sink, &options), api::OK);
        EXPECT_EQ(probe->Rehearse(&changed), api::OK);
        EXPECT_TRUE(changed);
        probe->Destroy();
        EXPECT_TRUE(dev->Memory() == pristine);
        return sink.BreakCalls() + 1; // the entry clears the break first
    }

    // A run that is asked to break at every poll of the on-disk pass and
    // always answers no: the figures of every possible stop.
    void Survey() {
        const int first = RehearsalPolls();
        ASSERT_GT(first, 0);
        Reset(first, false, 7);
        const DefragOptions kept = options;
        options.flags |= DEFRAG_SKIP_FINAL; // the final analysis would break
        const api::status_t st = Run(nullptr);
        options = kept;
        ASSERT_EQ(st, api::OK) << Trail();
        ASSERT_FALSE(StopProbe::seen.empty());
        dev->Memory() = pristine;
    }

    void Reset(int breakAt, bool once, uint32_t answer) {
        dev->Memory() = pristine;
        sink.asks.clear();
        sink.totals.clear();
        sink.lines.clear();
        sink.ResetBreakCalls();
        sink.breakAfter = breakAt;
        sink.breakOnce = once;
        sink.answer = answer;
        StopProbe::seen.clear();
    }

    api::status_t Run(DefragStatistics* stats) {
        std::vector<uint8_t> report(4096);
        uint64_t written = 0;
        const api::status_t st = RunNtfsDefragmenter<StopProbe>(&mm, dev.get(), &sm, &clock, &sink, &options,
                                                                report.data(), report.size(), &written, &cap.log);
        if (stats && written >= sizeof(*stats)) std::memcpy(stats, report.data(), sizeof(*stats));
        return st;
    }

    // The image written out: ntfsfix -n clean, the listing and the MD5s as
    // before, pagefile.sys on clusters that are allocated and its own.
    void ExpectIntact() {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
        ExpectClean();
        ExpectMirrorEqual();
        std::map<std::string, std::string> after;
        Snapshot(&after, true);
        EXPECT_EQ(after, before);
        pagefileAfter = Clusters(path, Inode("/pagefile.sys"));
        EXPECT_EQ(pagefileAfter.size(), pagefileBefore.size());
        ExpectOwnClusters();
    }

    // No cluster belongs to two records (pagefile.sys included, whose
    // content nobody checks) and each is allocated. ntfscluster walks every
    // record in use with all its non-resident attributes; sleuthkit must map
    // each record's clusters within those: fiwalk's data runs of every file,
    // istat for the records with other non-resident attributes (directories'
    // indexes, $MFT's bitmap).
    void ExpectOwnClusters() {
        const uint8_t* boot = dev->Memory().data();
        const uint64_t clusterBytes = uint64_t{NtfsGet16(boot + 11)} * boot[13];
        const uint64_t clusters = NtfsGet64(boot + 0x28) / boot[13];
        testsupport::NtfsRecordClusters walk;
        std::map<uint64_t, std::set<uint64_t>> data;
        std::string bitmap;
        ASSERT_TRUE(testsupport::NtfsclusterWalk(path, clusters, &walk));
        ASSERT_TRUE(testsupport::FiwalkDataClusters(path, clusterBytes, &data));
        ASSERT_EQ(RunCommand("icat " + Quote(path) + " 6", &bitmap), 0);
        walk.erase(8); // $BadClus: its $Bad stream is sparse over the volume
        data.erase(8);
        std::map<uint64_t, uint64_t> owner;
        std::map<uint64_t, std::set<uint64_t>> held;
        for (const auto& [record, attributes] : walk) {
            for (const auto& [type, set] : attributes) {
                for (uint64_t c : set) {
                    const auto [it, fresh] = owner.emplace(c, record);
                    EXPECT_TRUE(fresh || it->second == record)
                        << "cluster " << c << " belongs to " << it->second << " and " << record;
                    EXPECT_TRUE(c / 8 < bitmap.size() && ((static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1))
                        << "cluster " << c << " of " << record << " is not allocated";
                }
                held[record].insert(set.begin(), set.end());
            }
        }
        EXPECT_GT(owner.size(), 1000u);
        // sleuthkit's view, record by record.
        auto within = [&](uint64_t record, uint64_t c, const char* tool) {
            const auto it = held.find(record);
            EXPECT_TRUE(it != held.end() && it->second.count(c))
                << tool << " maps cluster " << c << " to " << record << ", ntfscluster does not";
        };
        for (const auto& [record, set] : data) {
            EXPECT_TRUE(walk.count(record)) << "fiwalk's record " << record << " is not in use for ntfscluster";
            for (uint64_t c : set) within(record, c, "fiwalk");
        }
        for (const auto& [record, attributes] : walk) {
            if (attributes.empty() || (attributes.size() == 1 && attributes.count(0x80))) continue;
            std::string text;
            RunCommand("istat " + Quote(path) + " " + std::to_string(record), &text);
            std::istringstream in(text);
            bool inside = false;
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("Type: ", 0) == 0) {
                    inside = line.find("Non-Resident") != std::string::npos;
                    continue;
                }
                if (!inside) continue;
                std::istringstream words(line);
                for (std::string w; words >> w;) {
                    if (!std::all_of(w.begin(), w.end(), ::isdigit)) continue;
                    const uint64_t c = std::stoull(w);
                    if (c == 0 && record != 7) continue; // istat's stand-in for clusters it does not map
                    within(record, c, "istat");
                }
            }
        }
    }

    // After a complete run the used clusters are one stretch from cluster 0:
    // a cluster left marked used with no file on it would show behind it.
    void ExpectPackedBitmap() {
        std::string bitmap;
        ASSERT_EQ(RunCommand("icat " + Quote(path) + " 6", &bitmap), 0);
        const uint8_t* boot = dev->Memory().data();
        const uint64_t clusters = NtfsGet64(boot + 0x28) / boot[13];
        ASSERT_GE(bitmap.size() * 8, clusters);
        auto used = [&](uint64_t c) { return (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1; };
        uint64_t end = 0;
        while (end < clusters && used(end)) ++end;
        uint64_t stray = end;
        while (stray < clusters && !used(stray)) ++stray;
        EXPECT_EQ(stray, clusters) << "cluster " << stray << " used behind the packed end " << end;
    }

    bool Total(const std::string& text) const {
        return std::find(sink.totals.begin(), sink.totals.end(), text) != sink.totals.end();
    }

    DefragOptions options{};
    ntfstest::Bytes pristine;
    std::map<std::string, std::string> before;
    std::vector<uint64_t> pagefileBefore, pagefileAfter, bigBefore;
};

TEST_F(NtfsDefragFastStop, BreakBeforeMftIsPlacedDoesNotStop) {
    MakeCrowded();
    if (IsSkipped() || HasFatalFailure()) return;
    // The first poll of the on-disk pass comes while $MFT is being placed.
    const int first = RehearsalPolls();
    ASSERT_GT(first, 0);
    Reset(first, true, api::MSG_ANSWER_YES);
    DefragStatistics stats{};
    ASSERT_EQ(Run(&stats), api::OK) << Trail();
    EXPECT_TRUE(sink.Has("$MFT is not defragmented yet. To avoid problems please wait.")) << Trail();
    EXPECT_TRUE(sink.asks.empty()) << Trail();
    EXPECT_FALSE(Total("Stopping defragmentator...")) << Trail();
    EXPECT_TRUE(StopProbe::seen.empty());
    ExpectIntact();
    // Nothing stopped: every file ends packed.
    EXPECT_EQ(stats.fragmentedFiles, 0u);
    EXPECT_EQ(stats.mftFragments, 1u);
    EXPECT_NE(Clusters(path, Inode("/big")), bigBefore);
    ExpectPackedBitmap();
}

TEST_F(NtfsDefragFastStop, StopWithNothingMovedAsideRestoresOnlyTheSpecialFiles) {
    MakeCrowded();
    if (IsSkipped() || HasFatalFailure()) return;
    Survey();
    if (HasFatalFailure()) return;
    // The first stop after $MFT is placed that finds no data moved aside
    // (the large files and pagefile.sys come later).
    const auto it = std::find_if(StopProbe::seen.begin(), StopProbe::seen.end(),
                                 [](const StopProbe::Seen& s) { return s.remapped == 0; });
    ASSERT_NE(it, StopProbe::seen.end());
    const StopProbe::Seen at = *it;
    Reset(at.poll, true, api::MSG_ANSWER_YES);
    ASSERT_EQ(Run(nullptr), api::OK) << Trail();
    EXPECT_TRUE(Asked("Do you really want to stop defragmentation?")) << Trail();
    EXPECT_FALSE(Total("Trying to stop defragmentator...")) << Trail();
    EXPECT_FALSE(Total("Stopping defragmentator...")) << Trail();
    ASSERT_EQ(StopProbe::seen.size(), 1u);
    EXPECT_EQ(StopProbe::seen[0].remapped, 0u);
    ExpectIntact();
    // The walk ended: the large file stayed where it was, and pagefile.sys
    // kept its old clusters (nothing had taken them).
    EXPECT_EQ(Clusters(path, Inode("/big")), bigBefore);
    EXPECT_EQ(pagefileAfter, pagefileBefore);
}

TEST_F(NtfsDefragFastStop, UnpredictableStopIsTriedInMemoryFirst) {
    MakeCrowded();
    if (IsSkipped() || HasFatalFailure()) return;
    StopProbe::starve = true;
    Survey();
    if (HasFatalFailure()) return;
    const std::vector<StopProbe::Seen> survey = StopProbe::seen;
    // The stop asked before the 4 MiB file is placed: the 6 MiB file lies
    // moved aside, partly on the old clusters of pagefile.sys.
    const auto it = std::find_if(survey.begin(), survey.end(), [](const StopProbe::Seen& s) { return s.file == "mid2"; });
    ASSERT_NE(it, survey.end());
    const StopProbe::Seen at = *it;
    ASSERT_GE(at.remapped, 270u) << "the layout changed";
    auto question = [](uint32_t remapped) {
        return "The situation is not predictable.\n" + std::to_string(remapped) +
               " cluster(s) are not in files.\nand there are only 0 free cluster(s).\nDo you really want to stop "
               "defragmentation?\n";
    };

    // Accepted: the trial walks the rest in memory, rolls back, and the stop
    // is done on disk.
    Reset(at.poll, true, api::MSG_ANSWER_YES);
    ASSERT_EQ(Run(nullptr), api::OK) << Trail();
    EXPECT_TRUE(Asked(question(at.remapped))) << Trail();
    const auto trying = std::find(sink.totals.begin(), sink.totals.end(), "Trying to stop defragmentator...");
    ASSERT_NE(trying, sink.totals.end()) << Trail();
    EXPECT_NE(std::find(trying, sink.totals.end(), "Stopping defragmentator..."), sink.totals.end()) << Trail();
    EXPECT_FALSE(Total("Continue defragging NTFS on disk...")) << Trail();
    EXPECT_FALSE(sink.Has("Impossible to stop defragmentator.")) << Trail();
    ExpectIntact();
    if (HasFatalFailure()) return;
    // pagefile.sys got new clusters (the moved data holds some of its old
    // ones now).
    EXPECT_NE(pagefileAfter, pagefileBefore);

    // Refused: a trial that fails leaves the pass going on from the same
    // record, to a clean end. Asked at pagefile.sys, which the stop had kept
    // where it lay before the trial and is laid at the cursor after all.
    const auto special =
        std::find_if(survey.begin(), survey.end(), [](const StopProbe::Seen& s) { return s.file == "pagefile.sys"; });
    ASSERT_NE(special, survey.end());
    const StopProbe::Seen again = *special;
    ASSERT_GE(again.remapped, 270u) << "the layout changed";
    StopProbe::failTrialReads = true;
    Reset(again.poll, true, api::MSG_ANSWER_YES);
    DefragStatistics stats{};
    ASSERT_EQ(Run(&stats), api::OK) << Trail();
    EXPECT_GT(StopProbe::trialReadsFailed, 0);
    EXPECT_TRUE(Asked(question(again.remapped))) << Trail();
    EXPECT_TRUE(sink.Has("Impossible to stop defragmentator.")) << Trail();
    EXPECT_TRUE(Has("Impossible to stop defragmentator: Status")) << Trail();
    const auto tried = std::find(sink.totals.begin(), sink.totals.end(), "Trying to stop defragmentator...");
    ASSERT_NE(tried, sink.totals.end()) << Trail();
    EXPECT_NE(std::find(tried, sink.totals.end(), "Continue defragging NTFS on disk..."), sink.totals.end())
        << Trail();
    EXPECT_FALSE(Total("Stopping defragmentator...")) << Trail();
    ExpectIntact();
    EXPECT_EQ(stats.fragmentedFiles, 0u);
    EXPECT_EQ(stats.mftFragments, 1u);
    ExpectPackedBitmap();

    // Refused: a trial whose walk finds no file to take the moved data back
    // (the files read as free records) leaves the maps open; the pass goes on.
    StopProbe::failTrialReads = false;
    StopProbe::hideTrialFiles = true;
    StopProbe::trialReadsFailed = 0;
    cap.stream.lines.clear();
    Reset(at.poll, true, api::MSG_ANSWER_YES);
    stats = DefragStatistics{};
    ASSERT_EQ(Run(&stats), api::OK) << Trail();
    EXPECT_GT(StopProbe::trialReadsFailed, 0);
    EXPECT_TRUE(Asked(question(at.remapped))) << Trail();
    EXPECT_TRUE(sink.Has("Impossible to stop defragmentator.")) << Trail();
    EXPECT_TRUE(Has("Impossible to stop defragmentator: changed no, MapsCount")) << Trail();
    EXPECT_FALSE(Has("Impossible to stop defragmentator: Status")) << Trail();
    EXPECT_FALSE(Total("Stopping defragmentator...")) << Trail();
    EXPECT_TRUE(Total("Continue defragging NTFS on disk...")) << Trail();
    ExpectIntact();
    EXPECT_EQ(stats.fragmentedFiles, 0u);
    ExpectPackedBitmap();
}

TEST_F(NtfsDefragFastStop, StopKeepsNoFileUnderAPlacedSpecialFile) {
    MakeCrowded();
    if (IsSkipped() || HasFatalFailure()) return;
    // The largest go first: pagefile.sys is laid behind the 6 MiB file,
    // over files that still lie there. The stop comes at the next file.
    options.sortFlags = DEFRAG_SORT_LARGEST;
    Survey();
    if (HasFatalFailure()) return;
    const auto& seen = StopProbe::seen;
    auto it = std::find_if(seen.begin(), seen.end(), [](const StopProbe::Seen& s) { return s.file == "pagefile.sys"; });
    ASSERT_NE(it, seen.end()) << "the layout changed";
    it = std::find_if(it, seen.end(), [](const StopProbe::Seen& s) { return s.file != "pagefile.sys"; });
    ASSERT_NE(it, seen.end()) << "the layout changed";
    const int poll = it->poll;
    Reset(poll, true, api::MSG_ANSWER_YES);
    ASSERT_EQ(Run(nullptr), api::OK) << Trail();
    EXPECT_TRUE(Asked("Do you really want to stop defragmentation?")) << Trail();
    ExpectIntact();
}

TEST(NtfsDefragFastStopPredicate, UnpredictableBelowOneFreeRecordPer270MovedClusters) {
    struct Case {
        uint32_t remapped;
        uint64_t freeClusters, freeRecords;
        uint32_t clusterShift, recordShift;
        bool unpredictable;
    };
    const Case cases[] = {
        {0, 0, 0, 12, 10, false},
        {269, 0, 0, 12, 10, false}, // 269 / 270 is 0: never below
        {270, 0, 0, 12, 10, true},
        {539, 0, 1, 12, 10, false}, // 1 < 1
        {540, 0, 1, 12, 10, true},  // 2 > 1
        {1349, 1, 0, 12, 10, false}, // a 4 KiB cluster holds 4 records: 4 < 4
        {1350, 1, 0, 12, 10, true},
        {1350, 1, 1, 12, 10, false},
        {540, 3, 0, 9, 10, true},  // two 512-byte clusters a record: 3 -> 1
        {540, 4, 0, 9, 10, false}, // 4 -> 2
        {810, 2, 0, 10, 10, true},
        {810, 3, 0, 10, 10, false},
        {0xFFFFFFFF, 0, 15907285, 12, 10, true},
        {0xFFFFFFFF, 0, 15907286, 12, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CNtfsDefrag::StopIsUnpredictable(c.remapped, c.freeClusters, c.freeRecords, c.clusterShift,
                                                   c.recordShift),
                  c.unpredictable)
            << c.remapped << " moved, " << c.freeClusters << " free clusters, " << c.freeRecords << " free records";
}

} // namespace
