// The HFS+ control codes on fresh volumes of our formatter: one table of
// buffer checks and answers, the object codes, and growing a sparse image
// that an outside reader then lists.
#include <sys/stat.h>
#include <set>
#include <vector>
#include "hfs_fresh_volume.h"

namespace {

using namespace VORN;

using hfstest::kMiB;

// Every test starts on a fresh volume of 48 MiB, that is 12288 blocks of 4096 bytes, and the
// expected numbers follow from that. NewFile hands back an open file that the caller must destroy
// before the volume is unmounted.
class HfsControl : public hfstest::FreshVolume {
protected:
    void SetUp() override { Create(48 * kMiB, "Ctl"); }
    // A file in the root holding bytes.
    CFile* NewFile(const char* name, const std::vector<uint8_t>& bytes) {
        CFile* file = nullptr;
        // The expectation is non-fatal because gtest's ASSERT macros cannot be used in a function
        // that returns a value; the null result tells the caller instead.
        EXPECT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, name, std::strlen(name), &file), api::OK);
        if (!file) return nullptr;
        const uint64_t at = 0;
        uint64_t done = 0;
        EXPECT_EQ(file->Write(&at, &done, bytes.data(), bytes.size()), api::OK);
        EXPECT_EQ(done, bytes.size());
        return file;
    }
    api::status_t Ctl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                      uint64_t* returned = nullptr) {
        return fs->IoControl(code, in, inSize, out, outSize, returned);
    }
};

