// MFT compaction (code 155) and the copy of $MFT into fewer runs (code 158)
// on volumes filled through ntfs-3g: the tree, the contents, object ids and
// reparse points survive as ntfsfix, ntfsls, ntfscat, fls and istat read them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "fslib/ntfsfile.h"
#include "fslib/ntfssecure.h"
#include "maint_test_util.h"
#include "ntfs_fuse_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// Runs the MFT through two volume control codes and judges the result from outside the driver. A
// test fills an image through ntfs-3g, notes what the tools read from it, calls Mount, sends the
// code with IoControl and then compares again. The tools read the image at path, so checks on a
// result come after Unmount has written it back. The contents map links the two halves: the fill
// steps record there what they wrote and ExpectContents reads it back. Several tests pass the
// address of a message sink inside the input buffer and look up the texts it collected.
constexpr uint8_t kObjectId[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// The same value as the first four bytes of the reparse data set in Fill: 12 00 00 80, read
// little-endian.
constexpr uint32_t kTag = 0x80000012;

// Appends whole copies of the name until the limit is reached, so the result may run a little past
// it. For "keep/k1" the limit is 40 and the text stops at 43 bytes (8 for the prefix, then five
// times 7); for "keep/k0" it is 3000 and the text ends at 3004. The name in the text makes swapped
// files show up as wrong contents.
std::string Content(const std::string& name, int i) {
    // Every third file is too big for its record.
    std::string s = name + ":";
    while (s.size() < (i % 3 == 0 ? 3000u + 17 * i : 40u)) s += name;
    return s;
}

// Adds to the ntfs-3g fixture a tree whose record numbers are spread so that compaction has work
// to do, and helpers that compare the tree before and after.
class NtfsMftCompact : public ntfstest::NtfsFuseFilled {
protected:
    // Early files whose records are freed again, kept files, an object id,
    // a reparse point, a file of many names (attribute list) and a
    // directory made last, so that its record lies above the holes.
    void Fill() {
        // A volume of 16 MiB with 4096-byte clusters. The steps run while ntfs-3g has it mounted
        // at mnt, and their order decides which record numbers the files get.
        Make(16, 4096, [&] {
            RunCommand("mkdir " + Quote(mnt + "/early") + " " + Quote(mnt + "/keep"));
            // These 120 files and their directory take low record numbers, which the removal at
            // the end of the fill turns into 121 free ones. The temporary stream closes at the end
            // of its statement, so the byte is written before the next file is made.
            for (int i = 0; i < 120; ++i) std::ofstream(mnt + "/early/e" + std::to_string(i)) << "x";
            for (int i = 0; i < 40; ++i) {
                const std::string name = "keep/k" + std::to_string(i);
                std::ofstream(mnt + "/" + name) << Content(name, i);
                contents[name] = Content(name, i);
            }
            std::ofstream(mnt + "/keep/oid") << "object";
            contents["keep/oid"] = "object";
            // The hex digits are stored in the order written, so these 16 bytes equal kObjectId,
            // which is later used as the search key.
            RunCommand("setfattr -n system.ntfs_object_id -v 0x0123456789abcdef0123456789abcdef " + Quote(mnt + "/keep/oid"));
            std::ofstream(mnt + "/rp") << "reparse";
            // A reparse buffer: the tag, a data length of 8, two reserved bytes and 8 bytes of
            // data.
            RunCommand("setfattr -n system.ntfs_reparse_data -v 0x12000080080000004142434400000000 " + Quote(mnt + "/rp"));
            std::ofstream(mnt + "/keep/multi") << "many names";
            contents["keep/multi"] = "many names";
            // With the first name this makes 121 names. At 90 bytes or more for a name attribute
            // they cannot share one 1024-byte record, so the file spreads over extension records
            // that compaction must keep tied to their base.
            for (int i = 0; i < 120; ++i)
                link((mnt + "/keep/multi").c_str(), (mnt + "/keep/m" + std::to_string(i)).c_str());
            RunCommand("mkdir -p " + Quote(mnt + "/late/sub"));
            for (int i = 0; i < 20; ++i) {
                const std::string name = "late/c" + std::to_string(i);
                std::ofstream(mnt + "/" + name) << Content(name, i);
                contents[name] = Content(name, i);
            }
            std::ofstream(mnt + "/late/sub/deep") << "deep";
            contents["late/sub/deep"] = "deep";
            // Must come after the late directory is made; freed earlier, the low records could be
            // taken by it and nothing would need to move.
            RunCommand("rm -rf " + Quote(mnt + "/early"));
        });
    }
    // The records 155 reports, in order: before, free before, moved, after, free after.
    std::vector<uint64_t> Compact(api::status_t expect, const void* input = nullptr, uint64_t inputSize = 0) {
        // The five results are 64-bit numbers, 40 bytes together. With another returned size the
        // list stays empty, so callers assert its size before they index it.
        uint8_t out[40] = {};
        uint64_t returned = 0;
        EXPECT_EQ(vol->IoControl(155, input, inputSize, out, sizeof(out), &returned), expect);
        std::vector<uint64_t> stats;
        if (returned == 40)
            for (int i = 0; i < 5; ++i) stats.push_back(NtfsGet64(out + 8 * i));
        return stats;
    }
    // The comparison sits inside EXPECT_TRUE, so a mismatch prints the file's name and not
    // thousands of bytes of data.
    void ExpectContents() {
        for (const auto& [name, data] : contents) EXPECT_TRUE(Tool("ntfscat " + Quote(path) + " /" + name) == data) << name;
    }
    // Lists names without record numbers, so the text can stay equal although records have moved.
    std::string Listing() { return Tool("ntfsls -R -a -p / " + Quote(path)); }

    std::map<std::string, std::string> contents;
};

TEST_F(NtfsMftCompact, MovesEveryRecordBelowTheTargetAndKeepsTheTree) {
    Fill();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat is not installed";
    const std::set<std::string> paths = FlsPaths();
    const std::string listing = Listing();
    // Precondition of the test: the directory has to lie above the freed records, or its move
    // could not be observed.
    const uint32_t lateBefore = ntfstest::RecordOf(path, "late");
    ASSERT_GT(lateBefore, 100u);

    Mount();
    const std::vector<uint64_t> stats = Compact(api::OK);
    ASSERT_EQ(stats.size(), 5u);
    // The number of records in use, and so the first number past a fully packed MFT. With 300
    // records of which 130 are free, the target is 170 and what is in use from 170 up has to move
    // below it.
    const uint64_t target = stats[0] - stats[1];
    EXPECT_GT(stats[1], 100u);
    EXPECT_GT(stats[2], 20u);
    EXPECT_LT(stats[3], stats[0]);
    EXPECT_GE(stats[3], target);
    // A cluster of 4096 bytes holds four 1024-byte records, so fewer than four spare records may
    // remain above the target.
    EXPECT_LT(stats[3], target + 4);
    // Moving a record leaves the number in use unchanged, so what is free afterwards is the new
    // total less the target.
    EXPECT_EQ(stats[4], stats[3] - target);
    // $O and $R name the moved files by their new numbers.
    uint64_t reference = 0;
    ASSERT_NE(vol->GetObjIdIndex(), nullptr);
    ASSERT_EQ(vol->GetObjIdIndex()->Get(kObjectId, &reference), api::OK);
    // A file reference holds the record number in its low 48 bits and a sequence number in the top
    // 16. The cast drops the sequence number.
    const auto oidRecord = static_cast<uint32_t>(reference);
    EXPECT_LT(oidRecord, target);
    Unmount();

    ExpectClean();
    ExpectMirrorEqual();
    EXPECT_EQ(FlsPaths(), paths);
    EXPECT_EQ(Listing(), listing);
    ExpectContents();
    EXPECT_EQ(ntfstest::RecordOf(path, "keep") < target, true);
    const uint32_t late = ntfstest::RecordOf(path, "late");
    EXPECT_LT(late, target);
    // Being below the target is not enough: the number must also differ from the old one, which
    // shows that the directory really moved.
    EXPECT_NE(late, lateBefore);
    // The children of the moved directory name it as their parent.
    const std::string fls = Tool("fls " + Quote(path) + " " + std::to_string(late));
    std::smatch m;
    // Takes the record number of c0 from the fls line for its data attribute (type 128). The
    // newline after the name keeps c0 from matching a longer name.
    ASSERT_TRUE(std::regex_search(fls, m, std::regex(R"(r/r (\d+)-128-\d+:\tc0\n)"))) << fls;
    EXPECT_NE(Tool("istat " + Quote(path) + " " + m[1].str()).find("Parent MFT Entry: " + std::to_string(late)),
              std::string::npos);
    const std::string oid = Tool("ntfsinfo -F /keep/oid " + Quote(path));
    // Here ntfsinfo finds the file by its path, so the directory entry and the $O index must agree
    // on the record number.
    EXPECT_NE(oid.find("Dumping Inode " + std::to_string(oidRecord) + " "), std::string::npos) << oid.substr(0, 200);
    // The bytes of kObjectId printed as a GUID: the first three fields are little-endian, so 01 23
    // 45 67 appears as 67452301, while the last eight bytes keep their order.
    EXPECT_NE(oid.find("67452301-ab89-efcd-0123-456789abcdef"), std::string::npos);
    const std::string rp = Tool("ntfsinfo -F /rp " + Quote(path));
    EXPECT_NE(rp.find("0x80000012"), std::string::npos);

    // The $R entry follows the move too: our mount finds the reparse point by its new number.
    Mount();
    if (HasFatalFailure()) return;
    uint64_t rpId = 0;
    ASSERT_EQ(Root()->GetIdByName(api::ENC_UTF8, "rp", 2, &rpId, 0), api::OK);
    CFileRecord* rpRecord = vol->GetFileRecord(static_cast<uint32_t>(rpId));
    ASSERT_NE(rpRecord, nullptr);
    ASSERT_EQ(rpRecord->Load(static_cast<uint32_t>(rpId)), api::OK);
    // The $R key holds the full reference, so the sequence number is read from the record and put
    // in the top 16 bits. It is read before Release, while the record's buffer is still held.
    const uint64_t rpReference = rpId | uint64_t{NtfsGet16(rpRecord->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    rpRecord->Release();
    bool present = false;
    ASSERT_NE(vol->GetReparseIndex(), nullptr);
    EXPECT_EQ(vol->GetReparseIndex()->Contains(kTag, rpReference, &present), api::OK);
    EXPECT_TRUE(present);
    EXPECT_LT(rpId, target);
}

// Takes the $R entry of a reparse point away before compaction. The run has to end with an error
// at that file, leave it under its old number and still leave a consistent volume, even if other
// records have moved by then.
TEST_F(NtfsMftCompact, MissingReparseEntryStopsAtThatFile) {
    Fill();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::set<std::string> paths = FlsPaths();
    Mount();
    uint64_t rpId = 0;
    ASSERT_EQ(Root()->GetIdByName(api::ENC_UTF8, "rp", 2, &rpId, 0), api::OK);
    CFileRecord* r = vol->GetFileRecord(static_cast<uint32_t>(rpId));
    ASSERT_EQ(r->Load(static_cast<uint32_t>(rpId)), api::OK);
    const uint64_t reference = rpId | uint64_t{NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    r->Release();
    ASSERT_EQ(vol->GetReparseIndex()->Remove(kTag, reference), api::OK);
    mainttest::RecordingSink sink;
    uint8_t input[24] = {};
    // The cast to IMessage comes first because a base class part may lie at another address than
    // the whole object, and the input carries a bare address.
    const auto address = reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink));
    NtfsPut64(input, address);
    input[8] = 3;
    Compact(api::ERR_INCONSISTENT, input, sizeof(input));
    char text[64];
    // The message gives the record number in hexadecimal.
    std::snprintf(text, sizeof(text), "Can't move up record 0x%llx.", static_cast<unsigned long long>(rpId));
    EXPECT_TRUE(sink.Has(text));
    Unmount();
    ExpectClean();
    EXPECT_EQ(FlsPaths(), paths);
    EXPECT_EQ(ntfstest::RecordOf(path, "rp"), rpId);
    ExpectContents();
}

TEST_F(NtfsMftCompact, RefusalsLeaveTheVolumeAlone) {
    Fill();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount();
    const uint32_t late = ntfstest::RecordOf(path, "late");
    // An open file.
    CFile* f = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "rp", 2, &f), api::OK);
    mainttest::RecordingSink sink;
    uint8_t input[24] = {};
    NtfsPut64(input, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)));
    input[8] = 3;
    Compact(api::ERR_FS_BADSTATE, input, sizeof(input));
    EXPECT_TRUE(sink.Has("This operation requires no opened files and/or direcrories."));
    uint64_t returned = 0;
    // Code 158 gets the first 16 bytes of the same input and must refuse for the same open file.
    EXPECT_EQ(vol->IoControl(158, input, 16, nullptr, 0, &returned), api::ERR_FS_BADSTATE);
    // Without this close the next call would be refused for the open file and would not get as far
    // as the question.
    EXPECT_EQ(Root()->CloseFile(f), api::OK);
    // A sink whose question answers 0 stops before anything moves.
    NtfsPut64(input + 16, 1);
    Compact(api::ERR_USERBREAK, input, sizeof(input));
    Unmount();
    EXPECT_EQ(ntfstest::RecordOf(path, "late"), late);
    ExpectClean();
}

