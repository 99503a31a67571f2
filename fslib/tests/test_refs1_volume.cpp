// The ReFS v1 volume's outer layer: the recogniser, the superblock copies,
// the checkpoint choice, the backup boot sector and the formatter's checks,
// over sparse images of the sizes a format must take. No other writer of v1
// volumes exists; blkid and file(1) read only the boot signature.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/fsutil.h"
#include "fslib/refs1format.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "recorded_images.h"
#include "refs1_walker.h"
#include "refs1volumeroots.h"
#include "refs_fixture_refusal.h"
#include "fslib/upcase.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMiB = 1ull << 20;
// Written by the formatter helpers and compared on every read-back. Its eight bytes all differ, so
// a swapped or shifted byte cannot pass unnoticed.
constexpr uint64_t kSerial = 0x0123456789ABCDEFull;

// Shared state of the tests: one memory manager, one clock, and the images made so far. A test
// formats an image through `Formatted`, damages it with `Write` or `Reseal`, then mounts it
// through `Mount` or a local `Volume` and checks the device's read and write logs. The helpers go
// through the same device and so appear in those logs too, which is why tests clear a log just
// before the step they measure.
class Refs1Volume : public ::testing::Test {
protected:
    // Runs after the test body, when its local `Volume` objects are already destroyed, so bytes
    // still counted here were left behind by the code under test. Every test is thus a leak check
    // as well, its refused mounts and failed formats included.
    void TearDown() override {
        images.Clear();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // A writable sparse image of `bytes`, recorded.
    testsupport::ImageDevice* Disk(uint64_t bytes) {
        return images.Open(images.Make(dir, bytes), true);
    }
    // Lays down a complete volume with `WriteVolumeRoots` and empties both logs, so a test counts
    // only its own traffic. The status is checked with EXPECT because an ASSERT cannot be used in
    // a function that returns a value; after a failure the test goes on with an unusable image.
    testsupport::ImageDevice* Formatted(uint64_t bytes, refs1store::VolumeRoots* roots) {
        testsupport::ImageDevice* d = Disk(bytes);
        EXPECT_EQ(refs1store::WriteVolumeRoots(&mm, d, &time, kSerial, roots), api::OK);
        d->reads.clear();
        d->writes.clear();
        return d;
    }
    // A failed read is reported but still returns a buffer of `n` bytes, so callers can index the
    // result without checking its length.
    Bytes Read(api::IDeviceRWBlock* d, uint64_t at, uint64_t n) {
        Bytes b(n);
        EXPECT_EQ(d->ReadBytes(&at, b.data(), n, 0), api::OK);
        return b;
    }
    // The ASSERT leaves only this helper, not the calling test, so a failed write is reported
    // while the caller carries on.
    void Write(api::IDeviceRWBlock* d, uint64_t at, const Bytes& b) {
        ASSERT_EQ(d->WriteBytes(&at, b.data(), b.size(), 0), api::OK);
    }
    // Blocks are 16 KiB pages counted from byte 0, so block 30 is read at byte 491520.
    Bytes Page(api::IDeviceRWBlock* d, uint64_t block) { return Read(d, block * REFS1_PAGE_BYTES, REFS1_PAGE_BYTES); }
    // Re-checksums a stored page through its own self area (at `areaField`).
    void Reseal(api::IDeviceRWBlock* d, uint64_t block, uint32_t areaField, const std::function<void(Bytes&)>& edit) {
        // The edit runs before the seal, and the self area's offset and length are then taken from
        // the edited page. The result is a page whose checksum is good and whose edited field is
        // the only thing a reader can object to. To make the checksum itself fail, tests flip a
        // byte with `Write` instead.
        Bytes p = Page(d, block);
        edit(p);
        ASSERT_EQ(RefsSealPage1(p.data(), REFS1_PAGE_BYTES, block, api::GetLe32(p.data(), areaField),
                                api::GetLe32(p.data(), areaField + 4), false, REFS1_CHECKSUM_CRC64),
                  api::OK);
        Write(d, block * REFS1_PAGE_BYTES, p);
    }
    // Owns one mount for the length of a scope. The file system is given back through `Destroy`,
    // so the scope must end before the device under it is changed for another mount. The cast to
    // the concrete class opens the accessors the tests use to look at the boot sector, superblock,
    // checkpoint and metadata.
    struct Volume {
        explicit Volume(Refs1Volume* t) : fs(static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&t->mm, nullptr, &t->time, nullptr))) {}
        ~Volume() { fs->Destroy(); }
        CFileSystemRefs1* fs;
    };
    // Mounts and unmounts in one call and hands back only the status; what the mount did is then
    // read from the device's logs. The flags start at 7 so that the expected 0 must have been
    // stored by `Init`, on a refusal as well as on success.
    api::status_t Mount(api::IDeviceRWBlock* d) {
        Volume v(this);
        api::IDeviceRWBlock* devs[] = {d};
        uint64_t flags = 7;
        const api::status_t st = v.fs->Init(devs, 1, 0, &flags);
        EXPECT_EQ(flags, 0u);
        return st;
    }

    // Members are destroyed in reverse order: the images go before the directory that holds their
    // files, and the memory manager goes last.
    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    testsupport::TempDir dir;
    RecordedImages images;
};

