// Shrinking HFS+ volumes of our formatter in place (control codes 33 and
// 34): files beyond the new end move below it and read the same through
// sleuthkit and fshfsinfo, the alternate header sits at the new end, and
// our checker finds the shrunk volume clean.
#include <gtest/gtest.h>
#include "fslib/emptymessage.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <algorithm>
#include <map>
#include "fslib/chkhfs.h"
#include "fslib/hfshrink.h"
#include "hfs_fresh_volume.h"
#include "hfs_spread_volume.h"

namespace {

using namespace VORN;
using hfstest::kMiB;

class HfsShrink : public hfstest::FreshVolume {
protected:
    api::status_t Shrink(uint64_t bytes, uint64_t options, api::IMessage* sink = nullptr) {
        const HfsShrinkRequest r{reinterpret_cast<uintptr_t>(sink), options, bytes};
        return fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr);
    }
    uint64_t Query(uint64_t options) {
        uint64_t size = 0, returned = 0;
        EXPECT_EQ(fs->IoControl(VORN::FSCTL_SHRINK_QUERY, &options, sizeof options, &size, sizeof size, &returned), api::OK);
        EXPECT_EQ(returned, 8u);
        return size;
    }
    HfsVolumeHeader Header(uint64_t at = 1024) {
        testsupport::FileDisk device(path, 512, false);
        uint8_t raw[512];
        EXPECT_EQ(device.ReadBytes(&at, raw, sizeof raw, 0), api::OK);
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, raw);
        return vh;
    }
    // The image cut to the volume's size, as a resized partition would be.
    void CutImage(uint64_t bytes) { ASSERT_EQ(::truncate(path.c_str(), off_t(bytes)), 0); }
    uint32_t CheckState(std::string* lines = nullptr) {
        testsupport::FileDisk device(path, 512, false);
        core::TMemMgr local{nullptr, 0};
        mainttest::RecordingSink sink;
        FsCheckResult result{};
        EXPECT_EQ(CheckHfs(&local, &device, nullptr, nullptr, &sink, nullptr, nullptr, &result), api::OK);
        if (lines)
            for (const auto& l : sink.lines) *lines += l + "\n";
        return result.status;
    }
    // Every file's content by path through sleuthkit's fls and icat.
    std::map<std::string, std::string> Sleuth() {
        std::map<std::string, std::string> out;
        std::string listing;
        if (testsupport::RunCommand("fls -r -p -f hfs " + testsupport::Quote(path), &listing) != 0) return out;
        size_t at = 0;
        while (at < listing.size()) {
            const size_t end = listing.find('\n', at);
            const std::string line = listing.substr(at, end - at);
            at = end == std::string::npos ? listing.size() : end + 1;
            if (line.rfind("r/r ", 0) != 0) continue;
            const size_t colon = line.find(":\t");
            const std::string inode = line.substr(4, colon - 4), name = line.substr(colon + 2);
            if (name.rfind("$", 0) == 0 || name.find("HFS+ Private") != std::string::npos) continue;
            std::string content;
            testsupport::RunCommand("icat -f hfs " + testsupport::Quote(path) + " " + inode, &content);
            out[name] = content;
        }
        return out;
    }
};

// Sizes that change nothing or are refused; the query's answers.
TEST_F(HfsShrink, SizesAndQuery) {
    Create(256 * kMiB, "Sizes");
    const HfsVolumeHeader before = Header();
    EXPECT_EQ(Shrink(256 * kMiB, 0), api::OK);                // same size
    EXPECT_EQ(Shrink(256 * kMiB - 4096, 0), api::OK);         // the alternate reserve only
    EXPECT_EQ(Shrink(32 * kMiB - 4096, 0), api::ERR_INVALIDARG); // below 32 MiB
    EXPECT_EQ(Shrink(300 * kMiB, 0), api::ERR_INVALIDARG);    // growing is not shrinking
    Unmount();
    EXPECT_EQ(Header().totalBlocks, before.totalBlocks);
    Mount();
    // Minimal: the free tail goes; by default 8 MiB stay free; never below 32 MiB.
    const uint64_t minimal = Query(HFS_SHRINK_QUERY_MINIMAL), kept = Query(0);
    EXPECT_LE(minimal, 256 * kMiB);
    EXPECT_GE(minimal, 32 * kMiB);
    EXPECT_EQ(kept, std::max<uint64_t>(32 * kMiB, 256 * kMiB - (uint64_t(fs->Header()->freeBlocks) * 4096 - 8 * kMiB)));
    EXPECT_GE(Query(HFS_SHRINK_QUERY_KEEP_SPECIAL), kept);
    // The fresh volume's trees end near 36 MiB: 48 MiB is free at the tail.
    EXPECT_EQ(Shrink(48 * kMiB, HFS_SHRINK_FAST_ONLY), api::OK);
    Unmount();
    EXPECT_EQ(Header().totalBlocks, 48 * kMiB / 4096);
    CutImage(48 * kMiB);
    EXPECT_EQ(CheckState(), FS_CHECK_CLEAN);
}

