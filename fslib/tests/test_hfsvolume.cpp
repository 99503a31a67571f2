// The mounted HFS+ volume against real images: what sleuthkit and libfshfs
// read from the same bytes, and the bitmap after our own allocations.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/hfs.h"
#include "fslib/hfshrink.h"
#include "fslib/volume.h"
#include "hfs_test_util.h"
#include "hfs_tree_snapshot.h"
#include "fixtureskip.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using hfstest::MemDisk;

using hfstest::LoadImage;

// "key: value" lines of a tool's output.
std::map<std::string, std::string> Fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first colon, so a value may hold colons of its own. "Block Range: 0
        // - 99" gives the key "Block Range" and the value "0 - 99"; a line with no colon is
        // dropped.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        while (!k.empty() && (k.front() == '\t' || k.front() == ' ')) k.erase(0, 1);
        while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.erase(0, 1);
        // emplace keeps the first value when a key comes twice, so a later section of the output
        // cannot replace a field already read.
        out.emplace(k, v);
    }
    return out;
}

// The image goes to a fixed name inside dir, so a second call with the same directory gives the
// same path. The directory has to stay alive until the tools have read the file.
std::string SaveImage(const testsupport::TempDir& dir, const MemDisk& disk) {
    return hfstest::SaveImage(dir / "vol.raw", disk);
}

// Holds one volume at a time over a disk in memory. A test loads an image into disk, mounts it
// through Mount and works on fs; TearDown unmounts whatever is left and then checks the memory
// manager for leaks.
class HfsVolume : public ::testing::Test {
protected:
    void TearDown() override {
        // A failed ASSERT leaves the test body early with the volume still mounted, so it is
        // destroyed here. The leak check has to come after that, and tests that unmount themselves
        // set fs to null to avoid a second Destroy.
        if (fs) fs->Destroy();
        fs = nullptr;
        hfstest::ExpectNoLeak(mm);
    }
    api::status_t Mount(MemDisk* dev, uint64_t flags, uint64_t* out = nullptr) {
        // fs is set before Init runs, so a refused mount still leaves an object that needs
        // Destroy. The old pointer is overwritten without a release: destroy the previous volume
        // before mounting again.
        fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, nullptr, nullptr, &log.log));
        if (!fs) return api::ERR_NOMEMORY;
        api::IDeviceRWBlock* devs[1] = {dev};
        return fs->Init(devs, 1, flags, out);
    }

    testsupport::CapturedLog log{"hfs", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    std::unique_ptr<MemDisk> disk; // outlives the volume
    // Owned through Destroy, not through a smart pointer. It is null when nothing is mounted,
    // which is what TearDown tests for.
    CFileSystemHfs* fs = nullptr;
};

