// A shrink of an HFS+ volume whose device fails part of the way, every
// write (or every read) from one point on: the shrink answers the failure
// and the volume stays as it was, at its old size with every file, checked
// clean by us and read the same by fshfsinfo. A shrink that answers success
// leaves the volume at its new size, just as whole.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "fslib/chkhfs.h"
#include "fslib/emptymessage.h"
#include "fslib/hfshrink.h"
#include "fslib/mkhfs.h"
#include "hfs_check_run.h"
#include "hfs_fresh_volume.h"
#include "hfs_spread_volume.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
using hfstest::kMiB;
using hfstest::MemDisk;

// Fails once the journal header write that empties the journal after a
// flush (start == end) once armed; every other write goes through.
class EmptyingHeaderFailDisk : public MemDisk {
public:
    EmptyingHeaderFailDisk() : MemDisk(0) {}
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        if (armed && !fired && (flags & api::RW_FLAG_WRITE_THROUGH) && len >= 24) {
            const auto* p = static_cast<const uint8_t*>(buf);
            if (std::memcmp(p + 8, p + 16, 8) == 0) {
                fired = true;
                return api::ERR_WRITE;
            }
        }
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    bool armed = false, fired = false;
};

// Fails every write, or every read, from the failAt-th one counted on.
class FailDisk : public MemDisk {
public:
    FailDisk() : MemDisk(0) {}
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t flags) override {
        if (counting && failReads && ops++ >= failAt) return api::ERR_READ;
        return MemDisk::ReadBytes(off, buf, len, flags);
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        if (oneShot) {
            if (counting && ops++ == failAt) return api::ERR_WRITE;
        } else if (counting && !failReads && ops++ >= failAt) {
            return api::ERR_WRITE;
        }
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    api::status_t Flush() override {
        if (oneShot) return counting && ops++ == failAt ? api::ERR_WRITE : MemDisk::Flush();
        return counting && !failReads && ops > failAt ? api::ERR_WRITE : MemDisk::Flush();
    }
    bool counting = false, failReads = false;
    bool oneShot = false; // only the failAt-th write or flush fails

    uint64_t ops = 0, failAt = ~0ull;
};

// The image a failing disk left, lent to a second disk for the checks and
// given back after them: the bytes are not copied, and the failing disk
// keeps its storage for the next attempt (a fresh copy of a whole image
// costs more than the shrink it checks).
struct LentImage {
    explicit LentImage(std::vector<uint8_t>* from) : owner(from) { disk.bytes.swap(*from); }
    ~LentImage() { owner->swap(disk.bytes); }
    LentImage(const LentImage&) = delete;
    LentImage& operator=(const LentImage&) = delete;
    MemDisk disk{0};
    std::vector<uint8_t>* owner;
};

constexpr uint32_t kBlock = 1024;
constexpr uint64_t kOld = 48 * kMiB, kNew = 36 * kMiB;