// Every device that is not a v1 volume is refused after one 512-byte read at
// byte 0, with nothing written: all fixtures (the v3 boot sector among
// them), an empty device, a v1 boot sector with 4 KiB clusters and a device
// smaller than one sector (not even read).
TEST_F(Refs1Volume, RecogniserRefusesEveryOtherDeviceAfterOneRead) {
    testsupport::ImageDevice* empty = Disk(64 * kMiB);
    EXPECT_EQ(Mount(empty), api::ERR_NOTRECOGNIZED);
    EXPECT_EQ(empty->reads, (decltype(empty->reads){{0, 512}}));

    // 100 bytes cannot hold the 512-byte boot sector, so the refusal has to come from the device's
    // size alone.
    testsupport::ImageDevice* small = Disk(100);
    EXPECT_EQ(Mount(small), api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(small->reads.empty());

    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* fourK = Formatted(1024 * kMiB, &roots);
    Bytes boot = Read(fourK, 0, 512);
    // 8 sectors of 512 bytes make a 4 KiB cluster. The boot checksum is computed again afterwards,
    // so the cluster size is what the recogniser refuses and not a bad checksum.
    api::PutLe32(boot.data() + REFS_BOOT_SECTORS_PER_CLUSTER, 8);
    api::PutLe16(boot.data() + REFS_BOOT_CHECKSUM, RefsBootChecksum(boot.data(), 512));
    Write(fourK, 0, boot);
    // The patching above went through this device, so its entries must go before the single read
    // of the mount can be counted.
    fourK->reads.clear();
    fourK->writes.clear();
    EXPECT_EQ(Mount(fourK), api::ERR_NOTRECOGNIZED);
    EXPECT_EQ(fourK->reads, (decltype(fourK->reads){{0, 512}}));
    for (testsupport::ImageDevice* d : {empty, small, fourK}) EXPECT_TRUE(d->writes.empty());

    // The fixtures last, so the devices above are checked even without them.
    refstest::ExpectEveryFixtureRefused({[&](testsupport::ImageDevice* d) { return Mount(d); }});
}

// The sizes a format must take: every root reads back as written, the boot
// sector and the superblocks hold the fields of the layout, and a read-only
// mount opens the root tables without writing.
TEST_F(Refs1Volume, FormattedRootsReadBack) {
    // The first size is the one that does not divide evenly: 512 MiB + 64 KiB is 32772 blocks,
    // which round down to 32768. The others give 65536 and 524288 blocks, already multiples of
    // 4096.
    for (const uint64_t bytes : {512 * kMiB + 64 * 1024, 1024 * kMiB, 8192 * kMiB}) {
        SCOPED_TRACE(bytes);
        refs1store::VolumeRoots roots;
        testsupport::ImageDevice* d = Formatted(bytes, &roots);
        const CmsFormatGeometry1& g = roots.geometry;
        EXPECT_EQ(g.blockCount, (bytes / 16384) & ~uint64_t{4095});
        // The slots lie at about 1% and 12% of the volume, each moved on by 32 blocks. With 65536
        // blocks, 65536 / 100 + 32 = 687 and 3 * 65536 / 25 + 32 = 7896, both in integer division.
        EXPECT_EQ(g.slots[0], g.blockCount / 100 + 32);
        EXPECT_EQ(g.slots[1], 3 * g.blockCount / 25 + 32);

        const Bytes boot = Read(d, 0, 512);
        // The backup belongs to the last sector of the device, not of the rounded volume. For the
        // first size the volume ends at 512 MiB while the backup starts 512 bytes before 512 MiB +
        // 64 KiB.
        EXPECT_EQ(Read(d, bytes - 512, 512), boot) << "the backup boot sector equals the primary";
        // Both strings are built with an explicit length of 8, since the four zero bytes after the
        // name are part of the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 3, 8), std::string("ReFS\0\0\0\0", 8));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 16, 4), "FSRS");
        EXPECT_EQ(api::GetLe16(boot.data(), 20), 512u);
        // The sector count is that of the volume rounded down to 64 MiB: 512 MiB + 64 KiB is
        // stored as 1048576 sectors, without the extra 128.
        EXPECT_EQ(api::GetLe64(boot.data(), 24), (bytes & ~(64 * kMiB - 1)) / 512);
        EXPECT_EQ(api::GetLe32(boot.data(), 32), 512u);
        // 128 sectors of 512 bytes give the 64 KiB cluster.
        EXPECT_EQ(api::GetLe32(boot.data(), 36), 128u);
        EXPECT_EQ(boot[40], 1);
        EXPECT_EQ(boot[41], 1);
        EXPECT_EQ(api::GetLe32(boot.data(), 44), 0u);
        EXPECT_EQ(api::GetLe64(boot.data(), 56), kSerial);

        // One copy near the start and two at the end: for 65536 blocks these are blocks 30, 65534
        // and 65533. The order used here is also the order of the bits in `validCopies` and
        // `rewritten` and of the index in `chosen`.
        for (const uint64_t block : {uint64_t{30}, g.blockCount - 2, g.blockCount - 3}) {
            Bytes p = Page(d, block);
            EXPECT_TRUE(RefsSuperblockValid1(p.data(), block, g.blockCount)) << block;
            EXPECT_EQ(api::GetLe64(p.data(), 0), block);
            EXPECT_EQ(api::GetLe64(p.data(), 32), 1u);
            EXPECT_EQ(0, std::memcmp(p.data() + 48, g.guid, 16));
            EXPECT_EQ(api::GetLe64(p.data(), 72), 1u);
            // The page describes its own layout: the checkpoint locations start at byte 160, there
            // are 2 of 8 bytes each, and the 24-byte self area follows directly at 160 + 2 * 8 =
            // 176.
            EXPECT_EQ(api::GetLe32(p.data(), 80), 160u);
            EXPECT_EQ(api::GetLe32(p.data(), 84), 2u);
            EXPECT_EQ(api::GetLe32(p.data(), 88), 176u);
            EXPECT_EQ(api::GetLe32(p.data(), 92), 24u);
            EXPECT_EQ(api::GetLe64(p.data(), 160), g.slots[0]);
            EXPECT_EQ(api::GetLe64(p.data(), 168), g.slots[1]);
            EXPECT_EQ(api::GetLe64(p.data(), 176), block) << "the self area names the page";
        }

        Volume v(this);
        api::IDeviceRWBlock* devs[] = {d};
        d->readOnly = true;
        ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
        EXPECT_TRUE(d->writes.empty());
        EXPECT_EQ(v.fs->GetRoot(), nullptr) << "a new volume's root waits for a read-write mount";
        // Both start at 7, a value no volume size here yields for the total, so a call that left
        // `total` alone would fail the comparison below.
        uint64_t freeClusters = 7, total = 7;
        EXPECT_EQ(v.fs->GetVolumeInfo(&freeClusters, &total, nullptr, nullptr, 0, nullptr, api::ENC_UTF16, nullptr,
                                      0, nullptr, nullptr),
                  api::OK);
        // Clusters are 64 KiB and blocks 16 KiB, so four blocks make one cluster: 65536 blocks are
        // reported as 16384 clusters.
        EXPECT_EQ(total, g.blockCount / 4);
        EXPECT_STREQ(v.fs->GetFsName(), "Refs1");
        EXPECT_EQ(v.fs->Boot().serial, kSerial);
        EXPECT_EQ(v.fs->Boot().major, 1);
        EXPECT_EQ(v.fs->Boot().minor, 1);
        EXPECT_EQ(v.fs->BlockCount(), g.blockCount);
        // A bit mask with one bit for each copy, so 7 means that all three passed their checks.
        // With equal sequences the copy at block 30, index 0, is the one chosen.
        EXPECT_EQ(v.fs->Superblock().validCopies, 7u);
        EXPECT_EQ(v.fs->Superblock().chosen, 0u);
        EXPECT_EQ(v.fs->Superblock().slots[0], g.slots[0]);
        EXPECT_EQ(v.fs->Superblock().slots[1], g.slots[1]);
        EXPECT_EQ(v.fs->Checkpoint().sequence, 3u) << "the formatter's two and the added row's";
        EXPECT_EQ(v.fs->Checkpoint().refCount, 6u);
        // The references must match byte for byte, not just name the same blocks; the mount starts
        // from what the formatter handed out.
        for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i)
            EXPECT_EQ(0, std::memcmp(v.fs->Checkpoint().roots[i], roots.roots[i], REFS1_ROOT_REF_BYTES)) << i;
        // The root tables the checkpoint names are open.
        CmsMetadata1* md = v.fs->Metadata();
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(md->Schemas()->Count(), 13u);
        EXPECT_EQ(md->Objects()->objectTable->rowCount, 2u) << "the volume information and the added row";
        // The first allocator covers the whole rounded volume, counted in 16 KiB pages rather than
        // in clusters.
        EXPECT_EQ(md->Allocator(0)->totalPages, g.blockCount);
        // The volume information: a new volume's record and the label.
        EXPECT_EQ(v.fs->Record().major, 1);
        EXPECT_EQ(v.fs->Record().minor, 1);
        EXPECT_EQ(v.fs->Record().flags, REFS1_VOLFLAG_UNINITIALISED);
        EXPECT_EQ(v.fs->Record().created, refs1store::kVolumeRootsCreated);
        EXPECT_EQ(v.fs->Record().wanted[0], REFS1_FORMAT_WANTED1);
        EXPECT_EQ(v.fs->Record().wanted[1], REFS1_FORMAT_WANTED2);
        ASSERT_EQ(v.fs->LabelUnits(), 5u);
        EXPECT_EQ(0, std::memcmp(v.fs->Label(), refs1store::kVolumeRootsLabel, sizeof(refs1store::kVolumeRootsLabel)));
        EXPECT_EQ(md->Space()->wanted1, REFS1_FORMAT_WANTED1);
        EXPECT_EQ(md->Space()->granted2, REFS1_FORMAT_WANTED2);
    }
}