// A used block beyond the new end: the fast shrink is refused and changes nothing.
TEST_F(HfsShrink, FastShrinkRefusedWhenTheTailIsUsed) {
    Create(256 * kMiB, "Fast");
    std::vector<hfstest::PlacedFile> files = {{"far", "far away", 0}};
    hfstest::PlaceSpread(fs->GetRoot(), &files, 200 * kMiB);
    mainttest::RecordingSink sink;
    EXPECT_EQ(Shrink(64 * kMiB, HFS_SHRINK_FAST_ONLY, &sink), api::ERR_INVALIDARG);
    EXPECT_TRUE(sink.Has("Some tail clusters are used. Fast shrink is impossible."));
    EXPECT_EQ(fs->Header()->totalBlocks, 256 * kMiB / 4096);
    Unmount();
    EXPECT_EQ(Header().totalBlocks, 256 * kMiB / 4096);
    EXPECT_EQ(CheckState(), FS_CHECK_CLEAN);
}

// Files far beyond the new end move below it: same contents, alternate
// header at the new end and used in the bitmap, checker clean.
TEST_F(HfsShrink, FilesBeyondTheEndMove) {
    Create(512 * kMiB, "Move");
    std::vector<hfstest::PlacedFile> files = {
        {"near", std::string(3 * 4096 + 17, 'n'), 0}, {"mid", std::string(5000, 'm'), 0}, {"far", "far data", 0}};
    hfstest::PlaceSpread(fs->GetRoot(), &files, 140 * kMiB);
    ASSERT_GT(files[2].device, 128 * kMiB);
    mainttest::RecordingSink sink;
    ASSERT_EQ(Shrink(128 * kMiB, HFS_SHRINK_VERBOSE, &sink), api::OK);
    EXPECT_TRUE(sink.Has("HFS+ shrinked successfully.")) << sink.lines.size();
    EXPECT_TRUE(sink.Has("File far."));
    Unmount();
    const HfsVolumeHeader vh = Header();
    EXPECT_EQ(vh.totalBlocks, 128 * kMiB / 4096);
    const HfsVolumeHeader alt = Header(128 * kMiB - 1024);
    EXPECT_EQ(alt.signature, vh.signature);
    EXPECT_EQ(alt.totalBlocks, vh.totalBlocks);
    CutImage(128 * kMiB);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    const auto read = Sleuth();
    for (const auto& f : files) EXPECT_EQ(read.count(f.name) ? read.at(f.name) : "<missing>", f.content) << f.name;
    std::string stat;
    EXPECT_EQ(testsupport::RunCommand("fsstat -f hfs " + testsupport::Quote(path), &stat), 0) << stat;
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo missing";
    for (const auto& f : files) EXPECT_EQ(BodyMd5("/" + f.name), Md5(f.content.data(), f.content.size())) << f.name;
}