// Each row gives one request with its expected status, its returned length and, where check is
// set, the first eight bytes of the answer. Refused rows expect a length of 0.
TEST_F(HfsControl, CodesWithoutObjects) {
    const uint64_t bytes = 48 * kMiB;
    // Four bytes long, so it is a full input for code 13 and a deliberately short one for code 14.
    const uint32_t block1 = 1;
    // 12295 lies inside block 3 with 7 bytes over, which shows that the conversion rounds down.
    const uint64_t offset = 3 * 4096 + 7;
    // The volume's size is the first offset that is no longer inside it. In the grow row the same
    // eight bytes are refused for their length, since that request takes 24 bytes.
    const uint64_t past = bytes;
    const struct {
        const char* what;
        uint64_t code;
        const void* in;
        uint64_t inSize;
        uint64_t outSize;
        api::status_t status;
        uint64_t returned;
        uint64_t value; // the first u64 of the answer when checked
        bool check;
    } cases[] = {
        {"unknown code", 7, nullptr, 0, 8, api::ERR_NOTSUPPORTED, 0, 0, false},
        {"type", 1, nullptr, 0, 8, api::OK, 8, 32, true},
        {"type, no output", 1, nullptr, 0, 0, api::ERR_INVALIDARG, 0, 0, false},
        {"version", 11, nullptr, 0, 4, api::OK, 4, 4, false},
        {"bytes", 12, nullptr, 0, 8, api::OK, 8, bytes, true},
        {"block to offset", 13, &block1, 4, 8, api::OK, 8, 4096, true},
        {"block 0 without input", 13, nullptr, 0, 8, api::OK, 8, 0, true},
        {"offset to block", 14, &offset, 8, 4, api::OK, 4, 3, false},
        {"offset past the end", 14, &past, 8, 4, api::ERR_INVALIDARG, 0, 0, false},
        {"offset, short input", 14, &block1, 4, 4, api::ERR_INVALIDARG, 0, 0, false},
        {"volume information, 191 bytes", 21, nullptr, 0, 191, api::ERR_BUFFERTOOSMALL, 0, 0, false},
        {"largest size", 29, nullptr, 0, 8, api::OK, 8, 0xFFFFFFFFull * 4096, true},
        {"grow, short input", 30, &past, 8, 0, api::ERR_INVALIDARG, 0, 0, false},
        {"bad blocks", 40, nullptr, 0, 4, api::OK, 4, 0, false},
        {"set bad blocks", 41, &block1, 4, 0, api::ERR_NOTSUPPORTED, 0, 0, false},
        {"object code without handle", 89, &past, 8, 32, api::ERR_INVALIDARG, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so the bytes a short answer does not fill read as zero. The
        // largest output size in the table is 191, well within the buffer.
        uint8_t out[256] = {};
        // No row expects 99, so a code that leaves the length unset is caught.
        uint64_t returned = 99;
        EXPECT_EQ(Ctl(c.code, c.in, c.inSize, c.outSize ? out : nullptr, c.outSize, &returned), c.status) << c.what;
        EXPECT_EQ(returned, c.returned) << c.what;
        uint64_t value = 0;
        std::memcpy(&value, out, 8);
        if (c.check) {
            EXPECT_EQ(value, c.value) << c.what;
        }
    }
    // The four-byte answers are checked here with their own width rather than as the u64 of the
    // table.
    uint8_t out[8];
    ASSERT_EQ(Ctl(11, nullptr, 0, out, 4), api::OK);
    EXPECT_EQ(out[0], 4);
    uint32_t block = 0;
    ASSERT_EQ(Ctl(14, &offset, 8, &block, 4), api::OK);
    EXPECT_EQ(block, 3u);
}

TEST_F(HfsControl, VolumeInformationAndDirtyState) {
    FsVolumeInformation info{};
    uint64_t returned = 0;
    ASSERT_EQ(Ctl(21, nullptr, 0, &info, sizeof(info), &returned), api::OK);
    EXPECT_EQ(returned, 192u);
    EXPECT_STREQ(info.fsName, "HFS+");
    EXPECT_STREQ(reinterpret_cast<const char*>(info.label), "Ctl");
    EXPECT_EQ(info.volumeId, fs->Header()->createDate);
    // One byte less than the volume: 50331648 - 1 = 50331647.
    EXPECT_EQ(info.maxFileSize, 48 * kMiB - 1);
    EXPECT_EQ(info.maxFileSize2, ~0ull);
    EXPECT_EQ(info.maxNameLength, 255u);
    // The expected bit is taken from the header as it stands, so the check holds whether or not
    // the volume is marked unmounted at this moment.
    const uint32_t clean = (fs->Header()->attributes & HFS_ATTR_UNMOUNTED) ? 0 : FS_VOLINFO_NOT_CLEAN;
    EXPECT_EQ(info.flags, 0x6u | clean);

    // Neither possible answer is 9, so an untouched output cannot pass. Code 17 sets the dirty
    // state, 18 clears it and 16 reads it.
    uint32_t dirty = 9;
    ASSERT_EQ(Ctl(17, nullptr, 0, nullptr, 0), api::OK);
    ASSERT_EQ(Ctl(16, nullptr, 0, &dirty, 4), api::OK);
    EXPECT_EQ(dirty, 1u);
    ASSERT_EQ(Ctl(17, nullptr, 0, nullptr, 0), api::OK); // already dirty: nothing written
    ASSERT_EQ(Ctl(18, nullptr, 0, nullptr, 0), api::OK);
    ASSERT_EQ(Ctl(16, nullptr, 0, &dirty, 4), api::OK);
    EXPECT_EQ(dirty, 0u);

    // The bitmap answer: least-significant bit first, from a multiple of 8.
    uint8_t bits[8 + 4] = {};
    // Block 3 is rounded down to 0, the start the answer reports. Twelve bytes hold the two header
    // words and 4 bytes of bitmap, 32 of the 12288 blocks, hence the status for more data although
    // the buffer is filled.
    const uint32_t first = 3;
    EXPECT_EQ(Ctl(10, &first, 4, bits, sizeof(bits), &returned), api::ERR_MOREDATA);
    EXPECT_EQ(returned, sizeof(bits));
    uint32_t start = 0, count = 0;
    std::memcpy(&start, bits, 4);
    std::memcpy(&count, bits + 4, 4);
    EXPECT_EQ(start, 0u);
    // The count covers the blocks from the start to the end of the volume, not just those that
    // fitted.
    EXPECT_EQ(count, fs->Header()->totalBlocks);
    EXPECT_EQ(bits[8] & 1, 1); // block 0 holds the header
    EXPECT_EQ(bool(bits[8] & 2), fs->Bitmap()->IsUsed(1, 1));
    // Eight bytes have room for the two words but for no bitmap byte, which is an error and not a
    // partial answer.
    EXPECT_EQ(Ctl(10, &first, 4, bits, 8), api::ERR_BUFFERTOOSMALL);
}

TEST_F(HfsControl, ObjectCodes) {
    CFile* file = NewFile("data.bin", std::vector<uint8_t>(10000, 0x5A));
    ASSERT_NE(file, nullptr);
    // The first word is the object's address as a CFSObject and the second stays 0; arguments
    // begin at in[2]. The input sizes below follow from this: 16 bytes without an argument, 24
    // with one, 48 with four times.
    uint64_t in[6] = {reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(file)), 0, 0, 0, 0, 0};
    uint64_t out[4] = {};
    uint64_t returned = 0;

    ASSERT_EQ(Ctl(89, in, 16, out, 32, &returned), api::OK);
    // 10000 bytes need three blocks, 3 * 4096 = 12288; the size and the valid length stay at the
    // exact byte count.
    EXPECT_EQ(out[0], 12288u);
    EXPECT_EQ(out[1], 10000u);
    EXPECT_EQ(out[2], 10000u);

    // Times: set, then read back as the HFS+ seconds they are.
    in[2] = 1000;
    in[3] = 2000;
    in[4] = 3000;
    in[5] = 4000;
    // Code 75 takes the four times from in[2] to in[5], and code 73 returns them in the same
    // order, so out[0] matches in[2] and out[3] matches in[5].
    ASSERT_EQ(Ctl(75, in, 48, nullptr, 0), api::OK);
    ASSERT_EQ(Ctl(73, in, 16, out, 32, &returned), api::OK);
    EXPECT_EQ(out[0], 1000u);
    EXPECT_EQ(out[3], 4000u);

    // Valid data: equal is nothing, above the size refused.
    in[2] = 10000;
    EXPECT_EQ(Ctl(91, in, 24, nullptr, 0), api::OK);
    in[2] = 10001;
    EXPECT_EQ(Ctl(91, in, 24, nullptr, 0), api::ERR_INVALIDARG);
    in[2] = 4096;
    // A value below the size is accepted too, not only an equal one.
    EXPECT_EQ(Ctl(91, in, 24, nullptr, 0), api::OK);

    uint32_t attributes = 0;
    ASSERT_EQ(Ctl(95, in, 16, &attributes, 4), api::OK);
    EXPECT_EQ(attributes & 0x10, 0u);

    // The resource fork as a second object; it cannot open another.
    uint64_t forkHandle = 0;
    ASSERT_EQ(Ctl(140, in, 16, &forkHandle, 8, &returned), api::OK);
    EXPECT_EQ(returned, 8u);
    auto* fork = reinterpret_cast<CFile*>(static_cast<uintptr_t>(forkHandle));
    uint64_t forkIn[2] = {forkHandle, 0};
    EXPECT_EQ(Ctl(140, forkIn, 16, &forkHandle, 8), api::ERR_INVALIDARG);
    // Started at 1 so that the zero size of the new fork is seen to be written.
    uint64_t dataSize = 1, allocated = 1, valid = 1;
    ASSERT_EQ(fork->GetSize(&dataSize, &allocated, &valid), api::OK);
    EXPECT_EQ(dataSize, 0u);
    // The fork is an object of its own and is destroyed apart from the file, which is still in
    // use.
    fork->Destroy();

    // A directory is no file; an address that is no open object is refused.
    uint64_t rootIn[3] = {reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(fs->GetRoot())), 0, 0};
    EXPECT_EQ(Ctl(140, rootIn, 16, &forkHandle, 8), api::ERR_INVALIDARG);
    EXPECT_EQ(Ctl(91, rootIn, 24, nullptr, 0), api::ERR_INVALIDARG);
    ASSERT_EQ(Ctl(73, rootIn, 16, out, 32), api::OK);
    // The times code does accept a directory, and the root was created together with the volume.
    EXPECT_EQ(out[0], fs->Header()->createDate);
    // The array holds its own address: readable memory, but not an object the volume has opened.
    uint64_t bogus[2] = {reinterpret_cast<uintptr_t>(&bogus), 0};
    EXPECT_EQ(Ctl(89, bogus, 16, out, 32), api::ERR_INVALIDARG);
    file->Destroy();
}

