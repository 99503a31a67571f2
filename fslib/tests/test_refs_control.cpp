// The ReFS v3 control codes over volumes the formatter made, mounted: the
// order of the argument checks, type, size and conversions against the
// boot sector, the volume bitmap against the allocator's figures and the
// places every volume holds, the volume information against the boot
// sector and the mounted label, the refused codes, and object handles that
// name nothing open on the volume.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsboot.h"
#include "fslib/refsretrieval.h"
#include "fslib/refsvolume.h"
#include "imagedevice.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint64_t kSerial = 0x0123456789ABCDEFull;

// A sparse device: an all-zero 1 GiB under an in-memory layer.
struct Disk {
    explicit Disk(api::IMemoryManager* mm) : zero(kVolumeBytes), mem(mm, &zero), dev(&mem) {}
    testsupport::ZeroDevice zero;
    CRWBlockMemFsDump mem;
    testsupport::ImageDevice dev;
};

class RefsControl : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Make(kLabel); }
    // A new volume with this label, formatted and mounted writable.
    void Make(const std::u16string& label) {
        Drop();
        disk = std::make_unique<Disk>(&mm);
        RefsFormatOptions options{};
        options.serial = kSerial;
        options.serialLength = 8;
        ASSERT_EQ(FormatRefs3(&mm, &disk->dev, &sm, &time, nullptr, nullptr, 0, GetParam(), api::ENC_UTF16,
                              label.data(), label.size(), &options),
                  api::OK);
        fs = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, nullptr));
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->Attach(&disk->dev), api::OK);
        uint64_t flags = 0;
        ASSERT_EQ(fs->ReInit(0, &flags), api::OK);
        disk->dev.writes.clear();
    }
    void Drop() {
        if (fs) {
            // No code changes the volume.
            EXPECT_TRUE(disk->dev.writes.empty());
            fs->Destroy();
            fs = nullptr;
        }
        disk.reset();
    }
    void TearDown() override {
        Drop();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    api::status_t Io(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                     uint64_t* returned = nullptr) {
        return fs->IoControl(code, in, inSize, out, outSize, returned);
    }
    Bytes Boot() {
        Bytes b(512);
        const uint64_t at = 0;
        EXPECT_EQ(disk->dev.ReadBytes(&at, b.data(), b.size(), 0), api::OK);
        return b;
    }
    // Code 10 from cluster `start` into an output of `size` bytes.
    Bytes Bitmap(uint32_t start, uint64_t size, api::status_t* st, uint64_t* returned) {
        Bytes out(size, 0xA5);
        uint8_t in[4];
        api::PutLe32(in, start);
        *st = Io(10, in, 4, out.data(), out.size(), returned);
        return out;
    }

    const std::u16string kLabel = u"Daten\u00e4\u4e00";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    std::unique_ptr<Disk> disk;
    CFileSystemRefs* fs = nullptr;
};