// Registered for type bit 0x20; what is not HFS+ sends the mount loop on.
TEST_F(HfsVolume, RegisteredForTypeBit0x20) {
    EXPECT_EQ(GetFsFactory(FS_TYPE_HFS), &CreateHfsFileSystem);
    // The volume header starts at byte 1024, so a device of 1024 bytes ends just where the header
    // would begin.
    disk = std::make_unique<MemDisk>(1024);
    EXPECT_EQ(Mount(disk.get(), 0), api::ERR_NOTRECOGNIZED);
    // fs is not cleared here because the next Mount assigns it at once; the last volume of this
    // test is left to TearDown.
    fs->Destroy();
    disk = std::make_unique<MemDisk>(1 << 20); // zeros
    EXPECT_EQ(Mount(disk.get(), 0), api::ERR_NOTRECOGNIZED);
    // "BD" at byte 1024 is the signature of a plain HFS volume, which can wrap an HFS+ one. The
    // mount still answers ERR_NOTRECOGNIZED, and the log line is what tells this case from the
    // zeroed disk.
    disk->bytes[1024] = 'B';
    disk->bytes[1025] = 'D';
    fs->Destroy();
    EXPECT_EQ(Mount(disk.get(), 0), api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(hfstest::Logged(log, "HFS+: embedded volume is not supported"));
}

// Every fixture: counts, block size and serial as sleuthkit reads them, and
// the name the catalog's comparison gives.
TEST_F(HfsVolume, VolumeInformationMatchesSleuthkit) {
    if (!testsupport::HaveTool("fsstat")) GTEST_SKIP() << "fsstat (sleuthkit) is not installed";
    for (const auto& img : hfstest::kImages) {
        SCOPED_TRACE(img.name);
        BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(img.name));
        disk = LoadImage(img);
        ASSERT_TRUE(disk);
        disk->readOnly = true;
        ASSERT_EQ(Mount(disk.get(), 0), api::OK);
        std::string text;
        // fsstat takes the volume's offset in 512-byte sectors while img.base is in bytes: a base
        // of 32768 is passed as 64.
        ASSERT_EQ(testsupport::RunCommand("fsstat -o " + std::to_string(img.base / 512) + " " +
                                              testsupport::Quote(hfstest::Fixture(img.name)),
                                          &text),
                  0);
        auto f = Fields(text);
        uint64_t freeBlocks = 0, total = 0, serial = 0, serialLength = 0;
        uint32_t blockSize = 0, state = 0, sector = 0;
        uint8_t serialBytes[8];
        ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, serialBytes, 8, &serialLength, 0, nullptr, 0,
                                    &state, &sector),
                  api::OK);
        // The serial comes back as eight bytes in host order, so copying them into an integer
        // gives the number that fsstat prints in hex.
        std::memcpy(&serial, serialBytes, 8);
        EXPECT_EQ(std::to_string(blockSize), f["Allocation Block Size"]);
        // fsstat prints the first and last block, not a count: 100 blocks read as "0 - 99".
        EXPECT_EQ("0 - " + std::to_string(total - 1), f["Block Range"]);
        EXPECT_EQ(std::to_string(freeBlocks), f["Number of Free Blocks"]);
        // A field absent from the output reads as an empty string through operator[], and stoull
        // throws on that, so the test fails instead of comparing with zero.
        EXPECT_EQ(std::stoull(f["Volume Identifier"], nullptr, 16), serial);
        EXPECT_EQ(serialLength, 8u);
        EXPECT_EQ(sector, 512u);
        // State 2 stands for a cleanly unmounted volume and 1 for a dirty one.
        EXPECT_EQ(state, text.find("Volume Unmounted Properly") != std::string::npos ? 2u : 1u);
        const bool hfsx = text.find("File System Version: HFSX") != std::string::npos;
        EXPECT_STREQ(fs->GetFsName(), hfsx ? "HFSX" : "HFS+");
        // A read-only device: nothing is written, the journal stays off.
        EXPECT_TRUE(fs->IsReadOnly());
        EXPECT_EQ(fs->Flush(0), api::OK);
        // The volume has to go before the next round replaces disk, since it still refers to that
        // device.
        fs->Destroy();
        fs = nullptr;
    }
}

TEST_F(HfsVolume, SerialBufferOfFourBytesIsTooSmall) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[1].name));
    disk = LoadImage(hfstest::kImages[1]);
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_READ_ONLY), api::OK);
    uint8_t serial[4];
    // The serial takes eight bytes, so a buffer of four is refused instead of being filled in
    // part. The null pointers are results the caller does not ask for.
    EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, sizeof(serial), nullptr, 0, nullptr, 0, nullptr,
                                nullptr),
              api::ERR_BUFFERTOOSMALL);
}

// The journal files of the root folder are found, fshfsinfo agrees on the
// header, and bit 29 makes the journal active.
TEST_F(HfsVolume, JournaledVolumeActivatesItsJournalOnlyWhenAsked) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[4].name));
    disk = LoadImage(hfstest::kImages[4]); // hdimac-hfspj
    ASSERT_TRUE(disk);
    uint64_t out = 0;
    ASSERT_EQ(Mount(disk.get(), 0, &out), api::OK);
    EXPECT_FALSE(fs->JournalActive());
    EXPECT_STREQ(fs->GetFsName(), "HFS+");
    EXPECT_TRUE(hfstest::Logged(log, "Journal is deactivated"));
    // The journal files are looked up even when the journal stays off, so both ids are set on this
    // mount without the flag.
    EXPECT_NE(fs->JournalInfoFileId(), 0u);
    EXPECT_NE(fs->JournalFileId(), 0u);
    fs->Destroy();
    fs = nullptr;

    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_JOURNAL, &out), api::OK);
    EXPECT_TRUE(fs->JournalActive());
    // The mount state sits in the bits of out from 24 upwards. Comparing the whole shifted value
    // also shows that no other state bit is set, such as the one for a replayed journal.
    EXPECT_EQ(out >> 24, HFS_MS_JOURNAL_ACTIVE);
    EXPECT_STREQ(fs->GetFsName(), "HFSJ");
    EXPECT_EQ(fs->Header()->lastMountedVersion, HFS_LAST_MOUNTED_JOURNAL);
    // A header write goes through the journal and reaches home on Flush.
    fs->MarkHeader(HFS_DIRTY_SERIAL);
    // All eight bytes differ, so a serial stored in the wrong byte order would show up in the text
    // fsstat prints.
    const uint64_t serial = 0x0123456789ABCDEFull;
    ASSERT_EQ(fs->SetVolumeInfo(&serial, 8, 0, nullptr, 0), api::OK);
    ASSERT_EQ(fs->Flush(0), api::OK);
    fs->Destroy();
    fs = nullptr;

    // The tool check comes this late so that the expectations on the mounted volume run on
    // machines without the tool as well.
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    testsupport::TempDir dir;
    const std::string path = SaveImage(dir, *disk);
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fsstat " + testsupport::Quote(path), &text), 0);
    EXPECT_NE(text.find("Volume Identifier: 0123456789abcdef"), std::string::npos) << text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo " + testsupport::Quote(path), &text), 0);
    EXPECT_NE(text.find("test-disk-image-hfsp-j"), std::string::npos) << text;
}