static uint32_t TotalBlocksOnDisk(const std::vector<uint8_t>& b) {
    const uint8_t* p = b.data() + 1024 + 44;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The first line of a check that reports more than blocks held for nothing
// (marked used, owned by no fork, and the header's free count short of
// them); empty when there is none.
static std::string NotALeak(const hfscheck::Run& run) {
    for (const std::string& l : run.sink.lines) {
        const bool info = l.rfind("Type of the filesystem", 0) == 0 || l.rfind("Serial number", 0) == 0 ||
                          l.rfind("Detected ", 0) == 0 || l.rfind("Checking ", 0) == 0;
        const std::string used = " marked as used.";
        const bool heldFree = l.rfind("Free ", 0) == 0 && l.size() > used.size() &&
                              l.compare(l.size() - used.size(), used.size(), used) == 0;
        unsigned was = 0, is = 0;
        const bool count = std::sscanf(l.c_str(), "Fix Free blocks count: %u => %u", &was, &is) == 2 && is > was;
        if (!info && !heldFree && !count) return l;
    }
    return "";
}

class HfsShrinkFail : public ::testing::Test {
protected:
    void TearDown() override { hfstest::ExpectNoLeak(mm); }

    // The smallest shrink there is, to the least size, that still cuts a
    // block of the allocation file (five bitmap blocks to four).
    void Small() {
        oldSize = 36 * kMiB;
        newSize = 32 * kMiB;
        nearGap = 7 * kMiB;
        farGap = 9 * kMiB;
    }

    CFileSystemHfs* Mount(MemDisk* disk, bool journaled) {
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {disk};
        const api::status_t st = fs->Init(devs, 1, journaled ? HFS_MOUNT_JOURNAL : 0, nullptr);
        EXPECT_EQ(st, api::OK);
        if (st) {
            fs->Destroy();
            return nullptr;
        }
        return fs;
    }

    // A fresh volume of oldSize on disk, mounted (nullptr when either fails).
    CFileSystemHfs* FormatAndMount(MemDisk* disk, bool journaled) {
        HfsFormatOptions o{};
        o.journaled = journaled ? 1 : 0;
        o.journalSize = journaled ? 1 << 20 : 0;
        EXPECT_EQ(FormatHfs(&mm, disk, &sm, &time, nullptr, nullptr, 0, kBlock, api::ENC_UTF8, "Cut", 3, nullptr, &o),
                  api::OK);
        return HasFailure() ? nullptr : Mount(disk, journaled);
    }

    // Files spread up to near the new end, the tail free: the shrink checks
    // the volume, then writes the new headers and cuts the allocation file,
    // which is one block longer than the new size needs. With moves, the
    // last file lies beyond the new end and must move below it first.
    // withOutside: fshfsinfo's reading of it kept for comparison.
    void Build(bool journaled, bool moves, bool withOutside = true) {
        MemDisk disk(oldSize);
        CFileSystemHfs* fs = FormatAndMount(&disk, journaled);
        ASSERT_TRUE(fs);
        files = {{"near", std::string(3000, 'n'), 0}, {"mid", std::string(9000, 'm'), 0}, {"far", "far data", 0}};
        hfstest::PlaceSpread(fs->GetRoot(), &files, moves ? farGap : nearGap);
        if (moves) {
            ASSERT_GE(files[2].device, newSize);
        } else {
            ASSERT_GT(files[2].device, 24 * kMiB);
            ASSERT_LT(files[2].device, newSize - kMiB);
        }
        const uint32_t allocBlocks = fs->Header()->allocationFile.totalBlocks;
        EXPECT_GT(allocBlocks, (newSize / kBlock / 8 + kBlock - 1) / kBlock) << "the shrink must cut the allocation file";
        fs->Destroy();
        base = disk.bytes;
        if (withOutside && testsupport::HaveTool("fshfsinfo")) outside = hfscheck::OutsideMd5s(disk);
    }

    // x (four blocks) starts two blocks below the shrink's search limit, y
    // (one block) right after it; the volume's allocation hint names x's
    // first block.
    void BuildCrossing(bool journaled) {
        MemDisk disk(oldSize);
        CFileSystemHfs* fs = FormatAndMount(&disk, journaled);
        ASSERT_TRUE(fs);
        const uint64_t limit = newSize / kBlock - 1;
        uint64_t at = 0;
        hfstest::WriteFileAt(fs->GetRoot(), "fill", std::string(kBlock, 'f'), &at);
        ASSERT_LT(at / kBlock + 2, limit);
        CFile* f = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "fill", 4, &f), api::OK);
        const uint64_t fill = (limit - 2) * kBlock - at, valid = 0;
        ASSERT_EQ(f->SetSize(&fill, nullptr, &valid), api::OK);
        ASSERT_EQ(f->Flush(1), api::OK);
        std::string x(4 * kBlock, '\0');
        for (size_t i = 0; i < x.size(); i++) x[i] = char('a' + i % 23);
        files = {{"x", x, 0}, {"y", "y data", 0}};
        for (auto& p : files) hfstest::WriteFileAt(fs->GetRoot(), p.name, p.content, &p.device);
        ASSERT_EQ(files[0].device, (limit - 2) * kBlock);
        ASSERT_EQ(files[1].device, (limit + 2) * kBlock);
        ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "fill", 4, nullptr), api::OK);
        fs->Destroy();
        api::PutBe32(disk.bytes.data() + 1024 + 52, uint32_t(limit - 2)); // nextAllocation
        base = disk.bytes;
        if (testsupport::HaveTool("fshfsinfo")) outside = hfscheck::OutsideMd5s(disk);
    }

    static std::map<std::string, std::string> BesideJournal(std::map<std::string, std::string> md5) {
        for (auto it = md5.begin(); it != md5.end();)
            it = it->first.rfind("/.journal", 0) == 0 ? md5.erase(it) : std::next(it);
        return md5;
    }

    static std::string ReadAll(CDir* root, const std::string& name) {
        CFile* f = nullptr;
        if (root->OpenFile(api::ENC_UTF8, name.data(), name.size(), &f) != api::OK) return "<missing>";
        uint64_t size = 0, done = 0;
        const uint64_t zero = 0;
        (void)f->GetSize(&size, nullptr, nullptr);
        std::string data(size_t(size), '\0');
        if (size && (f->Read(&zero, &done, data.data(), size) != api::OK || done != size)) data = "<unreadable>";
        (void)f->Flush(1);
        return data;
    }

    // The shrink on a copy of the base image, the device failing from its
    // failAt-th write or read on; the device works again for the close.
    // Returns the shrink's status; *ops: the requests it counted.
    // *cut: the image as the shrink left it, before the close. forGood: the
    // device fails the close's writes too.
    api::status_t Attempt(bool journaled, bool reads, uint64_t failAt, uint64_t* ops,
                          std::vector<uint8_t>* cut = nullptr, bool forGood = false) {
        disk.bytes = base;
        disk.counting = false;
        CFileSystemHfs* fs = Mount(&disk, journaled);
        if (!fs) return api::ERR_FS_BADSTATE;
        disk.ops = 0;
        disk.failAt = failAt;
        disk.failReads = reads;
        disk.counting = true;
        const HfsShrinkRequest r{0, shrinkOptions, newSize};
        const api::status_t st = fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr);
        if (!forGood) disk.counting = false;
        *ops = disk.ops;
        if (cut) *cut = disk.bytes;
        fs->Destroy();
        disk.counting = false;
        return st;
    }

    // The image left: at the size the shrink answered, every file read the
    // same through us and fshfsinfo, the checker clean. On a journaled
    // volume a shrink that fails once its header transaction is committed
    // leaves the new size, which the replay puts home on the partition not
    // yet cut. *shrunk: whether it has the new size.
    void ExpectWhole(bool journaled, bool ok, bool* shrunk) {
        LentImage lent(&disk.bytes);
        MemDisk& image = lent.disk;
        *shrunk = ok;
        if (!ok) {
            // The next mount, on the whole partition.
            CFileSystemHfs* fs = Mount(&image, journaled);
            ASSERT_TRUE(fs);
            *shrunk = fs->Header()->totalBlocks == newSize / kBlock;
            fs->Destroy();
            EXPECT_TRUE(journaled || !*shrunk) << "a failed shrink took effect";
        }
        if (*shrunk) image.bytes.resize(newSize); // as the partition cut after it
        CFileSystemHfs* fs = Mount(&image, journaled);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->Header()->totalBlocks, (*shrunk ? newSize : oldSize) / kBlock);
        for (const auto& f : files) EXPECT_EQ(ReadAll(fs->GetRoot(), f.name), f.content) << f.name;
        fs->Destroy();
        auto run = hfscheck::Check(&image, {});
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
        if (!outside.empty()) {
            auto md5 = hfscheck::OutsideMd5s(image);
            for (auto it = md5.begin(); it != md5.end();)
                it = it->first.rfind("/.journal", 0) == 0 ? md5.erase(it) : std::next(it);
            auto want = outside;
            for (auto it = want.begin(); it != want.end();)
                it = it->first.rfind("/.journal", 0) == 0 ? want.erase(it) : std::next(it);
            EXPECT_EQ(md5, want);
        }
    }

    // Writes failing for good from each request of the shrink on (sampled
    // when the run samples its sweeps), the close's too: the primary header
    // on the device names the new size exactly when the shrink answered
    // success (a journal may hold the new size of a failed shrink, put home
    // by the replay on the partition not yet cut); every file reads the
    // same; the checker finds the volume clean, without a journal (or with
    // one the shrink closed) at most with blocks held for nothing;
    // fshfsinfo reads the same at a few steps.
    void SweepFailingForGood(bool journaled, const std::string& what) {
        uint64_t total = 0;
        ASSERT_EQ(Attempt(journaled, false, ~0ull, &total, nullptr, true), api::OK);
        uint32_t failed = 0, succeeded = 0;
        for (uint64_t k = 0; k < total; k++) {
            if (!testsupport::Picked(size_t(k), size_t(total), 12)) continue;
            SCOPED_TRACE(std::string(journaled ? "journaled, " : "no journal, ") + what +
                         "writes failing for good from " + std::to_string(k) + " of " + std::to_string(total));
            uint64_t ops = 0;
            const api::status_t st = Attempt(journaled, false, k, &ops, nullptr, true);
            (st ? failed : succeeded)++;
            LentImage lent(&disk.bytes);
            MemDisk& image = lent.disk;
            ASSERT_EQ(TotalBlocksOnDisk(image.bytes), (st == api::OK ? newSize : oldSize) / kBlock)
                << "the shrink answered " << std::hex << st;
            CFileSystemHfs* fs = Mount(&image, journaled); // replays the journal on the whole partition
            ASSERT_TRUE(fs);
            const uint32_t blocks = fs->Header()->totalBlocks;
            fs->Destroy();
            if (st == api::OK || !journaled) {
                ASSERT_EQ(blocks, (st == api::OK ? newSize : oldSize) / kBlock);
            }
            // Checked as the partition cut to the volume (the checker takes
            // the alternate header at the device's end).
            if (blocks == newSize / kBlock) image.bytes.resize(newSize);
            fs = Mount(&image, journaled);
            ASSERT_TRUE(fs);
            for (const auto& f : files)
                EXPECT_TRUE(ReadAll(fs->GetRoot(), f.name) == f.content) << f.name << " reads other bytes";
            fs->Destroy();
            auto run = hfscheck::Check(&image, {});
            ASSERT_EQ(run->status, api::OK) << run->Lines();
            if (journaled && !(shrinkOptions & HFS_SHRINK_CLOSE_JOURNAL)) {
                EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
            } else {
                EXPECT_EQ(NotALeak(*run), "") << run->Lines();
            }
            if (run->result.status != FS_CHECK_CLEAN) {
                auto repaired = hfscheck::Check(&image, {0, 0, true});
                ASSERT_EQ(repaired->status, api::OK) << repaired->Lines();
                auto recheck = hfscheck::Check(&image, {});
                EXPECT_EQ(recheck->result.status, FS_CHECK_CLEAN) << run->Lines() << recheck->Lines();
            }
            // fshfsinfo, slow, reads a few of them.
            if (!outside.empty() && (k % std::max<uint64_t>(1, total / 4) == 0 || k + 1 == total)) {
                EXPECT_EQ(BesideJournal(hfscheck::OutsideMd5s(image)), BesideJournal(outside));
            }
            if (HasFailure()) return;
        }
        EXPECT_GT(failed, 0u);
        EXPECT_GT(succeeded, 0u);
    }

    // Mounts d (journaled) and leaves its journal invalid: the header write
    // that empties it after a flush fails once, so the home blocks are
    // written but the header on the device still names the transaction.
    // The file written for it joins files.
    CFileSystemHfs* MountWithJournalLeftInvalid(EmptyingHeaderFailDisk* d) {
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {d};
        // The free count from the header: the shrink reads no bitmap window
        // through the invalid journal before it looks at the journal.
        EXPECT_EQ(fs->Init(devs, 1, HFS_MOUNT_JOURNAL | HFS_MOUNT_HEADER_FREE_COUNT, nullptr), api::OK);
        d->armed = true;
        uint64_t at = 0;
        hfstest::WriteFileAt(fs->GetRoot(), "late", "late data", &at);
        (void)fs->Flush(0);
        EXPECT_TRUE(d->fired) << "no flush emptied the journal";
        d->armed = false;
        files.push_back({"late", "late data", at});
        if (HasFailure()) {
            fs->Destroy();
            return nullptr;
        }
        return fs;
    }

    // fs holds cut mounted again after the refusal (the journal replayed
    // and emptied): the volume shrinks as r asks, every file reads back and
    // the checker finds it clean. Takes fs.
    void ExpectShrinksWhenMountedAgain(CFileSystemHfs* fs, MemDisk* cut, const HfsShrinkRequest& r) {
        EXPECT_EQ(fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr), api::OK);
        fs->Destroy();
        cut->bytes.resize(newSize);
        fs = Mount(cut, true);
        ASSERT_TRUE(fs);
        for (const auto& f : files) EXPECT_EQ(ReadAll(fs->GetRoot(), f.name), f.content) << f.name;
        fs->Destroy();
        auto run = hfscheck::Check(cut, {});
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    std::vector<hfstest::PlacedFile> files;
    std::vector<uint8_t> base;
    uint64_t oldSize = kOld, newSize = kNew, nearGap = 9 * kMiB, farGap = 13 * kMiB;
    uint64_t shrinkOptions = 0;
    std::map<std::string, std::string> outside;
    FailDisk disk;
};