// A root table the checkpoint names that does not match its checksum stops
// the mount with nothing written and nothing held.
TEST_F(Refs1Volume, ADamagedRootTableStopsTheMount) {
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
    std::vector<uint64_t> blocks;
    // A root reference begins with the block number of the root page, which is all this test needs
    // to find and damage it.
    for (const uint32_t ref : {REFS1_REF_OBJECTS, REFS1_REF_ALLOCATORS, REFS1_REF_SCHEMAS, REFS1_REF_PAIRS})
        blocks.push_back(api::GetLe64(roots.roots[ref]));
    {
        // The volume information's root, from its object row.
        Volume v(this);
        // This mount is read-only so that the volume stays exactly as formatted, then the flag is
        // taken back because the loop below writes its damage through the same device.
        api::IDeviceRWBlock* devs[] = {d};
        d->readOnly = true;
        ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
        d->readOnly = false;
        uint8_t value[64];
        // Goes in as the room in `value`, passed by address. As with the root references, the
        // first 8 bytes of the object's value are the block number of its root.
        uint32_t length = sizeof(value);
        ASSERT_EQ(v.fs->Metadata()->Objects()->ReadObject(v.fs->Context(), REFS1_VOLINFO_OBJECT, value, &length), api::OK);
        blocks.push_back(api::GetLe64(value));
    }
    // The superblock copy at block 30 is damaged too: a volume the mount
    // refuses gets no write, not even the mended copy.
    const Bytes superblock = Page(d, 30);
    Bytes damagedSuperblock = superblock;
    // Byte 1000 lies past the fields and the self area, which end at byte 200, so only the page
    // checksum can tell that the copy is damaged.
    damagedSuperblock[1000] ^= 1;
    for (const uint64_t block : blocks) {
        SCOPED_TRACE(block);
        const Bytes saved = Page(d, block);
        Bytes p = saved;
        p[1000] ^= 0x40;
        // One table is damaged at a time, together with the superblock copy. The log is cleared
        // after both writes, so an entry found later can only come from the mount.
        Write(d, block * REFS1_PAGE_BYTES, p);
        Write(d, 30 * REFS1_PAGE_BYTES, damagedSuperblock);
        d->writes.clear();
        {
            // The inner scope ends the refused mount before the saved page is put back, so each
            // round starts with all tables whole but the one it damages.
            Volume v(this);
            api::IDeviceRWBlock* devs[] = {d};
            const api::status_t st = v.fs->Init(devs, 1, 0, nullptr);
            EXPECT_NE(st, api::OK);
            EXPECT_NE(st, api::ERR_NOTSUPPORTED) << "the mount stops at the damaged table";
            EXPECT_EQ(v.fs->Metadata(), nullptr);
            EXPECT_TRUE(d->writes.empty());
        }
        Write(d, block * REFS1_PAGE_BYTES, saved);
    }
    // With the tables whole the writable mount succeeds and then mends it.
    d->writes.clear();
    Volume v(this);
    api::IDeviceRWBlock* devs[] = {d};
    ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
    // Bit 0 stands for the copy at block 30. That it is mended now shows that the earlier mounts
    // left it alone because of the damaged table, not because they missed the damage.
    EXPECT_NE(v.fs->Superblock().rewritten & 1u, 0u);
    EXPECT_EQ(Page(d, 30), superblock);
}

// blkid and file(1) read the signature only: they say ReFS and nothing more.
TEST_F(Refs1Volume, OutsideToolsSeeTheSignature) {
    if (!testsupport::HaveTool("blkid") || !testsupport::HaveTool("file"))
        GTEST_SKIP() << "blkid (util-linux) or file is not installed";
    refs1store::VolumeRoots roots;
    Formatted(1024 * kMiB, &roots);
    std::string out;
    // Both tools read the image file by its path. `-p` makes blkid probe the file itself instead
    // of using its cache, and `-o export` prints KEY=value lines, which the search relies on.
    ASSERT_EQ(testsupport::RunCommand("blkid -p -o export " + testsupport::Quote(images.paths.back()), &out), 0);
    EXPECT_NE(out.find("TYPE=ReFS"), std::string::npos) << out;
    // `-b` leaves the file name out of the output, so a match can only come from the type that was
    // recognised.
    ASSERT_EQ(testsupport::RunCommand("file -b " + testsupport::Quote(images.paths.back()), &out), 0);
    EXPECT_NE(out.find("ReFS"), std::string::npos) << out;
}

// A damaged copy at block 30 gives way to the two others; a writable mount
// rewrites every copy but the chosen one, a read-only one writes nothing.
TEST_F(Refs1Volume, DamagedPrimarySuperblockIsRewritten) {
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
    const uint64_t n = roots.geometry.blockCount;
    const Bytes good = Page(d, 30);
    Bytes bad = good;
    // The flipped bit is outside the fields, so this copy fails by its checksum. It is the oldest
    // kind of damage the mend must handle: one bad copy, two good ones that agree.
    bad[1000] ^= 1;
    Write(d, 30 * REFS1_PAGE_BYTES, bad);
    d->writes.clear();

    CmsSuperblock1 sb{};
    // The fourth argument says read-only. 6 is binary 110, so the two copies at the end are valid,
    // and the first of them, block n - 2 with index 1, is chosen.
    ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, true, 0, nullptr, &sb), api::OK);
    EXPECT_EQ(sb.validCopies, 6u);
    EXPECT_EQ(sb.chosen, 1u);
    EXPECT_EQ(sb.rewritten, 0u);
    EXPECT_TRUE(d->writes.empty());

    // Now writable: 5 is binary 101, copies 0 and 2. Copy 2 was valid and is rewritten all the
    // same; only the chosen copy is spared, so a good one is on the disk throughout the mend.
    ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, false, 0, nullptr, &sb), api::OK);
    EXPECT_EQ(sb.rewritten, 5u);
    // The bytes equal the original page even though the source was block n - 2. Each copy carries
    // its own block number and checksum, so a mend cannot be a plain copy of the chosen page.
    EXPECT_EQ(Page(d, 30), good) << "rewritten from the copy at the end, as the formatter wrote it";
    ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, false, 0, nullptr, &sb), api::OK);
    EXPECT_EQ(sb.validCopies, 7u);
    EXPECT_EQ(sb.rewritten, 0u) << "three copies that agree are left alone";

    // A newer copy at the end wins over the older two, which take its content.
    Reseal(d, n - 3, REFS1_SB_SELF_AREA, [](Bytes& p) { api::PutLe64(p.data() + REFS1_SB_SEQUENCE, 9); });
    // The fifth argument, 5 here, ends up at byte 8 of the rewritten copies. The winner is index
    // 2, block n - 3, with sequence 9; 3 is binary 011, the two older copies that take over its
    // content.
    ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, false, 5, nullptr, &sb), api::OK);
    EXPECT_EQ(sb.chosen, 2u);
    EXPECT_EQ(sb.sequence, 9u);
    EXPECT_EQ(sb.rewritten, 3u);
    EXPECT_EQ(api::GetLe64(Page(d, 30).data(), REFS1_SB_SEQUENCE), 9u);
    EXPECT_EQ(api::GetLe64(Page(d, 30).data(), 8), 5u) << "the checkpoint sequence of the mount";

    // Overwriting the first 16 bytes ruins the own block number in all three copies. With no valid
    // source left there is nothing to mend from, so the answer is an error and the log stays
    // empty.
    for (const uint64_t block : {uint64_t{30}, n - 2, n - 3}) Write(d, block * REFS1_PAGE_BYTES, Bytes(16, 0xAA));
    d->writes.clear();
    EXPECT_EQ(RefsReadSuperblock1(&mm, d, n, false, 0, nullptr, &sb), REFS_DISK_CORRUPT);
    EXPECT_TRUE(d->writes.empty());
}