// A fresh volume has nothing to move and no free tail.
TEST_F(NtfsMftCompact, FreshVolumeIsLeftAsItIs) {
    Mount();
    mainttest::RecordingSink sink;
    uint8_t input[24] = {};
    NtfsPut64(input, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)));
    input[8] = 3;
    const std::vector<uint64_t> stats = Compact(api::OK, input, sizeof(input));
    ASSERT_EQ(stats.size(), 5u);
    EXPECT_EQ(stats[2], 0u);
    // The total is unchanged, so nothing was cut from the end either.
    EXPECT_EQ(stats[3], stats[0]);
    EXPECT_TRUE(sink.Has("MFT is already compacted!"));
    EXPECT_TRUE(sink.Has("No MFT space to truncate."));
    // One run of $MFT: nothing to copy.
    uint8_t defrag[16] = {};
    NtfsPut64(defrag, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)));
    uint64_t returned = 0;
    EXPECT_EQ(vol->IoControl(158, defrag, sizeof(defrag), nullptr, 0, &returned), api::OK);
    EXPECT_TRUE(sink.Has("$MFT already consists of one fragmnet!"));
    Unmount();
    ExpectClean();
}

// An MFT of no more records than the 24 reserved ones has nothing to compact
// or cut. No volume comes that small from a formatter: the MFT bitmap is
// cut in memory only, and the image is not written back.
TEST_F(NtfsMftCompact, TwentyFourRecordsOrFewerAreLeftAlone) {
    Mount();
    // The limit itself and a value below it.
    for (uint64_t count : {uint64_t{24}, uint64_t{20}}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(vol->GetMftBitmap()->Resize(count), api::OK);
        mainttest::RecordingSink sink;
        uint8_t input[24] = {};
        NtfsPut64(input, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)));
        input[8] = 3;
        EXPECT_EQ(Compact(api::OK, input, sizeof(input)), (std::vector<uint64_t>{count, 0, 0, count, 0}));
        EXPECT_FALSE(sink.Has("MFT is already compacted!"));
        EXPECT_TRUE(sink.totals.empty());
        EXPECT_TRUE(sink.Has("No MFT space to truncate."));
        // Used and free still add up to the count set above, so the call did not resize the
        // bitmap.
        EXPECT_EQ(vol->GetMftBitmap()->GetUsedCount() + vol->GetMftBitmap()->GetFreeCount(), count);
    }
}