TEST_F(HfsShrinkFail, DeviceFailingFromEachRequestLeavesTheVolumeWhole) {
    const bool haveOutside = testsupport::HaveTool("fshfsinfo");
    struct Case {
        bool journaled, moves;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        const bool journaled = c.journaled;
        Build(journaled, c.moves);
        for (const bool reads : {false, true}) {
            uint64_t total = 0;
            ASSERT_EQ(Attempt(journaled, reads, ~0ull, &total), api::OK);
            ASSERT_GT(total, 0u);
            uint32_t failed = 0;
            uint32_t committed = 0;
            for (uint64_t k = 0; k < total; k++) {
                SCOPED_TRACE(std::string(journaled ? "journaled, " : "no journal, ") + (c.moves ? "moving, " : "") +
                             (reads ? "read " : "write ") +
                             std::to_string(k) + " of " + std::to_string(total) + " failing on");
                uint64_t ops = 0;
                const api::status_t st = Attempt(journaled, reads, k, &ops);
                if (st) failed++;
                bool shrunk = false;
                ExpectWhole(journaled, st == api::OK, &shrunk);
                if (st && shrunk) committed++;
                if (HasFatalFailure() || HasFailure()) return;
            }
            EXPECT_GT(failed, committed);
        }
    }
    if (!haveOutside) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed; checked by us only";
}