// A mend cut off at any write never costs the good copy: the next reading
// takes the same superblock and mends what is left.
TEST_F(Refs1Volume, SuperblockMendCutAtEveryWrite) {
    // Copy 1 is made the newest below, so exactly two others need mending and two cut points cover
    // the whole mend: before the first write and between the two.
    for (int cutAt = 0; cutAt < 2; ++cutAt) {
        SCOPED_TRACE(cutAt);
        refs1store::VolumeRoots roots;
        testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
        const uint64_t n = roots.geometry.blockCount;
        // With sequence 4 against 1 in the other copies, the choice is certain and the two at
        // blocks 30 and n - 3 are out of date.
        Reseal(d, n - 2, REFS1_SB_SELF_AREA, [](Bytes& p) { api::PutLe64(p.data() + REFS1_SB_SEQUENCE, 4); });
        d->writes.clear();
        d->failFromWrite = cutAt;
        CmsSuperblock1 sb{};
        ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, false, 0, nullptr, &sb), api::OK) << "a failed mend is no failure";
        EXPECT_EQ(sb.chosen, 1u);
        // Copies are mended in index order and counted only when the write succeeded. With a cut
        // at 0 nothing is done; with a cut at 1 the copy at block 30 is done, which is bit 0, and
        // the one at n - 3 is not.
        EXPECT_EQ(sb.rewritten, cutAt == 0 ? 0u : 1u);
        d->failFromWrite = -1;
        // The chosen index is not checked here: after the cut at 1 both block 30 and block n - 2
        // hold sequence 4. What must hold is the content, so the sequence and a slot are compared
        // instead.
        ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, false, 0, nullptr, &sb), api::OK);
        EXPECT_EQ(sb.sequence, 4u);
        EXPECT_EQ(sb.slots[0], roots.geometry.slots[0]);
        EXPECT_NE(sb.rewritten, 0u) << "what the cut left is mended";
        // A third reading finds three copies that agree and writes nothing, so the mend comes to
        // an end and does not repeat on every mount.
        ASSERT_EQ(RefsReadSuperblock1(&mm, d, n, false, 0, nullptr, &sb), api::OK);
        EXPECT_EQ(sb.validCopies, 7u);
        EXPECT_EQ(sb.rewritten, 0u);
    }
}

// Superblock checks each copy must pass, one damage per case.
TEST_F(Refs1Volume, SuperblockChecks) {
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
    const uint64_t n = roots.geometry.blockCount;
    const Bytes good = Page(d, 30);
    // Each row changes one field of a good page: offset, new value and width in bytes. Offsets of
    // 16380 leave 4 bytes before the end of the 16384-byte page, too few for two locations or for
    // the self area. Slots 30 and n - 2 would put a checkpoint on top of a superblock copy.
    const struct {
        const char* what;
        uint32_t at;
        uint64_t value;
        uint32_t width;
    } cases[] = {
        {"own number", 0, 31, 8},           {"byte 32 zero", 32, 0, 1},
        {"locations below 160", 80, 152, 4}, {"three locations", 84, 3, 4},
        {"locations past the page", 80, 16380, 4}, {"slot 0 at 30", 160, 30, 8},
        {"slot 1 at the last copy", 168, n - 2, 8}, {"self area outside", 88, 16380, 4},
    };
    for (const auto& c : cases) {
        // Every case starts from the untouched page, so damages never add up.
        Bytes p = good;
        if (c.width == 8) api::PutLe64(p.data() + c.at, c.value);
        else if (c.width == 4) api::PutLe32(p.data() + c.at, uint32_t(c.value));
        else p[c.at] = uint8_t(c.value);
        // Sealed again where the area still fits, so the field alone is refused.
        (void)RefsSealPage1(p.data(), REFS1_PAGE_BYTES, 30, api::GetLe32(p.data(), 88), api::GetLe32(p.data(), 92),
                            false, REFS1_CHECKSUM_CRC64);
        EXPECT_FALSE(RefsSuperblockValid1(p.data(), 30, n)) << c.what;
    }
    // The counterpart to the cases: the unedited page passes, so the refusals above come from the
    // edits. The same page is refused when the block count is 0, because validity depends on the
    // volume's size too.
    Bytes p = good;
    EXPECT_TRUE(RefsSuperblockValid1(p.data(), 30, n));
    EXPECT_FALSE(RefsSuperblockValid1(p.data(), 30, 0)) << "no room on an empty volume";
}

// A boot sector whose size is no multiple of 64 MiB: the backups are found at
// the block count rounded down to 4096, minus 2 and 3.
TEST_F(Refs1Volume, BackupSuperblocksAtTheRoundedCount) {
    refs1store::VolumeRoots roots;
    // 1136 MiB are 72704 blocks, 17.75 times 4096. Rounded down that leaves 17 * 4096 = 69632, so
    // the backup copies lie at blocks 69630 and 69629.
    const uint64_t bytes = 1024 * kMiB + 112 * kMiB;
    testsupport::ImageDevice* d = Formatted(bytes, &roots);
    Bytes boot = Read(d, 0, 512);
    // The formatter stores a size already rounded to 64 MiB, so the full size is patched in here
    // with a fresh checksum. The reader must then do the rounding itself.
    api::PutLe64(boot.data() + REFS_BOOT_SECTORS_PER_VOLUME, bytes / 512);
    api::PutLe16(boot.data() + REFS_BOOT_CHECKSUM, RefsBootChecksum(boot.data(), 512));
    Write(d, 0, boot);
    d->writes.clear();
    Volume v(this);
    api::IDeviceRWBlock* devs[] = {d};
    d->readOnly = true;
    ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
    // Two counts exist side by side: `Boot().blockCount` is what the boot sector says, 72704, and
    // `BlockCount()` is the rounded 69632. Anything placed relative to the volume's end has to use
    // the second; all three copies being valid shows that the mount did.
    EXPECT_EQ(v.fs->Boot().blockCount, bytes / 16384);
    EXPECT_EQ(v.fs->BlockCount(), 69632u);
    EXPECT_EQ(roots.geometry.blockCount, 69632u);
    EXPECT_EQ(v.fs->Superblock().validCopies, 7u);
}

// The valid checkpoint with the larger sequence wins, slot 0 among equals;
// neither valid, or a required version, refuses the mount.
TEST_F(Refs1Volume, CheckpointChoice) {
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
    const uint64_t* slots = roots.geometry.slots;
    // The formatter's own pages, kept so that every case rewrites both slots from the same start.
    const Bytes saved[2] = {Page(d, slots[0]), Page(d, slots[1])};
    // For each slot a sequence and whether it is damaged, then the required version written to
    // both, the status expected and the slot that must win. `chosen` means nothing in the rows
    // that expect a refusal.
    const struct {
        uint64_t seq[2];
        bool damaged[2];
        uint16_t required;
        api::status_t status;
        uint32_t chosen;
    } cases[] = {
        {{5, 7}, {false, false}, 0, api::OK, 1},
        {{7, 5}, {false, false}, 0, api::OK, 0},
        {{6, 6}, {false, false}, 0, api::OK, 0},
        {{5, 7}, {false, true}, 0, api::OK, 0},
        {{9, 7}, {true, false}, 0, api::OK, 1},
        {{5, 7}, {true, true}, 0, REFS_DISK_CORRUPT, 0},
        {{5, 7}, {false, false}, 1, REFS1_CKPT_TOO_NEW, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seq[0] << "/" << c.seq[1] << " " << c.damaged[0] << c.damaged[1]);
        for (uint32_t i = 0; i < 2; ++i) {
            Write(d, slots[i] * REFS1_PAGE_BYTES, saved[i]);
            Reseal(d, slots[i], REFS1_CKPT_SELF_AREA, [&](Bytes& p) {
                api::PutLe64(p.data() + REFS1_CKPT_SEQUENCE, c.seq[i]);
                api::PutLe16(p.data() + REFS1_CKPT_REQUIRED_VERSION, c.required);
            });
            // The damage comes after the seal, so the checksum no longer fits and the slot is
            // invalid whatever its sequence. In the case 9/7 with slot 0 damaged, slot 1 therefore
            // wins with the smaller sequence 7.
            if (c.damaged[i]) {
                Bytes p = Page(d, slots[i]);
                p[300] ^= 0x10;
                Write(d, slots[i] * REFS1_PAGE_BYTES, p);
            }
        }
        Volume v(this);
        api::IDeviceRWBlock* devs[] = {d};
        // Read-only for the mount alone, so that it cannot change the slots; the flag is dropped
        // straight after because the next case writes through the same device.
        d->readOnly = true;
        const api::status_t st = v.fs->Init(devs, 1, 0, nullptr);
        d->readOnly = false;
        if (c.status != api::OK) {
            EXPECT_EQ(st, c.status);
            continue;
        }
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(v.fs->Checkpoint().sequence, c.seq[c.chosen]);
        // Each slot wrote a different reference 0; the chosen one's is read.
        CmsCheckpointView1 view{};
        // The page saved before the edits serves as the reference, since the edits touch only the
        // sequence and the required version and leave the roots alone. In the case 6/6 the
        // sequences are equal, so only this comparison tells which slot was taken.
        Bytes p = saved[c.chosen];
        ASSERT_EQ(RefsReadCheckpoint1(p.data(), REFS1_PAGE_BYTES, &view), api::OK);
        EXPECT_EQ(0, std::memcmp(v.fs->Checkpoint().roots[0], view.roots[0], REFS1_ROOT_REF_BYTES));
    }
}