// $MFT grown through ntfs-3g while free space lay only in small holes
// between files: many runs. keepFiller leaves the rest of the volume full.
class NtfsMftCopy : public NtfsMftCompact {
protected:
    // Lays 40 files of 200000 bytes (49 clusters each), fills the remaining space and then deletes
    // the even ones, which leaves holes of about 49 clusters. The records of 1500 new files need
    // some 375 clusters, more than one hole offers, so $MFT has to grow in pieces.
    void FillFragmented(bool keepFiller) {
        const std::string big(200000, 'a');
        Make(16, 4096, [&] {
            for (int i = 0; i < 40; ++i) std::ofstream(mnt + "/b" + std::to_string(i)) << big;
            // Runs until the volume is full. The failure of dd at that point is expected, so its
            // result is not looked at.
            RunCommand("dd if=/dev/zero of=" + Quote(mnt + "/filler") + " bs=64k 2>/dev/null");
            for (int i = 0; i < 40; i += 2) unlink((mnt + "/b" + std::to_string(i)).c_str());
            RunCommand("mkdir " + Quote(mnt + "/many"));
            // Empty files use up records and index entries but no data clusters of their own.
            for (int i = 0; i < 1500; ++i) std::ofstream(mnt + "/many/n" + std::to_string(i));
            // Deleted, the filler leaves a large free area for the copy; kept, it leaves little
            // but the remains of the holes.
            if (!keepFiller) unlink((mnt + "/filler").c_str());
        });
        // The odd files border on the holes, so their contents would show clusters overwritten by
        // the copy.
        for (int i = 1; i < 40; i += 2) contents["b" + std::to_string(i)] = big;
    }
    uint64_t MftRuns() { return vol->GetMftFile()->GetDataSlot()->GetRunList()->GetCount(); }
};