// Header write: the primary block holds the header and zeros; the
// alternate copy is written when marked.
TEST_F(HfsVolume, HeaderWriteZeroesTheRestOfItsBlock) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[7].name));
    disk = LoadImage(hfstest::kImages[7]); // hfsfor-volume, 4096-byte blocks
    ASSERT_TRUE(disk);
    // The first 1024 bytes are filled with a pattern before the mount, so zeros found there later
    // can only come from the header write.
    std::memset(disk->bytes.data(), 0x5A, 1024);
    ASSERT_EQ(Mount(disk.get(), 0), api::OK);
    // With 4096-byte blocks the header at byte 1024 lies inside block 0. With blocks of 1024 bytes
    // or less it would start a block of its own, and the offset would be 0.
    EXPECT_EQ(fs->Geometry().headerBlock, 0u);
    EXPECT_EQ(fs->Geometry().headerOffset, 1024u);
    EXPECT_EQ(fs->Header()->lastMountedVersion, HFS_LAST_MOUNTED_OURS);
    fs->MarkHeader(HFS_DIRTY_ALTERNATE | HFS_DIRTY_ATTRIBUTES);
    ASSERT_EQ(fs->Flush(0), api::OK);
    // A successful Flush clears the dirty bits; bits left set would have the header written again
    // by the next one.
    EXPECT_EQ(fs->HeaderDirty(), 0u);
    for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(disk->bytes[i], 0) << i;
    // The header takes 512 bytes from 1024, so the rest of its block runs from 1536 to 4095.
    for (uint32_t i = 1536; i < 4096; i++) ASSERT_EQ(disk->bytes[i], 0) << i;
    // The alternate header starts 1024 bytes before the end of the device. Both copies are
    // compared as raw disk bytes, so they must agree in every field.
    EXPECT_EQ(std::memcmp(disk->bytes.data() + 1024, disk->bytes.data() + disk->bytes.size() - 1024, 512), 0);
    HfsVolumeHeader back{};
    SwapVolumeHeader(&back, disk->bytes.data() + 1024);
    EXPECT_EQ(back.lastMountedVersion, HFS_LAST_MOUNTED_OURS);
    EXPECT_GT(disk->flushes, 0u);
}

