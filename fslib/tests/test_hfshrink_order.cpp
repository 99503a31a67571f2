// The write order of a shrink on a device with a volatile write cache: the
// data of every moved file reaches the medium (a device flush) before the
// first write that may make a record naming its new place stored (without a
// journal a catalog or extents node, under one the journal header). A cache
// that loses any part of what came since the last flush (here: it keeps a
// suffix of it, the worst order) then leaves every file reading its own
// bytes.
#include <cstring>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "fslib/hfshrink.h"
#include "fslib/hfsmount.h"
#include "fslib/mkhfs.h"
#include "hfs_fresh_volume.h"
#include "hfs_spread_volume.h"
#include "imagedevice.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using hfstest::kMiB;
using hfstest::MemDisk;

constexpr uint32_t kBlock = 1024;
constexpr uint64_t kOld = 48 * kMiB, kNew = 32 * kMiB;

// A read-only image in memory that may stand for a partition cut short.
class CutImage final : public MemDisk {
public:
    CutImage() : MemDisk(0) { readOnly = true; }
    uint64_t GetSize() override { return size ? size : bytes.size(); }
    uint64_t size = 0; // 0: the whole image
};

// Keeps every write's bytes and the count of writes at each flush.
class LoggingDisk final : public MemDisk {
public:
    LoggingDisk() : MemDisk(0) {}
    struct Write {
        uint64_t offset;
        std::vector<uint8_t> data;
    };
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        const auto* p = static_cast<const uint8_t*>(buf);
        if (recording) log.push_back({*off, std::vector<uint8_t>(p, p + len)});
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    api::status_t Flush() override {
        if (recording) flushed.push_back(log.size());
        return MemDisk::Flush();
    }
    bool recording = false;
    std::vector<Write> log;
    std::vector<size_t> flushed;
};

// Records where each write went; the flushes numbered [failFrom, failFrom + 2)
// fail, the others count (with the writes before them) in flushes.
class FlakyFlushDisk final : public MemDisk {
public:
    FlakyFlushDisk() : MemDisk(0) {}
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        writes.push_back({*off, len});
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    api::status_t Flush() override {
        const int n = count++;
        if (n >= failFrom && n < failFrom + 2) return api::ERR_WRITE;
        flushes.push_back(writes.size());
        return MemDisk::Flush();
    }
    int failFrom = 1 << 30, count = 0;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    std::vector<size_t> flushes;
};

class HfsShrinkOrder : public ::testing::Test {
protected:
    void TearDown() override { hfstest::ExpectNoLeak(mm); }

    CFileSystemHfs* Mount(api::IDeviceRWBlock* disk) {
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

    // A volume with seven files spread over it, the last three beyond the
    // new end.
    void Build() {
        MemDisk disk(kOld);
        HfsFormatOptions o{};
        o.journaled = journaled ? 1 : 0;
        o.journalSize = journaled ? 1 << 20 : 0;
        ASSERT_EQ(
            FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, kBlock, api::ENC_UTF8, "Order", 5, nullptr, &o),
            api::OK);
        CFileSystemHfs* fs = Mount(&disk);
        ASSERT_TRUE(fs);
        for (int i = 0; i < 7; i++) {
            std::string content(5000 + 700 * i, '\0');
            for (size_t j = 0; j < content.size(); j++) content[j] = char('a' + (j * 7 + i) % 26);
            files.push_back({"f" + std::to_string(i), content, 0});
        }
        hfstest::PlaceSpread(fs->GetRoot(), &files, 11 * kMiB / 2);
        int beyond = 0;
        for (const auto& f : files) beyond += f.device >= kNew;
        EXPECT_EQ(beyond, 3);
        fs->Destroy();
        base = disk.bytes;
    }

    static api::status_t Shrink(CFileSystemHfs* fs) {
        const HfsShrinkRequest r{0, 0, kNew};
        return fs->IoControl(FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr);
    }

    static std::string ReadAll(CDir* root, const std::string& name, uint64_t* device = nullptr) {
        CFile* f = nullptr;
        if (root->OpenFile(api::ENC_UTF8, name.data(), name.size(), &f) != api::OK) return "<missing>";
        uint64_t size = 0, done = 0;
        const uint64_t zero = 0;
        (void)f->GetSize(&size, nullptr, nullptr);
        std::string data(size_t(size), '\0');
        if (size && (f->Read(&zero, &done, data.data(), size) != api::OK || done != size)) data = "<unreadable>";
        if (device) {
            FsMapInfo map{};
            const uint64_t length = size;
            *device = f->GetMap(&zero, &length, 0, &map) == api::OK ? uint64_t(map.deviceOffset) : ~0ull;
        }
        (void)f->Flush(1);
        return data;
    }

