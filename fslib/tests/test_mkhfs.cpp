// The HFS+ formatter: limits, the header and trees it writes, the journal
// files, and fresh images read back by our mount and by outside readers.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/maintenance.h"
#include "fslib/mkhfs.h"
#include "capture_log.h"
#include "hfs_fresh_volume.h"
#include "hfs_test_util.h"
#include "maint_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;

using hfstest::kMiB;
constexpr uint64_t kGiB = 1ull << 30;

using hfstest::FixedTime;

// The braces zero the struct, so a test sets just the fields it is about and leaves the rest at
// zero.
HfsFormatOptions Options() {
    HfsFormatOptions o{};
    return o;
}

// Format makes a new image at path and runs the formatter on it, and Header reads the volume
// header back from that same file. path is what ties them together, so Header needs it set first,
// by Format or, as in the front-end test, by hand.
class HfsFormatter : public ::testing::Test {
protected:
    void TearDown() override {
        // This runs after the test body, so a volume mounted in the body has to be destroyed
        // there, before mm is checked.
        hfstest::ExpectNoLeak(mm);
    }

    // A sparse image of size bytes formatted with the options.
    api::status_t Format(uint64_t size, const HfsFormatOptions* options, const char* label = nullptr,
                         uint32_t blockSize = 0, const FsBadArea* bad = nullptr) {
        // OptionCases formats several times within one test. Removing the old file keeps the bytes
        // of one run from turning up in the next.
        path = dir / "vol.raw";
        ::unlink(path.c_str());
        // ERR_WRITE is a status no test here expects, so an image that could not be made does not
        // pass for a refusal by the formatter.
        if (!testsupport::MakeImage(path, size)) return api::ERR_WRITE;
        mainttest::FileDevice dev(path);
        // Has must find messages of this run alone. breakAfter is not reset here, so a test that
        // sets it keeps it for its later Format calls.
        sink.lines.clear();
        return FormatHfs(&mm, &dev, &sm, &time, &sink, &clog.log, 0, blockSize, api::ENC_UTF8, label,
                         label ? std::strlen(label) : 0, bad, options);
    }
    HfsVolumeHeader Header() {
        HfsVolumeHeader vh{};
        uint8_t raw[512] = {};
        const int fd = ::open(path.c_str(), O_RDONLY);
        // An HFS+ volume header lies 1024 bytes into the volume whatever the block size, so it can
        // be found before the geometry is known.
        EXPECT_EQ(::pread(fd, raw, 512, 1024), 512);
        ::close(fd);
        // HFS+ stores its numbers big-endian; after the swap the fields compare directly with host
        // values.
        SwapVolumeHeader(&vh, raw);
        return vh;
    }
    std::string Run(const std::string& command) {
        std::string out;
        EXPECT_EQ(testsupport::RunCommand(command, &out), 0) << command << "\n" << out;
        return out;
    }

    // Members are destroyed in reverse order, so mm must stay declared before sm, which holds a
    // pointer to it.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    FixedTime time;
    mainttest::RecordingSink sink;
    testsupport::CapturedLog clog{"hfs", 0xFF};
    testsupport::TempDir dir;
    std::string path;
};

// The lower limit is exclusive: 31 * 2048 sectors of 512 bytes are exactly 31 MiB and are refused,
// while one sector more is accepted.
TEST(HfsFormatLimits, SizesAndSectors) {
    // The expected minimum keeps the block count below 2^32. 4 TiB is 2^42 bytes, which makes 2^32
    // blocks of 1024 but 2^31 of 2048, so 2048 is the smallest. It is not below the sector size
    // either, hence 4096 in the last row. The default stays 4096 until the minimum passes it, as
    // at 16 TiB.
    const struct {
        uint64_t sectors;
        uint32_t sectorSize;
        bool ok;
        uint32_t minimum, maximum, def;
        const char* text;
    } cases[] = {
        {31 * 2048, 512, false, 0, 0, 0, "Volume too small to be formatted as HFS+."},
        {31 * 2048 + 1, 512, true, 512, 65536, 4096, nullptr},
        {1ull << 33, 512, true, 2048, 65536, 4096, nullptr},     // 4 TiB
        {1ull << 35, 512, true, 8192, 65536, 8192, nullptr},     // 16 TiB
        {1ull << 26, 256, false, 0, 0, 0, "Unsupported sector size 256."},
        {1ull << 26, 4096, true, 4096, 65536, 4096, nullptr},
    };
    for (const auto& c : cases) {
        // A new sink for each row, so a refusal message cannot come from an earlier one.
        mainttest::RecordingSink sink;
        FsFormatLimits limits{};
        EXPECT_EQ(QueryHfsFormat(&c.sectors, c.sectorSize, &sink, &limits), c.ok) << c.sectors;
        if (c.ok) {
            EXPECT_EQ(limits.minClusterSize, c.minimum) << c.sectors;
            EXPECT_EQ(limits.maxClusterSize, c.maximum);
            EXPECT_EQ(limits.defaultClusterSize, c.def) << c.sectors;
        } else {
            EXPECT_TRUE(sink.Has(c.text)) << c.text;
        }
    }
}