// Runs taken and given back through the volume's bitmap land in the
// allocation file exactly as sleuthkit then reads them, block by block.
TEST_F(HfsVolume, AllocationsReachTheAllocationFile) {
    if (!testsupport::HaveTool("blkls")) GTEST_SKIP() << "blkls (sleuthkit) is not installed";
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[1].name));
    disk = LoadImage(hfstest::kImages[1]); // dfvfs-hfsplus
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), 0), api::OK);
    const uint64_t free0 = fs->FreeBlocks();
    uint32_t start = 0, length = 0;
    // This run belongs to no file and is not given back, so it is what the tools must still find
    // allocated at the end.
    ASSERT_EQ(fs->Allocator()->AllocateRun(0, 37, &start, &length, HFS_ALLOC_CONTIGUOUS), api::OK);
    EXPECT_EQ(length, 37u);
    // A file of its own, freed again by ReleaseForks.
    HfsCatalogFile file{};
    // The record is built in memory only and starts with an empty data fork, so ResizeFork has to
    // allocate every block it reports.
    file.recordType = HFS_REC_FILE;
    file.fileID = 1000;
    CRunList runs(&mm, CRunList::NO_LIMIT);
    // The size is in bytes: 20 * 4096 needs 20 blocks on this volume of 4096-byte blocks.
    uint64_t size = 20 * 4096;
    ASSERT_EQ(fs->ResizeFork(&runs, &file.dataFork, HFS_FORK_DATA, file.fileID, &size, HFS_RESIZE_FREE, nullptr),
              api::OK);
    EXPECT_EQ(file.dataFork.totalBlocks, 20u);
    // 37 blocks from the bare run and 20 from the fork make 57.
    EXPECT_EQ(fs->FreeBlocks(), free0 - 57);
    ASSERT_EQ(fs->ReleaseForks(&file), api::OK);
    EXPECT_EQ(file.dataFork.totalBlocks, 0u);
    EXPECT_EQ(fs->FreeBlocks(), free0 - 37);
    // The count in the header must follow the bitmap's, because the header's value is what reaches
    // the disk and what fsstat reads below.
    EXPECT_EQ(fs->Header()->freeBlocks, free0 - 37);
    ASSERT_EQ(fs->Flush(0), api::OK);

    testsupport::TempDir dir;
    const std::string path = SaveImage(dir, *disk);
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fsstat " + testsupport::Quote(path), &text), 0);
    EXPECT_EQ(Fields(text)["Number of Free Blocks"], std::to_string(free0 - 37));
    // With -e blkls lists every block and with -l it prints one line for each, holding the block
    // number, a bar and a letter: a for allocated, f for free.
    ASSERT_EQ(testsupport::RunCommand("blkls -l -e " + testsupport::Quote(path), &text), 0);
    std::istringstream in(text);
    std::string line;
    uint32_t checked = 0;
    while (std::getline(in, line)) {
        const size_t bar = line.find('|');
        // Only lines such as "123|a" pass: the bar is at index 3 and the size is 5, which is bar +
        // 2. This drops the heading lines. The cast is needed because isdigit is undefined for
        // negative char values.
        if (bar == std::string::npos || line.size() != bar + 2 || !std::isdigit(uint8_t(line[0]))) continue;
        const uint64_t block = std::stoull(line.substr(0, bar));
        ASSERT_EQ(fs->Bitmap()->IsUsed(block, 1), line[bar + 1] == 'a') << block;
        checked++;
    }
    // Without this count, output in which no line matched the filter would pass the loop with
    // nothing compared.
    EXPECT_EQ(checked, fs->Header()->totalBlocks);
    for (uint32_t b = start; b < start + 37; b++) ASSERT_TRUE(fs->Bitmap()->IsUsed(b, 1));
}

// A read-only mount refuses writes and never flushes.
TEST_F(HfsVolume, ReadOnlyMountRefusesBlockWrites) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[7].name));
    disk = LoadImage(hfstest::kImages[7]);
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_READ_ONLY), api::OK);
    EXPECT_TRUE(fs->IsReadOnly());
    std::vector<uint8_t> block(4096);
    const uint64_t at = 4096;
    EXPECT_EQ(fs->BlockIo(&at, 4096, block.data(), HFS_IO_READ), api::OK);
    EXPECT_EQ(fs->BlockIo(&at, 4096, block.data(), HFS_IO_WRITE), api::ERR_WRITEPROTECTED);
    // Offset 100 is not on a sector boundary, so the request is refused although its length of 512
    // is a whole sector.
    const uint64_t odd = 100;
    EXPECT_EQ(fs->BlockIo(&odd, 512, block.data(), HFS_IO_READ), api::ERR_INVALIDARG);
    // 7 is neither the read nor the write operation; the offset and length are those of the read
    // accepted above, so only the operation can be the reason for the refusal.
    EXPECT_EQ(fs->BlockIo(&at, 4096, block.data(), 7), api::ERR_INVALIDARG);
    // The copy is taken before Flush and the unmount, so the comparison at the end covers both.
    const auto before = disk->bytes;
    EXPECT_EQ(fs->Flush(0), api::OK);
    fs->Destroy();
    fs = nullptr;
    EXPECT_TRUE(before == disk->bytes);
}

} // namespace