// The catalog and attributes files lie beyond 32 MiB on a fresh 256 MiB
// volume: shrinking to 32 MiB moves them, and the trees read on.
TEST_F(HfsShrink, SpecialFilesMove) {
    Create(256 * kMiB, "Special");
    CDir* sub = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "sub", 3, &sub), api::OK);
    std::vector<hfstest::PlacedFile> files;
    for (int i = 0; i < 40; i++) files.push_back({"f" + std::to_string(i), std::string(100 + i * 37, char('a' + i % 26)), 0});
    for (auto& f : files) hfstest::WriteFileAt(sub, f.name, f.content, &f.device);
    ASSERT_EQ(sub->SetEa("user.note", 9, "kept", 4, 0), api::OK);
    ASSERT_EQ(sub->Flush(1), api::OK);
    const uint32_t catalogStart = fs->Header()->catalogFile.extents[0].startBlock;
    ASSERT_GT(catalogStart + fs->Header()->catalogFile.extents[0].blockCount, 32 * kMiB / 4096);
    mainttest::RecordingSink sink;
    ASSERT_EQ(Shrink(32 * kMiB, 0, &sink), api::OK);
    EXPECT_LT(fs->Header()->catalogFile.extents[0].startBlock, 32 * kMiB / 4096);
    // The mounted volume reads through the moved trees.
    CDir* again = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "sub", 3, &again), api::OK);
    char value[8] = {};
    uint64_t got = 0;
    EXPECT_EQ(again->GetEa("user.note", 9, value, sizeof value, &got), api::OK);
    EXPECT_EQ(std::string(value, got), "kept");
    ASSERT_EQ(again->Flush(1), api::OK);
    Unmount();
    CutImage(32 * kMiB);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    const auto read = Sleuth();
    for (const auto& f : files) EXPECT_EQ(read.count("sub/" + f.name) ? read.at("sub/" + f.name) : "<missing>", f.content);
}

// An extent crossing the new end that no free run below it can take whole:
// its lower part stays, the rest becomes a new extent in the same record.
TEST_F(HfsShrink, CrossingExtentIsSplit) {
    Create(128 * kMiB, "Split");
    const uint32_t limit = 64 * kMiB / 4096 - 1, blocks = 3900, keep = 3892;
    uint64_t probe = 0;
    hfstest::WriteFileAt(fs->GetRoot(), "probe", "p", &probe);
    const uint64_t low = limit - keep - (probe / 4096 + 1);
    hfstest::ReserveFile(fs->GetRoot(), "low", low * 4096);
    hfstest::PlacedFile cross{"cross", std::string(uint64_t(blocks) * 4096, 0), 0};
    for (size_t i = 0; i < cross.content.size(); i += 4096) cross.content[i] = char('A' + i / 4096 % 26);
    hfstest::WriteFileAt(fs->GetRoot(), cross.name, cross.content, &cross.device);
    const uint32_t start = uint32_t(cross.device / 4096);
    ASSERT_EQ(start, limit - keep);
    hfstest::ReserveFile(fs->GetRoot(), "rest", 8 * kMiB);
    ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "rest", 4, nullptr), api::OK);
    uint32_t largest = 0;
    for (uint32_t b = 0, run = 0; b < limit; b++) {
        run = fs->Bitmap()->IsFree(b, 1) ? run + 1 : 0;
        largest = std::max(largest, run);
    }
    ASSERT_LT(largest, blocks) << "a free run below the new end would take the extent whole";
    ASSERT_GE(largest, blocks - keep);
    ASSERT_EQ(Shrink(64 * kMiB, 0), api::OK);
    Unmount();
    CutImage(64 * kMiB);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    std::string listing, istat;
    ASSERT_EQ(testsupport::RunCommand("fls -f hfs " + testsupport::Quote(path), &listing), 0);
    const size_t at = listing.find(":\tcross");
    ASSERT_NE(at, std::string::npos);
    const size_t from = listing.rfind(' ', at) + 1;
    const std::string inode = listing.substr(from, at - from);
    std::string content;
    ASSERT_EQ(testsupport::RunCommand("icat -f hfs " + testsupport::Quote(path) + " " + inode, &content), 0);
    EXPECT_TRUE(content == cross.content);
    // The record: the kept part where it was, then the moved blocks.
    ASSERT_EQ(testsupport::RunCommand("istat -f hfs " + testsupport::Quote(path) + " " + inode, &istat), 0);
    const size_t kept = istat.find(std::to_string(start) + "-" + std::to_string(limit - 1) + " ");
    ASSERT_NE(kept, std::string::npos) << istat;
    const std::string rest = istat.substr(kept, istat.find('\n', kept) - kept);
    EXPECT_EQ(rest.find(std::to_string(limit)), std::string::npos) << rest;
    EXPECT_NE(rest.find(' '), std::string::npos) << "the moved part is a second extent: " << rest;
}