// Writes failing for good from each request of the shrink on: what the
// device took is all there is. Without a journal blocks may be held for
// nothing and nothing else: a move's new place marked before the record
// naming it was written, its old place still marked once that record was,
// the new alternate header's block and the allocation file's cut block
// likewise; never a block in use marked free.
TEST_F(HfsShrinkFail, DeviceFailingForGoodHoldsTheSizeAnswered) {
    struct Case {
        bool journaled, moves;
    };
    Small();
    for (const Case c : {Case{false, true}, Case{false, false}, Case{true, false}, Case{true, true}}) {
        Build(c.journaled, c.moves);
        SweepFailingForGood(c.journaled, c.moves ? "moving, " : "");
        if (HasFailure()) return;
    }
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed; checked by us only";
}

// The old place of a move below the new end takes no other file's data
// before the move is durable. x crosses the search limit, y lies right
// after it and the allocation hint names x's first block: x moves low, then
// y's move searches from x's old place. With a journal, y's data went there
// while x's transaction was not yet in the journal: a device failing then
// left x's record naming blocks holding y's data.
TEST_F(HfsShrinkFail, OldPlaceOfAMoveTakesNoDataBeforeTheMoveIsDurable) {
    Small();
    for (const bool journaled : {true, false}) {
        BuildCrossing(journaled);
        SweepFailingForGood(journaled, "crossing, ");
        if (HasFailure()) return;
    }
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed; checked by us only";
}