// The object map of a file in three runs, through an output that holds two.
TEST_F(HfsControl, ObjectMap) {
    CFile* a = NewFile("a", std::vector<uint8_t>(4096, 1));
    CFile* b = NewFile("b", std::vector<uint8_t>(4096, 2));
    ASSERT_TRUE(a && b);
    const std::vector<uint8_t> block(4096, 3);
    uint64_t done = 0;
    // Writing to the two files in turn puts a block of b behind each block of a, so a cannot grow
    // in place and ends up with three runs of one block each.
    for (uint64_t i = 1; i < 3; i++) {
        const uint64_t at = i * 4096;
        ASSERT_EQ(a->Write(&at, &done, block.data(), block.size()), api::OK);
        ASSERT_EQ(b->Write(&at, &done, block.data(), block.size()), api::OK);
    }
    // The handle lies at byte 0, the stream name at 16 and the first fork block wanted at 28.
    uint8_t in[32] = {};
    const uint64_t handle = reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(a));
    std::memcpy(in, &handle, 8);
    // The answer is the run count, the first fork block, then a pair for each run: the fork block
    // after its end and the volume block where it starts. Three runs take 8 + 3 * 8 = 32 bytes,
    // and the ends 1 and 3 appear in out[2] and out[6].
    uint32_t out[8] = {};
    uint64_t returned = 0;
    ASSERT_EQ(Ctl(51, in, 32, out, sizeof(out), &returned), api::OK);
    ASSERT_EQ(out[0], 3u) << "three runs";
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 1u);
    EXPECT_EQ(out[6], 3u);
    // 24 bytes hold the two leading words and two pairs. The count then gives the runs delivered,
    // not the runs that exist.
    uint32_t small[6] = {};
    EXPECT_EQ(Ctl(51, in, 32, small, 24, &returned), api::ERR_MOREDATA);
    EXPECT_EQ(small[0], 2u);
    EXPECT_EQ(returned, 24u);
    // Starting at fork block 1 leaves out the first run, so two of the three remain.
    const uint32_t from = 1;
    std::memcpy(in + 28, &from, 4);
    ASSERT_EQ(Ctl(51, in, 32, out, sizeof(out)), api::OK);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 1u); // the first fork block echoes the input
    const uint16_t streamName = 1;
    std::memcpy(in + 16, &streamName, 2);
    // A stream name other than zero is refused.
    EXPECT_EQ(Ctl(51, in, 32, out, sizeof(out)), api::ERR_INVALIDARG);
    // The root answers with the catalog file.
    uint8_t rootIn[32] = {};
    const uint64_t root = reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(fs->GetRoot()));
    std::memcpy(rootIn, &root, 8);
    ASSERT_EQ(Ctl(51, rootIn, 32, out, sizeof(out)), api::OK);
    EXPECT_EQ(out[0], 1u);
    // The fresh catalog is a single run from fork block 0, so the run's end equals its number of
    // blocks.
    EXPECT_EQ(out[2], fs->Header()->catalogFile.totalBlocks);
    EXPECT_EQ(out[3], fs->Header()->catalogFile.extents[0].startBlock);
    a->Destroy();
    b->Destroy();
}