// A bad-block extent is used in the bitmap but owned by no fork the shrink
// walks: the check refuses the volume before anything moves.
TEST_F(HfsShrink, BadBlocksRefused) {
    Create(256 * kMiB, "Bad");
    std::vector<hfstest::PlacedFile> files = {{"far", "far away", 0}};
    hfstest::PlaceSpread(fs->GetRoot(), &files, 200 * kMiB);
    const uint32_t bad = 10000;
    ASSERT_TRUE(fs->Bitmap()->IsFree(bad, 1));
    HfsExtentKey key{HFS_EXTENT_KEY_MAX, HFS_FORK_DATA, 0, HFS_ID_BAD_BLOCKS, 0};
    HfsExtentDescriptor record[8] = {{bad, 1}};
    ASSERT_EQ(fs->ExtentsTree()->InsertRecord(&key, HFS_ID_BAD_BLOCKS, record, sizeof record), api::OK);
    fs->Bitmap()->MarkUsed(bad, 1);
    ASSERT_EQ(fs->Flush(0), api::OK);
    mainttest::RecordingSink sink;
    EXPECT_EQ(Shrink(64 * kMiB, 0, &sink), api::ERR_INCONSISTENT);
    EXPECT_TRUE(sink.Has("Lost blocks! Run fsck for this volume."));
    EXPECT_EQ(fs->Header()->totalBlocks, 256 * kMiB / 4096);
    Unmount();
    EXPECT_EQ(Header().totalBlocks, 256 * kMiB / 4096);
    const HfsVolumeHeader alt = Header(256 * kMiB - 1024);
    EXPECT_EQ(alt.totalBlocks, 256 * kMiB / 4096);
}

// A journaled volume, mounted with its journal active: the journal moves
// below the new end when it lies beyond, and starts afresh there; with the
// journal told to stay, such a shrink is refused.
TEST_F(HfsShrink, JournaledVolume) {
    HfsFormatOptions options{};
    options.journaled = 1;
    Create(256 * kMiB, "Journal", &options);
    std::vector<hfstest::PlacedFile> files = {{"a", "journaled a", 0}, {"b", std::string(9000, 'b'), 0}};
    hfstest::PlaceSpread(fs->GetRoot(), &files, 80 * kMiB);
    Unmount();
    disk = std::make_unique<testsupport::FileDisk>(path, 512, true);
    fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {disk.get()};
    ASSERT_EQ(fs->Init(devs, 1, HFS_MOUNT_JOURNAL, nullptr), api::OK);
    ASSERT_TRUE(fs->JournalActive());
    const HfsVolumeHeader before = *fs->Header();
    mainttest::RecordingSink sink;
    const uint64_t target = 48 * kMiB;
    ASSERT_EQ(Shrink(target, 0, &sink), api::OK) << (sink.lines.empty() ? "" : sink.lines.back());
    EXPECT_TRUE(sink.Has("Journal is ON."));
    EXPECT_TRUE(fs->JournalActive());
    EXPECT_LT(fs->Header()->journalInfoBlock, target / 4096);
    // The volume goes on working with its journal.
    uint64_t where = 0;
    hfstest::WriteFileAt(fs->GetRoot(), "after", "written after the shrink", &where);
    files.push_back({"after", "written after the shrink", where});
    Unmount();
    EXPECT_EQ(Header().totalBlocks, target / 4096);
    EXPECT_NE(Header().attributes & HFS_ATTR_JOURNALED, 0u);
    CutImage(target);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    (void)before;
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    const auto read = Sleuth();
    for (const auto& f : files) EXPECT_EQ(read.count(f.name) ? read.at(f.name) : "<missing>", f.content) << f.name;
}