// A file open through the shrink, its blocks in six runs beyond the new
// end, one allocation failing at each point of the shrink in turn (sampled
// when the run samples its sweeps): once the record naming the new place is
// stored, the open file follows it, also when the memory to note the old
// runs ran out and the shrink fails. A write through it then reads back
// after the close, and no block it or the record names is marked free.
TEST_F(HfsShrinkFail, OpenFileFollowsItsStoredMoveShortOfMemory) {
    Small();
    std::string content;
    {
        MemDisk disk(oldSize);
        CFileSystemHfs* fs = FormatAndMount(&disk, false);
        ASSERT_TRUE(fs);
        uint64_t at = 0;
        hfstest::WriteFileAt(fs->GetRoot(), "fill", std::string(kBlock, 'f'), &at);
        CFile* f = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "fill", 4, &f), api::OK);
        const uint64_t fill = newSize + 8 * kBlock - at, valid = 0;
        ASSERT_EQ(f->SetSize(&fill, nullptr, &valid), api::OK);
        ASSERT_EQ(f->Flush(1), api::OK);
        CFile* frag = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "frag", 4, &frag), api::OK);
        for (int i = 0; i < 6; i++) {
            const std::string part(kBlock, char('A' + i));
            const uint64_t pos = content.size();
            uint64_t done = 0;
            ASSERT_EQ(frag->Write(&pos, &done, part.data(), part.size()), api::OK);
            content += part;
            uint64_t spacer = 0;
            hfstest::WriteFileAt(fs->GetRoot(), "s" + std::to_string(i), "s", &spacer);
            ASSERT_GE(spacer, newSize);
        }
        ASSERT_EQ(frag->Flush(1), api::OK);
        ASSERT_EQ(fs->GetRoot()->Unlink(api::ENC_UTF8, "fill", 4, nullptr), api::OK);
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        ASSERT_EQ(fs->LookupName(HFS_ID_ROOT_FOLDER, api::ENC_UTF8, "frag", 4, &rec, &key), api::OK);
        ASSERT_NE(rec.file.dataFork.extents[5].blockCount, 0u) << "frag must lie in six runs";
        ASSERT_GE(rec.file.dataFork.extents[0].startBlock, newSize / kBlock);
        fs->Destroy();
        base = disk.bytes;
    }
    std::string written(content.size(), '\0');
    for (size_t i = 0; i < written.size(); i++) written[i] = char('a' + i % 19);
    // One shrink with the frag open, allocation failAt of it failing (0:
    // none), then a write through the open file and the close. Returns the
    // shrink's status; *count: the allocations it made. The image keeps its
    // storage from one attempt to the next.
    MemDisk image(0);
    auto verify = [&]() {
        CFileSystemHfs* fs = Mount(&image, false);
        ASSERT_TRUE(fs);
        EXPECT_TRUE(ReadAll(fs->GetRoot(), "frag") == written) << "frag reads other bytes";
        for (int i = 0; i < 6; i++) EXPECT_EQ(ReadAll(fs->GetRoot(), "s" + std::to_string(i)), "s");
        fs->Destroy();
        auto run = hfscheck::Check(&image, {});
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(NotALeak(*run), "") << run->Lines();
    };
    auto attempt = [&](uint64_t failAt, uint64_t* count) {
        image.bytes.assign(base.begin(), base.end());
        unixtest::FailingMemory fm;
        api::status_t st = api::ERR_FS_BADSTATE;
        {
            core::StringManager fsm{&fm, nullptr};
            auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&fm, &fsm, &time, nullptr));
            api::IDeviceRWBlock* devs[1] = {&image};
            EXPECT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
            CFile* frag = nullptr;
            EXPECT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "frag", 4, &frag), api::OK);
            const uint64_t before = fm.allocations;
            fm.failAt = failAt ? before + failAt : 0;
            const HfsShrinkRequest r{0, 0, newSize};
            st = fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr);
            fm.failAt = 0;
            *count = fm.allocations - before;
            const uint64_t zero = 0;
            uint64_t done = 0;
            EXPECT_EQ(frag->Write(&zero, &done, written.data(), written.size()), api::OK);
            EXPECT_EQ(frag->Flush(1), api::OK);
            EXPECT_EQ(fs->Flush(0), api::OK);
            fs->Destroy();
        }
        EXPECT_EQ(fm.live, 0);
        if (st == api::OK) image.bytes.resize(newSize);
        verify();
        return st;
    };
    uint64_t total = 0;
    ASSERT_EQ(attempt(0, &total), api::OK);
    ASSERT_GT(total, 0u);
    uint32_t failed = 0;
    for (uint64_t k = 1; k <= total; k++) {
        if (!testsupport::Picked(size_t(k), size_t(total + 1), 12)) continue;
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total) + " failing");
        uint64_t count = 0;
        if (attempt(k, &count) != api::OK) failed++;
        if (HasFailure()) return;
    }
    EXPECT_GT(failed, 0u);
}