TEST_F(NtfsMftCopy, CopiesIntoOneRun) {
    FillFragmented(false);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::set<std::string> paths = FlsPaths();
    Mount();
    // Makes sure the fill really fragmented $MFT, since otherwise a single run at the end would
    // prove nothing.
    ASSERT_GT(MftRuns(), 10u);
    const uint32_t before = vol->GetMftLcn();
    uint64_t returned = 0;
    ASSERT_EQ(vol->IoControl(158, nullptr, 0, nullptr, 0, &returned), api::OK);
    EXPECT_EQ(MftRuns(), 1u);
    uint32_t first = 0;
    ASSERT_TRUE(vol->GetMftFile()->GetDataSlot()->GetFirstLcn(&first));
    // The volume's own idea of where $MFT starts must follow the new run list.
    EXPECT_EQ(vol->GetMftLcn(), first);
    EXPECT_NE(first, before);
    Unmount();
    ExpectClean();
    ExpectMirrorEqual();
    // The boot sector stores the first cluster of $MFT at 0x30, and the next mount starts from
    // there.
    EXPECT_EQ(NtfsGet64(dev->Memory().data() + 0x30), first);
    EXPECT_EQ(FlsPaths(), paths);
    ExpectContents();
    EXPECT_EQ(Lines(Tool("ntfsls -p /many " + Quote(path))).size(), 1500u);
    // Our mount takes the moved $MFT, and the freed clusters serve new data.
    Mount();
    if (HasFatalFailure()) return;
    EXPECT_EQ(MftRuns(), 1u);
}

// With the filler kept there is no free area that would serve better, so the copy is refused with
// a message and the run list stays as it was.
TEST_F(NtfsMftCopy, RefusesAnAreaNoBetterThanBefore) {
    FillFragmented(true);
    if (IsSkipped() || HasFatalFailure()) return;
    Mount();
    const uint64_t runs = MftRuns();
    mainttest::RecordingSink sink;
    uint8_t input[16] = {};
    NtfsPut64(input, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)));
    uint64_t returned = 0;
    EXPECT_EQ(vol->IoControl(158, input, sizeof(input), nullptr, 0, &returned), api::ERR_USERBREAK);
    EXPECT_TRUE(sink.Has("NTFS is too fragmented."));
    EXPECT_EQ(MftRuns(), runs);
    Unmount();
    ExpectClean();
    ExpectContents();
}

} // namespace
