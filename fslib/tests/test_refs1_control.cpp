// The ReFS v1 control codes, trim, sieve and checker over formatted sparse
// images. Figures are cross-checked against the test-side walker's pages and
// the format's kept blocks; discards go to a device that overwrites what
// they name, so that a discarded live or pending page shows as damage to the
// walker. No other reader of v1 volumes exists: everything here is our
// writer read back by our reader and walker.
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs1allocator.h"
#include "fslib/refs1check.h"
#include "fslib/refs1control.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refs1volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "refs1_tree_util.h"
#include "refs1_test_volume.h"
#include "refs1_walker.h"
#include "refs1extentrows.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSerial = kRefs1TestSerial;
constexpr uint64_t kObjects[] = {REFS1_VOLINFO_OBJECT, 0x530, REFS1_ROOT_DIRECTORY_ID, REFS1_METADATA_DIRECTORY_ID};

// Lines printed to the volume's log: level, indentation step, text.
class LineLog final : public core::TLog {
public:
    LineLog() : core::TLog("refs1", ~0u) {}
    struct Line {
        uint32_t level;
        int32_t delta;
        std::string text;
    };
    std::vector<Line> lines;
    uint32_t Print(uint32_t level, int32_t delta, const char* fmt, ...) override {
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        lines.push_back({level, delta, text});
        return 0;
    }
};

// Discards are recorded, and the watched pages they name overwritten with a
// pattern, as a device that forgets them would (only those: the image stays
// sparse).
class ForgettingDevice final : public api::CRWBlockA {
public:
    explicit ForgettingDevice(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
    std::vector<std::pair<uint64_t, uint64_t>> discards;
    std::set<uint64_t> watched;
    bool refuse = false;
    uint32_t refused = 0;
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t) override {
        if (refuse) {
            ++refused;
            return api::ERR_NOTSUPPORTED;
        }
        discards.emplace_back(*offset, *length);
        const Bytes junk(REFS1_PAGE_BYTES, 0xD5);
        const uint64_t first = *offset / REFS1_PAGE_BYTES, end = (*offset + *length) / REFS1_PAGE_BYTES;
        for (auto it = watched.lower_bound(first); it != watched.end() && *it < end; ++it) {
            const uint64_t at = *it * REFS1_PAGE_BYTES;
            if (api::status_t st = GetInner()->WriteBytes(&at, junk.data(), junk.size(), 0)) return st;
        }
        return api::OK;
    }
};

class Refs1Control : public Refs1VolumeTest {
protected:
    struct Volume {
        Volume(Refs1Control* t, api::ILog* log = nullptr)
            : fs(static_cast<CFileSystemRefs1*>(CreateRefs1FileSystem(&t->mm, &t->sm, &t->time, log))) {}
        ~Volume() { fs->Destroy(); }
        api::status_t Mount(api::IDeviceRWBlock* d) {
            api::IDeviceRWBlock* devs[] = {d};
            return fs->Init(devs, 1, 0, nullptr);
        }
        api::status_t Ctl(uint64_t code, const Bytes& in, Bytes* out, uint64_t* returned = nullptr) {
            return fs->IoControl(code, in.empty() ? nullptr : in.data(), in.size(), out->empty() ? nullptr : out->data(),
                                 out->size(), returned);
        }
        CFileSystemRefs1* fs;
    };
    // A formatted 1 GiB image mounted once read-write (its directories made).
    std::string Prepared() {
        const std::string path = Image(kGiB);
        testsupport::FileDisk disk(path, 512, true);
        EXPECT_EQ(Format(&disk, u"Control"), api::OK);
        Volume v(this);
        EXPECT_EQ(v.Mount(&disk), api::OK);
        return path;
    }
    // Pages of every table the last checkpoint and the object table name,
    // walked over the device; the walk must be clean.
    std::set<uint64_t> WalkClean(api::IDeviceRWBlock* d) {
        testsupport::ImageDevice ro(d);
        ro.readOnly = true;
        Volume v(this);
        EXPECT_EQ(v.Mount(&ro), api::OK);
        std::set<uint64_t> seen;
        if (!v.fs->Metadata()) return seen;
        WalkTables(v.fs, d, std::vector<uint64_t>(std::begin(kObjects), std::end(kObjects)), false, &seen);
        return seen;
    }
    // The blocks a format keeps from every allocation.
    static std::set<uint64_t> KeptBlocks(CFileSystemRefs1* fs) {
        std::set<uint64_t> kept;
        const uint64_t n = fs->BlockCount();
        for (uint64_t b = 0; b < REFS1_FORMAT_HEAD_BLOCKS; ++b) kept.insert(b);
        for (uint64_t b = n - REFS1_FORMAT_TAIL_BLOCKS; b < n; ++b) kept.insert(b);
        for (int i = 0; i < 2; ++i)
            for (uint64_t b = 0; b < REFS1_FORMAT_KEEP_BLOCKS; ++b)
                kept.insert((fs->Superblock().slots[i] & ~(REFS1_FORMAT_KEEP_BLOCKS - 1)) + b);
        return kept;
    }
    // The clusters of a stream the volume information keeps, read from its
    // extent rows.
    std::set<uint64_t> StreamClusters(CFileSystemRefs1* fs, uint64_t row) {
        std::set<uint64_t> out;
        CmsTrCtx1* ctx = fs->Context();
        CmsMetadata1* md = fs->Metadata();
        CmsBPlusTable1* info = nullptr;
        EXPECT_EQ(md->OpenSchemaTable(ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info), api::OK);
        if (!info) return out;
        CmsBPlusTable1* rows = nullptr;
        CmsStreamSizes1 sizes{};
        EXPECT_EQ(RefsOpenRowStream1(&mm, ctx, *md->Schemas(), info, row, false, &rows, &sizes), api::OK);
        if (rows) {
            CmsExtentTableSource1 source(ctx, rows);
            CmsExtent1 e{};
            for (api::status_t st = source.AtOrBefore(0, &e); st != REFS_END_OF_WALK; st = source.Next(&e)) {
                EXPECT_EQ(st, api::OK);
                if (st) break;
                for (uint64_t b = e.physicalStart; b < e.physicalStart + e.length; ++b) out.insert(b / 4);
            }
            EXPECT_FALSE(out.empty()) << "row " << row;
        }
        EXPECT_EQ(ctx->Commit(false), api::OK);
        ctx->Reset();
        if (rows) {
            md->Cache().DropPages(rows, true);
            rows->Release();
        }
        info->ForgetGroup();
        md->Cache().DropPages(info, true);
        info->Release();
        return out;
    }
    // The clusters of the regions an allocator holds.
    static std::set<uint64_t> RegionClusters(CFileSystemRefs1* fs, uint32_t allocator) {
        std::set<uint64_t> out;
        auto add = [](void* p, CmsRegion1 r) -> bool {
            for (uint64_t page = r.First(); page < r.End(); ++page) static_cast<std::set<uint64_t>*>(p)->insert(page / 4);
            return true;
        };
        CmsAllocator* a = fs->Metadata()->Allocator(allocator);
        EXPECT_EQ(a->ForEachRegion(fs->Context(), a->table, 0, add, &out), api::OK);
        EXPECT_EQ(fs->Context()->Commit(false), api::OK);
        fs->Context()->Reset();
        return out;
    }
    static Bytes Le64(uint64_t v) {
        Bytes b(8);
        api::PutLe64(b.data(), v);
        return b;
    }
    static Bytes Le32(uint32_t v) {
        Bytes b(4);
        api::PutLe32(b.data(), v);
        return b;
    }
    static Bytes Bitmap(Volume& v) {
        Bytes out(8 + v.fs->BlockCount() / 32 + 1);
        EXPECT_EQ(v.Ctl(FSCTL_VOLUME_BITMAP, Le32(0), &out), api::OK);
        return out;
    }
    static bool Used(const Bytes& bitmap, uint64_t cluster) { return (bitmap[8 + cluster / 8] >> (cluster % 8)) & 1; }
};