// Refused codes answer before any buffer is looked at; then the input, the
// output's presence and its size, in that order; the returned size is 0
// whatever the answer.
TEST_P(RefsControl, ChecksComeInTheirOrder) {
    uint8_t in[64] = {}, out[256] = {};
    struct Case {
        uint64_t code;
        const void* in;
        uint64_t inSize;
        void* out;
        uint64_t outSize;
        api::status_t answer;
    };
    const Case cases[] = {
        // Version, dirty flag, resizing, sieve, bad blocks, unknown: refused
        // even without buffers.
        {11, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {16, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {17, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {18, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {29, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {30, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {33, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {34, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {38, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {40, nullptr, 0, nullptr, 0, api::ERR_NOTSUPPORTED},
        {0, in, 64, out, 256, api::ERR_NOTSUPPORTED},
        {0x10000000001ull, in, 64, out, 256, api::ERR_NOTSUPPORTED},
        // Input missing or short.
        {10, nullptr, 0, out, 256, api::ERR_INVALIDARG},
        {10, in, 3, out, 256, api::ERR_INVALIDARG},
        {14, in, 7, out, 8, api::ERR_INVALIDARG},
        {44, in, 39, out, 24, api::ERR_INVALIDARG},
        {51, in, 31, out, 16, api::ERR_INVALIDARG},
        // Output missing, before its size.
        {1, nullptr, 0, nullptr, 8, api::ERR_INVALIDARG},
        {21, nullptr, 0, nullptr, 0, api::ERR_INVALIDARG},
        {10, in, 4, nullptr, 0, api::ERR_INVALIDARG},
        // Output short.
        {1, nullptr, 0, out, 7, api::ERR_BUFFERTOOSMALL},
        {10, in, 4, out, 7, api::ERR_BUFFERTOOSMALL},
        {12, nullptr, 0, out, 7, api::ERR_BUFFERTOOSMALL},
        {13, nullptr, 0, out, 7, api::ERR_BUFFERTOOSMALL},
        {14, in, 8, out, 3, api::ERR_BUFFERTOOSMALL},
        {21, nullptr, 0, out, 191, api::ERR_BUFFERTOOSMALL},
        {44, in, 40, out, 23, api::ERR_BUFFERTOOSMALL},
        {51, in, 32, out, 15, api::ERR_BUFFERTOOSMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        uint64_t returned = 77;
        EXPECT_EQ(Io(c.code, c.in, c.inSize, c.out, c.outSize, &returned), c.answer);
        EXPECT_EQ(returned, 0u);
    }
    // No returned-size pointer is no error.
    EXPECT_EQ(Io(1, nullptr, 0, out, 8, nullptr), api::OK);
}

// Type, size and the conversions, against the boot sector's geometry: the
// cluster count itself converts (the volume's end), one more does not.
TEST_P(RefsControl, TypeSizeAndConversions) {
    const Bytes boot = Boot();
    const uint64_t volumeBytes = api::GetLe64(boot.data(), REFS_BOOT_SECTORS_PER_VOLUME) *
                                 api::GetLe32(boot.data(), REFS_BOOT_BYTES_PER_SECTOR);
    const uint32_t clusterBytes = api::GetLe32(boot.data(), REFS_BOOT_BYTES_PER_SECTOR) *
                                  api::GetLe32(boot.data(), REFS_BOOT_SECTORS_PER_CLUSTER);
    ASSERT_EQ(clusterBytes, GetParam());
    const uint32_t shift = std::countr_zero(clusterBytes);
    uint64_t n = 0;
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, &n, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), api::OK);

    uint8_t out[16];
    uint64_t returned = 0;
    ASSERT_EQ(Io(1, nullptr, 0, out, 8, &returned), api::OK);
    EXPECT_EQ(api::GetLe64(out), FS_TYPE_REFS3);
    EXPECT_EQ(returned, 8u);
    ASSERT_EQ(Io(12, nullptr, 0, out, 8, &returned), api::OK);
    EXPECT_EQ(api::GetLe64(out), volumeBytes);
    EXPECT_EQ(returned, 8u);

    // Code 13: the cluster as u64 (8+ bytes), u32 (4 to 7) or 0 (less).
    struct Lcn {
        uint64_t cluster;
        uint32_t inSize;
        api::status_t answer;
        uint64_t offset;
    };
    const Lcn lcns[] = {
        {5, 8, api::OK, 5ull << shift},
        {n, 8, api::OK, n << shift},
        {n + 1, 8, api::ERR_INVALIDARG, 0},
        {(1ull << 32) + 3, 4, api::OK, 3ull << shift},   // only the low u32 is read
        {7, 6, api::OK, 7ull << shift},
        {9, 3, api::OK, 0},
        {9, 0, api::OK, 0},
    };
    for (const Lcn& l : lcns) {
        SCOPED_TRACE(l.cluster);
        uint8_t in[8];
        api::PutLe64(in, l.cluster);
        std::memset(out, 0xEE, sizeof(out));
        returned = 99;
        EXPECT_EQ(Io(13, l.inSize ? in : nullptr, l.inSize, out, 8, &returned), l.answer);
        if (l.answer == api::OK) {
            EXPECT_EQ(api::GetLe64(out), l.offset);
            EXPECT_EQ(returned, 8u);
        } else {
            EXPECT_EQ(returned, 0u);
        }
    }

    // Code 14: u64 into 8 bytes, u32 into exactly 4 (returned size 0),
    // nothing into 5 to 7.
    struct Lbo {
        uint64_t offset;
        uint32_t outSize;
        api::status_t answer;
        uint64_t returned;
    };
    const Lbo lbos[] = {
        {0, 8, api::OK, 8},
        {(7ull << shift) + 1, 8, api::OK, 8},
        {volumeBytes, 8, api::OK, 8},
        {volumeBytes + 1, 8, api::ERR_INVALIDARG, 0},
        {(9ull << shift) + 5, 4, api::OK, 0},
        {(9ull << shift), 5, api::ERR_BUFFERTOOSMALL, 0},
        {(9ull << shift), 7, api::ERR_BUFFERTOOSMALL, 0},
    };
    for (const Lbo& l : lbos) {
        SCOPED_TRACE(l.offset);
        uint8_t in[8];
        api::PutLe64(in, l.offset);
        std::memset(out, 0xEE, sizeof(out));
        returned = 99;
        EXPECT_EQ(Io(14, in, 8, out, l.outSize, &returned), l.answer);
        EXPECT_EQ(returned, l.returned);
        if (l.answer != api::OK) continue;
        if (l.outSize >= 8)
            EXPECT_EQ(api::GetLe64(out), l.offset >> shift);
        else
            EXPECT_EQ(api::GetLe32(out), l.offset >> shift);
    }
}

// The volume bitmap: rounded start, the count to the end, partial outputs,
// bits that agree with the free count and with places every volume holds.
TEST_P(RefsControl, VolumeBitmap) {
    uint64_t n = 0, free = 0;
    ASSERT_EQ(fs->GetVolumeInfo(&free, &n, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), api::OK);
    const uint64_t bytes = (n + 7) / 8;
    api::status_t st = api::OK;
    uint64_t returned = 0;
    const Bytes whole = Bitmap(0, 8 + bytes, &st, &returned);
    ASSERT_EQ(st, api::OK);
    EXPECT_EQ(returned, 8 + bytes);
    EXPECT_EQ(api::GetLe32(whole.data()), 0u);
    EXPECT_EQ(api::GetLe32(whole.data() + 4), n);
    auto used = [&](uint64_t c) { return (whole[8 + c / 8] >> (c % 8)) & 1; };
    uint64_t set = 0;
    for (uint64_t i = 8; i < whole.size(); ++i) set += std::popcount(whole[i]);
    EXPECT_EQ(set, n - free);
    // The boot area and first superblock, the last clusters with the
    // superblock copies, both checkpoint slots.
    for (uint64_t c = 0; c <= REFS_SUPERBLOCK_CLUSTER; ++c) EXPECT_TRUE(used(c)) << c;
    for (uint64_t c : {n - 1, n - 2, n - 3}) EXPECT_TRUE(used(c)) << c;
    for (uint32_t s : {0u, 1u})
        for (uint64_t c = 0; c < fs->Slot(s).clusters; ++c) EXPECT_TRUE(used(fs->Slot(s).cluster + c));

    // From cluster 13: the record starts at 8, the bits are those from 8 on.
    const Bytes from13 = Bitmap(13, 8 + bytes, &st, &returned);
    ASSERT_EQ(st, api::OK);
    EXPECT_EQ(api::GetLe32(from13.data()), 8u);
    EXPECT_EQ(api::GetLe32(from13.data() + 4), n - 8);
    EXPECT_EQ(returned, 8 + bytes - 1);
    EXPECT_TRUE(std::equal(from13.begin() + 8, from13.begin() + 8 + (bytes - 1), whole.begin() + 9));
    // Nine bytes hold one bitmap byte and say that more was wanted.
    const Bytes nine = Bitmap(13, 9, &st, &returned);
    EXPECT_EQ(st, api::ERR_MOREDATA);
    EXPECT_EQ(returned, 9u);
    EXPECT_EQ(nine[8], whole[9]);
    // A longer output than wanted: the rest is left alone.
    const Bytes longer = Bitmap(n - 8, 8 + 4, &st, &returned);
    EXPECT_EQ(st, api::OK);
    EXPECT_EQ(returned, 9u);
    EXPECT_EQ(longer[8], whole[8 + (n - 8) / 8]);
    EXPECT_EQ(longer[9], 0xA5);
    // Past the end, and an output of only the header.
    (void)Bitmap(uint32_t(n), 8 + bytes, &st, &returned);
    EXPECT_EQ(st, api::ERR_INVALIDARG);
    EXPECT_EQ(returned, 0u);
    (void)Bitmap(0, 8, &st, &returned);
    EXPECT_EQ(st, api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(returned, 0u);
}

// The information record: the label as UTF-8 as the mount answers it, the
// serial as the boot sector holds it, the read-only mark of this mount.
TEST_P(RefsControl, VolumeInformation) {
    Bytes out(192, 0xEE);
    uint64_t returned = 0;
    // A label longer than the record's 127 bytes ends before the character
    // that does not fit whole, never inside it.
    std::string cjk;
    for (int i = 0; i < 42; ++i) cjk += "\xE4\xB8\x80";
    struct Case {
        std::u16string label;
        std::string utf8;
    };
    for (const Case& c : {Case{std::u16string(43, u'\u4e00'), cjk},
                          Case{std::u16string(127, u'x'), std::string(127, 'x')},
                          Case{std::u16string(126, u'x') + u"\u00e4", std::string(126, 'x')},
                          Case{kLabel, "Daten\xC3\xA4\xE4\xB8\x80"}}) {
        SCOPED_TRACE(c.utf8.size());
        ASSERT_NO_FATAL_FAILURE(Make(c.label));
        std::fill(out.begin(), out.end(), 0xEE);
        ASSERT_EQ(Io(21, nullptr, 0, out.data(), out.size(), &returned), api::OK);
        EXPECT_EQ(returned, 192u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 16), c.utf8.size()), c.utf8);
        for (size_t i = 16 + c.utf8.size(); i < 144; ++i) EXPECT_EQ(out[i], 0) << i;
    }
    EXPECT_EQ(api::GetLe32(out.data()), 0x53464552u);
    EXPECT_EQ(std::memcmp(out.data(), "REFS", 4), 0);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(out[i], 0) << i;
    const Bytes boot = Boot();
    EXPECT_EQ(api::GetLe64(out.data(), 144), api::GetLe64(boot.data(), REFS_BOOT_SERIAL));
    EXPECT_EQ(api::GetLe64(out.data(), 144), kSerial);
    uint64_t n = 0;
    uint32_t state = 0;
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, &n, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr), api::OK);
    EXPECT_EQ(api::GetLe64(out.data(), 152), (n << fs->ClusterShift()) - 1);
    EXPECT_EQ(api::GetLe32(out.data(), 160), 0x7FFFFFF8u);
    EXPECT_EQ(api::GetLe32(out.data(), 164), 0u);
    EXPECT_EQ(api::GetLe32(out.data(), 168), 255u);
    // The read-only mark follows the mount: none on this writable one, set
    // on a mount of the same volume over a read-only device.
    ASSERT_FALSE(state & REFS_STATE_READ_ONLY);
    EXPECT_EQ(api::GetLe32(out.data(), 172), 0x000700FFu);
    for (int i = 176; i < 192; ++i) EXPECT_EQ(out[i], 0) << i;
    fs->Destroy();
    disk->dev.readOnly = true;
    fs = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, &sm, &time, nullptr));
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Attach(&disk->dev), api::OK);
    uint64_t flags = 0;
    ASSERT_EQ(fs->ReInit(0, &flags), api::OK);
    disk->dev.writes.clear();
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr), api::OK);
    ASSERT_TRUE(state & REFS_STATE_READ_ONLY);
    ASSERT_EQ(Io(21, nullptr, 0, out.data(), out.size(), &returned), api::OK);
    EXPECT_EQ(api::GetLe32(out.data(), 172), 0x000700FFu | FS_VOLINFO_READONLY);
}