// Mounted without its journal: the moved journal is marked for a fresh
// start, which the next mount with the journal makes.
TEST_F(HfsShrink, JournaledVolumeMountedWithoutJournal) {
    HfsFormatOptions options{};
    options.journaled = 1;
    Create(256 * kMiB, "Closed", &options);
    ASSERT_FALSE(fs->JournalActive());
    std::vector<hfstest::PlacedFile> files = {{"x", "closed journal", 0}};
    hfstest::PlaceSpread(fs->GetRoot(), &files, 100 * kMiB);
    mainttest::RecordingSink sink;
    ASSERT_EQ(Shrink(48 * kMiB, 0, &sink), api::OK);
    EXPECT_TRUE(sink.Has("Journal is OFF."));
    Unmount();
    CutImage(48 * kMiB);
    EXPECT_EQ(CheckState(), FS_CHECK_CLEAN);
    disk = std::make_unique<testsupport::FileDisk>(path, 512, true);
    fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {disk.get()};
    ASSERT_EQ(fs->Init(devs, 1, HFS_MOUNT_JOURNAL, nullptr), api::OK);
    EXPECT_TRUE(fs->JournalActive());
    uint64_t where = 0;
    hfstest::WriteFileAt(fs->GetRoot(), "y", "through the fresh journal", &where);
    Unmount();
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
}

TEST_F(HfsShrink, JournalMustStay) {
    HfsFormatOptions options{};
    options.journaled = 1;
    Create(256 * kMiB, "Stay", &options);
    const uint32_t info = fs->Header()->journalInfoBlock;
    mainttest::RecordingSink sink;
    // Below the journal's info block the journal would have to move.
    const uint64_t below = std::max<uint64_t>(32 * kMiB, (uint64_t(info) * 4096) & ~(kMiB - 1));
    if (info * 4096ull <= 32 * kMiB) GTEST_SKIP() << "the journal lies within the first 32 MiB";
    EXPECT_EQ(Shrink(below, HFS_SHRINK_KEEP_JOURNAL, &sink), api::ERR_INVALIDARG);
    EXPECT_TRUE(sink.Has("Can't shrink 'cause journal file should be moved."));
}

// Answers every question yes and keeps what was asked.
class YesSink final : public VORN::CEmptyMessage {
public:
    std::vector<std::string> asked;
    uint32_t Ask(uint32_t, const char* fmt, ...) override {
        asked.push_back(fmt);
        return api::MSG_ANSWER_YES;
    }
    void Release() override {}
};

// A full extent record whose last extent crosses the new end and fits in
// no free run: after a yes the whole fork is rebuilt, the moved part going
// to an overflow record; without a sink the shrink stops unchanged.
TEST_F(HfsShrink, FullRecordGoesTheUnsafeWay) {
    Create(128 * kMiB, "Unsafe");
    const uint32_t limit = 64 * kMiB / 4096 - 1, big = 3900, keep = 3892;
    CFile* u = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "u", 1, &u), api::OK);
    std::string content;
    auto append = [&](uint32_t blocks) {
        std::string part(uint64_t(blocks) * 4096, 0);
        for (size_t i = 0; i < part.size(); i += 512) part[i] = char('a' + (content.size() + i) / 4096 % 26);
        const uint64_t at = content.size();
        uint64_t done = 0;
        ASSERT_EQ(u->Write(&at, &done, part.data(), part.size()), api::OK);
        content += part;
    };
    for (int i = 0; i < 7; i++) {
        append(1);
        uint64_t spacer = 0;
        hfstest::WriteFileAt(fs->GetRoot(), "s" + std::to_string(i), "s", &spacer);
    }
    uint64_t probe = 0;
    hfstest::WriteFileAt(fs->GetRoot(), "probe", "p", &probe);
    hfstest::ReserveFile(fs->GetRoot(), "low", (limit - keep - (probe / 4096 + 1)) * 4096);
    append(big);
    FsMapInfo map{};
    const uint64_t lastAt = content.size() - 4096, one = 4096;
    ASSERT_EQ(u->GetMap(&lastAt, &one, 0, &map), api::OK);
    ASSERT_GE(uint64_t(map.deviceOffset) / 4096, limit);
    ASSERT_EQ(u->Flush(1), api::OK);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    ASSERT_EQ(fs->LookupName(HFS_ID_ROOT_FOLDER, api::ENC_UTF8, "u", 1, &rec, &key), api::OK);
    ASSERT_NE(rec.file.dataFork.extents[7].blockCount, 0u) << "the record must be full";
    EXPECT_EQ(Shrink(64 * kMiB, 0, nullptr), api::ERR_USERBREAK); // no sink: no
    EXPECT_EQ(fs->Header()->totalBlocks, 128 * kMiB / 4096);
    YesSink yes;
    ASSERT_EQ(Shrink(64 * kMiB, 0, &yes), api::OK);
    ASSERT_EQ(yes.asked.size(), 1u);
    EXPECT_EQ(yes.asked[0], "There are no free continues space to perform safe shrinking\nDo you want to shrink unsafe?");
    Unmount();
    CutImage(64 * kMiB);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    const auto read = Sleuth();
    EXPECT_TRUE(read.count("u") && read.at("u") == content);
}