// The values fit 16 MiB for each started 128 GiB, up to 512 MiB. 200 GiB holds one whole step, so
// (1 + 1) * 16 = 32. One byte below 31 steps gives 31 * 16 = 496, and exactly 31 steps give 32 *
// 16 = 512. The largest 64-bit size stays at that cap.
TEST(HfsFormatLimits, DefaultJournalSize) {
    EXPECT_EQ(HfsDefaultJournalSize(64 * kMiB), 16 * kMiB);
    EXPECT_EQ(HfsDefaultJournalSize(200 * kGiB), 32 * kMiB);
    EXPECT_EQ(HfsDefaultJournalSize(31 * 128 * kGiB - 1), 496 * kMiB);
    EXPECT_EQ(HfsDefaultJournalSize(31 * 128 * kGiB), 512 * kMiB);
    EXPECT_EQ(HfsDefaultJournalSize(~0ull), 512 * kMiB);
}

// Without options: a plain "H+" volume that our mount and the outside
// readers accept.
TEST_F(HfsFormatter, DefaultVolume) {
    for (const char* tool : {"fshfsinfo", "fsstat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (libfshfs-utils, sleuthkit)";
    ASSERT_EQ(Format(64 * kMiB, nullptr, "Fresh"), api::OK);
    // Taken before the mount below, which changes the volume by adding its private directories.
    const HfsVolumeHeader vh = Header();
    EXPECT_EQ(vh.signature, HFS_SIG_PLUS);
    EXPECT_EQ(vh.version, 4);
    EXPECT_EQ(vh.attributes, 0x80000100u);
    EXPECT_EQ(vh.lastMountedVersion, HFS_LAST_MOUNTED_OURS);
    EXPECT_EQ(vh.journalInfoBlock, 0u);
    EXPECT_EQ(vh.blockSize, 512u);
    EXPECT_EQ(vh.totalBlocks, 64 * kMiB / 512);
    EXPECT_EQ(vh.rsrcClumpSize, 16u * 512);
    EXPECT_EQ(vh.dataClumpSize, 16u * 512);
    // HFS+ keeps the catalog IDs below 16 for itself, so 16 is the first one free for a user file.
    EXPECT_EQ(vh.nextCatalogID, 16u);
    EXPECT_EQ(vh.encodingsBitmap, 1u);
    // FixedTime gives the formatter and the test the same moment, so dates can be compared
    // exactly. Without an identifier in the options the volume ID is that time too.
    EXPECT_EQ(vh.createDate, HfsTimeToDate(time.now));
    EXPECT_EQ(vh.volumeId, time.now);
    // One bit per block: 131072 blocks need 16384 bytes. The rounding up to whole 512-byte blocks
    // leaves that unchanged.
    EXPECT_EQ(vh.allocationFile.logicalSize, (64 * kMiB / 512 / 8 + 511) / 512 * 512);
    EXPECT_EQ(vh.fileCount, 0u);
    EXPECT_TRUE(sink.Has("Creating file system structures."));
    EXPECT_TRUE(sink.Has("HFS+  format complete.")) << testing::PrintToString(sink.lines);
    EXPECT_TRUE(sink.Has("Bytes per sector         512."));
    EXPECT_TRUE(sink.Has("Block allocation size    512."));
    EXPECT_TRUE(sink.Has("Extents B-tree node size 512 (" +
                         std::to_string((vh.extentsFile.logicalSize + 1023) / 1024) + " KB)."));
    // 64 MiB is 0.0625 GiB, printed with two decimals.
    EXPECT_TRUE(sink.Has("0.06 GB total disk space."));

    // Our own mount takes it and its catalog holds the root under the label.
    testsupport::FileDisk disk(path, 512, true);
    auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, nullptr, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {&disk};
    ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
    EXPECT_EQ(fs->CatalogTree()->nodeSize(), 4096u);
    EXPECT_EQ(fs->ExtentsTree()->nodeSize(), 512u);
    EXPECT_EQ(fs->CatalogTree()->keyCompareType(), HFS_KEY_CASE_FOLDING);
    // The root and its thread, and the two private directories the first
    // mount adds.
    EXPECT_EQ(fs->CatalogTree()->leafRecords(), 6u);
    // The added directories fit into catalog space the formatter had already set aside, so the
    // mount takes no blocks.
    EXPECT_EQ(fs->FreeBlocks(), vh.freeBlocks);
    HfsCatalogKey key{};
    // A folder record is keyed by its parent's ID and its own name, and for the root that name is
    // the volume label.
    key.parentID = HFS_ID_ROOT_PARENT;
    const char* name = "Fresh";
    key.nameLength = 5;
    for (int i = 0; i < 5; i++) key.name[i] = uint8_t(name[i]);
    // The length leaves out its own two bytes: 4 for the parent ID and 2 for the name length, then
    // 5 UTF-16 units of 2 bytes each.
    key.keyLength = 6 + 10;
    alignas(8) uint8_t record[520];
    uint32_t length = 0;
    ASSERT_EQ(fs->CatalogTree()->SearchRecord(&key, 1, record, sizeof(record), &length, nullptr), api::OK);
    // Stops the test before the copy if another kind of record came back, as the copy reads a
    // whole folder record.
    ASSERT_EQ(length, sizeof(HfsCatalogFolder));
    HfsCatalogFolder root;
    std::memcpy(&root, record, sizeof(root));
    EXPECT_EQ(root.folderID, HFS_ID_ROOT_FOLDER);
    // Octal: the directory type bit with rwxrwxr-x.
    EXPECT_EQ(root.permissions.fileMode, 040775);
    EXPECT_EQ(root.flags, 0);
    EXPECT_EQ(root.createDate, vh.createDate);
    // The volume uses disk, so it has to go before disk leaves scope.
    fs->Destroy();

    const std::string info = Run("fshfsinfo " + testsupport::Quote(path));
    EXPECT_NE(info.find("Fresh"), std::string::npos) << info;
    Run("fshfsinfo -H " + testsupport::Quote(path));
    const std::string stat = Run("fsstat " + testsupport::Quote(path));
    EXPECT_NE(stat.find("Volume Name: Fresh"), std::string::npos) << stat;
}

// The option table: node sizes, identifier, HFSX and the journal.
TEST_F(HfsFormatter, JournaledLargeSparseVolume) {
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    HfsFormatOptions o = Options();
    o.journaled = 1;
    ASSERT_EQ(Format(200 * kGiB, &o, "Big", 4096), api::OK);
    const HfsVolumeHeader vh = Header();
    // Differs from the plain volume's 0x80000100 by the bit 0x2000, which comes with the journal.
    EXPECT_EQ(vh.attributes, 0x80002100u);
    EXPECT_EQ(vh.blockSize, 4096u);
    // The journal and its info block are files in the catalog. They take the IDs 16 and 17, which
    // moves the next free ID to 18.
    EXPECT_EQ(vh.fileCount, 2u);
    EXPECT_EQ(vh.nextCatalogID, 18u);
    // The whole extents file must lie in its first extent.
    EXPECT_EQ(vh.extentsFile.extents[0].blockCount * 4096 / 4096, vh.extentsFile.totalBlocks);
    EXPECT_TRUE(sink.Has("HFS+  with 32M journal format complete.")) << testing::PrintToString(sink.lines);
    // The info block: flags 0x5, the journal's offset and size.
    ASSERT_NE(vh.journalInfoBlock, 0u);
    uint8_t info[512];
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The header gives a block number. It is widened before the multiplication because byte
    // offsets on a 200 GiB volume can pass 32 bits.
    ASSERT_EQ(::pread(fd, info, 512, off_t(uint64_t(vh.journalInfoBlock) * 4096)), 512);
    ::close(fd);
    // Reads n bytes at offset at as a big-endian number, most significant byte first; n may be at
    // most 8 to fit the result.
    auto be = [&](int at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v = (v << 8) | info[at + i];
        return v;
    };
    EXPECT_EQ(be(0, 4), 0x5u);
    EXPECT_EQ(be(44, 8), 32 * kMiB);
    // The journal has to start on a block boundary.
    EXPECT_EQ(be(36, 8) % 4096, 0u);

    // Mounted with the journal: the first use writes a fresh journal header.
    {
        testsupport::FileDisk disk(path, 512, true);
        auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, nullptr, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {&disk};
        uint64_t out = 0;
        ASSERT_EQ(fs->Init(devs, 1, HFS_MOUNT_JOURNAL, &out), api::OK);
        EXPECT_TRUE(fs->JournalActive());
        // IDs other than zero show that the mount found both journal files.
        EXPECT_NE(fs->JournalFileId(), 0u);
        EXPECT_NE(fs->JournalInfoFileId(), 0u);
        EXPECT_EQ(fs->CatalogTree()->nodeSize(), 8192u);
        EXPECT_EQ(fs->AttributesTree()->nodeSize(), 8192u);
        // The extents node size is equal to the block size here, as on the default volume with its
        // 512-byte blocks.
        EXPECT_EQ(fs->ExtentsTree()->nodeSize(), 4096u);
        fs->Destroy();
    }
    const std::string tree = Run("fshfsinfo -H " + testsupport::Quote(path));
    EXPECT_NE(tree.find(".journal_info_block"), std::string::npos) << tree;
    EXPECT_NE(tree.find(".journal"), std::string::npos) << tree;
}

TEST_F(HfsFormatter, OptionCases) {
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    // A null line means no message is checked. A journal of 0x80000 bytes (512 KiB) is replaced by
    // the 16 MiB default, while 0x200000 (2 MiB) is kept. An identifier is either absent or 8
    // bytes long. 768 is one and a half sectors, and the last device is one sector short of 51200
    // bytes.
    const struct {
        const char* what;
        uint64_t size;
        uint32_t blockSize;
        uint8_t idLength;
        uint8_t journaled;
        uint8_t hfsx;
        uint32_t journalSize;
        uint32_t catalogNode;
        api::status_t status;
        const char* line;
    } cases[] = {
        {"small journal size takes the default", 64 * kMiB, 4096, 0, 1, 0, 0x80000, 0, api::OK,
         "HFS+  with 16M journal format complete."},
        {"explicit journal size", 64 * kMiB, 4096, 0, 1, 0, 0x200000, 0, api::OK,
         "HFS+  with 2M journal format complete."},
        {"identifier of length 4", 64 * kMiB, 4096, 4, 0, 0, 0, 0, api::ERR_INVALIDARG, nullptr},
        {"identifier of length 8", 64 * kMiB, 4096, 8, 0, 0, 0, 0, api::OK, "Serial number            01020304-05060708."},
        {"case-sensitive", 64 * kMiB, 4096, 0, 0, 1, 0, 0, api::OK, "HFS+ (case-sensitive) format complete."},
        {"catalog node size", 64 * kMiB, 4096, 0, 0, 0, 0, 16384, api::OK, "Catalog B-tree node size 16K (512 KB)."},
        {"block not a multiple of the sector", 64 * kMiB, 768, 0, 0, 0, 0, 0, api::ERR_INVALIDARG, nullptr},
        {"device under 51200 bytes", 50 * 1024 - 512, 512, 0, 0, 0, 0, 0, api::ERR_INVALIDARG, nullptr},
    };
    for (const auto& c : cases) {
        HfsFormatOptions o = Options();
        // The bytes are filled in for every row, so idLength alone decides whether they are used.
        for (int i = 0; i < 8; i++) o.volumeId[i] = uint8_t(i + 1);
        o.idLength = c.idLength;
        o.journaled = c.journaled;
        o.caseSensitive = c.hfsx;
        o.journalSize = c.journalSize;
        o.catalogNodeSize = c.catalogNode;
        EXPECT_EQ(Format(c.size, &o, nullptr, c.blockSize), c.status) << c.what;
        if (c.line) {
            EXPECT_TRUE(sink.Has(c.line)) << c.what << ": " << testing::PrintToString(sink.lines);
        }
        // A refused format leaves no volume to inspect.
        if (c.status != api::OK) continue;
        const HfsVolumeHeader vh = Header();
        if (c.hfsx) {
            EXPECT_EQ(vh.signature, HFS_SIG_X);
            EXPECT_EQ(vh.version, 5);
            testsupport::FileDisk disk(path, 512, true);
            auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, nullptr, &time, nullptr));
            api::IDeviceRWBlock* devs[1] = {&disk};
            ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
            // A case-sensitive catalog orders names by their plain unit values, where the default
            // volume folds case.
            EXPECT_EQ(fs->CatalogTree()->keyCompareType(), HFS_KEY_BINARY);
            EXPECT_STREQ(fs->GetFsName(), "HFSX");
            // The root, "New Volume", keeps a folder count.
            HfsCatalogKey key{};
            key.parentID = 1;
            // Format was called without a label, so this is the name the formatter chose itself.
            // The key length is 6 + 10 * 2 = 26.
            const char* name = "New Volume";
            key.nameLength = 10;
            for (int i = 0; i < 10; i++) key.name[i] = uint8_t(name[i]);
            key.keyLength = 26;
            alignas(8) uint8_t record[520];
            uint32_t length = 0;
            ASSERT_EQ(fs->CatalogTree()->SearchRecord(&key, 1, record, sizeof(record), &length, nullptr), api::OK);
            HfsCatalogFolder root;
            std::memcpy(&root, record, sizeof(root));
            // The root of the default volume, without case sensitivity, has flags 0.
            EXPECT_EQ(root.flags, 0x10);
            fs->Destroy();
        }
        if (c.idLength == 8) {
            // The identifier's first byte is the most significant: bytes 1 to 8 read as
            // 0x0102030405060708.
            EXPECT_EQ(vh.volumeId, 0x0102030405060708ull);
        }
        Run("fshfsinfo -H " + testsupport::Quote(path));
    }
}

