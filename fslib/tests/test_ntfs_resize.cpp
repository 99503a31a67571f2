// Growing and shrinking NTFS volumes through the control codes (29, 30, 33,
// 34). Volumes are made by mkntfs and filled through an ntfs-3g mount with
// fragmented, sparse, compressed and multi-stream files; after each change
// ntfsresize --check, ntfsfix -n and the ntfscat MD5 of every file and
// stream must agree with what was there before.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>
#include "fslib/ntfsattr.h"
#include "wholefile.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "ntfs_mounted_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kCluster = 4096;

class NtfsResize : public ntfstest::NtfsMounted {
protected:
    void SetUp() override {
        NtfsMounted::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfsresize", "ntfscat", "ntfsls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // A fresh volume of megabytes filled through an ntfs-3g mount by the
    // shell script fill (run in the mount point), loaded as the device.
    void Make(uint32_t megabytes, const std::string& fill) {
        for (const char* tool : {"ntfs-3g", "fusermount", "setfattr"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " + Quote(path) +
                             " && mkntfs -q -F -f -c 4096 " + Quote(path) + " >/dev/null 2>&1"),
                  0);
        const std::string mnt = dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g -o streams_interface=xattr " + Quote(path) + " " + Quote(mnt)) != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        const int rc = RunCommand("cd " + Quote(mnt) + " && (" + fill + ") >/dev/null 2>&1");
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
        ASSERT_EQ(rc, 0);
        Load();
    }
    void Load() {
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
    }
    // Closes the volume and writes the image out as deviceBytes long.
    void Close(uint64_t deviceBytes) {
        EXPECT_FALSE(Has("Mark volume as dirty"));
        vol->Destroy();
        vol = nullptr;
        dev->Memory().resize(deviceBytes);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(deviceBytes));
    }
    api::status_t Ctl(uint64_t code, const void* in, uint64_t inSize, uint64_t* value = nullptr) {
        uint8_t out[8] = {};
        uint64_t returned = 0;
        const api::status_t st = vol->IoControl(code, in, inSize, out, sizeof(out), &returned);
        if (value) *value = st == api::OK && returned == 8 ? NtfsGet64(out) : 0;
        return st;
    }
    api::status_t Shrink(uint64_t size, uint8_t options, api::IMessage* sink = nullptr) {
        uint8_t in[24] = {};
        const auto address = reinterpret_cast<uintptr_t>(sink);
        std::memcpy(in, &address, sizeof(address));
        in[8] = options;
        NtfsPut64(in + 16, size);
        return Ctl(34, in, sizeof(in));
    }
    api::status_t Extend(uint64_t size, bool verify, api::IMessage* sink = nullptr) {
        uint8_t in[24] = {};
        NtfsPut64(in, size);
        const auto address = reinterpret_cast<uintptr_t>(sink);
        std::memcpy(in + 8, &address, sizeof(address));
        NtfsPut64(in + 16, verify ? 1 : 0);
        return Ctl(30, in, sizeof(in));
    }
    // name (with ":stream" for a named stream) -> MD5 through ntfscat.
    std::map<std::string, std::string> Sums(const std::vector<std::string>& names) {
        std::map<std::string, std::string> sums;
        for (const auto& name : names) {
            const auto colon = name.find(':');
            std::string cmd = "ntfscat " + Quote(path) + " " + Quote(name.substr(0, colon));
            if (colon != std::string::npos) cmd = "ntfscat -a 0x80 -n " + Quote(name.substr(colon + 1)) + " " + Quote(path) + " " + Quote(name.substr(0, colon));
            std::string out;
            EXPECT_EQ(testsupport::RunHashing(cmd + " 2>/dev/null | md5sum", &out), 0) << name;
            sums[name] = out.substr(0, 32);
        }
        return sums;
    }
    // The volume passes ntfsresize's consistency check and ntfsfix -n.
    void ExpectAccepted() {
        int rc = 0;
        const std::string check = Tool("ntfsresize -c -f " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << check;
        EXPECT_EQ(check.find("ERROR"), std::string::npos) << check;
        EXPECT_EQ(check.find("nconsisten"), std::string::npos) << check;
        ExpectClean();
    }
    // ntfsresize --info's smallest size in bytes (0 when it gives none).
    uint64_t ToolSmallest() {
        std::smatch m;
        const std::string info = Tool("ntfsresize -i -f " + Quote(path));
        const std::regex re("You might resize at ([0-9]+) bytes");
        return std::regex_search(info, m, re) ? std::stoull(m[1]) : 0;
    }
    uint64_t ClusterCount() { return vol->GetTotalClusters(); }
    // The last lines of our log, for failure messages.
    std::string Tail() {
        std::string text;
        const auto& lines = cap.stream.lines;
        for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
        return text;
    }
};

// The files of the cross-checks: a file placed behind a filler that is
// removed afterwards (so the tail is used), two files fragmented against
// each other, a sparse file, compressed files, named streams and a
// directory of small files.
const char* const kFill =
    "head -c 22M /dev/zero > filler && "
    "for i in $(seq 1 48); do head -c 40000 /dev/urandom >> frag_a; head -c 24000 /dev/urandom >> frag_b; done && "
    "truncate -s 30M sparse && printf 'head' | dd of=sparse bs=4096 seek=5 conv=notrunc && "
    "head -c 100000 /dev/urandom | dd of=sparse bs=4096 seek=6000 conv=notrunc && "
    "mkdir comp && setfattr -n system.ntfs_attrib_be -v 0x00000800 comp && "
    "for i in $(seq 1 3000); do echo \"line $i of a compressible text\"; done > comp/text && "
    "head -c 300000 /dev/urandom > comp/noise && "
    "head -c 70000 /dev/urandom > multi && "
    "setfattr -n user.first -v 0s$(head -c 30000 /dev/urandom | base64 -w0) multi && "
    "setfattr -n user.second -v 0s$(head -c 2000 /dev/urandom | base64 -w0) multi && "
    "mkdir small && for i in $(seq 1 150); do head -c $((i * 97)) /dev/urandom > small/f$i; done && "
    "head -c 3M /dev/urandom > tailfile && "
    "rm filler";

std::vector<std::string> FilledNames() {
    std::vector<std::string> names = {"/frag_a", "/frag_b", "/sparse", "/comp/text", "/comp/noise",
                                      "/multi",  "/multi:first", "/multi:second", "/tailfile"};
    for (int i = 1; i <= 150; i += 7) names.push_back("/small/f" + std::to_string(i));
    return names;
}

TEST_F(NtfsResize, QueriesAnswerTheLargestAndSmallestSizes) {
    Mount();
    uint64_t value = 0;
    ASSERT_EQ(Ctl(29, nullptr, 0, &value), api::OK);
    EXPECT_EQ(value, 0xFFFFFFFFull << 12);
    EXPECT_TRUE(Has("ioctl:OnQueryNtfsExtend => ffffffff000 bytes"));

    // Exact: one past the last used cluster, plus a sector.
    uint64_t exact = 0;
    ASSERT_EQ(Ctl(33, nullptr, 0, &exact), api::OK);
    IBitmap* bitmap = vol->GetClusterBitmap();
    uint64_t last = ClusterCount();
    while (last && bitmap->IsFree(last - 1, 1)) --last;
    EXPECT_EQ(exact, last * kCluster + 512);
    const uint64_t bit0 = 1, bit1 = 2, none = 0;
    ASSERT_EQ(Ctl(33, &bit0, 8, &value), api::OK);
    EXPECT_EQ(value, exact);
    // Default: used + 1024 clusters on a small volume.
    const uint64_t used = ClusterCount() - bitmap->GetFreeCount();
    ASSERT_EQ(Ctl(33, &none, 8, &value), api::OK);
    EXPECT_EQ(value, used + 1024 < ClusterCount() ? (used + 1024) * kCluster + 512 : ClusterCount() * kCluster);
    // System-aware: the system files reach far (mkntfs puts $MFT and
    // $LogFile mid-volume), but never below used + 1.
    ASSERT_EQ(Ctl(33, &bit1, 8, &value), api::OK);
    EXPECT_GE(value, (used + 1) * kCluster + 512);
    EXPECT_LE(value, exact);
    // A short input sets no bit: the default.
    uint64_t shortInput = 0;
    ASSERT_EQ(Ctl(33, &shortInput, 4, &value), api::OK);
    EXPECT_EQ(value, used + 1024 < ClusterCount() ? (used + 1024) * kCluster + 512 : ClusterCount() * kCluster);
}

TEST_F(NtfsResize, BadRequestsChangeNothing) {
    Mount();
    const uint64_t size = vol->GetVolumeSize() + 512;
    mainttest::RecordingSink sink;
    // Growing past what the device holds, shrinking by an extend, sizes past 32-bit clusters.
    EXPECT_EQ(Extend(size + (1 << 20), false), api::ERR_INVALIDARG);
    EXPECT_EQ(Extend(size - kCluster, false), api::ERR_INVALIDARG);
    EXPECT_EQ(Extend(uint64_t{1} << 46, false), api::ERR_INVALIDARG);
    EXPECT_EQ(Shrink(size + kCluster, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(Shrink(uint64_t{1} << 46, 0), api::ERR_INVALIDARG);
    // Fast with a used tail (mkntfs puts $LogFile and $MFT mid-volume).
    EXPECT_EQ(Shrink(size / 2, 1, &sink), api::ERR_INVALIDARG);
    EXPECT_TRUE(sink.Has("Some tail clusters are used. Fast shrink is impossible."));
    // A short input shrinks fast to nothing: refused.
    uint8_t shortInput[8] = {};
    EXPECT_EQ(Ctl(34, shortInput, sizeof(shortInput)), api::ERR_INVALIDARG);
    // An open file refuses the shrink.
    CFile* file = nullptr;
    ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "open", 4, &file), api::OK);
    EXPECT_EQ(Shrink(size / 2, 0, &sink), api::ERR_FS_BADSTATE);
    EXPECT_TRUE(sink.Has("This operation requires no opened files and/or direcrories."));
    EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
    EXPECT_EQ(vol->GetVolumeSize() + 512, size);
}

TEST_F(NtfsResize, SameSizeRewritesTheBootSectorOnly) {
    Mount();
    const uint64_t size = vol->GetVolumeSize() + 512;
    const uint64_t clusters = ClusterCount();
    const uint64_t free = vol->GetClusterBitmap()->GetFreeCount();
    EXPECT_EQ(Shrink(size, 0), api::OK);
    EXPECT_EQ(ClusterCount(), clusters);
    EXPECT_EQ(vol->GetClusterBitmap()->GetFreeCount(), free);
    EXPECT_EQ(Extend(size, false), api::OK);
    Close(dev->Memory().size());
    ExpectAccepted();
}

TEST_F(NtfsResize, FastShrinkAndGrowOfAnEmptyVolume) {
    Mount();
    // mkntfs keeps the last cluster for nothing but the bitmap tail: the
    // exact size is the smallest a fast shrink can reach.
    uint64_t exact = 0;
    ASSERT_EQ(Ctl(33, nullptr, 0, &exact), api::OK);
    const uint64_t target = exact + 64 * kCluster;
    ASSERT_EQ(Shrink(target, 1), api::OK) << Tail();
    EXPECT_EQ(ClusterCount(), (target - 512) / kCluster);
    // Without an input: fast, to one past the last used cluster.
    ASSERT_EQ(Ctl(34, nullptr, 0), api::OK) << Tail();
    EXPECT_EQ(ClusterCount(), (exact - 512) / kCluster);
    Close(exact);
    ExpectAccepted();

    // Grow to 200 MiB: the bitmap outgrows its cluster.
    Load();
    dev->Memory().resize(200ull << 20);
    Mount();
    mainttest::RecordingSink sink;
    ASSERT_EQ(Extend(200ull << 20, false, &sink), api::OK);
    bool extending = false;
    for (const auto& l : sink.lines) extending = extending || l.rfind("Extending NTFS 0.", 0) == 0;
    EXPECT_TRUE(extending);
    EXPECT_EQ(ClusterCount(), ((200ull << 20) - 512) / kCluster);
    Close(200ull << 20);
    ExpectAccepted();
    const std::string info = Tool("ntfsinfo -m " + Quote(path));
    EXPECT_NE(info.find("Volume Size in Clusters: " + std::to_string(((200ull << 20) - 512) / kCluster)), std::string::npos)
        << info;
}

TEST_F(NtfsResize, ShrinkMovesFilesAndGrowthGivesTheSpaceBack) {
    Make(64, kFill);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<std::string> names = FilledNames();
    const auto sums = Sums(names);
    const std::string listing = Tool("ntfsls -R -a -l " + Quote(path) + " | sort");
    const uint64_t toolSmallest = ToolSmallest();
    Mount();
    uint64_t exact = 0, smallest = 0;
    ASSERT_EQ(Ctl(33, nullptr, 0, &exact), api::OK);
    const uint64_t none = 0;
    ASSERT_EQ(Ctl(33, &none, 8, &smallest), api::OK);
    EXPECT_LT(smallest, exact);
    // ntfsresize answers the used clusters plus one; the default method
    // keeps 1024 clusters of room on top (and a sector for the backup boot).
    const uint64_t used = ClusterCount() - vol->GetClusterBitmap()->GetFreeCount();
    EXPECT_EQ(toolSmallest, (used + 1) * kCluster);
    EXPECT_EQ(smallest, toolSmallest + 1023 * kCluster + 512);

    // 60 %: the tail file and $MFT data past the end must move.
    const uint64_t target = ((64ull << 20) * 6 / 10) & ~(kCluster - 1);
    EXPECT_EQ(Shrink(target, 1), api::ERR_INVALIDARG);
    mainttest::RecordingSink sink;
    ASSERT_EQ(Shrink(target, 4, &sink), api::OK) << Tail();
    EXPECT_TRUE(sink.Has("Journal is ON."));
    EXPECT_TRUE(sink.Has("Shrink volume info..."));
    EXPECT_TRUE(sink.Has("Reclaiming \"tailfile\"."));
    EXPECT_EQ(ClusterCount(), (target - 512) / kCluster);
    Close(target);
    ExpectAccepted();
    EXPECT_EQ(Sums(names), sums);
    EXPECT_EQ(Tool("ntfsls -R -a -l " + Quote(path) + " | sort"), listing);

    // Grow to 96 MiB and write into the new space through ntfs-3g.
    Load();
    dev->Memory().resize(96ull << 20);
    Mount();
    ASSERT_EQ(Extend(96ull << 20, false), api::OK);
    Close(96ull << 20);
    ExpectAccepted();
    EXPECT_EQ(Sums(names), sums);
}

TEST_F(NtfsResize, ShrinkWithTheJournalOffAndAStop) {
    Make(64, kFill);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<std::string> names = FilledNames();
    const auto sums = Sums(names);
    Mount();
    const uint64_t target = 40ull << 20;
    // A stop request ends the shrink with the volume as large as it was.
    mainttest::RecordingSink stop;
    stop.breakAfter = 0;
    EXPECT_EQ(Shrink(target, 0, &stop), api::ERR_USERBREAK);
    EXPECT_EQ(ClusterCount(), ((64ull << 20) - 512) / kCluster);
    mainttest::RecordingSink sink;
    ASSERT_EQ(Shrink(target, 8, &sink), api::OK) << Tail();
    EXPECT_TRUE(sink.Has("Journal is OFF."));
    Close(target);
    ExpectAccepted();
    EXPECT_EQ(Sums(names), sums);
}

TEST_F(NtfsResize, VerifiedGrowthMapsUnreadableClustersAsBad) {
    Mount();
    const uint64_t oldSize = vol->GetVolumeSize() + 512;
    vol->Destroy();
    vol = nullptr;
    dev->Memory().resize(48ull << 20);
    // Four unreadable clusters in the added area.
    const uint64_t badFrom = 40ull << 20, badTo = badFrom + 4 * kCluster;
    ntfstest::FailingRange failing(dev.get(), badFrom, badTo);
    vol = VORN::CFileSystem::New<VORN::CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
    api::IDeviceRWBlock* list[1] = {&failing};
    uint64_t flags = 0;
    ASSERT_EQ(vol->Init(list, 1, 0, &flags), api::OK);
    ASSERT_GT(48ull << 20, oldSize);
    ASSERT_EQ(Extend(48ull << 20, true), api::OK);
    EXPECT_EQ(vol->GetBadClusters(), 4u);
    EXPECT_TRUE(vol->GetClusterBitmap()->IsUsed(badFrom / kCluster, 4));
    Close(48ull << 20);
    ExpectClean();
    const std::string bad = Tool("ntfscluster -c " + std::to_string(badFrom / kCluster) + " " + Quote(path));
    EXPECT_NE(bad.find("$BadClus"), std::string::npos) << bad;
}

TEST_F(NtfsResize, GrowthOfAFullVolumePutsTheBitmapInTheAddedArea) {
    Make(32, "head -c 40M /dev/urandom > full; true");
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sums = Sums({"/full"});
    dev->Memory().resize(400ull << 20);
    Mount();
    const uint64_t oldCount = ClusterCount();
    IBitmap* bitmap = vol->GetClusterBitmap();
    ASSERT_LT(bitmap->GetFreeCount(), 2u) << "the fill left room";
    ASSERT_EQ(Extend(400ull << 20, false), api::OK) << Tail();
    EXPECT_FALSE(Has("Mark volume as dirty"));
    CAttribute* data = vol->GetBitmapData();
    uint32_t lcn = 0;
    ASSERT_TRUE(data->VcnToLcn(static_cast<uint32_t>(data->GetAllocatedClusters() - 1), 1, &lcn));
    EXPECT_GE(lcn, oldCount);
    Close(400ull << 20);
    ExpectAccepted();
    EXPECT_EQ(Sums({"/full"}), sums);
}

} // namespace