// Trim is refused every time, with the second u64 of the output zeroed.
TEST_P(RefsControl, TrimIsRefused) {
    uint8_t in[40] = {};
    api::PutLe64(in + 16, 0);
    api::PutLe64(in + 24, uint64_t{1} << 20);
    for (int i = 0; i < 2; ++i) {
        Bytes out(24, 0xEE);
        uint64_t returned = 5;
        EXPECT_EQ(Io(44, in, sizeof(in), out.data(), out.size(), &returned), api::ERR_NOTSUPPORTED);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(api::GetLe64(out.data(), 8), 0u);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// Handles of code 51 that name nothing open on this volume are refused
// without being followed: null, the volume itself, a stack address, a
// block of bytes shaped like nothing.
TEST_P(RefsControl, UnknownHandlesAreRefused) {
    Bytes junk(4096, 0xFF);
    uint64_t local = 0;
    for (const uint64_t handle :
         {uint64_t{0}, uint64_t(reinterpret_cast<uintptr_t>(fs)), uint64_t(reinterpret_cast<uintptr_t>(&local)),
          uint64_t(reinterpret_cast<uintptr_t>(junk.data())), uint64_t{0xDEADBEEF00000000ull}, ~uint64_t{0}}) {
        SCOPED_TRACE(handle);
        uint8_t in[32] = {};
        api::PutLe64(in, handle);
        Bytes out(64, 0xEE);
        uint64_t returned = 5;
        EXPECT_EQ(Io(51, in, sizeof(in), out.data(), out.size(), &returned), api::ERR_INVALIDARG);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(out[0], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, RefsControl, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return p.param == 4096 ? "4K" : "64K"; });

// The retrieval record's fields are 32 bits: positions and clusters from
// 2^32 on (volumes past 16 TiB at 4 KiB clusters, files past 2^32
// clusters) are refused, the record left as it was, instead of naming the
// clusters their low bits give; a hole keeps its all-ones mark, which no
// run may start at, and no run reaches past cluster 2^32 - 1.
TEST(RefsRetrievalRecord, ValuesPast32BitsAreRefused) {
    constexpr uint64_t k4G = uint64_t{1} << 32;
    struct Case {
        uint32_t index;
        uint64_t vcn, end, start;
        bool fits;
        uint32_t startField;
    };
    for (const Case& c : {Case{0, 0, 16, 1000, true, 1000}, Case{1, 16, 32, k4G - 1, false, 0},
                          Case{1, 16, 32, k4G - 16, true, 0xFFFFFFF0u}, Case{1, 16, 33, k4G - 16, false, 0},
                          Case{0, 0, 1, k4G - 2, true, 0xFFFFFFFEu}, Case{0, 0, 2, k4G - 2, true, 0xFFFFFFFEu},
                          Case{0, 0, 3, k4G - 2, false, 0},
                          Case{0, 0, 8, REFS_RETRIEVAL_HOLE, true, 0xFFFFFFFFu},
                          Case{0, 0, 8, k4G, false, 0}, Case{1, 8, 16, k4G + 5, false, 0},
                          Case{0, k4G, k4G + 8, 7, false, 0}, Case{1, k4G - 8, k4G, 7, false, 0},
                          Case{0, 0, k4G - 1, 1, true, 1}, Case{0, 0, k4G - 1, 2, false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.vcn << " " << c.end << " " << c.start);
        Bytes record(32, 0xEE);
        EXPECT_EQ(RefsPutRetrievalExtent(record.data(), c.index, c.vcn, c.end, c.start), c.fits);
        if (!c.fits) {
            EXPECT_EQ(record, Bytes(32, 0xEE));
            continue;
        }
        const size_t at = 8 + 8 * size_t{c.index};
        EXPECT_EQ(api::GetLe32(record.data(), at), uint32_t(c.end));
        EXPECT_EQ(api::GetLe32(record.data(), at + 4), c.startField);
        EXPECT_EQ(api::GetLe32(record.data(), 4), c.index == 0 ? uint32_t(c.vcn) : 0xEEEEEEEEu);
    }
}

// The whole record through the same fill the control code runs, over a
// stream double whose runs sit where no test volume reaches: at and past
// cluster 2^32. A refused run ends the record with the extents before it
// written and counted; too small an output answers ERR_MOREDATA.
TEST(RefsRetrievalRecord, RecordOfRunsNearAndPast32Bits) {
    constexpr uint64_t k4G = uint64_t{1} << 32;
    constexpr uint64_t kHole = REFS_RETRIEVAL_HOLE;
    struct Run {
        uint64_t vcn, start, clusters;
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
        uint64_t firstVcn, length, outputSize;
        api::status_t status;
        std::vector<std::pair<uint32_t, uint32_t>> extents;   // end, start
    };
    const std::vector<Case> cases = {
        {"low runs and a hole", {{0, 1000, 16}, {16, kHole, 8}, {24, 5, 8}}, 0, 32, 64, api::OK,
         {{16, 1000}, {24, 0xFFFFFFFFu}, {32, 5}}},
        {"from a later position", {{0, 1000, 16}, {16, kHole, 8}, {24, 5, 8}}, 20, 32, 64, api::OK,
         {{24, 0xFFFFFFFFu}, {32, 5}}},
        {"ending at cluster 2^32 - 1", {{0, 7, 4}, {4, k4G - 4, 4}}, 0, 8, 64, api::OK, {{4, 7}, {8, 0xFFFFFFFCu}}},
        {"starting at 2^32 - 1", {{0, 7, 4}, {4, k4G - 1, 1}}, 0, 5, 64, api::ERR_INVALIDARG, {{4, 7}}},
        {"starting at 2^32", {{0, 7, 4}, {4, k4G, 4}}, 0, 8, 64, api::ERR_INVALIDARG, {{4, 7}}},
        {"crossing 2^32", {{0, k4G - 2, 4}}, 0, 4, 64, api::ERR_INVALIDARG, {}},
        {"too small an output", {{0, 1000, 16}, {16, kHole, 8}, {24, 5, 8}}, 0, 32, 24, api::ERR_MOREDATA,
         {{16, 1000}, {24, 0xFFFFFFFFu}}},
        {"a run of no clusters", {{0, 1000, 16}, {16, 5, 0}}, 0, 32, 64, api::ERR_INVALIDARG, {{16, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto translate = [](void* context, uint64_t vcn, uint64_t* start, uint64_t* clusters) {
            for (const Run& r : *static_cast<const std::vector<Run>*>(context)) {
                if (vcn < r.vcn || vcn >= r.vcn + std::max<uint64_t>(r.clusters, 1)) continue;
                const uint64_t into = vcn - r.vcn;
                *start = r.start == kHole ? kHole : r.start + into;
                *clusters = r.clusters ? r.clusters - into : 0;
                return api::status_t(api::OK);
            }
            return api::status_t(api::ERR_INVALIDARG);
        };
        Bytes out(c.outputSize, 0xEE);
        uint64_t returned = 0;
        EXPECT_EQ(RefsFillRetrievalRecord(out.data(), out.size(), c.firstVcn, c.length, translate,
                                          const_cast<std::vector<Run>*>(&c.runs), &returned),
                  c.status);
        ASSERT_EQ(api::GetLe32(out.data(), 0), c.extents.size());
        EXPECT_EQ(returned, 16 + 8 * (std::max<size_t>(c.extents.size(), 1) - 1));
        EXPECT_EQ(api::GetLe32(out.data(), 4), c.extents.empty() ? 0xEEEEEEEEu : c.firstVcn);
        for (size_t i = 0; i < c.extents.size(); ++i) {
            EXPECT_EQ(api::GetLe32(out.data(), 8 + 8 * i), c.extents[i].first) << i;
            EXPECT_EQ(api::GetLe32(out.data(), 12 + 8 * i), c.extents[i].second) << i;
        }
        // Nothing past the counted extents is written.
        for (size_t at = 8 + 8 * std::max<size_t>(c.extents.size(), 1); at < out.size(); ++at)
            EXPECT_EQ(out[at], 0xEE) << at;
    }
}

} // namespace