// Trim discards free runs of at least the minimum; a device that cannot
// discard ends it with what was trimmed.
TEST_F(HfsControl, TrimFreeRanges) {
    // The volume is mounted again on a device that records the discards and answers them with a
    // status the test chooses.
    Unmount();
    mainttest::FileDevice dev(path);
    dev.discardStatus = api::OK;
    fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {&dev};
    ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
    // in[2] is the start, in[3] the length and in[4] the shortest run worth trimming, all in
    // bytes. The largest length reaches to the end of the volume.
    uint64_t in[5] = {0, 0, 0, ~0ull, 0};
    uint64_t out[3] = {7, 7, 7};
    ASSERT_EQ(Ctl(44, in, 40, out, 24), api::OK);
    // With a minimum of 0 no free run is too short, so the bytes trimmed equal all the free space.
    EXPECT_EQ(out[1], fs->FreeBlocks() * 4096);
    EXPECT_EQ(out[0], 7u); // the other words are left alone
    ASSERT_FALSE(dev.discards.empty());
    in[4] = 64 * kMiB; // no free run is that long
    ASSERT_EQ(Ctl(44, in, 40, out, 24), api::OK);
    EXPECT_EQ(out[1], 0u);
    in[4] = 0;
    dev.discardStatus = api::ERR_NOTSUPPORTED;
    EXPECT_EQ(Ctl(44, in, 40, out, 24), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(out[1], 0u);
    in[2] = 48 * kMiB; // starts at the end
    in[3] = 4096;
    EXPECT_EQ(Ctl(44, in, 40, out, 24), api::ERR_INVALIDARG);
    // The device is a local of this test, so the volume must go before it does. Clearing fs keeps
    // the fixture from using the destroyed object.
    fs->Destroy();
    fs = nullptr;
}

// The sieve takes every step-th free block; collected into "$Sieve" the
// blocks belong to that file.
TEST_F(HfsControl, SieveFreeSpace) {
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    const uint64_t freeBefore = fs->FreeBlocks();
    const uint64_t plain[1] = {0x8};
    uint64_t taken = 0, returned = 0;
    ASSERT_EQ(Ctl(38, plain, 8, &taken, 8, &returned), api::OK);
    EXPECT_EQ(returned, 8u);
    // A step of 8 takes about an eighth of the free blocks; the tolerance allows for the ends of
    // runs that do not divide evenly.
    EXPECT_NEAR(double(taken), double(freeBefore) / 8, 16.0);
    EXPECT_EQ(fs->FreeBlocks(), freeBefore - taken);

    // The third word is the step and the fourth asks for the blocks to be collected into the file.
    uint32_t collect[4] = {0, 0, 4, 1}; // the free runs are 7 blocks long now
    uint64_t more = 0;
    const uint64_t freeMiddle = fs->FreeBlocks();
    ASSERT_EQ(Ctl(38, collect, 16, &more, 8), api::OK);
    ASSERT_GT(more, 256u) << "more than one batch of extents";
    EXPECT_EQ(fs->FreeBlocks(), freeMiddle - more);
    // After a remount the count comes from the volume on disk, which shows that the allocation was
    // written and not just kept in memory.
    Unmount();
    Mount();
    EXPECT_EQ(fs->FreeBlocks(), freeMiddle - more);
    CFile* sieve = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "$Sieve", 6, &sieve), api::OK);
    uint64_t size = 0, allocated = 0;
    ASSERT_EQ(sieve->GetSize(&size, &allocated, nullptr), api::OK);
    EXPECT_EQ(allocated, more * 4096);
    EXPECT_EQ(size, more * 4096);
    // Every block maps, through the overflow records, to a distinct used block.
    std::set<uint64_t> blocks;
    for (uint64_t at = 0; at < size; at += 4096) {
        FsMapInfo map{};
        const uint64_t one = 1;
        ASSERT_EQ(sieve->GetMap(&at, &one, 0, &map), api::OK);
        ASSERT_GE(map.deviceOffset, 0);
        EXPECT_TRUE(fs->Bitmap()->IsUsed(uint64_t(map.deviceOffset) / 4096, 1));
        blocks.insert(uint64_t(map.deviceOffset) / 4096);
    }
    // A block mapped twice would be stored once in the set and make it smaller than the number
    // taken.
    EXPECT_EQ(blocks.size(), more);
    sieve->Destroy();
    Unmount();
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H " + testsupport::Quote(path), &text), 0) << text;
    EXPECT_NE(text.find("$Sieve"), std::string::npos) << text;
    Mount();
}