// The backup boot sector is rewritten from sector 0 only on a writable
// device, when it differs and when the volume ends in the device's last 64 MiB.
TEST_F(Refs1Volume, BackupBootRepair) {
    // The fourth row puts the volume's end exactly 64 MiB before the device's end, which is
    // already too far. The fifth is one sector closer and is still repaired.
    const struct {
        uint64_t extra;   // device bytes past the formatted volume
        bool differs, readOnly, written;
    } cases[] = {
        {0, true, false, true},          {0, false, false, false},
        {0, true, true, false},          {64 * kMiB, true, false, false},
        {64 * kMiB - 512, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.extra << c.differs << c.readOnly);
        refs1store::VolumeRoots roots;
        testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
        const Bytes boot = Read(d, 0, 512);
        // Growing the file leaves the volume as it is and adds an empty tail. The image must be
        // opened again for the device to report the new size, and the old pointer is replaced.
        ASSERT_EQ(::truncate(images.paths.back().c_str(), off_t(1024 * kMiB + c.extra)), 0);
        d = images.ReopenLast();
        const uint64_t last = d->GetSize() - 512;
        // The last sector is set up through the still writable device. In the grown images it lies
        // in the new tail, so the matching or differing content has to be put there first; the
        // read-only flag follows after.
        if (c.differs) Write(d, last, Bytes(512, 0x5A));
        else Write(d, last, boot);
        d->readOnly = c.readOnly;
        CmsBootGeometry1 g{};
        ASSERT_EQ(RefsCheckBoot1(d, nullptr, &g), api::OK);
        d->writes.clear();
        // Starts as true, so the cases without a repair prove that the function stores false
        // itself.
        bool written = true;
        ASSERT_EQ(RefsRepairBackupBoot1(d, g, nullptr, &written), api::OK);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(d->writes.size(), c.written ? 1u : 0u);
        // The last sector ends up equal to sector 0 if it was repaired or matched from the start.
        // In the remaining cases the 0x5A filling must still be there.
        EXPECT_EQ(Read(d, last, 512) == boot, c.written || !c.differs);
    }
}

// Checks the six lines and how their numbers are rounded. Sizes come in 16 KiB blocks: 60000
// blocks are 0.9155 GB and print as 0.92, while 8 * 65536 + 4 blocks, a little over 8 GB, print as
// 8.00. A sector of 512 bytes is printed as a plain number, those of 1024 and 4096 in K.
TEST_F(Refs1Volume, FormatSummaryLines) {
    const uint8_t guid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
    char text[40];
    ASSERT_EQ(GuidToText(guid, text, sizeof(text), false), 36u);
    struct Case {
        uint32_t sector;
        uint64_t blocks, free;
        const char *sectorLine, *total, *available;
    } cases[] = {
        {512, 65536, 60000, "Bytes per sector    512.", "1.00 GB total disk space.", "0.92 GB available."},
        {4096, 8 * 65536 + 4, 0, "Bytes per sector    4K.", "8.00 GB total disk space.", "0.00 GB available."},
        {1024, 32768 + 4, 32768, "Bytes per sector    1K.", "0.50 GB total disk space.", "0.50 GB available."},
    };
    for (const Case& c : cases) {
        mainttest::RecordingSink sink;
        RefsPrintFormatSummary1(&sink, guid, c.sector, c.blocks, c.free);
        // The whole list is compared, so an extra line or a different order fails as well.
        const std::vector<std::string> want = {"REFS(1) format complete.", text, c.sectorLine,
                                               "Bytes per cluster   64K.", c.total, c.available};
        EXPECT_EQ(sink.lines, want);
    }
    RefsPrintFormatSummary1(nullptr, guid, 512, 1, 1); // no sink: nothing to do
}

// A new serial reaches sector 0 with a good checksum, and the backup only
// where the volume ends at the device's end; refusals change nothing.
TEST_F(Refs1Volume, SerialRewritesTheBootSector) {
    // `failFromWrite` numbers the writes from 0, and -1 turns failures off. Failing write 0 loses
    // sector 0 and is reported; failing write 1 hits only the backup. That the two differ fixes
    // the order: sector 0 first, the backup second.
    const struct {
        uint64_t extra;
        bool readOnly;
        int failFromWrite;
        api::status_t st;
        bool backup;
    } cases[] = {
        {0, false, -1, api::OK, true},
        {64 * kMiB, false, -1, api::OK, false},
        {0, false, 1, api::OK, false}, // the backup's failure is not the answer
        {0, true, -1, api::ERR_WRITEPROTECTED, false},
        {0, false, 0, api::ERR_WRITE, false},
    };
    constexpr uint64_t kNew = 0xFEDCBA9876543210ull;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.extra << c.readOnly << c.failFromWrite);
        refs1store::VolumeRoots roots;
        testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
        if (c.extra) {
            ASSERT_EQ(::truncate(images.paths.back().c_str(), off_t(1024 * kMiB + c.extra)), 0);
            d = images.ReopenLast();
        }
        // Both sectors are kept as they were before the call, to show afterwards that a refusal
        // changed neither the device nor the caller's geometry.
        const Bytes boot = Read(d, 0, 512);
        const uint64_t last = d->GetSize() - 512;
        const Bytes backup = Read(d, last, 512);
        CmsBootGeometry1 g{};
        ASSERT_EQ(RefsCheckBoot1(d, nullptr, &g), api::OK);
        d->readOnly = c.readOnly;
        d->failFromWrite = c.failFromWrite;
        d->writes.clear();
        // Set to the opposite of the expected answer, so the function must store its result on
        // every path, refusals included.
        bool written = !c.backup;
        EXPECT_EQ(RefsWriteSerial1(d, &g, kNew, nullptr, &written), c.st);
        EXPECT_EQ(written, c.backup);
        // The failure and the write protection are lifted before the device is checked again.
        d->failFromWrite = -1;
        d->readOnly = false;
        CmsBootGeometry1 again{};
        ASSERT_EQ(RefsCheckBoot1(d, nullptr, &again), api::OK) << "the checksum holds";
        // Any status but OK is non-zero. After a refusal the old serial must stand in both places,
        // on the device and in `g`, so the caller's copy is changed only once sector 0 is written.
        if (c.st) {
            EXPECT_EQ(Read(d, 0, 512), boot);
            EXPECT_EQ(g.serial, kSerial);
            EXPECT_EQ(again.serial, kSerial);
            continue;
        }
        EXPECT_EQ(g.serial, kNew);
        EXPECT_EQ(again.serial, kNew);
        // The expected sector is built from the old one by the same two edits, serial first and
        // checksum after, since the checksum covers the serial.
        Bytes want = boot;
        api::PutLe64(want.data() + REFS_BOOT_SERIAL, kNew);
        api::PutLe16(want.data() + REFS_BOOT_CHECKSUM, RefsBootChecksum(want.data(), 512));
        EXPECT_EQ(Read(d, 0, 512), want) << "only the serial and checksum change";
        // Where the backup was not written it keeps its former content, even though sector 0
        // already has the new serial.
        EXPECT_EQ(Read(d, last, 512), c.backup ? want : backup);
    }
}