    // The volume on image as the device left it, mounted read-only at the
    // size its header names: every file reads back whole. what: the cut,
    // for the messages.
    void ExpectWhole(CutImage* image, const std::string& what) {
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, image->bytes.data() + 1024);
        image->size = uint64_t(vh.totalBlocks) * kBlock == kNew ? kNew : 0; // as the partition cut after it
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {image};
        const api::status_t st = fs->Init(devs, 1, HFS_MOUNT_READ_ONLY, nullptr);
        EXPECT_EQ(st, api::OK) << what;
        for (const auto& f : files) {
            if (st) break;
            EXPECT_TRUE(ReadAll(fs->GetRoot(), f.name) == f.content) << what << ": " << f.name << " reads other bytes";
        }
        fs->Destroy();
    }

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    std::vector<hfstest::PlacedFile> files;
    std::vector<uint8_t> base;
    bool journaled = false;
};

class HfsShrinkOrderNamed : public HfsShrinkOrder {
protected:
    void Run();
};

// For each moved file a flush lies between the last write of its data at
// the new place and the first write after it that may make a record naming
// it stored: without a journal a write into the catalog or extents file,
// under one a write of the journal header (it makes the transaction
// replayable).
void HfsShrinkOrderNamed::Run() {
    ASSERT_NO_FATAL_FAILURE(Build());
    MemDisk disk(0);
    disk.bytes = base;
    testsupport::ImageDevice rec(&disk);
    CFileSystemHfs* fs = Mount(&rec);
    ASSERT_TRUE(fs);
    HfsVolumeHeader before{};
    SwapVolumeHeader(&before, disk.bytes.data() + 1024);
    rec.ops.clear();
    rec.writes.clear();
    rec.flushes.clear();
    const api::status_t shrunk = Shrink(fs);
    fs->Destroy();
    ASSERT_EQ(shrunk, api::OK);
    // The places of the writes that may name moved data: the trees, before
    // and after (a fresh volume keeps them low), or the journal header.
    std::vector<std::pair<uint64_t, uint64_t>> naming;
    HfsVolumeHeader after{};
    SwapVolumeHeader(&after, disk.bytes.data() + 1024);
    ASSERT_EQ(uint64_t(after.totalBlocks) * kBlock, kNew);
    if (journaled) {
        const uint64_t journal = api::GetBe64(disk.bytes.data() + uint64_t(after.journalInfoBlock) * kBlock + 36);
        naming.push_back({journal, journal + 512});
    } else {
        for (const HfsVolumeHeader* vh : {&before, &after})
            for (const HfsForkData* f : {&vh->catalogFile, &vh->extentsFile})
                for (const HfsExtentDescriptor& x : f->extents)
                    if (x.blockCount)
                        naming.push_back(
                            {uint64_t(x.startBlock) * kBlock, uint64_t(x.startBlock + x.blockCount) * kBlock});
    }
    auto overlaps = [](uint64_t off, uint64_t len, uint64_t from, uint64_t to) { return off < to && off + len > from; };
    MemDisk image(0);
    image.bytes = disk.bytes;
    image.bytes.resize(kNew);
    fs = Mount(&image);
    ASSERT_TRUE(fs);
    int moved = 0;
    for (const auto& f : files) {
        uint64_t device = 0;
        ASSERT_EQ(ReadAll(fs->GetRoot(), f.name, &device), f.content) << f.name;
        if (f.device < kNew) continue;
        moved++;
        const uint64_t end = device + (f.content.size() + kBlock - 1) / kBlock * kBlock;
        size_t data = rec.writes.size();
        for (size_t i = 0; i < rec.writes.size(); i++)
            if (overlaps(rec.writes[i].first, rec.writes[i].second, device, end)) data = i;
        ASSERT_LT(data, rec.writes.size()) << f.name << ": no write of its data at its new place";
        size_t node = rec.writes.size();
        for (size_t i = data + 1; i < rec.writes.size() && node == rec.writes.size(); i++)
            for (const auto& t : naming)
                if (overlaps(rec.writes[i].first, rec.writes[i].second, t.first, t.second)) node = i;
        ASSERT_LT(node, rec.writes.size()) << f.name << ": nothing naming it written after its data";
        bool flushed = false;
        for (size_t at : rec.flushes) flushed = flushed || (at > data && at <= node);
        EXPECT_TRUE(flushed) << f.name << ": write " << node << " (naming it) shares the flush window of write " << data
                             << " (its data)";
    }
    fs->Destroy();
    EXPECT_EQ(moved, 3);
}

TEST_F(HfsShrinkOrderNamed, WithoutJournal) { Run(); }

TEST_F(HfsShrinkOrderNamed, UnderJournal) {
    journaled = true;
    Run();
}

