// Wiping what an NTFS volume does not use (control code 32). Volumes are made
// by mkntfs and filled through ntfs-3g with files carrying DOS names, slack
// after their data, deleted files whose data still sits in free clusters and
// a directory with many entries. Afterwards every free cluster (found
// through $Bitmap read by icat) holds the fill, index-block and record tails
// read back zero, every file keeps its ntfscat MD5, ntfsfix -n accepts the
// volume, ntfsls lists the same tree, and the statistics agree with counts
// taken from the raw $MFT.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "fslib/ntfsdir.h"
#include "wholefile.h"
#include "fslib/ntfsfile.h"
#include "digest_filter.h"
#include "maint_test_util.h"
#include "ntfs_fuse_fixture.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kCluster = 4096;

const char* const kFiles[] = {"slack.bin", "Long File Name.txt", "ABC.TXT", "Some Directory/Data File.bin",
                              "many/entry_with_a_rather_long_name_0002.txt", "many/entry_with_a_rather_long_name_0300.txt"};

void FillA5(uint8_t* buffer, uint64_t bytes) { std::memset(buffer, 0xA5, bytes); }

class NtfsWipe : public ntfstest::NtfsFuseFilled {
protected:
    void SetUp() override {
        NtfsFuseFilled::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!testsupport::HaveTool("setfattr")) GTEST_SKIP() << "setfattr is not installed";
        Make(24, kCluster, [&] {
            const std::string script =
                "cd " + Quote(mnt) +
                " && mkdir many && for i in $(seq -w 1 400); do echo \"entry $i\" > many/entry_with_a_rather_long_name_0$i.txt; done"
                " && for i in $(seq -w 1 2 400); do rm many/entry_with_a_rather_long_name_0$i.txt; done"
                " && head -c 3000000 /dev/urandom > gone.bin && head -c 700000 /dev/urandom > gone2.bin"
                " && head -c 8192 /dev/urandom > slack.bin && truncate -s 5000 slack.bin"
                " && echo hello > 'Long File Name.txt'"
                " && setfattr -n system.ntfs_dos_name -v 'LONGFI~1.TXT' 'Long File Name.txt'"
                " && echo x > ABC.TXT && setfattr -n system.ntfs_dos_name -v ABC.TXT ABC.TXT"
                " && mkdir 'Some Directory' && setfattr -n system.ntfs_dos_name -v 'SOMEDI~1' 'Some Directory'"
                " && head -c 200000 /dev/urandom > 'Some Directory/Data File.bin'"
                " && setfattr -n system.ntfs_dos_name -v 'DATAFI~1.BIN' 'Some Directory/Data File.bin'"
                " && sync -f . && rm gone.bin gone2.bin";
            ASSERT_EQ(RunCommand("(" + script + ") >/dev/null 2>&1"), 0);
        });
    }
    // Mounts with the given options (the own journal or not).
    void MountWith(uint64_t options) {
        vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
        ASSERT_NE(vol, nullptr);
        api::IDeviceRWBlock* list[1] = {device ? device : dev.get()};
        uint64_t flags = 0;
        ASSERT_EQ(vol->Init(list, 1, options, &flags), api::OK);
    }
    api::status_t Wipe(uint8_t options, FsWipeStats* stats, api::IMessage* sink = nullptr, NtfsWipeFill fill = nullptr) {
        uint8_t in[24] = {};
        const auto address = reinterpret_cast<uintptr_t>(sink);
        std::memcpy(in, &address, sizeof(address));
        in[8] = options;
        const auto callback = reinterpret_cast<uintptr_t>(fill);
        std::memcpy(in + 16, &callback, sizeof(callback));
        uint64_t returned = 7;
        const api::status_t st = vol->IoControl(32, in, sizeof(in), stats, stats ? sizeof(*stats) : 0, &returned);
        EXPECT_EQ(returned, 0u);
        return st;
    }
    std::map<std::string, std::string> Sums() {
        std::map<std::string, std::string> sums;
        for (const char* name : kFiles) {
            std::string out;
            EXPECT_EQ(testsupport::RunHashing("ntfscat " + Quote(path) + " " + Quote(name) + " 2>/dev/null | md5sum", &out), 0) << name;
            sums[name] = out.substr(0, 32);
        }
        return sums;
    }
    std::string Listing() { return Tool("ntfsls -R -a -l " + Quote(path) + " | sort"); }
    // The tree by DOS names where a file has one.
    std::string DosListing() { return Tool("ntfsls -R -x " + Quote(path)); }
    Bytes Image() {
        return testsupport::ReadWhole<Bytes>(path);
    }
    Bytes Icat(const std::string& what) {
        const std::string out = (dir / "icat.out");
        EXPECT_EQ(RunCommand("icat " + Quote(path) + " " + what + " > " + Quote(out)), 0) << what;
        return testsupport::ReadWhole<Bytes>(out);
    }
    uint64_t Clusters(const Bytes& img) { return (img.size() - 512) / kCluster; }
    // Free clusters by $Bitmap (icat), and how many of them do not hold only
    // byte value (those in *other when given).
    std::pair<uint64_t, uint64_t> FreeClusters(uint8_t value, std::vector<uint64_t>* other = nullptr) {
        const Bytes img = Image(), bitmap = Icat("6");
        uint64_t free = 0, differing = 0;
        const Bytes want(kCluster, value);
        for (uint64_t c = 0; c < Clusters(img); ++c) {
            if (c / 8 >= bitmap.size() || (bitmap[c / 8] >> (c % 8) & 1)) continue;
            ++free;
            if (std::memcmp(img.data() + c * kCluster, want.data(), kCluster) == 0) continue;
            ++differing;
            if (other) other->push_back(c);
        }
        return {free, differing};
    }
    // Whether a record holds a DOS or combined $FILE_NAME.
    static bool HasDosName(const uint8_t* r) {
        for (uint32_t at = NtfsGet16(r + NTFS_REC_FIRST_ATTR); at + 24 <= 1024;) {
            const uint32_t type = NtfsGet32(r + at), length = NtfsGet32(r + at + 4);
            if (type == 0xFFFFFFFF || length < 24 || at + length > 1024) break;
            if (type == 0x30 && !r[at + 8] && (r[at + NtfsGet16(r + at + 20) + NTFS_FN_NAMESPACE] & NTFS_NS_DOS))
                return true;
            at += length;
        }
        return false;
    }
    struct MftCount {
        uint64_t bases = 0;    // base records in use at 16 and above
        uint64_t slack = 0;    // records in use with non-zero slack
        uint64_t dosNamed = 0; // base records at 16 and above with a DOS name
    };
    // Counted in the raw $MFT read by icat.
    MftCount MftCounts() {
        Bytes mft = Icat("0");
        const Bytes bitmap = Icat("0-176");
        constexpr uint32_t kRecord = 1024;
        MftCount n;
        for (uint64_t i = 0; (i + 1) * kRecord <= mft.size(); ++i) {
            if (i / 8 >= bitmap.size() || !(bitmap[i / 8] >> (i % 8) & 1)) continue;
            uint8_t* r = mft.data() + i * kRecord;
            if (NtfsGet32(r) != NTFS_FILE_SIGNATURE || !ntfstest::UndoFixup(r, kRecord)) continue;
            if (!(NtfsGet16(r + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
            if (i >= 16 && NtfsGet64(r + NTFS_REC_BASE) == 0) {
                ++n.bases;
                n.dosNamed += HasDosName(r);
            }
            const uint32_t used = NtfsGet32(r + NTFS_REC_USED);
            bool dirty = false;
            for (uint32_t k = used; k < kRecord && !dirty; ++k) dirty = r[k] != 0;
            n.slack += dirty;
        }
        return n;
    }
    // In-use blocks of a directory's $I30 whose tail after the entries is not zero.
    uint64_t DirtyIndexTails(const std::string& inode) {
        Bytes blocks = Icat(inode + "-160");
        const Bytes bitmap = Icat(inode + "-176");
        uint64_t dirty = 0;
        for (uint64_t b = 0; (b + 1) * 4096 <= blocks.size(); ++b) {
            if (b / 8 >= bitmap.size() || !(bitmap[b / 8] >> (b % 8) & 1)) continue;
            uint8_t* block = blocks.data() + b * 4096;
            EXPECT_TRUE(ntfstest::UndoFixup(block, 4096));
            const uint32_t used = NtfsGet32(block + 0x18 + 4), allocated = NtfsGet32(block + 0x18 + 8);
            bool nonzero = false;
            for (uint32_t k = 0x18 + used; k < 0x18 + allocated && k < 4096; ++k) nonzero = nonzero || block[k] != 0;
            dirty += nonzero;
        }
        return dirty;
    }
    std::string Inode(const std::string& name) {
        std::string out = Tool("ifind -n " + Quote(name) + " " + Quote(path));
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    // The file's last cluster past its 5000 bytes, read through icat -s (slack included).
    bool SlackZero() {
        const Bytes bytes = Icat("-s " + Inode("/slack.bin"));
        if (bytes.size() < 8192) return false;
        for (size_t k = 5000; k < 8192; ++k)
            if (bytes[k]) return false;
        return true;
    }

    // The whole scenario: DOS names, free clusters and tails, checked from outside.
    void WipeAll(uint64_t mountOptions) {
        const auto sums = Sums();
        const std::string listing = Listing();
        const std::string dos = DosListing();
        for (const char* name : {"LONGFI~1.TXT", "SOMEDI~1", "DATAFI~1.BIN"})
            ASSERT_NE(dos.find(name), std::string::npos) << dos;
        const auto [free, stale] = FreeClusters(0);
        EXPECT_GT(stale, 100u) << "the deleted files left data in free clusters";
        const MftCount before = MftCounts();
        const uint64_t bases = before.bases;
        // The four files given DOS names, and the metafiles of $Extend with combined names.
        EXPECT_GE(before.dosNamed, 4u);
        EXPECT_FALSE(SlackZero());
        const std::string many = Inode("/many");
        EXPECT_GT(DirtyIndexTails(many), 0u);

        // DOS names first, on their own: only the names change.
        MountWith(mountOptions);
        const bool journal = vol->IsJournalActive();
        FsWipeStats names{};
        ASSERT_EQ(Wipe(NTFS_WIPE_DOS_NAMES, &names), api::OK);
        EXPECT_EQ(names.namesExamined, bases);
        EXPECT_EQ(names.namesRemoved, before.dosNamed);
        EXPECT_EQ(names.freeClusters + names.slackRecords + names.indexBlocks + names.unusedAttributes, 0u);
        Unmount();
        ExpectClean();
        EXPECT_EQ(FreeClusters(0).second, stale);
        // Records that lost a name hold its bytes past their end now.
        const MftCount named = MftCounts();
        EXPECT_EQ(named.dosNamed, 0u);
        const uint64_t slackRecords = named.slack;
        EXPECT_GE(slackRecords, 4u);

        MountWith(mountOptions);
        EXPECT_EQ(vol->IsJournalActive(), journal);
        mainttest::RecordingSink sink;
        FsWipeStats stats{};
        ASSERT_EQ(Wipe(NTFS_WIPE_TAILS | NTFS_WIPE_FREE | NTFS_WIPE_DOS_NAMES, &stats, &sink), api::OK);
        EXPECT_EQ(vol->IsJournalActive(), journal);
        EXPECT_EQ(stats.freeClusters, free);
        EXPECT_EQ(stats.namesExamined, bases);
        EXPECT_EQ(stats.namesRemoved, 0u);
        EXPECT_EQ(stats.slackRecords, slackRecords);
        EXPECT_GT(stats.indexBlocks, 0u);
        EXPECT_GT(stats.unusedAttributes, 0u);
        for (const char* text : {"Removing short names...", "Clearing free clusters ...", "Wiping files and directories tails..."})
            EXPECT_NE(std::find(sink.totals.begin(), sink.totals.end(), text), sink.totals.end()) << text;
        std::string printed;
        for (const auto& l : sink.lines) printed += l + "\n";
        EXPECT_TRUE(sink.lines.empty()) << printed;
        // Everything is zero now: a second wipe finds no tail to change.
        FsWipeStats again{};
        ASSERT_EQ(Wipe(NTFS_WIPE_TAILS, &again), api::OK);
        EXPECT_EQ(again.namesExamined, 0u);
        EXPECT_EQ(again.slackRecords, 0u);
        EXPECT_EQ(again.indexBlocks, 0u);
        EXPECT_EQ(again.freeClusters, 0u);
        Unmount();

        ExpectClean();
        EXPECT_EQ(FreeClusters(0), std::make_pair(free, uint64_t{0}));
        EXPECT_EQ(MftCounts().slack, 0u);
        EXPECT_TRUE(SlackZero());
        EXPECT_EQ(DirtyIndexTails(many), 0u);
        EXPECT_EQ(DirtyIndexTails("5"), 0u);
        EXPECT_EQ(Sums(), sums);
        EXPECT_EQ(Listing(), listing);
        // The DOS names are gone, the long names stay.
        const std::string after = DosListing() + Tool("fls -r " + Quote(path));
        for (const char* gone : {"LONGFI~1.TXT", "SOMEDI~1", "DATAFI~1.BIN"})
            EXPECT_EQ(after.find(gone), std::string::npos) << after;
        for (const char* kept : {"Long File Name.txt", "ABC.TXT", "Some Directory", "Data File.bin"})
            EXPECT_NE(after.find(kept), std::string::npos) << after;
    }

    api::IDeviceRWBlock* device = nullptr;
};

TEST_F(NtfsWipe, DosNamesFreeClustersAndTailsAreWipedAndTheTreeStays) { WipeAll(0); }

TEST_F(NtfsWipe, TheOwnJournalIsSuspendedWhileFreeClustersAreWritten) { WipeAll(NTFS_MOUNT_OWN_JOURNAL); }

TEST_F(NtfsWipe, TheFillCallbackFillsFreeClustersAndOptionsChooseTheSteps) {
    const auto sums = Sums();
    const auto [free, stale] = FreeClusters(0xA5);
    EXPECT_EQ(stale, free);
    MountWith(0);
    FsWipeStats stats{};
    ASSERT_EQ(Wipe(NTFS_WIPE_FREE, &stats, nullptr, FillA5), api::OK);
    EXPECT_EQ(stats.freeClusters, free);
    EXPECT_EQ(stats.namesExamined + stats.slackRecords + stats.indexBlocks + stats.unusedAttributes, 0u);
    Unmount();
    EXPECT_EQ(FreeClusters(0xA5), std::make_pair(free, uint64_t{0}));
    EXPECT_FALSE(SlackZero());
    EXPECT_NE(DosListing().find("LONGFI~1.TXT"), std::string::npos);
    EXPECT_EQ(Sums(), sums);
    ExpectClean();
}

// A device refusing writes in one range: every other free cluster is still
// wiped, the range is reported and the wipe answers the device's failure.
TEST_F(NtfsWipe, AFailedWriteIsReportedAfterTheRestIsWiped) {
    const Bytes img = Image(), bitmap = Icat("6");
    uint64_t target = 0;
    for (uint64_t c = Clusters(img) / 2; c < Clusters(img) && !target; ++c)
        if (!(bitmap[c / 8] >> (c % 8) & 1)) target = c;
    ASSERT_NE(target, 0u);
    ntfstest::FailingRange failing(dev.get(), target * kCluster, (target + 1) * kCluster, true);
    device = &failing;
    MountWith(0);
    mainttest::RecordingSink sink;
    FsWipeStats stats{};
    EXPECT_EQ(Wipe(NTFS_WIPE_FREE | NTFS_WIPE_TAILS, &stats, &sink), api::ERR_WRITE);
    bool reported = false;
    for (const auto& l : sink.lines) reported = reported || l.rfind("Can't wipe range [0x", 0) == 0;
    EXPECT_TRUE(reported);
    Unmount();
    // Only the piece holding the refused cluster (at most one buffer: 8 MiB and a cluster) kept its bytes.
    std::vector<uint64_t> stale;
    FreeClusters(0, &stale);
    ASSERT_FALSE(stale.empty());
    EXPECT_LE(stale.front(), target);
    EXPECT_GE(stale.back(), target);
    EXPECT_LE(stale.back() - stale.front(), (8u << 20) / kCluster);
    EXPECT_TRUE(SlackZero());
    ExpectClean();
}

TEST_F(NtfsWipe, AnOpenFileRefusesTheWipeWithoutWriting) {
    MountWith(0);
    CFile* file = nullptr;
    ASSERT_EQ(vol->GetRoot()->OpenFile(api::ENC_UTF8, "slack.bin", 9, &file), api::OK);
    const size_t writes = dev->writes.size();
    mainttest::RecordingSink sink;
    EXPECT_EQ(Wipe(NTFS_WIPE_FREE | NTFS_WIPE_TAILS | NTFS_WIPE_DOS_NAMES, nullptr, &sink), api::ERR_USERBREAK);
    EXPECT_EQ(dev->writes.size(), writes);
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.front(), "This operation requires no opened files and/or direcrories.");
    EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
}

} // namespace