// Asks for a break at its breakAt-th question (0: never); counts them.
class BreakSink final : public CEmptyMessage {
public:
    bool IsBreak(uint8_t) override { return ++asked == breakAt; }
    void Release() override {}
    uint64_t asked = 0, breakAt = 0;
};

// A journaled shrink stopped once the file beyond the new end moved: the
// search limit goes, and the file's old place past it may be taken again,
// but takes no other file's data before the move is durable. A cut right
// after such a write brought back the record naming the old place, which
// then held the other file's bytes.
TEST_F(HfsShrinkFail, StoppedShrinkLeavesTheOldPlaceUntilTheMoveIsDurable) {
    Small();
    Build(true, true, false);
    BreakSink sink;
    const HfsShrinkRequest r{reinterpret_cast<uintptr_t>(&sink), 0, newSize};
    {
        MemDisk whole(0);
        whole.bytes = base;
        CFileSystemHfs* fs = Mount(&whole, true);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr), api::OK);
        fs->Destroy();
    }
    ASSERT_GT(sink.asked, 0u);
    // The last question comes after the last file moved.
    sink.breakAt = sink.asked;
    sink.asked = 0;
    {
        MemDisk image(0);
        image.bytes = base;
        CFileSystemHfs* fs = Mount(&image, true);
        ASSERT_TRUE(fs);
        ASSERT_EQ(fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr), api::ERR_USERBREAK);
        ASSERT_EQ(fs->Header()->totalBlocks, oldSize / kBlock);
        // The next file searches from the far file's old place.
        fs->Header()->nextAllocation = uint32_t(files[2].device / kBlock);
        CFile* late = nullptr;
        ASSERT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, "late", 4, &late), api::OK);
        const std::string data(kBlock, 'L');
        const uint64_t zero = 0, length = data.size();
        uint64_t done = 0;
        ASSERT_EQ(late->Write(&zero, &done, data.data(), data.size()), api::OK);
        MemDisk cut(0);
        cut.bytes = image.bytes; // the power goes now
        FsMapInfo map{};
        EXPECT_EQ(late->GetMap(&zero, &length, 0, &map), api::OK);
        EXPECT_EQ(uint64_t(map.deviceOffset), files[2].device) << "late must take far's old place";
        EXPECT_EQ(late->Flush(1), api::OK);
        fs->Destroy();
        fs = Mount(&cut, true); // replays what the journal on the device holds
        ASSERT_TRUE(fs);
        for (const auto& f : files)
            EXPECT_TRUE(ReadAll(fs->GetRoot(), f.name) == f.content)
                << f.name << " reads other bytes; late's data went to " << map.deviceOffset;
        fs->Destroy();
        auto run = hfscheck::Check(&cut, {});
        ASSERT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    }
}