namespace {

// An attribute value kept in its own fork: found under the attribute key.
TEST_F(HfsVolume, AttributeForkMapsThroughTheAttributesTree) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[6].name));
    disk = LoadImage(hfstest::kImages[6]); // keramics: testdir1/large_xattr (id 30), 8192-byte value
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_READ_ONLY), api::OK);
    ASSERT_NE(fs->AttributesTree(), nullptr);
    // The key belongs to the fork layer and is shared state: lookups for HFS_FORK_ATTRIBUTE use
    // whatever name it holds at that moment. It has to be filled before FindExtentRecord or ForkIo
    // is called.
    HfsAttrKey* key = fs->Forks()->AttributeKey();
    key->fileID = 30;
    const char* name = "mylargexattr";
    key->nameLength = uint16_t(std::strlen(name));
    // The name is widened from ASCII to 16-bit units. nameLength counts units and leaves out the
    // terminating NUL.
    for (uint16_t i = 0; i < key->nameLength; i++) key->name[i] = uint8_t(name[i]);
    HfsExtentDescriptor rec[8];
    // 99 is a value the lookup should not return, so the 0 expected below proves that start was
    // written.
    uint32_t start = 99;
    ASSERT_EQ(fs->Forks()->FindExtentRecord(nullptr, HFS_FORK_ATTRIBUTE, 30, 0, rec, &start), api::OK);
    EXPECT_EQ(start, 0u);
    ASSERT_EQ(rec[0].blockCount, 2u); // 8192 bytes in 4096-byte blocks
    EXPECT_TRUE(fs->Bitmap()->IsUsed(rec[0].startBlock, rec[0].blockCount));
    std::vector<uint8_t> value(8192);
    uint32_t done = 0;
    CRunList runs(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(fs->Forks()->ForkIo(&runs, nullptr, HFS_FORK_ATTRIBUTE, 30, 0, value.data(), 8192, &done, false),
              api::OK);
    EXPECT_EQ(done, 8192u);
    // The first extent holds both blocks of the value, so its bytes lie in one piece on the disk
    // and a single compare is enough.
    EXPECT_EQ(std::memcmp(value.data(), disk->bytes.data() + uint64_t(rec[0].startBlock) * 4096, 8192), 0);
    // Past the value, and under a name that is not there.
    EXPECT_EQ(fs->Forks()->FindExtentRecord(nullptr, HFS_FORK_ATTRIBUTE, 30, 2, rec, &start), api::ERR_INCONSISTENT);
    // The id is logged in hex: 30 is 1e. The value has blocks 0 and 1, so 2 is the first block
    // past its end.
    EXPECT_TRUE(hfstest::Logged(log, "Failed to find extent for r=1e, vcn=2"));
    // Changing one unit of the shared key is enough to send the next lookup to another name; the
    // id and the block asked for are valid as before.
    key->name[0] = 'x';
    EXPECT_EQ(fs->Forks()->FindExtentRecord(nullptr, HFS_FORK_ATTRIBUTE, 30, 0, rec, &start), api::ERR_INCONSISTENT);
}

} // namespace