// The formatter's checks before writing, and its limits through the front ends.
TEST_F(Refs1Volume, FormatterChecks) {
    // The lower limit is exclusive: 0x1FF00000 bytes, 511 MiB, are refused and one sector more is
    // taken. 1 << 21 sectors are 1 GiB at 512 bytes each, far from that limit, so the last three
    // rows test the sector size.
    const struct {
        uint64_t sectors;
        uint16_t sectorSize;
        bool ok;
        const char* line;
    } limits[] = {
        {0x1FF00000 / 512, 512, false, "Volume is too small to be formatted as REFS(1). Required 512M+"},
        {0x1FF00000 / 512 + 1, 512, true, nullptr},
        {1 << 21, 256, false, "REFS(1): Unsupported sector size 256."},
        {1 << 21, 32768, true, nullptr},
        {1 << 21, 65535, false, "REFS(1): Unsupported sector size 65535."},
    };
    for (const auto& c : limits) {
        mainttest::RecordingSink sink;
        FsFormatLimits l{};
        EXPECT_EQ(QueryRefs1Format(c.sectors, c.sectorSize, &sink, &l), c.ok) << c.sectors;
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        // One sum covers all three cluster sizes: each is 65536 when the format is possible, and
        // after a refusal all stay at 0.
        EXPECT_EQ(l.minClusterSize + l.maxClusterSize + l.defaultClusterSize, c.ok ? 3u * 65536 : 0u);
    }
    const uint64_t sectors = 1 << 21;
    FsFormatLimits l{};
    EXPECT_TRUE(GetFormatLimits(FS_TYPE_REFS1, &sectors, 512, nullptr, nullptr, &l));
    EXPECT_EQ(l.defaultClusterSize, 65536u);

    // The result is counted in sectors, so it shrinks as they grow: 1024 of 512 bytes, 512 of 1024
    // and 128 of 4096 are all 512 KiB.
    uint64_t min = 0;
    EXPECT_EQ(GetMinVolumeSize(FS_TYPE_REFS1, 512, 65536, 0, 0, 0, &min), api::OK);
    EXPECT_EQ(min, 1024u);
    EXPECT_EQ(QueryRefs1MinSize(1024, 65536, 0, 0, 0, &min), api::OK);
    EXPECT_EQ(min, 512u);
    EXPECT_EQ(QueryRefs1MinSize(4096, 65536, 0, 0, 0, &min), api::OK);
    EXPECT_EQ(min, 128u);
    EXPECT_EQ(QueryRefs1MinSize(512, 4096, 0, 0, 0, &min), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(QueryRefs1MinSize(512, 65536, 0, 1, 0, &min), api::ERR_NOTSUPPORTED);

    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    // A sector size of 0 is accepted as not given; 768 is no power of two, and 256 and 8192 lie on
    // either side of the sizes taken. Only a wrong cluster size prints a line. A serial is either
    // 8 bytes long or absent; a length of 4 is refused.
    const struct {
        uint32_t sectorSize, clusterSize;
        uint8_t serialLength;
        api::status_t status;
        bool line;
    } prepares[] = {
        {0, 65536, 8, api::OK, false},          {0, 4096, 8, api::ERR_INVALIDARG, true},
        {0, 0, 8, api::ERR_INVALIDARG, true},   {8192, 65536, 8, api::ERR_INVALIDARG, false},
        {768, 65536, 8, api::ERR_INVALIDARG, false}, {256, 65536, 8, api::ERR_INVALIDARG, false},
        {4096, 65536, 8, api::OK, false},       {0, 65536, 0, api::OK, false},
        {0, 65536, 4, api::ERR_INVALIDARG, false},
    };
    for (const auto& c : prepares) {
        SCOPED_TRACE(::testing::Message() << c.sectorSize << " " << c.clusterSize << " " << int(c.serialLength));
        mainttest::RecordingSink sink;
        RefsFormatOptions options{};
        options.serial = kSerial;
        options.serialLength = c.serialLength;
        CmsFormatGeometry1 g{};
        EXPECT_EQ(RefsPrepareFormat1(d, c.sectorSize, c.clusterSize, &options, &time, &sink, nullptr, &g), c.status);
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{"REFS supports 64K per cluster only"}
                                     : std::vector<std::string>{});
        // The given serial is used only if its length is 8. With length 0 the preparation succeeds
        // but must not take `options.serial`, and after a refusal the geometry must not hold it
        // either.
        EXPECT_EQ(g.serial == kSerial, c.status == api::OK && c.serialLength == 8);
    }
    CmsFormatGeometry1 drawn{};
    ASSERT_EQ(RefsPrepareFormat1(d, 0, 65536, nullptr, &time, nullptr, nullptr, &drawn), api::OK);
    EXPECT_NE(drawn.serial, 0u) << "no options: a serial is drawn";
    EXPECT_EQ(drawn.blockCount, 65536u);
    EXPECT_EQ(RefsPrepareFormat1(nullptr, 512, 65536, nullptr, &time, nullptr, nullptr, nullptr), api::ERR_INVALIDARG);
    // Covers all the calls above: preparing a format reads and computes but writes nothing to the
    // device.
    EXPECT_TRUE(d->writes.empty());

    // Checkpoint slots must fit: a volume under 64 MiB rounds to no blocks.
    uint64_t slots[2];
    EXPECT_EQ(RefsFormatSlots1(4096, slots), api::OK);
    // The same formula as for the formatted volumes: 4096 / 100 + 32 = 72 and 3 * 4096 / 25 + 32 =
    // 523.
    EXPECT_EQ(slots[0], 72u);
    EXPECT_EQ(slots[1], 523u);
    EXPECT_EQ(RefsFormatSlots1(0, slots), api::ERR_INVALIDARG);
    // 32 MiB are 2048 blocks, which round down to 0. The preparation refuses this, and so does the
    // superblock writer when it is handed a count of 0 directly.
    testsupport::ImageDevice* tiny = Disk(32 * kMiB);
    CmsFormatGeometry1 g{};
    EXPECT_EQ(RefsPrepareFormat1(tiny, 0, 65536, nullptr, &time, nullptr, nullptr, &g), api::ERR_INVALIDARG);
    const uint8_t guid[16] = {};
    EXPECT_EQ(RefsWriteFormatSuperblocks1(&mm, tiny, 0, guid, nullptr, slots), api::ERR_INVALIDARG);
    EXPECT_TRUE(tiny->writes.empty());
}