// A journaled shrink that closes its journal, one write or flush failing
// (sampled when the run samples its sweeps), the device sound again at
// once. A move's old blocks wait for the record naming the new place to
// reach the device, which only a flush without the journal settles: they
// are given back before the journal opens again. They stayed marked used,
// owned by no file, for good.
TEST_F(HfsShrinkFail, ShrinkWithoutItsJournalFailingLeavesNoBlockHeldForNothing) {
    Small();
    Build(true, true);
    shrinkOptions = HFS_SHRINK_CLOSE_JOURNAL;
    disk.oneShot = true;
    uint64_t total = 0;
    ASSERT_EQ(Attempt(true, false, ~0ull, &total), api::OK);
    uint32_t failed = 0;
    for (uint64_t k = 0; k < total; k++) {
        if (!testsupport::Picked(size_t(k), size_t(total), 12)) continue;
        SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(total) + " failing");
        uint64_t ops = 0;
        const api::status_t st = Attempt(true, false, k, &ops);
        if (st) failed++;
        bool shrunk = false;
        ExpectWhole(true, st == api::OK, &shrunk);
        if (HasFailure()) return;
    }
    EXPECT_GT(failed, 0u);
    // Failing for good, the close's writes too: it is not known which
    // records reached the device, and the blocks stay used.
    disk.oneShot = false;
    SweepFailingForGood(true, "closing the journal, ");
    if (outside.empty()) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed; checked by us only";
}

// A single write or flush failing, the device sound again at once: the
// device itself, before any close, holds what the shrink answered, the old
// size on failure and a clean volume at the new size on success.
TEST_F(HfsShrinkFail, SingleFailedRequestLeavesTheDeviceAsAnswered) {
    Build(false, false);
    disk.oneShot = true;
    uint64_t total = 0;
    ASSERT_EQ(Attempt(false, false, ~0ull, &total), api::OK);
    uint32_t failed = 0;
    std::vector<uint8_t> left;
    for (uint64_t k = 0; k < total; k++) {
        SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(total) + " failing");
        uint64_t ops = 0;
        const api::status_t st = Attempt(false, false, k, &ops, &left);
        if (!st) {
            LentImage lent(&left);
            MemDisk& image = lent.disk;
            image.bytes.resize(kNew);
            auto run = hfscheck::Check(&image, {});
            ASSERT_EQ(run->status, api::OK) << run->Lines();
            EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
            continue;
        }
        failed++;
        EXPECT_EQ(TotalBlocksOnDisk(left), kOld / kBlock) << "a failed shrink left the new size on the device";
    }
    EXPECT_GT(failed, 0u);
}