// An attribute whose value lives in its own extents beyond the new end
// moves too: its owner reads the same value afterwards.
TEST_F(HfsShrink, AttributeForkMoves) {
    Create(256 * kMiB, "Attr");
    hfstest::ReserveFile(fs->GetRoot(), "filler", 150 * kMiB);
    CDir* dir = nullptr;
    ASSERT_EQ(fs->GetRoot()->CreateDir(api::ENC_UTF8, "owner", 5, &dir), api::OK);
    std::string value(64 * 1024, 0);
    for (size_t i = 0; i < value.size(); i++) value[i] = char(i * 7 % 251);
    ASSERT_EQ(dir->SetEa("user.big", 8, value.data(), value.size(), 0), api::OK);
    ASSERT_EQ(dir->Flush(1), api::OK);
    ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "filler", 6, nullptr), api::OK);
    ASSERT_EQ(fs->Flush(0), api::OK);
    ASSERT_FALSE(fs->Bitmap()->IsFree(64 * kMiB / 4096, 256 * kMiB / 4096 - 64 * kMiB / 4096 - 1))
        << "the attribute's value must lie beyond the new end";
    mainttest::RecordingSink sink;
    ASSERT_EQ(Shrink(64 * kMiB, 0, &sink), api::OK) << (sink.lines.empty() ? "" : sink.lines.back());
    Unmount();
    CutImage(64 * kMiB);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    Mount();
    CDir* again = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "owner", 5, &again), api::OK);
    std::string back(value.size(), 0);
    uint64_t got = 0;
    EXPECT_EQ(again->GetEa("user.big", 8, back.data(), back.size(), &got), api::OK);
    EXPECT_EQ(got, value.size());
    EXPECT_TRUE(back == value);
    ASSERT_EQ(again->Flush(1), api::OK);
}

// A stop asked for at any point ends the shrink with the user-break
// status and the volume whole at its size; what moved stays moved, and the
// next try goes on from there until the shrink is done.
TEST_F(HfsShrink, StopAtEveryPointKeepsTheVolumeWhole) {
    Create(256 * kMiB, "Stop");
    std::vector<hfstest::PlacedFile> files;
    for (int i = 0; i < 4; i++) files.push_back({"f" + std::to_string(i), std::string(40000 + i, char('0' + i)), 0});
    hfstest::PlaceSpread(fs->GetRoot(), &files, 50 * kMiB);
    int stops = 0;
    for (int after = 0; after < 1000; after++) {
        mainttest::RecordingSink sink;
        sink.breakAfter = after;
        const api::status_t st = Shrink(64 * kMiB, 0, &sink);
        if (st == api::OK) break;
        ASSERT_EQ(st, api::ERR_USERBREAK) << after;
        ASSERT_EQ(fs->Header()->totalBlocks, 256 * kMiB / 4096);
        stops++;
        Unmount();
        std::string lines;
        ASSERT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << "stopped at poll " << after << "\n" << lines;
        Mount();
    }
    EXPECT_GT(stops, 4);
    EXPECT_EQ(fs->Header()->totalBlocks, 64 * kMiB / 4096);
    Unmount();
    CutImage(64 * kMiB);
    std::string lines;
    EXPECT_EQ(CheckState(&lines), FS_CHECK_CLEAN) << lines;
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    const auto read = Sleuth();
    for (const auto& f : files) EXPECT_EQ(read.count(f.name) ? read.at(f.name) : "<missing>", f.content) << f.name;
}

} // namespace