// A journaled volume grows only on its side of 1 TiB.
TEST_F(HfsControl, JournaledGrowLimit) {
    Unmount();
    HfsFormatOptions o{};
    o.journaled = 1;
    o.journalSize = 1 << 20;
    Create(900ull << 30, "Big", &o);
    Unmount();
    disk = std::make_unique<testsupport::FileDisk>(path, 512, true);
    fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {disk.get()};
    ASSERT_EQ(fs->Init(devs, 1, HFS_MOUNT_JOURNAL, nullptr), api::OK);
    // The limit under test applies to journaled volumes, so the journal must really be in use
    // before it is asked for.
    ASSERT_TRUE(fs->JournalActive());
    uint64_t largest = 0;
    ASSERT_EQ(Ctl(29, nullptr, 0, &largest, 8), api::OK);
    // The answer stops one 512-byte sector short of 1 TiB.
    EXPECT_EQ(largest, (1ull << 40) - 512);
    mainttest::RecordingSink sink;
    // 12 TiB / 10 is 1.2 TiB, beyond the limit for a volume that starts at 900 GiB. The second
    // word is the address of the sink that receives the messages.
    const uint64_t in[3] = {(12ull << 40) / 10, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)), 0};
    EXPECT_EQ(Ctl(30, in, 24, nullptr, 0), api::ERR_FS_BADSTATE);
    EXPECT_TRUE(sink.Has("Can't extend journaled volume 'cause logical sector size must be changed."));
    // The refusal must leave the header as it was, at 235929600 blocks.
    EXPECT_EQ(fs->Header()->totalBlocks, (900ull << 30) / 4096);
}