// The header write that empties the journal after a flush fails once, the
// device sound again after it: the home blocks are written, but the header
// on the device still names the transaction, and the journal is invalid for
// the rest of the mount. A shrink that closes the journal must not start on
// it: it wrote without the journal, and a cut before the next commit let
// the replay put the old catalog, bitmap and headers over what it wrote.
// A grow likewise wrote the bitmap past the journal and answered success.
TEST_F(HfsShrinkFail, ShrinkDoesNotCloseAJournalLeftInvalid) {
    Build(true, false, false);
    EmptyingHeaderFailDisk d;
    d.bytes = base;
    d.bytes.resize(oldSize + 16 * kMiB); // room for a grow
    CFileSystemHfs* fs = MountWithJournalLeftInvalid(&d);
    ASSERT_TRUE(fs);
    const uint64_t flushes = d.flushes;
    EXPECT_NE(fs->Flush(0), api::OK) << "a flush answered success past an invalid journal";
    EXPECT_GT(d.flushes, flushes) << "the failed flush left the device's cache unflushed";
    std::map<std::string, std::string> want;
    if (testsupport::HaveTool("fshfsinfo")) {
        MemDisk before(0);
        before.bytes = d.bytes;
        want = BesideJournal(hfscheck::OutsideMd5s(before));
    }
    const HfsShrinkRequest r{0, HFS_SHRINK_CLOSE_JOURNAL, newSize};
    const api::status_t st = fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr);
    EXPECT_NE(st, api::OK) << "the shrink closed a journal left invalid";
    // A grow neither passes the journal nor answers success.
    const uint64_t grow[3] = {oldSize + 16 * kMiB, 0, 0};
    EXPECT_NE(fs->IoControl(VORN::FSCTL_EXTEND, grow, sizeof grow, nullptr, 0, nullptr), api::OK);
    MemDisk cut(0);
    cut.bytes = d.bytes; // the power goes now, before the next commit
    fs->Destroy();
    cut.bytes.resize(oldSize);
    if (st == api::OK) cut.bytes.resize(newSize);
    fs = Mount(&cut, true); // replays what the journal on the device holds
    ASSERT_TRUE(fs);
    for (const auto& f : files) EXPECT_EQ(ReadAll(fs->GetRoot(), f.name), f.content) << f.name;
    fs->Destroy();
    auto run = hfscheck::Check(&cut, {});
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    if (!want.empty()) {
        EXPECT_EQ(BesideJournal(hfscheck::OutsideMd5s(cut)), want);
    }
    // As the refusal says: mounted again (the journal replayed and emptied),
    // the volume shrinks.
    fs = Mount(&cut, true);
    ASSERT_TRUE(fs);
    ASSERT_NO_FATAL_FAILURE(ExpectShrinksWhenMountedAgain(fs, &cut, r));
    if (want.empty()) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed; checked by us only";
}

// A shrink that keeps its journal open copies moved data past it. On a
// journal left invalid it must refuse before it writes anything, naming the
// cause: a copy written around it could lie under a transaction that the
// next mount replays.
TEST_F(HfsShrinkFail, ShrinkKeepingAJournalLeftInvalidWritesNothing) {
    Build(true, true, false);
    EmptyingHeaderFailDisk d;
    d.bytes = base;
    CFileSystemHfs* fs = MountWithJournalLeftInvalid(&d);
    ASSERT_TRUE(fs);
    const std::vector<uint8_t> before = d.bytes;
    mainttest::RecordingSink sink;
    const HfsShrinkRequest r{reinterpret_cast<uint64_t>(&sink), 0, newSize};
    EXPECT_NE(fs->IoControl(VORN::FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr), api::OK);
    EXPECT_TRUE(sink.Has("Can't shrink 'cause journal can't be written. Remount the volume."));
    EXPECT_TRUE(d.bytes == before) << "the shrink wrote past a journal left invalid";
    MemDisk cut(0);
    cut.bytes = d.bytes; // the power goes now
    fs->Destroy();
    fs = Mount(&cut, true); // replays what the journal on the device holds
    ASSERT_TRUE(fs);
    for (const auto& f : files) EXPECT_EQ(ReadAll(fs->GetRoot(), f.name), f.content) << f.name;
    // Mounted again, the volume shrinks with its journal kept.
    ASSERT_NO_FATAL_FAILURE(ExpectShrinksWhenMountedAgain(fs, &cut, {0, 0, newSize}));
}

} // namespace