// The format entry of the maintenance hooks writes a volume of each size a
// format must take: the summary, the boot sector at both ends, and a
// read-only mount that reads the label and the upcase table back from the
// volume's own stream and keeps the root unopened (a new volume).
TEST_F(Refs1Volume, FormatEntryWritesAVolumeTheReadOnlyMountOpens) {
    const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(FS_TYPE_REFS1);
    ASSERT_NE(hooks.format, nullptr);
    // A table built here as the reference for the one the mount reads back from the volume.
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    const char16_t label[] = u"Data v1";
    for (const uint64_t bytes : {512 * kMiB + 64 * 1024, 1024 * kMiB, 8192 * kMiB}) {
        SCOPED_TRACE(bytes);
        testsupport::ImageDevice* d = Disk(bytes);
        mainttest::RecordingSink sink;
        RefsFormatOptions options{};
        options.serial = kSerial;
        options.serialLength = 8;
        // The smallest size goes through the library's front end, the others
        // straight to the type's entry.
        const bool frontEnd = bytes < 1024 * kMiB;
        if (frontEnd) {
            core::StringManager sm{&mm, nullptr};
            ASSERT_EQ(FormatVolume(FS_TYPE_REFS1, &mm, &sm, d, &time, &sink, nullptr, 1, 0, 65536, api::ENC_UTF16,
                                   label, 7, &options, "v1"),
                      api::OK);
        } else {
            ASSERT_EQ(hooks.format(FS_TYPE_REFS1, &mm, d, nullptr, &time, &sink, nullptr, 0, 65536, api::ENC_UTF16,
                                   label, 7, nullptr, &options),
                      api::OK);
        }
        // The summary is looked for by its first line, because other output may come before it.
        // From there on exactly six lines must follow, which makes the fixed indexes 3 and 5 below
        // valid.
        const auto first = std::find(sink.lines.begin(), sink.lines.end(), "REFS(1) format complete.");
        ASSERT_NE(first, sink.lines.end());
        const std::vector<std::string> summary(first, sink.lines.end());
        ASSERT_EQ(summary.size(), 6u);
        EXPECT_EQ(summary[3], "Bytes per cluster   64K.");
        const Bytes boot = Read(d, 0, 512);
        EXPECT_EQ(Read(d, bytes - 512, 512), boot) << "the backup boot sector equals the primary";
        // Samples one sector in every 32 KiB of the first 256 KiB, eight in all, beginning just
        // after the boot sector.
        for (uint64_t at = 512; at < 0x40000; at += 0x8000)
            EXPECT_EQ(Read(d, at, 512), Bytes(512, 0)) << "the head is zeroed at " << at;

        // A second device over the same file, opened without write access and with logs of its
        // own, so the mount sees what reached the file and nothing the formatting device still
        // knows.
        testsupport::FileDisk ro(images.paths.back(), 512, false);
        testsupport::ImageDevice r(&ro);
        Volume v(this);
        api::IDeviceRWBlock* devs[] = {&r};
        ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
        EXPECT_TRUE(r.writes.empty());
        EXPECT_EQ(v.fs->Record().flags, REFS1_VOLFLAG_UNINITIALISED);
        // The format entry leaves sequence 2, one checkpoint for each slot. The volumes of
        // `WriteVolumeRoots` show 3 because a row is added to them afterwards.
        EXPECT_EQ(v.fs->Checkpoint().sequence, 2u) << "both slots written";
        ASSERT_EQ(v.fs->LabelUnits(), 7u);
        EXPECT_EQ(0, std::memcmp(v.fs->Label(), label, 14));
        EXPECT_EQ(0, std::memcmp(v.fs->Upcase(), upcase.data(), upcase.size() * 2));
        // The summary's free space is what the first allocator holds free.
        const uint64_t freeBytes = v.fs->Metadata()->Allocator(0)->freePages * 16384;
        uint32_t hundredths = 0;
        const uint32_t gb = SizeToGb(&freeBytes, &hundredths);
        char line[64];
        std::snprintf(line, sizeof(line), "%u.%02u GB available.", gb, hundredths);
        EXPECT_EQ(summary[5], line);
        uint64_t freeClusters = 0, total = 0, serial = 0, serialLength = 0;
        uint32_t cluster = 0;
        char text[32]{};
        ASSERT_EQ(v.fs->GetVolumeInfo(&freeClusters, &total, &cluster, &serial, 8, &serialLength, api::ENC_UTF16, text,
                                      sizeof(text), nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(cluster, 65536u);
        // The total follows from the size alone: 8192 MiB are 524288 blocks and so 131072
        // clusters. The free count is only bounded, as it depends on how much the format uses.
        EXPECT_EQ(total, ((bytes / 16384) & ~uint64_t{4095}) / 4);
        EXPECT_GT(freeClusters, 0u);
        EXPECT_LT(freeClusters, total);
        EXPECT_EQ(serial, kSerial);
        EXPECT_EQ(0, std::memcmp(text, label, 14));
        // Every tree the checkpoint and the object table name (a new volume
        // has only its volume information) walks clean, no page in two.
        std::vector<Bytes> refs;
        // The references are copied into one list, so the checkpoint's roots and the object's root
        // can go through the same walk.
        for (const uint8_t* ref : v.fs->Checkpoint().roots) refs.emplace_back(ref, ref + REFS1_ROOT_REF_BYTES);
        Bytes info(64);
        uint32_t length = uint32_t(info.size());
        ASSERT_EQ(v.fs->Metadata()->Objects()->ReadObject(v.fs->Context(), REFS1_VOLINFO_OBJECT, info.data(), &length),
                  api::OK);
        // The object's value starts with a root reference of the same form as the checkpoint's, so
        // it can be walked like the others.
        refs.push_back(info);
        // Keeps every page read, since the walker gets bare pointers to them. A map does not move
        // its elements when it grows, so pointers handed out earlier stay valid.
        std::map<uint64_t, Bytes> pages;
        // Shared by all the walks, so a page is caught whether it turns up in two tables or twice
        // in one.
        std::set<uint64_t> seen;
        static constexpr uint8_t kIdentity[16] = {};
        const Bytes none;
        for (size_t i = 0; i < refs.size(); ++i) {
            refs1walk::Walk walk{none, kIdentity, {}, 0, 0, {}};
            walk.read = [&](uint64_t page) -> const uint8_t* {
                Bytes& p = pages[page];
                if (p.empty()) {
                    p.resize(REFS1_PAGE_BYTES);
                    const uint64_t at = page * REFS1_PAGE_BYTES;
                    if (r.ReadBytes(&at, p.data(), p.size(), 0) != api::OK) return nullptr;
                }
                return p.data();
            };
            EXPECT_TRUE(walk.Root(refs[i].data())) << "table " << i << ": " << walk.error;
            for (const uint64_t page : walk.pages) EXPECT_TRUE(seen.insert(page).second) << "page " << page << " twice";
        }
        // Each table has at least its root page, so fewer pages than tables would mean that a walk
        // visited nothing.
        EXPECT_GE(seen.size(), refs.size());
        EXPECT_TRUE(r.writes.empty());
    }
}

// The upcase table comes from the volume, not from the built-in one: the
// mount reads the whole stream (one 128 KiB run here) and takes what it
// holds.
TEST_F(Refs1Volume, TheUpcaseTableIsReadFromItsStream) {
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
    d->readOnly = true;
    ASSERT_EQ(Mount(d), api::OK);
    uint64_t at = 0;
    // The stream's place is learnt from the mount's own reads: the one of 0x20000 bytes, 65536
    // entries of 2 bytes, is the table. `Formatted` emptied the log, so nothing else is in it.
    // Offset 0 holds the boot sector and can stand for not found.
    for (const auto& read : d->reads)
        if (read.second == 0x20000) at = read.first;
    ASSERT_NE(at, 0u) << "one read of the whole table";
    Bytes table = Read(d, at, 0x20000);
    constexpr uint32_t kA = 'a', kB = 'b';
    // Entry 0x61 lies at byte 0xC2. The mapping to 0x1234 cannot come from a built-in table, while
    // the untouched entry for 'b' shows that the rest was read in its place. The page is written
    // back without sealing, and the mount takes it as it is.
    api::PutLe16(table.data() + 2 * kA, 0x1234);
    d->readOnly = false;
    Write(d, at, table);
    d->readOnly = true;
    {
        Volume v(this);
        api::IDeviceRWBlock* devs[] = {d};
        ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
        EXPECT_EQ(v.fs->Upcase()[kA], 0x1234);
        EXPECT_EQ(v.fs->Upcase()[kB], 'B');
    }
    // A stream that says it holds less than the whole table stops the mount:
    // names would compare by an order they were not stored in.
    // The whole size first: the edit itself keeps the volume mountable.
    const struct {
        uint64_t size;
        api::status_t status;
    } cases[] = {{0x20000, api::OK}, {0x20000 - 2, REFS_DISK_CORRUPT}, {0x10000, REFS_DISK_CORRUPT},
                 {0, REFS_DISK_CORRUPT}};
    // The cases work on one volume, each edit on top of the last. The second is short by a single
    // 2-byte entry, the smallest shortfall there can be.
    for (const auto& c : cases) {
        const uint64_t size = c.size;
        SCOPED_TRACE(size);
        d->readOnly = false;
        // The size is changed through the metadata code itself, so the pages it touches are sealed
        // as usual and a refusal can only come from the size. The callback opens the volume
        // information, opens the upcase row's stream inside it, stores the new sizes and then
        // writes the object's row back.
        ASSERT_EQ(refs1store::EditMetadata(&mm, d, roots.geometry.blockCount,
                                           [&](CmsTrCtx1* ctx, CmsMetadata1& md) {
                                               CmsBPlusTable1* info = nullptr;
                                               api::status_t st = md.OpenSchemaTable(
                                                   ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info);
                                               // Nothing was opened on this path, so there is
                                               // nothing to release. From here on every path must
                                               // reach the release of `info` at the end.
                                               if (st) return st;
                                               CmsBPlusTable1* rows = nullptr;
                                               CmsStreamSizes1 sizes{};
                                               st = RefsOpenRowStream1(&mm, ctx, *md.Schemas(), info,
                                                                       REFS1_ROW_UPCASE, false, &rows, &sizes);
                                               if (!st) {
                                                   // Both lengths change together, so the valid part
                                                   // never goes beyond the stream's size.
                                                   sizes.size = sizes.valid = size;
                                                   st = RefsStoreStreamSizes1(ctx, rows, sizes);
                                                   if (!st) st = ctx->Commit(false);
                                                   // Runs whether or not the store and the commit
                                                   // succeeded; the pages are dropped while the table
                                                   // is still held, and the reference is given up last.
                                                   md.Cache().DropPages(rows, true);
                                                   rows->Release();
                                               }
                                               // Only after the stream's change was stored is the
                                               // object's row brought up to date with `info`. The
                                               // clean-up below again runs for either status, and
                                               // the first error is the one returned.
                                               if (!st) st = md.WriteBackObject(ctx, info);
                                               info->ForgetGroup();
                                               md.Cache().DropPages(info, true);
                                               info->Release();
                                               return st;
                                           }),
                  api::OK);
        d->readOnly = true;
        d->writes.clear();
        Volume v(this);
        api::IDeviceRWBlock* devs[] = {d};
        EXPECT_EQ(v.fs->Init(devs, 1, 0, nullptr), c.status);
        EXPECT_TRUE(d->writes.empty());
        EXPECT_EQ(v.fs->Metadata() != nullptr, c.status == api::OK) << "a refused mount keeps nothing open";
    }
}

// What the format entry refuses before it writes anything: no options, a
// cluster size other than 64 KiB (with the line saying so), a volume whose
// second checkpoint page would not fit, a label the volume cannot hold.
TEST_F(Refs1Volume, FormatEntryRefusals) {
    // One set of options for all rows, each of which breaks a single condition. The last row is
    // one unit past the longest label allowed; the test after this one formats with exactly that
    // length. With 32 MiB the block count rounds down to 0.
    RefsFormatOptions options{};
    const struct {
        const char* what;
        uint64_t bytes;
        uint32_t cluster;
        bool options;
        uint64_t labelUnits;
        const char* line;
    } cases[] = {
        {"no options", 1024 * kMiB, 65536, false, 0, nullptr},
        {"4 KiB clusters", 1024 * kMiB, 4096, true, 0, "REFS supports 64K per cluster only"},
        {"no room for the checkpoints", 32 * kMiB, 65536, true, 0, nullptr},
        {"label too long", 1024 * kMiB, 65536, true, 0x8000, nullptr},
        {"label longer than its row holds", 1024 * kMiB, 65536, true, RefsMaxLabelUnits1() + 1u, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ImageDevice* d = Disk(c.bytes);
        mainttest::RecordingSink sink;
        const std::u16string label(c.labelUnits, u'L');
        // A label length of 0 goes with a null pointer, so the rows without a label cannot fail
        // because of one.
        EXPECT_EQ(FormatRefs1(&mm, d, nullptr, &time, &sink, nullptr, 0, c.cluster, api::ENC_UTF16,
                              c.labelUnits ? label.data() : nullptr, c.labelUnits, c.options ? &options : nullptr),
                  api::ERR_INVALIDARG);
        EXPECT_TRUE(d->writes.empty());
        EXPECT_EQ(sink.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

// The longest label the row holds is written whole and read back by a
// read-only mount; every unit differs from its neighbours.
TEST_F(Refs1Volume, TheLongestLabelFormatsAndReadsBack) {
    const uint32_t units = RefsMaxLabelUnits1();
    // The bounds keep the test meaningful: more than 255 units means a length that does not fit in
    // one byte, and the upper bound is the general limit for labels, in 2-byte units.
    ASSERT_GT(units, 255u);
    ASSERT_LE(units, REFS_LABEL_MAX_BYTES / 2);
    std::u16string label;
    // Consecutive values from 0x4E00 on, so a piece that was lost, repeated or shifted shows up in
    // the comparison.
    for (uint32_t i = 0; i < units; ++i) label.push_back(char16_t(0x4E00 + i));
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    RefsFormatOptions options{};
    ASSERT_EQ(FormatRefs1(&mm, d, nullptr, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, label.data(), units,
                          &options),
              api::OK);
    d->readOnly = true;
    d->writes.clear();
    Volume v(this);
    api::IDeviceRWBlock* devs[] = {d};
    ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
    EXPECT_TRUE(d->writes.empty());
    ASSERT_EQ(v.fs->LabelUnits(), units);
    EXPECT_EQ(0, std::memcmp(v.fs->Label(), label.data(), units * 2));
}

// A format over an older volume replaces it whole: the mount finds the new
// label, not a checkpoint of the old volume.
TEST_F(Refs1Volume, AFormatOverAnOlderVolumeReplacesIt) {
    // The older volume has its own label, a known serial and a checkpoint with sequence 3, higher
    // than the 2 a fresh format ends with. If an old checkpoint could still be found, it would win
    // the choice by its sequence.
    refs1store::VolumeRoots roots;
    testsupport::ImageDevice* d = Formatted(1024 * kMiB, &roots);
    RefsFormatOptions options{};
    const char16_t label[] = u"Second";
    ASSERT_EQ(FormatRefs1(&mm, d, nullptr, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, label, 6, &options),
              api::OK);
    d->readOnly = true;
    Volume v(this);
    api::IDeviceRWBlock* devs[] = {d};
    ASSERT_EQ(v.fs->Init(devs, 1, 0, nullptr), api::OK);
    ASSERT_EQ(v.fs->LabelUnits(), 6u);
    EXPECT_EQ(0, std::memcmp(v.fs->Label(), label, 12));
    // The options give no serial, so finding the old one would mean that the old boot sector was
    // still in place.
    EXPECT_NE(v.fs->Boot().serial, kSerial) << "a serial was drawn";
}

// A device that fails any one write of a format makes the format answer a
// failure, never success.
TEST_F(Refs1Volume, AFailedWriteFailsTheFormat) {
    RefsFormatOptions options{};
    // With length 8 the serial from the options is used, here 0, instead of a drawn one, so every
    // run writes the same boot sector.
    options.serialLength = 8;
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    ASSERT_EQ(FormatRefs1(&mm, d, nullptr, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, nullptr, 0, &options),
              api::OK);
    // The first, undisturbed format gives the number of writes. The device is new, so its log
    // holds only that run, and the check against 10 keeps the loop below from passing with nothing
    // to try.
    const size_t total = d->writes.size();
    ASSERT_GT(total, 10u);
    // In round `k` the first `k` writes succeed and the next one fails, up to the very last write
    // of the format. A late failure has to be reported just like an early one, even though nearly
    // everything is on the device by then.
    for (size_t k = 0; k < total; ++k) {
        SCOPED_TRACE(k);
        d->writes.clear();
        d->failFromWrite = int(k);
        EXPECT_NE(FormatRefs1(&mm, d, nullptr, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
        d->failFromWrite = -1;
        // The leak check of `TearDown` is repeated in each round, so that a leak is reported with
        // the number of the write that caused it.
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u) << "nothing held after a failed format";
    }
}

} // namespace