TEST_F(HfsFormatter, RefusedInputs) {
    // One more than the 255 UTF-16 units an HFS+ name can hold.
    const std::string longName(256, 'n');
    EXPECT_EQ(Format(64 * kMiB, nullptr, longName.c_str()), api::ERR_NAMETOOLONG);
    // A bad area is a byte offset and a length, and a zero pair ends the list. This one covers the
    // volume header at 1024.
    const FsBadArea inHeader[] = {{1024, 512}, {0, 0}};
    EXPECT_EQ(Format(64 * kMiB, nullptr, nullptr, 0, inHeader), api::ERR_INVALIDARG);
    // Starts in the last sector and runs 512 bytes past the end.
    const FsBadArea pastEnd[] = {{64 * kMiB - 512, 1024}, {0, 0}};
    EXPECT_EQ(Format(64 * kMiB, nullptr, nullptr, 0, pastEnd), api::ERR_INVALIDARG);
    // A stop request while the bitmap is written.
    sink.breakAfter = 0;
    EXPECT_EQ(Format(64 * kMiB, nullptr), api::ERR_USERBREAK);
    sink.breakAfter = -1;
}

// Bad blocks stay out of every special file.
TEST_F(HfsFormatter, BadRangesAreMarkedUsed) {
    const FsBadArea bad[] = {{8 * kMiB, 64 * 1024}, {0, 0}};
    ASSERT_EQ(Format(64 * kMiB, nullptr, nullptr, 4096, bad), api::OK);
    const HfsVolumeHeader vh = Header();
    testsupport::FileDisk disk(path, 512, true);
    auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, nullptr, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {&disk};
    ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
    // 8 MiB / 4096 is block 2048, and 64 KiB cover 16 blocks.
    EXPECT_TRUE(fs->Bitmap()->IsUsed(8 * kMiB / 4096, 16));
    // HFS+ keeps a second volume header 1024 bytes before the end, which falls in the last block.
    // Block 0 holds the first one.
    EXPECT_TRUE(fs->Bitmap()->IsUsed(vh.totalBlocks - 1, 1));
    EXPECT_TRUE(fs->Bitmap()->IsUsed(0, 1));
    fs->Destroy();
}

// The format front end reaches the formatter through type bit 0x20.
TEST_F(HfsFormatter, ThroughTheFormatFrontEnd) {
    // Format is bypassed here, so path is set by hand for Header to read the right image.
    path = dir / "front.raw";
    ASSERT_TRUE(testsupport::MakeImage(path, 40 * kMiB));
    mainttest::FileDevice dev(path);
    ASSERT_EQ(FormatVolume(FS_TYPE_HFS, &mm, &sm, &dev, &time, &sink, nullptr, 1, 0, 0, api::ENC_UTF8, "Front", 5,
                           nullptr, "front"),
              api::OK);
    // The same size that the limits test expects as the default for small volumes, where the
    // direct call with block size 0 gave 512.
    EXPECT_EQ(Header().blockSize, 4096u);
    EXPECT_TRUE(sink.Has("HFS+  format complete."));
}

} // namespace