// A cut at every point, where the cache keeps of what came since the last
// flush only a suffix (the later writes, the earlier lost): every file
// still reads its own bytes.
TEST_F(HfsShrinkOrder, CacheLosingEarlierWritesKeepsEveryFile) {
    ASSERT_NO_FATAL_FAILURE(Build());
    LoggingDisk disk;
    disk.bytes = base;
    CFileSystemHfs* fs = Mount(&disk);
    ASSERT_TRUE(fs);
    disk.recording = true;
    const api::status_t shrunk = Shrink(fs);
    fs->Destroy();
    ASSERT_EQ(shrunk, api::OK);
    disk.recording = false;
    std::vector<size_t> bounds = disk.flushed;
    if (bounds.empty() || bounds.back() != disk.log.size()) bounds.push_back(disk.log.size());
    // The image holds what is durable; a cut lays a window's suffix over it
    // and takes it off again.
    CutImage image;
    image.bytes = base;
    size_t total = 0, last = 0;
    for (size_t end : bounds) total += end > last + 1 ? end - last - 1 : 0, last = end;
    size_t from = 0, cuts = 0;
    for (size_t end : bounds) {
        // Keeps the writes [keep, end) of the window [from, end).
        for (size_t keep = from + 1; keep < end; keep++) {
            if (!testsupport::Picked(cuts++, total, 12)) continue;
            std::vector<std::vector<uint8_t>> saved;
            for (size_t i = keep; i < end; i++) {
                const auto& w = disk.log[i];
                uint8_t* at = image.bytes.data() + w.offset;
                saved.emplace_back(at, at + w.data.size());
                std::memcpy(at, w.data.data(), w.data.size());
            }
            ASSERT_NO_FATAL_FAILURE(ExpectWhole(&image, "writes " + std::to_string(keep) + ".." + std::to_string(end) +
                                                            " of the window from " + std::to_string(from)));
            for (size_t i = end; i-- > keep;)
                std::memcpy(image.bytes.data() + disk.log[i].offset, saved[i - keep].data(), saved[i - keep].size());
            if (HasFailure()) return;
        }
        for (size_t i = from; i < end; i++)
            std::memcpy(image.bytes.data() + disk.log[i].offset, disk.log[i].data.data(), disk.log[i].data.size());
        from = end;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectWhole(&image, "the end"));
    EXPECT_GE(cuts, 10u);
}

// A shrink that closes the journal fails on a device flush that fails twice
// (before the record of a moved file, then at the volume flush after it):
// the record stays in memory, and the journal opened again commits it. The
// moved data is flushed before the journal header that makes it replayable.
TEST_F(HfsShrinkOrder, FailedFlushThenReopenedJournalFlushesMovedDataFirst) {
    journaled = true;
    ASSERT_NO_FATAL_FAILURE(Build());
    FlakyFlushDisk disk;
    disk.bytes = base;
    CFileSystemHfs* fs = Mount(&disk);
    ASSERT_TRUE(fs);
    disk.writes.clear();
    disk.flushes.clear();
    disk.count = 0;
    disk.failFrom = 0;
    const HfsShrinkRequest r{0, HFS_SHRINK_CLOSE_JOURNAL, kNew};
    EXPECT_NE(fs->IoControl(FSCTL_SHRINK, &r, sizeof r, nullptr, 0, nullptr), api::OK);
    fs->Destroy();
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk.bytes.data() + 1024);
    ASSERT_EQ(uint64_t(vh.totalBlocks) * kBlock, kOld);
    const uint64_t journal = api::GetBe64(disk.bytes.data() + uint64_t(vh.journalInfoBlock) * kBlock + 36);
    MemDisk image(0);
    image.bytes = disk.bytes;
    fs = Mount(&image);
    ASSERT_TRUE(fs);
    int checked = 0;
    for (const auto& f : files) {
        uint64_t device = 0;
        ASSERT_EQ(ReadAll(fs->GetRoot(), f.name, &device), f.content) << f.name;
        if (device == f.device) continue;
        // Moved: its data's last write, the next journal header write, and
        // a flush that counted between them.
        const uint64_t end = device + (f.content.size() + kBlock - 1) / kBlock * kBlock;
        size_t data = disk.writes.size(), header = disk.writes.size();
        for (size_t i = 0; i < disk.writes.size(); i++)
            if (disk.writes[i].first < end && disk.writes[i].first + disk.writes[i].second > device) data = i;
        ASSERT_LT(data, disk.writes.size()) << f.name;
        for (size_t i = data + 1; i < disk.writes.size() && header == disk.writes.size(); i++)
            if (disk.writes[i].first < journal + 512 && disk.writes[i].first + disk.writes[i].second > journal)
                header = i;
        ASSERT_LT(header, disk.writes.size()) << f.name << ": no journal header after its data";
        bool flushed = false;
        for (size_t at : disk.flushes) flushed = flushed || (at > data && at <= header);
        EXPECT_TRUE(flushed) << f.name << ": journal header write " << header << " shares the flush window of write "
                             << data << " (its data)";
        checked++;
    }
    fs->Destroy();
    EXPECT_GE(checked, 1);
}

} // namespace