// The dispatcher's order and the conversions: 16 KiB blocks for codes 13 and
// 14, 64 KiB clusters elsewhere, the type bit 0x4000, the volume record.
TEST_F(Refs1Control, CodesAnswerInBlocksAndClusters) {
    testsupport::FileDisk disk(Prepared(), 512, true);
    Volume v(this);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    const uint64_t blocks = v.fs->BlockCount();
    struct Case {
        const char* what;
        uint64_t code;
        Bytes in;
        size_t outSize;
        api::status_t status;
        uint64_t answer; // u64 at 0 (u32 for 4-byte outputs), when OK
        uint64_t returned;
    };
    const Case cases[] = {
        {"type", FSCTL_FS_TYPE, {}, 8, api::OK, FS_TYPE_REFS1, 8},
        {"bytes", FSCTL_VOLUME_BYTES, {}, 8, api::OK, v.fs->Boot().volumeBytes, 8},
        {"block 4", FSCTL_CLUSTER_TO_OFFSET, Le32(4), 8, api::OK, 65536, 8},
        {"block 4 as u64", FSCTL_CLUSTER_TO_OFFSET, Le64(4), 8, api::OK, 65536, 8},
        {"no input: block 0", FSCTL_CLUSTER_TO_OFFSET, {}, 8, api::OK, 0, 8},
        {"the last block", FSCTL_CLUSTER_TO_OFFSET, Le64(blocks), 8, api::OK, blocks * 16384, 8},
        {"past the last block", FSCTL_CLUSTER_TO_OFFSET, Le64(blocks + 1), 8, api::ERR_INVALIDARG, 0, 0},
        {"offset to block", FSCTL_OFFSET_TO_CLUSTER, Le64(65536 + 100), 8, api::OK, 4, 8},
        {"offset to block, u32", FSCTL_OFFSET_TO_CLUSTER, Le64(65536), 4, api::OK, 4, 0},
        {"offset past the volume", FSCTL_OFFSET_TO_CLUSTER, Le64(v.fs->Boot().volumeBytes + 1), 8,
         api::ERR_INVALIDARG, 0, 0},
        {"6-byte output", FSCTL_OFFSET_TO_CLUSTER, Le64(0), 6, api::ERR_BUFFERTOOSMALL, 0, 0},
        {"no offset", FSCTL_OFFSET_TO_CLUSTER, {}, 8, api::ERR_INVALIDARG, 0, 0},
        {"small output", FSCTL_FS_TYPE, {}, 7, api::ERR_BUFFERTOOSMALL, 0, 0},
        {"no output", FSCTL_FS_TYPE, {}, 0, api::ERR_INVALIDARG, 0, 0},
        {"version is not answered", FSCTL_VERSION, {}, 8, api::ERR_NOTSUPPORTED, 0, 0},
        {"bad blocks are not answered", FSCTL_GET_BADBLOCKS, {}, 64, api::ERR_NOTSUPPORTED, 0, 0},
        {"short trim input", FSCTL_TRIM, Bytes(39), 24, api::ERR_INVALIDARG, 0, 0},
        {"short trim output", FSCTL_TRIM, Bytes(40), 23, api::ERR_BUFFERTOOSMALL, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(c.outSize, 0xEE);
        uint64_t returned = 99;
        EXPECT_EQ(v.Ctl(c.code, c.in, &out, &returned), c.status);
        EXPECT_EQ(returned, c.returned);
        // The answer in its 4 or 8 bytes; a refusal writes nothing.
        Bytes expected(c.outSize, 0xEE);
        const Bytes answer = c.outSize == 4 ? Le32(uint32_t(c.answer)) : Le64(c.answer);
        const size_t answered = c.status == api::OK ? answer.size() : 0;
        std::copy(answer.begin(), answer.begin() + answered, expected.begin());
        EXPECT_EQ(out, expected);
    }

    Bytes info(192, 0xEE);
    uint64_t returned = 0;
    ASSERT_EQ(v.Ctl(FSCTL_VOLUME_INFORMATION, {}, &info, &returned), api::OK);
    EXPECT_EQ(returned, 192u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), "REFS");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 16)), "Control");
    EXPECT_EQ(api::GetLe64(info.data() + 144), kSerial);
    EXPECT_EQ(api::GetLe64(info.data() + 152), blocks * 16384 - 1);
    EXPECT_EQ(api::GetLe32(info.data() + 172), 0x000700FFu) << "writable";

    // A read-only mount says so.
    testsupport::ImageDevice ro(&disk);
    ro.readOnly = true;
    Volume r(this);
    ASSERT_EQ(r.Mount(&ro), api::OK);
    ASSERT_EQ(r.Ctl(FSCTL_VOLUME_INFORMATION, {}, &info), api::OK);
    EXPECT_EQ(api::GetLe32(info.data() + 172), 0x000700FFu | FS_VOLINFO_READONLY);
    Bytes trim(40), trimOut(24);
    api::PutLe64(trim.data() + 24, ~uint64_t{0});
    EXPECT_EQ(r.Ctl(FSCTL_TRIM, trim, &trimOut), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(ro.writes.empty());

    // Not mounted: the arguments are checked first, then refused.
    Volume none(this);
    Bytes out(8);
    EXPECT_EQ(none.Ctl(FSCTL_FS_TYPE, {}, &out), api::ERR_FS_NOTMOUNTED);
}