namespace {

// A header change that reached the journal but not its home block: a
// read-only device leaves it there (and mounts read-only), a writable one
// replays it and reads the header again.
TEST_F(HfsVolume, UnfinishedJournalIsReplayedOnlyOnAWritableDevice) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[4].name));
    disk = LoadImage(hfstest::kImages[4]); // hdimac-hfspj
    ASSERT_TRUE(disk);
    // Read straight from the image before the first mount, so it is the value the home block must
    // still hold after the failed write.
    const uint64_t oldSerial = [&] {
        HfsVolumeHeader h{};
        SwapVolumeHeader(&h, disk->bytes.data() + 1024);
        return h.volumeId;
    }();
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_JOURNAL), api::OK);
    ASSERT_TRUE(fs->JournalActive());
    const uint64_t serial = 0x1122334455667788ull;
    ASSERT_EQ(fs->SetVolumeInfo(&serial, 8, 0, nullptr, 0), api::OK);
    disk->failFrom = 0; // the header block's home write fails
    disk->failTo = 4096;
    // The journal lies outside the failing range, so the change is recorded there before the home
    // write fails. The error must still reach the caller.
    EXPECT_NE(fs->Flush(0), api::OK);
    // The failing range stays in place during the unmount, so a header write tried there cannot
    // reach its home block either.
    fs->Destroy();
    fs = nullptr;
    // With both ends at the highest offset the range no longer touches the image, and writes work
    // again.
    disk->failFrom = disk->failTo = ~0ull;
    HfsVolumeHeader home{};
    SwapVolumeHeader(&home, disk->bytes.data() + 1024);
    ASSERT_EQ(home.volumeId, oldSerial);

    disk->readOnly = true;
    uint64_t out = 0;
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_JOURNAL, &out), api::OK);
    // Only the state for a journal with work left is reported. The flag asked for an active
    // journal, but a device that cannot be written can neither replay nor run one.
    EXPECT_EQ(out >> 24, HFS_MS_JOURNAL_NOT_EMPTY);
    EXPECT_TRUE(fs->IsReadOnly());
    EXPECT_TRUE(fs->StateWord() & HFS_SW_JOURNAL_NOT_EMPTY);
    EXPECT_FALSE(fs->JournalActive());
    // The volume shows the header as it stands in its home block; the newer serial in the journal
    // is not merged into the view.
    EXPECT_EQ(fs->Header()->volumeId, oldSerial);
    EXPECT_TRUE(hfstest::Logged(log, "Journal is not empty => Mount in read-only mode"));
    // A second load of the live volume only reports the state again.
    ASSERT_EQ(fs->ReInit(HFS_MOUNT_JOURNAL, &out), api::OK);
    EXPECT_EQ(out >> 24, HFS_MS_JOURNAL_NOT_EMPTY);
    fs->Destroy();
    fs = nullptr;

    disk->readOnly = false;
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_JOURNAL, &out), api::OK);
    // Both bits come from one mount: the journal is replayed first and then made active.
    EXPECT_EQ(out >> 24, HFS_MS_JOURNAL_REPLAYED | HFS_MS_JOURNAL_ACTIVE);
    EXPECT_FALSE(fs->IsReadOnly());
    // The header was first loaded with the old serial, so the new one here shows that it was read
    // again after the replay.
    EXPECT_EQ(fs->Header()->volumeId, serial);
    EXPECT_TRUE(hfstest::Logged(log, "Reinit volume after replaying"));
    fs->Destroy();
    fs = nullptr;

    if (!testsupport::HaveTool("fsstat")) GTEST_SKIP() << "fsstat (sleuthkit) is not installed";
    testsupport::TempDir dir;
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fsstat " + testsupport::Quote(SaveImage(dir, *disk)), &text), 0);
    EXPECT_NE(text.find("Volume Identifier: 1122334455667788"), std::string::npos) << text;
}

// The read-only fallbacks of a load: software lock, a header larger than
// the device; a dirty volume still mounts read-write.
TEST_F(HfsVolume, ReadOnlyFallbacksOfTheHeader) {
    struct Case {
        const char* what;
        // Bits put into and taken out of the attributes of the header on disk before the mount.
        uint32_t setAttributes, clearAttributes;
        uint32_t extraBlocks;
        bool readOnly;
        const char* line;
    } cases[] = {
        {"software lock", HFS_ATTR_SOFTWARE_LOCK, 0, 0, true, "kHFSVolumeSoftwareLockMask is set => ReadOnly"},
        {"oversize", 0, 0, 16, true, "Mount in read-only"},
        {"dirty", 0, HFS_ATTR_UNMOUNTED, 0, false, "Filesystem was not cleanly unmounted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[7].name));
        disk = LoadImage(hfstest::kImages[7]);
        ASSERT_TRUE(disk);
        HfsVolumeHeader h{};
        SwapVolumeHeader(&h, disk->bytes.data() + 1024);
        // Set bits go in first and cleared bits come out last, so a bit named in both would end up
        // clear.
        h.attributes = (h.attributes | c.setAttributes) & ~c.clearAttributes;
        // 16 more blocks than the image holds make the header describe a volume that runs past the
        // end of the device.
        h.totalBlocks += c.extraBlocks;
        // The same function converts in both directions, since swapping the bytes twice gives the
        // first value back.
        SwapVolumeHeader(disk->bytes.data() + 1024, &h);
        // Old lines are dropped so that the line looked for below must come from this case's
        // mount.
        log.stream.lines.clear();
        ASSERT_EQ(Mount(disk.get(), 0), api::OK);
        EXPECT_EQ(fs->IsReadOnly(), c.readOnly);
        EXPECT_TRUE(hfstest::Logged(log, c.line));
        EXPECT_EQ((fs->StateWord() & HFS_SW_NOT_CLEAN) != 0, c.clearAttributes != 0);
        uint32_t state = 0;
        ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr),
                  api::OK);
        EXPECT_EQ(state, c.clearAttributes ? 1u : 2u);
        fs->Destroy();
        fs = nullptr;
    }
}