TEST_F(HfsControl, GrowKeepsFilesReadable) {
    for (const char* tool : {"fsstat", "fshfsinfo"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (sleuthkit, libfshfs-utils)";
    std::vector<uint8_t> bytes(300000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + 3);
    CFile* file = NewFile("kept.bin", bytes);
    ASSERT_NE(file, nullptr);
    file->Destroy();
    ASSERT_EQ(fs->Flush(0), api::OK);
    const uint64_t oldSize = 48 * kMiB;
    const uint64_t newSize = 160 * kMiB;

    // Same size: nothing; smaller: refused; past the device: refused.
    mainttest::RecordingSink sink;
    uint64_t in[3] = {oldSize, reinterpret_cast<uintptr_t>(static_cast<api::IMessage*>(&sink)), 0};
    EXPECT_EQ(Ctl(30, in, 24, nullptr, 0), api::OK);
    in[0] = oldSize - 4096;
    EXPECT_EQ(Ctl(30, in, 24, nullptr, 0), api::ERR_INVALIDARG);
    in[0] = newSize;
    // The image file is still 48 MiB here, so the device has no room for the new size.
    EXPECT_EQ(Ctl(30, in, 24, nullptr, 0), api::ERR_INVALIDARG);
    // Refused requests must not leave the volume read-only.
    EXPECT_FALSE(fs->IsReadOnly());

    Unmount();
    // The file is lengthened while nothing is mounted, and the mount after it opens the device at
    // its new size.
    ASSERT_EQ(::truncate(path.c_str(), off_t(newSize)), 0);
    Mount();
    // Drops the messages of the earlier attempts. in[0] still holds the new size, so the request
    // refused above is now repeated and succeeds.
    sink.lines.clear();
    ASSERT_EQ(Ctl(30, in, 24, nullptr, 0), api::OK);
    // 48 / 1024 is 0.047 and 160 / 1024 is 0.156, shown with two decimals.
    EXPECT_TRUE(sink.Has("Extending HFS+ volume 0.05 GB -> 0.16 GB.")) << testing::PrintToString(sink.lines);
    EXPECT_TRUE(sink.Has("HFS+ extended successfully."));
    EXPECT_EQ(fs->Header()->totalBlocks, newSize / 4096);
    Unmount();

    // A second mount reads everything from disk again, so the checks below do not rest on the
    // state of the mount that did the growing.
    Mount();
    EXPECT_EQ(fs->Header()->totalBlocks, newSize / 4096);
    EXPECT_EQ(fs->FreeBlocks(), fs->Bitmap()->GetFreeCount());
    // HFS+ keeps its alternate volume header 1024 bytes before the end, so the new last block,
    // 40959, is in use and the old last block, 12287, has become free.
    EXPECT_TRUE(fs->Bitmap()->IsUsed(newSize / 4096 - 1, 1));
    EXPECT_TRUE(fs->Bitmap()->IsFree(oldSize / 4096 - 1, 1));
    CFile* again = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, "kept.bin", 8, &again), api::OK);
    std::vector<uint8_t> back(bytes.size());
    const uint64_t at = 0;
    uint64_t done = 0;
    ASSERT_EQ(again->Read(&at, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, bytes);
    again->Destroy();
    Unmount();

    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fsstat " + testsupport::Quote(path), &text), 0) << text;
    EXPECT_NE(text.find("Volume Name: Ctl"), std::string::npos) << text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H " + testsupport::Quote(path), &text), 0) << text;
    EXPECT_NE(text.find("kept.bin"), std::string::npos) << text;
    // The outside reader must find the same content as the object model did above.
    EXPECT_EQ(BodyMd5("/kept.bin"), Md5(bytes.data(), bytes.size()));
}

} // namespace