// Code 10 in 64 KiB clusters marks used exactly the clusters of the pages
// the walker reaches, the blocks the format keeps, the regions the cluster
// allocator hands to the page allocator, and the data of the two streams
// the volume information keeps; the checker's used figure is their count
// and the space set aside.
// The first cluster is rounded down to 8, the cluster count itself is
// refused, a short output gets what fits.
TEST_F(Refs1Control, TheBitmapIsTheWalkedAndHeldClusters) {
    const std::string path = Prepared();
    testsupport::FileDisk disk(path, 512, true);
    {
        Volume v(this);
        ASSERT_EQ(v.Mount(&disk), api::OK);
        auto* root = static_cast<CDirRefs1*>(v.fs->GetRoot());
        for (uint64_t i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(refs1tree::MakeSubdirectory(v.fs, root, u"sub" + std::u16string(1, u'a' + i),
                                                                REFS1_FIRST_USER_ID + i));
        ASSERT_EQ(v.fs->FlushVolume(REFS1_FLUSH_CHECKPOINT), api::OK);
    }
    const std::set<uint64_t> walked = WalkClean(&disk);
    ASSERT_FALSE(walked.empty());
    FsCheckResult checked{};
    {
        testsupport::ImageDevice d(&disk);
        mainttest::RecordingSink sink;
        ASSERT_EQ(CheckRefs1(&mm, &d, &sm, &time, &sink, nullptr, nullptr, &checked), api::OK);
        EXPECT_EQ(checked.status, FS_CHECK_CLEAN);
        EXPECT_TRUE(d.writes.empty());
    }
    std::set<uint64_t> used, held;
    Volume v(this);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    const uint64_t clusters = v.fs->BlockCount() / 4;
    const Bytes bitmap = Bitmap(v);
    EXPECT_EQ(api::GetLe32(bitmap.data()), 0u);
    EXPECT_EQ(api::GetLe32(bitmap.data() + 4), clusters);
    for (uint64_t c = 0; c < clusters; ++c)
        if (Used(bitmap, c)) used.insert(c);
    for (uint64_t c = clusters; c < (bitmap.size() - 8) * 8; ++c) EXPECT_FALSE(Used(bitmap, c)) << c;
    for (const uint64_t page : walked) held.insert(page / 4);
    for (const uint64_t block : KeptBlocks(v.fs)) held.insert(block / 4);
    for (const uint64_t c : RegionClusters(v.fs, REFS1_VOLUME_ALLOCATORS - 1)) held.insert(c);
    for (const uint64_t row : {REFS1_ROW_METADATA_STREAM, REFS1_ROW_UPCASE}) {
        const std::set<uint64_t> data = StreamClusters(v.fs, row);
        held.insert(data.begin(), data.end());
    }
    EXPECT_TRUE(Used(bitmap, v.fs->ReservedFirstCluster()));
    EXPECT_EQ(used, held);
    EXPECT_EQ(clusters - used.size(), v.fs->Metadata()->FreeBlocks() / 4);
    EXPECT_EQ(checked.totalClusters, clusters);
    // The checker counts as used, besides, the space the volume sets aside:
    // the two reservations the format asks for, granted in full on a volume
    // this empty.
    EXPECT_EQ(checked.totalClusters - checked.freeClusters,
              held.size() + (REFS1_FORMAT_WANTED1 + REFS1_FORMAT_WANTED2) / 4);

    struct Case {
        uint32_t first;
        size_t outSize;
        api::status_t status;
        uint32_t answeredFirst;
        uint64_t returned;
    };
    const Case cases[] = {
        {uint32_t(clusters), 64, api::ERR_INVALIDARG, 0, 0},
        {uint32_t(clusters - 1), 64, api::OK, uint32_t((clusters - 1) & ~7ull), 9},
        {13, 9, api::ERR_MOREDATA, 8, 9},
        {0, 8, api::ERR_BUFFERTOOSMALL, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        Bytes out(c.outSize, 0xEE);
        uint64_t returned = 0;
        EXPECT_EQ(v.Ctl(FSCTL_VOLUME_BITMAP, Le32(c.first), &out, &returned), c.status);
        EXPECT_EQ(returned, c.returned);
        if (c.returned) {
            EXPECT_EQ(api::GetLe32(out.data()), c.answeredFirst);
            EXPECT_EQ(api::GetLe32(out.data() + 4), clusters - c.answeredFirst);
            EXPECT_EQ(out[8], bitmap[8 + c.answeredFirst / 8]);
        }
    }
}

// Trim discards only free runs inside the range, each at least the smallest
// run asked for, never a page in use, kept, or still named by the last
// checkpoint (pages freed since then): the device overwrites what is
// discarded, and the image as the last checkpoint left it still walks clean;
// after a clean unmount the volume walks clean too.
TEST_F(Refs1Control, TrimDiscardsOnlyFreeBlocksTheLastCheckpointDoesNotName) {
    const std::string path = Prepared();
    testsupport::FileDisk disk(path, 512, true);
    const std::set<uint64_t> before = WalkClean(&disk);
    ForgettingDevice device(&disk);
    std::set<uint64_t> kept;
    {
        Volume v(this);
        ASSERT_EQ(v.Mount(&device), api::OK);
        kept = KeptBlocks(v.fs);
        device.watched = before;
        device.watched.insert(kept.begin(), kept.end());
        // Tables written back without a checkpoint: their old pages are
        // free in the rows but pending until the next checkpoint.
        auto* root = static_cast<CDirRefs1*>(v.fs->GetRoot());
        for (uint64_t i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(refs1tree::MakeSubdirectory(v.fs, root, u"sub" + std::u16string(1, u'a' + i),
                                                                REFS1_FIRST_USER_ID + i));
        ASSERT_EQ(v.fs->FlushVolume(0), api::OK);
        // Two clusters inside a free run, given up since the last
        // checkpoint as a dropped table's would be: pending, not to be
        // trimmed.
        const Bytes start = Bitmap(v);
        uint64_t c = 64;
        while (Used(start, c) || Used(start, c + 1) || Used(start, c - 1) || Used(start, c + 2)) ++c;
        const CmsPageRange1 given{c * 4, 8};
        CmsTrCtx1* ctx = v.fs->Context();
        ASSERT_EQ(v.fs->Metadata()->Checkpoints().AddPendingFree(ctx, given.first, given.count), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ctx->Reset();

        struct Case {
            const char* what;
            uint64_t start, length, minimum;
            bool some; // free runs lie in the range
        };
        const uint64_t volumeBytes = v.fs->BlockCount() * REFS1_PAGE_BYTES;
        // A range starting inside a free cluster that follows a free one.
        uint64_t q = c + 8;
        for (bool clear = false; !clear; ++q) {
            clear = true;
            for (uint64_t k = q - 1; k < q + 50; ++k) clear = clear && !Used(start, k);
        }
        const Case cases[] = {
            {"a range with a ragged start and end", q * REFS1_CLUSTER_BYTES + 3 * REFS1_PAGE_BYTES + 100, 40 * REFS1_CLUSTER_BYTES + 7, 0, true},
            {"runs of 64 clusters and more", 0, ~uint64_t{0}, 64 * REFS1_CLUSTER_BYTES, true},
            {"everything", 0, ~uint64_t{0}, 1, true},
            {"nothing past the end", volumeBytes, ~uint64_t{0}, 0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            device.discards.clear();
            Bytes in(40), out(24, 0xEE);
            api::PutLe64(in.data() + 16, c.start);
            api::PutLe64(in.data() + 24, c.length);
            api::PutLe64(in.data() + 32, c.minimum);
            ASSERT_EQ(v.Ctl(FSCTL_TRIM, in, &out), api::OK);
            uint64_t total = 0;
            const uint64_t first = c.start / REFS1_PAGE_BYTES;
            const uint64_t end = c.length == ~uint64_t{0} ? ~uint64_t{0}
                                                          : (c.start + c.length + REFS1_PAGE_BYTES - 1) / REFS1_PAGE_BYTES;
            const Bytes bitmap = Bitmap(v);
            for (const auto& [at, length] : device.discards) {
                ASSERT_EQ(at % REFS1_PAGE_BYTES, 0u);
                ASSERT_EQ(length % REFS1_PAGE_BYTES, 0u);
                EXPECT_GE(length, std::max<uint64_t>(c.minimum, 1));
                total += length;
                for (uint64_t page = at / REFS1_PAGE_BYTES; page < (at + length) / REFS1_PAGE_BYTES; ++page) {
                    EXPECT_GE(page, first);
                    EXPECT_LT(page, end);
                    EXPECT_FALSE(before.count(page)) << "page " << page << " of the last checkpoint";
                    EXPECT_FALSE(kept.count(page)) << "kept block " << page;
                    EXPECT_FALSE(page >= given.first && page < given.first + given.count) << "pending page " << page;
                    EXPECT_FALSE(Used(bitmap, page / 4)) << "page " << page << " in a used cluster";
                }
            }
            EXPECT_EQ(api::GetLe64(out.data() + 8), total);
            EXPECT_EQ(total > 0, c.some);
        }
        // The image as a power cut would leave it: the last checkpoint intact.
        testsupport::FileDisk copy(path, 512, false);
        EXPECT_EQ(WalkClean(&copy), before);

        // A device without discard: refused, and asked once only in a trim
        // of many free runs; each trim asks afresh.
        Bytes in(40), out(24);
        api::PutLe64(in.data() + 24, ~uint64_t{0});
        device.discards.clear();
        ASSERT_EQ(v.Ctl(FSCTL_TRIM, in, &out), api::OK);
        EXPECT_GT(device.discards.size(), 1u) << "the whole volume has several free runs";
        device.refuse = true;
        EXPECT_EQ(v.Ctl(FSCTL_TRIM, in, &out), api::ERR_NOTSUPPORTED);
        EXPECT_EQ(api::GetLe64(out.data() + 8), 0u);
        EXPECT_EQ(device.refused, 1u);
        EXPECT_EQ(v.Ctl(FSCTL_TRIM, in, &out), api::ERR_NOTSUPPORTED);
        EXPECT_EQ(device.refused, 2u);
    }
    const std::set<uint64_t> after = WalkClean(&disk);
    EXPECT_FALSE(after.empty());
}

// A region the cluster allocator gives back wholly free (an allocation in it
// rolled back) leaves its rows: the pages lie between two rows, free in the
// parent, but the last checkpoint may still name them until the next one.
// Trimming everything discards around them and never them.
TEST_F(Refs1Control, TrimLeavesARegionGivenBackSinceTheCheckpoint) {
    const std::string path = Prepared();
    testsupport::FileDisk disk(path, 512, true);
    const std::set<uint64_t> before = WalkClean(&disk);
    ForgettingDevice device(&disk);
    Volume v(this);
    ASSERT_EQ(v.Mount(&device), api::OK);
    CmsTrCtx1* ctx = v.fs->Context();
    CmsAllocator* clusters = v.fs->Metadata()->Allocator(1);
    // A unit of the first allocator far from every row of the second.
    const CmsPageRange1 unit{5 * 4096, 4096};
    auto hasRow = [&] {
        bool found = false;
        auto find = [](void* p, CmsRegion1 region) -> bool {
            auto* f = static_cast<std::pair<uint64_t, bool*>*>(p);
            if (region.First() == f->first) *f->second = true;
            return true;
        };
        std::pair<uint64_t, bool*> data{unit.first, &found};
        EXPECT_EQ(clusters->ForEachRegion(ctx, clusters->table, 0, find, &data), api::OK);
        return found;
    };
    ASSERT_FALSE(hasRow());
    // Claimed (the region is made), freed, then an allocation in it rolled
    // back: the wholly free region goes back to the first allocator.
    const CmsPageRange1 piece{unit.first, 4};
    ASSERT_EQ(clusters->ClaimRangeChecked(ctx, piece, 1), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_TRUE(hasRow());
    ASSERT_EQ(clusters->Free(ctx, piece, 1, nullptr), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    const CmsSavepoint1 sp = ctx->CreateSavepoint(false);
    CmsPageRange1 got{};
    ASSERT_EQ(clusters->Allocate(ctx, &got, piece, 1, false, nullptr), api::OK);
    ASSERT_EQ(got.first, piece.first);
    ASSERT_EQ(ctx->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ctx->Reset();
    ASSERT_FALSE(hasRow()) << "the region went back";
    bool pending = false;
    EXPECT_EQ(v.fs->Metadata()->PendingRun(unit.first, unit.count, &pending), unit.count);
    EXPECT_TRUE(pending);

    for (uint64_t p = unit.first; p < unit.first + unit.count; ++p) device.watched.insert(p);
    device.watched.insert(before.begin(), before.end());
    Bytes in(40), out(24);
    api::PutLe64(in.data() + 24, ~uint64_t{0});
    ASSERT_EQ(v.Ctl(FSCTL_TRIM, in, &out), api::OK);
    bool below = false, above = false;
    for (const auto& [at, length] : device.discards) {
        const uint64_t first = at / REFS1_PAGE_BYTES, end = (at + length) / REFS1_PAGE_BYTES;
        EXPECT_TRUE(end <= unit.first || first >= unit.first + unit.count)
            << "discard " << first << ".." << end << " over the region given back";
        below = below || end == unit.first;
        above = above || first == unit.first + unit.count;
    }
    EXPECT_TRUE(below && above) << "the free pages on both sides are discarded";
    testsupport::FileDisk copy(path, 512, false);
    EXPECT_EQ(WalkClean(&copy), before);
}

// Code 38 counts free runs across the cluster allocator's rows in order, a
// run going on from one row to the next; the clusters outside every row are
// not counted. With no input and no output it runs with the smallest run 2; a
// larger run from either input form counts fewer. A 4-byte output gets
// nothing.
TEST_F(Refs1Control, TheSieveCountsFreeRunsAcrossTheRows) {
    testsupport::FileDisk disk(Prepared(), 512, true);
    LineLog log;
    Volume v(this, &log);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    // The rows of the formatted 1 GiB volume, worked by hand from its
    // layout: clusters 0..1023 with 0..15 and 171 used, 1024..2047 with 1974
    // used, 15360..16383 with 16380..16383 used. Free runs: 155 (16..170),
    // 852 + 950 (172..1973, over the first two rows), 73 + 1020 (1975..16379,
    // over the last two rows, skipping the clusters between them).
    struct Row {
        uint64_t firstCluster;
        std::vector<std::pair<uint32_t, uint32_t>> used; // unit ranges, inclusive
    };
    const std::vector<Row> rows = {{0, {{0, 15}, {171, 171}}}, {1024, {{950, 950}}}, {15360, {{1020, 1023}}}};
    std::vector<Row> got;
    auto collect = [](void* p, CmsRegion1 region) -> bool {
        Row row{region.First() / 4, {}};
        for (uint32_t i = 0; i < region.Units(); ++i) {
            if (!((region.Bitmap()[i / 8] >> (i % 8)) & 1)) continue;
            if (!row.used.empty() && row.used.back().second + 1 == i) row.used.back().second = i;
            else row.used.push_back({i, i});
        }
        static_cast<std::vector<Row>*>(p)->push_back(row);
        return true;
    };
    CmsAllocator* clusters = v.fs->Metadata()->Allocator(1);
    ASSERT_EQ(clusters->ForEachRegion(v.fs->Context(), clusters->table, 0, collect, &got), api::OK);
    ASSERT_EQ(v.fs->Context()->Commit(false), api::OK);
    v.fs->Context()->Reset();
    ASSERT_EQ(got.size(), rows.size()) << "the format's layout changed: work the figures again";
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(got[i].firstCluster, rows[i].firstCluster) << i;
        EXPECT_EQ(got[i].used, rows[i].used) << i;
    }
    // A run of L free clusters counts L - n + 1 for the smallest run n.
    auto count = [](uint64_t n) { return (155 - n + 1) + (1802 - n + 1) + (1093 - n + 1); };
    EXPECT_EQ(count(2), 3047u);

    log.lines.clear();
    Bytes none;
    ASSERT_EQ(v.Ctl(FSCTL_SIEVE, {}, &none), api::OK);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].text, "ioctl:OnFsSieve");
    EXPECT_EQ(log.lines[0].level, api::LOG_T);
    EXPECT_EQ(log.lines[0].delta, 6);
    EXPECT_EQ(log.lines[1].text, "Sieved be7 clusters");
    EXPECT_EQ(log.lines[1].level, api::LOG_I);
    EXPECT_EQ(log.lines[1].delta, 4);

    struct Case {
        const char* what;
        Bytes in;
        uint64_t count;
    };
    Bytes wide(16);
    api::PutLe32(wide.data() + 8, 100);
    const Case cases[] = {
        {"8 bytes, run 1 is raised to 2", Le64(1), count(2)},
        {"8 bytes, run 9", Le64(9), count(9)},
        {"16 bytes, run 100 at 8", wide, count(100)},
        {"7 bytes are no input", Bytes(7, 0x40), count(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(8, 0xEE);
        uint64_t returned = 0;
        ASSERT_EQ(v.Ctl(FSCTL_SIEVE, c.in, &out, &returned), api::OK);
        EXPECT_EQ(returned, 8u);
        EXPECT_EQ(api::GetLe64(out.data()), c.count);
    }
    Bytes small(4, 0xEE);
    ASSERT_EQ(v.Ctl(FSCTL_SIEVE, {}, &small), api::OK);
    EXPECT_EQ(small, Bytes(4, 0xEE));

    // Flag bit 0 makes "$Sieve" in the root first; the sieve still counts.
    Bytes flagged(16);
    api::PutLe32(flagged.data() + 12, 1);
    Bytes out(8, 0xEE);
    uint64_t returned = 0;
    ASSERT_EQ(v.Ctl(FSCTL_SIEVE, flagged, &out, &returned), api::OK);
    EXPECT_EQ(returned, 8u);
    EXPECT_GT(api::GetLe64(out.data()), 0u);
    static const uint16_t kSieve[] = {'$', 'S', 'i', 'e', 'v', 'e'};
    FSObjectInfo info{};
    EXPECT_EQ(v.fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, kSieve, 6, &info), api::OK);
}

// Code 51: a directory's handle is answered "not supported", a handle that
// is no open object is refused; the record of a stream's runs, in 64 KiB
// clusters, stops at the first hole and at a full output.
TEST_F(Refs1Control, RetrievalPointers) {
    testsupport::FileDisk disk(Prepared(), 512, true);
    Volume v(this);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    auto handleOf = [](const void* p) {
        Bytes in(32);
        const uint64_t h = reinterpret_cast<uintptr_t>(p);
        std::memcpy(in.data(), &h, 8);
        return in;
    };
    Bytes out(64);
    EXPECT_EQ(v.Ctl(FSCTL_RETRIEVAL_POINTERS, handleOf(v.fs->GetRoot()), &out), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(v.Ctl(FSCTL_RETRIEVAL_POINTERS, handleOf(v.fs->MetadataDirectory()), &out), api::ERR_NOTSUPPORTED);
    int local = 0;
    EXPECT_EQ(v.Ctl(FSCTL_RETRIEVAL_POINTERS, handleOf(&local), &out), api::ERR_INVALIDARG);
    EXPECT_EQ(v.Ctl(FSCTL_RETRIEVAL_POINTERS, handleOf(nullptr), &out), api::ERR_INVALIDARG);
    Bytes shortIn = handleOf(v.fs->GetRoot());
    api::PutLe16(shortIn.data() + 16, 1);
    EXPECT_EQ(v.Ctl(FSCTL_RETRIEVAL_POINTERS, shortIn, &out), api::ERR_INVALIDARG);

    // The record of a stream the volume keeps (row 0x540 of the volume
    // information), read from its extent table: its one cluster where the
    // mount found it.
    {
        CmsTrCtx1* ctx = v.fs->Context();
        CmsMetadata1* md = v.fs->Metadata();
        CmsBPlusTable1* info = nullptr;
        ASSERT_EQ(md->OpenSchemaTable(ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info), api::OK);
        CmsBPlusTable1* rows = nullptr;
        CmsStreamSizes1 sizes{};
        ASSERT_EQ(RefsOpenRowStream1(&mm, ctx, *md->Schemas(), info, REFS1_ROW_METADATA_STREAM, false, &rows, &sizes),
                  api::OK);
        CmsExtentTableSource1 source(ctx, rows);
        Bytes record(64, 0xEE);
        uint64_t returned = 0;
        EXPECT_EQ(RefsRetrievalPointers1(&source, sizes.allocated, 0, record.data(), record.size(), &returned),
                  api::OK);
        EXPECT_EQ(returned, 16u);
        EXPECT_EQ(api::GetLe32(record.data()), 1u);
        EXPECT_EQ(api::GetLe32(record.data() + 4), 0u);
        EXPECT_EQ(api::GetLe32(record.data() + 8), sizes.allocated / REFS1_CLUSTER_BYTES);
        EXPECT_EQ(api::GetLe32(record.data() + 12), v.fs->ReservedFirstCluster());
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ctx->Reset();
        md->Cache().DropPages(rows, true);
        rows->Release();
        info->ForgetGroup();
        md->Cache().DropPages(info, true);
        info->Release();
    }

    // Blocks 0-7 at 400, 8-15 at 800, a hole 16-23, 24-31 at 1000.
    const std::vector<CmsExtent1> rows = {{0, 8, 400}, {8, 8, 800}, {24, 8, 1000}};
    struct Case {
        const char* what;
        uint64_t allocated;
        uint32_t first;
        size_t outSize;
        api::status_t status;
        std::vector<uint32_t> words; // count, first, then end/physical pairs
        uint64_t returned;
    };
    const Case cases[] = {
        {"two runs before the end", 16 * REFS1_PAGE_BYTES, 0, 32, api::OK, {2, 0, 2, 100, 4, 200}, 24},
        {"from cluster 1", 16 * REFS1_PAGE_BYTES, 1, 32, api::OK, {2, 1, 2, 101, 4, 200}, 24},
        {"at the first hole", 32 * REFS1_PAGE_BYTES, 0, 64, api::ERR_INVALIDARG, {2, 0, 2, 100, 4, 200}, 24},
        {"a full output", 16 * REFS1_PAGE_BYTES, 0, 16, api::ERR_MOREDATA, {1, 0, 2, 100}, 16},
        {"past the end", 16 * REFS1_PAGE_BYTES, 4, 16, api::OK, {0}, 16},
        {"a part block counts whole", 8 * REFS1_PAGE_BYTES + 1, 0, 32, api::OK, {2, 0, 2, 100, 2, 200}, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        refs1test::ExtentRows source(rows);
        Bytes record(c.outSize, 0xEE);
        uint64_t returned = 0;
        EXPECT_EQ(RefsRetrievalPointers1(&source, c.allocated, c.first, record.data(), record.size(), &returned),
                  c.status);
        EXPECT_EQ(returned, c.returned);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(api::GetLe32(record.data() + 4 * i), c.words[i]) << i;
    }
}

// The sieve and the trim over buffers of every size around their fields, in
// exact-length copies (a read or write past them is caught): each answers a
// status, says it returned no more than the output holds, and writes
// nothing when it refuses. Zero inputs: the trim's range is empty, the
// sieve makes no "$Sieve".
TEST_F(Refs1Control, SieveAndTrimTakeBuffersOfAnySize) {
    testsupport::FileDisk disk(Prepared(), 512, true);
    Volume v(this);
    ASSERT_EQ(v.Mount(&disk), api::OK);
    const size_t inputs[] = {0, 1, 4, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 32, 39, 40, 41, 4096};
    const size_t outputs[] = {0, 1, 4, 7, 8, 9, 15, 16, 23, 24, 25, 4096};
    for (const uint64_t code : {FSCTL_SIEVE, FSCTL_TRIM}) {
        for (const size_t in : inputs)
            for (const size_t out : outputs) {
                SCOPED_TRACE(::testing::Message() << "code " << code << ", input " << in << ", output " << out);
                Bytes input(in, 0), output(out, 0xEE);
                uint64_t returned = 99;
                const api::status_t st = v.Ctl(code, input, &output, &returned);
                if (st == api::OK) {
                    EXPECT_LE(returned, out);
                    continue;
                }
                EXPECT_EQ(output, Bytes(out, 0xEE)) << std::hex << st;
            }
    }
    static const uint16_t kSieve[] = {'$', 'S', 'i', 'e', 'v', 'e'};
    FSObjectInfo info{};
    EXPECT_EQ(v.fs->GetRoot()->GetObjectInfo(api::ENC_UTF16, kSieve, 6, &info), api::ERR_NOFILEEXISTS);
}

// The checker in slot 0x4000: "REFS 1.1", 64 KiB clusters, BlockCount / 4,
// the volume's own free figure; it counts the directories a mount made and
// leaves the device unwritten, also on a volume never mounted before.
TEST_F(Refs1Control, TheCheckerReportsTheVolumeAndNeverWrites) {
    EXPECT_EQ(GetFsMaintenanceHooks(FS_TYPE_REFS1).check, &CheckRefs1);
    const std::string fresh = Image(kGiB);
    {
        testsupport::FileDisk disk(fresh, 512, true);
        ASSERT_EQ(Format(&disk, u"Fresh"), api::OK);
    }
    const std::string used = Prepared();
    {
        testsupport::FileDisk disk(used, 512, true);
        Volume v(this);
        ASSERT_EQ(v.Mount(&disk), api::OK);
        auto* root = static_cast<CDirRefs1*>(v.fs->GetRoot());
        ASSERT_NO_FATAL_FAILURE(refs1tree::MakeSubdirectory(v.fs, root, u"one", REFS1_FIRST_USER_ID));
        ASSERT_NO_FATAL_FAILURE(refs1tree::MakeSubdirectory(v.fs, root, u"two", REFS1_FIRST_USER_ID + 1));
        ASSERT_EQ(v.fs->FlushVolume(REFS1_FLUSH_CHECKPOINT), api::OK);
    }
    for (const auto& [path, directories] : {std::pair{fresh, 0u}, std::pair{used, 2u}}) {
        SCOPED_TRACE(path);
        testsupport::FileDisk disk(path, 512, true);
        uint64_t free = 0, total = 0, blocks = 0;
        {
            testsupport::ImageDevice ro(&disk);
            ro.readOnly = true;
            Volume v(this);
            ASSERT_EQ(v.Mount(&ro), api::OK);
            blocks = v.fs->BlockCount();
            uint32_t clusterSize = 0;
            ASSERT_EQ(v.fs->GetVolumeInfo(&free, &total, &clusterSize, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                          nullptr),
                      api::OK);
        }
        for (const uint8_t badBlocks : {0, 1}) {
            testsupport::ImageDevice d(&disk);
            mainttest::RecordingSink sink;
            FsCheckOptions options{};
            options.badBlocks = badBlocks;
            FsCheckResult r;
            std::memset(&r, 0xEE, sizeof(r));
            ASSERT_EQ(CheckRefs1(&mm, &d, &sm, &time, &sink, nullptr, &options, &r), api::OK);
            std::vector<std::string> lines = {"Type of the filesystem is REFS 1.1."};
            if (badBlocks) lines.insert(lines.begin(), "Bad blocks recovery is not implemented.");
            EXPECT_EQ(sink.lines, lines);
            EXPECT_EQ(r.status, FS_CHECK_CLEAN);
            EXPECT_EQ(r.totalClusters, blocks / 4);
            EXPECT_EQ(r.clusterSize, 65536u);
            EXPECT_EQ(r.directories, directories);
            EXPECT_EQ(r.files, 0u);
            EXPECT_EQ(r.reserved2, 0u);
            const auto* raw = reinterpret_cast<const uint8_t*>(&r);
            EXPECT_EQ(raw[FS_RESULT_MAJOR], 1);
            EXPECT_EQ(raw[FS_RESULT_MINOR], 1);
            // A volume never mounted gets its directories in the check's
            // memory only, which its free figure then shows.
            EXPECT_TRUE(directories ? r.freeClusters == free : r.freeClusters < free) << r.freeClusters << " " << free;
            EXPECT_LE(r.freeClusters, total);
            EXPECT_TRUE(d.writes.empty());
        }
    }
    // Not a v1 volume: the mount's refusal, nothing written.
    testsupport::FileDisk blank(Image(kGiB), 512, true);
    testsupport::ImageDevice d(&blank);
    mainttest::RecordingSink sink;
    FsCheckResult r{};
    EXPECT_EQ(CheckRefs1(&mm, &d, &sm, &time, &sink, nullptr, nullptr, &r), api::ERR_NOTRECOGNIZED);
    EXPECT_EQ(r.status, FS_CHECK_STARTED);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(CheckRefs1(&mm, &d, nullptr, &time, &sink, nullptr, nullptr, &r), api::ERR_INVALIDARG);
}

} // namespace