// A device without discard turns discards off for the rest of the mount.
TEST_F(HfsVolume, UnsupportedDiscardIsRemembered) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[7].name));
    disk = LoadImage(hfstest::kImages[7]);
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), 0), api::OK);
    EXPECT_FALSE(fs->StateWord() & HFS_SW_NO_DISCARD);
    // The call reports nothing to its caller here; the state word is where the device's answer is
    // seen.
    fs->DiscardBlocks(100, 4);
    EXPECT_TRUE(fs->StateWord() & HFS_SW_NO_DISCARD);
}

} // namespace

namespace {

// Mount flag bit 26 takes the free count from the header, sparing the count
// of the bitmap; without it the bitmap answers.
TEST_F(HfsVolume, FreeCountFromTheHeaderOnlyWhenAsked) {
    for (const bool trust : {false, true}) {
        BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[7].name));
        disk = LoadImage(hfstest::kImages[7]);
        ASSERT_TRUE(disk);
        HfsVolumeHeader h{};
        SwapVolumeHeader(&h, disk->bytes.data() + 1024);
        const uint32_t real = h.freeBlocks;
        // A deliberately wrong count: it lets the test tell which source answered, since a header
        // and bitmap that agree would give the same number either way.
        h.freeBlocks = 7;
        SwapVolumeHeader(disk->bytes.data() + 1024, &h);
        ASSERT_EQ(Mount(disk.get(), trust ? HFS_MOUNT_HEADER_FREE_COUNT | HFS_MOUNT_READ_ONLY : HFS_MOUNT_READ_ONLY),
                  api::OK);
        uint64_t free = 0;
        ASSERT_EQ(fs->GetVolumeInfo(&free, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(free, trust ? 7u : real);
        fs->Destroy();
        fs = nullptr;
    }
}

} // namespace

namespace {

// Writes in the order they reach the device.
class RecordingDisk : public MemDisk {
public:
    using MemDisk::MemDisk;
    // The offset is noted before the write is passed on, so a write that then fails is recorded
    // too.
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t flags) override {
        writes.push_back(*off);
        return MemDisk::WriteBytes(off, buf, len, flags);
    }
    std::vector<uint64_t> writes;
};

// A device failing reads inside the allocation file: the unread windows would
// count as used, so a read-write mount fails with the read error and writes
// nothing. A read-only mount goes on: its files read back as on a sound
// device; the free count and a remount to writable answer the read error.
TEST_F(HfsVolume, BitmapReadErrorFailsOnlyAWritableMount) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[1].name));
    hfstest::Tree sound;
    disk = LoadImage(hfstest::kImages[1]);
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), HFS_MOUNT_READ_ONLY), api::OK);
    hfstest::Walk(fs->GetRoot(), "", &sound, false);
    // At least two entries are required, so the comparison further down cannot pass on two empty
    // trees.
    ASSERT_GT(sound.size(), 1u);
    fs->Destroy();
    fs = nullptr;
    for (const uint64_t flags : {uint64_t(0), uint64_t(HFS_MOUNT_READ_ONLY)}) {
        SCOPED_TRACE(flags);
        disk = LoadImage(hfstest::kImages[1]);
        ASSERT_TRUE(disk);
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
        // The failing range is the first extent of the allocation file in bytes. The cast comes
        // before the multiplication because block times block size can pass 32 bits: block 1048576
        // at 4096 bytes is already 4 GiB.
        disk->readFailFrom = uint64_t(vh.allocationFile.extents[0].startBlock) * vh.blockSize;
        disk->readFailTo = disk->readFailFrom + uint64_t(vh.allocationFile.extents[0].blockCount) * vh.blockSize;
        // Taken before the mount, so the compare at the end of the round covers the mount itself,
        // the calls made on it and the unmount.
        const std::vector<uint8_t> before = disk->bytes;
        const api::status_t st = Mount(disk.get(), flags);
        if (flags) {
            ASSERT_EQ(st, api::OK);
            EXPECT_TRUE(fs->IsReadOnly());
            hfstest::Tree tree;
            hfstest::Walk(fs->GetRoot(), "", &tree, false);
            EXPECT_TRUE(tree == sound) << hfstest::DescribeTree(tree, false);
            uint64_t free = 0, total = 0;
            EXPECT_EQ(fs->GetVolumeInfo(&free, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                      api::ERR_READ);
            // The shrink query measures the volume from the bitmap as well.
            uint8_t out[8] = {};
            uint64_t returned = 0;
            for (const uint64_t option : {uint64_t(0), uint64_t(HFS_SHRINK_QUERY_MINIMAL)})
                EXPECT_EQ(fs->IoControl(33, &option, sizeof(option), out, sizeof(out), &returned), api::ERR_READ)
                    << option;
            // Flags of 0 ask for a writable volume, which needs the bitmap. The refusal must leave
            // the volume mounted and still read-only.
            EXPECT_EQ(fs->ReInit(0, nullptr), api::ERR_READ);
            EXPECT_TRUE(fs->IsReadOnly());
            EXPECT_EQ(fs->Flush(0), api::OK);
        } else {
            EXPECT_EQ(st, api::ERR_READ);
            EXPECT_TRUE(hfstest::Logged(log, "allocation bitmap not read"));
        }
        fs->Destroy();
        fs = nullptr;
        EXPECT_TRUE(disk->bytes == before);
    }
}

// Flush writes the maps first and the headers that point at them last: the
// alternate header, then the primary one.
TEST_F(HfsVolume, FlushWritesTheHeadersLast) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[1].name));
    auto src = LoadImage(hfstest::kImages[1]); // dfvfs-hfsplus
    ASSERT_TRUE(src);
    RecordingDisk rec(src->bytes.size());
    rec.bytes = src->bytes;
    RecordingDisk* r = &rec;
    // rec is a local and is gone before TearDown runs. This guard is declared after it and so is
    // destroyed first, also when an ASSERT returns early; it clears the fixture's fs so that
    // TearDown does not destroy the volume again.
    struct Unmount { // the volume goes before its device
        CFileSystemHfs*& fs;
        ~Unmount() {
            if (fs) fs->Destroy();
            fs = nullptr;
        }
    } unmount{fs};
    ASSERT_EQ(Mount(r, 0), api::OK);
    uint32_t start = 0, length = 0;
    // The allocation gives Flush a changed bitmap window to write; without it only headers would
    // be due.
    ASSERT_EQ(fs->Allocator()->AllocateRun(0, 5, &start, &length, HFS_ALLOC_CONTIGUOUS), api::OK);
    fs->MarkHeader(HFS_DIRTY_ALTERNATE);
    // Writes made while mounting and allocating are dropped, so index 0 is the first write of
    // Flush.
    r->writes.clear();
    ASSERT_EQ(fs->Flush(0), api::OK);
    // One bitmap write, the alternate header and the primary header are the least that can come,
    // and the check keeps the index size() - 2 below valid.
    ASSERT_GE(r->writes.size(), 3u);
    const auto& alloc = fs->Header()->allocationFile.extents[0];
    const uint64_t bs = fs->Header()->blockSize;
    EXPECT_GE(r->writes[0], alloc.startBlock * bs);
    EXPECT_LT(r->writes[0], (alloc.startBlock + alloc.blockCount) * bs);
    EXPECT_EQ(r->writes[r->writes.size() - 2], rec.bytes.size() - 1024);
    // The primary header is written as a whole block, so the write starts at byte 0 and not at
    // 1024, where the header itself lies.
    EXPECT_EQ(r->writes.back(), 0u);
}

// Bad blocks are looked up at their volume blocks.
TEST_F(HfsVolume, BlockIoRefusesBadBlocks) {
    BC_SKIP_WITHOUT_FIXTURE(hfstest::Fixture(hfstest::kImages[7].name));
    disk = LoadImage(hfstest::kImages[7]);
    ASSERT_TRUE(disk);
    ASSERT_EQ(Mount(disk.get(), 0), api::OK);
    // The list is first covered with a sparse run over the whole volume, which marks no block as
    // bad. The run added next puts blocks 150 and 151 on top of it, each at its own number.
    ASSERT_TRUE(fs->BadBlocks()->Add(0, CRunList::SPARSE_LCN, fs->Header()->totalBlocks));
    ASSERT_TRUE(fs->BadBlocks()->Add(150, 150, 2));
    std::vector<uint8_t> buf(3 * 4096);
    // The cases sit on both edges of the bad run: 149 alone is fine, two blocks from 149 reach 150
    // and fail, 151 is the last bad block, and the three blocks from 152 are fine.
    for (const auto& [block, count, want] : {std::tuple{149u, 1u, api::OK}, std::tuple{149u, 2u, api::ERR_READ},
                                             std::tuple{151u, 1u, api::ERR_READ}, std::tuple{152u, 3u, api::OK}}) {
        const uint64_t at = uint64_t(block) * 4096;
        EXPECT_EQ(fs->BlockIo(&at, count * 4096, buf.data(), HFS_IO_READ), want) << block;
    }
}

} // namespace
