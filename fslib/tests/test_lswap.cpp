/*
 * Exercises the Linux swap file system on image files in a temporary directory. Header pages of
 * both versions are built byte by byte, written to a file and mounted, and the results are read
 * back through the control codes, the volume information and the raw header page. Resizing, bad
 * page lists, formatting and checking follow the same path, often with a second mount to show what
 * really reached the device. The fixture owns the devices and mounts, and after each test it
 * releases them and expects the memory manager to be empty.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/lswap.h"
#include "fslib/volume.h"
#include "maint_test_util.h"

namespace {

using mainttest::Events;
using mainttest::FileDevice;
using mainttest::RecordingSink;
using VORN::CLSwapFileSystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPage = 4096;

// Copying the four bytes allows any offset, aligned or not, and uses the byte order of the host.
// The caller keeps at + 4 within the buffer.
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A version-1 header page.
Bytes HeaderV1(uint32_t pages, std::vector<uint32_t> bad, const char* label = "", bool uuid = false) {
    // The signature fills the last ten bytes of the page. The header proper starts at 1024 with
    // the version, the last page number and the count of bad pages, then the UUID at 1036 and the
    // label at 1052. The bad page list starts at 1536, and 637 entries fit before the signature.
    Bytes p(kPage, 0);
    std::memcpy(p.data() + kPage - 10, "SWAPSPACE2", 10);
    Put32(p, 1024, 1);
    // The field holds the number of the last page and not a count: an area of 100 pages stores 99.
    Put32(p, 1028, pages - 1);
    Put32(p, 1032, uint32_t(bad.size()));
    for (size_t i = 0; i < bad.size(); ++i) Put32(p, 1536 + 4 * i, bad[i]);
    // The UUID bytes count up from 0x10 to 0x1F, so a test can see which bytes were taken and in
    // what order.
    for (int i = 0; uuid && i < 16; ++i) p[1036 + i] = uint8_t(0x10 + i);
    // The label has 16 bytes. Its terminating zero is not copied; the page is already zeroed.
    std::memcpy(p.data() + 1052, label, std::strlen(label));
    // A recognisable pattern in the first 1024 bytes lets the resize test prove that they are left
    // alone.
    for (int i = 0; i < 1024; ++i) p[i] = uint8_t(i * 7); // a boot area
    return p;
}

// A version-0 header page with the given usable pages.
Bytes HeaderV0(const std::vector<std::pair<uint32_t, uint32_t>>& usable) {
    // The page is a bitmap in which a set bit means a usable page. Each pair is a first page and
    // the page after the last, so {1, 32} sets bits 1 to 31 and makes the first byte 0xFE; page 0
    // is the header and stays clear.
    Bytes p(kPage, 0);
    std::memcpy(p.data() + kPage - 10, "SWAP-SPACE", 10);
    for (const auto& [first, end] : usable)
        for (uint32_t b = first; b < end; ++b) p[b / 8] |= uint8_t(1u << (b % 8));
    return p;
}

// Returns the bad page runs as a flat list of start and count pairs: {7, 1, 9, 1} means page 7 and
// page 9. The buffer has room for 16 runs after the four-byte count.
std::vector<uint32_t> Runs(CLSwapFileSystem* fs) {
    uint8_t out[4 + 8 * 16];
    uint64_t returned = 0;
    EXPECT_EQ(fs->IoControl(VORN::FSCTL_GET_BADBLOCKS, nullptr, 0, out, sizeof(out), &returned), api::OK);
    uint32_t count;
    std::memcpy(&count, out, 4);
    EXPECT_EQ(returned, 4 + 8 * count);
    std::vector<uint32_t> runs(count * 2);
    // An empty vector may have a null data pointer, so nothing is copied for a count of 0.
    if (count) std::memcpy(runs.data(), out + 4, count * 8);
    return runs;
}

// For codes that answer with one 64-bit number. The input goes along each time, though just the
// codes that take a page number need it.
uint64_t Query(CLSwapFileSystem* fs, uint64_t code, uint32_t input = 0) {
    uint64_t value = 0, returned = 0;
    EXPECT_EQ(fs->IoControl(code, &input, sizeof(input), &value, sizeof(value), &returned), api::OK) << code;
    EXPECT_EQ(returned, 8u);
    return value;
}

// Holds the services that a file system needs and keeps everything a test opens until TearDown.
// Several mounts of one device may exist side by side; each reads the header when it is created,
// so a new mount shows the state on the device and an old one shows what it remembers.
class LSwap : public ::testing::Test {
protected:
    void TearDown() override {
        // File systems go before the devices they were mounted on, and both go before the memory
        // count, which would otherwise include what they still hold.
        for (CLSwapFileSystem* fs : mounted) fs->Destroy();
        mounted.clear();
        devices.clear();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    // A file of size bytes starting with the header page.
    FileDevice* Area(uint64_t size, const Bytes& header = {}, Events* events = nullptr) {
        // The number of devices so far makes the file name unique within the test.
        const std::string path = dir / ("area" + std::to_string(devices.size()));
        EXPECT_TRUE(testsupport::MakeImage(path, size));
        if (!header.empty()) {
            // Opening for both reading and writing keeps the file's size, where writing alone
            // would cut it to nothing. The stream closes at the end of this block, so the header
            // is in the file before the device opens it.
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        }
        devices.push_back(std::make_unique<FileDevice>(path, events));
        paths.push_back(path);
        // The vector holds pointers to the devices, so this address stays valid when more areas
        // are added. The fixture keeps ownership.
        return devices.back().get();
    }
    // Reads page 0 through the device, past any mounted file system, to see what was really
    // written.
    Bytes HeaderOf(FileDevice* dev) {
        Bytes p(kPage);
        const uint64_t zero = 0;
        EXPECT_EQ(dev->ReadBytes(&zero, p.data(), kPage, 0), api::OK);
        return p;
    }
    // A file system whose Init fails is kept as well, since it still has to be destroyed in
    // TearDown.
    CLSwapFileSystem* Mount(FileDevice* dev, api::status_t expected = api::OK) {
        auto* fs = static_cast<CLSwapFileSystem*>(VORN::CreateLSwapFileSystem(&mm, &sm, &time, &cap.log));
        api::IDeviceRWBlock* list[1] = {dev};
        EXPECT_EQ(fs->Init(list, 1, 0, nullptr), expected);
        mounted.push_back(fs);
        return fs;
    }
    api::status_t Format(FileDevice* dev, RecordingSink* sink, const char* label, uint32_t version = 1,
                         uint8_t skipVerify = 0) {
        // Zeroed options give version 1; four 0xFF bytes in the version field ask for version 0.
        uint8_t options[32] = {};
        if (version == 0) std::memset(options + VORN::LSWAP_FORMAT_OPT_VERSION, 0xFF, 4);
        return VORN::FormatVolume(VORN::FS_TYPE_LSWAP, &mm, &sm, dev, &time, sink, &cap.log, skipVerify, 0, 0,
                                  api::ENC_UTF8, label, label ? std::strlen(label) : 0, options, "swp");
    }
    // The result structure is optional. The volume name "swp" comes back in the closing line of
    // the report.
    api::status_t Check(FileDevice* dev, RecordingSink* sink, uint8_t repair = 0, VORN::FsCheckResult* r = nullptr) {
        VORN::FsCheckOptions options{};
        options.repair = repair;
        return VORN::CheckVolume(VORN::FS_TYPE_LSWAP, &mm, &sm, dev, &time, sink, &cap.log, &options, "swp", r);
    }

    // The order of declaration matters: the string manager is built on the memory manager, so that
    // one must exist first and go last.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"lswap", 0xFF};
    testsupport::TempDir dir;
    std::vector<std::unique_ptr<FileDevice>> devices;
    std::vector<std::string> paths;
    std::vector<CLSwapFileSystem*> mounted;
};

// --- mounting -----------------------------------------------------------------------------------

TEST_F(LSwap, Version1HeaderDescribesTheArea) {
    // The file is 1 MiB, or 256 pages, but the header claims 100. The size of the area comes from
    // the header and not from the device.
    CLSwapFileSystem* fs = Mount(Area(1 << 20, HeaderV1(100, {7, 9}, "swaplabel", true)));
    EXPECT_STREQ(fs->GetFsName(), "lswap2");
    EXPECT_EQ(fs->GetPages(), 100u);
    EXPECT_EQ(fs->GetBadPages(), 2u);
    EXPECT_EQ(Query(fs, VORN::FSCTL_FS_TYPE), 0x80u);
    // The two queries give the limits for resizing in bytes: at most 524286 pages and at least 16,
    // whatever the present size.
    EXPECT_EQ(Query(fs, VORN::FSCTL_EXTEND_QUERY), 524286ull * 4096);
    EXPECT_EQ(Query(fs, VORN::FSCTL_SHRINK_QUERY), 16ull * 4096);
    EXPECT_EQ(Query(fs, VORN::FSCTL_VOLUME_BYTES), 100ull * 4096);
    EXPECT_EQ(Query(fs, VORN::FSCTL_CLUSTER_TO_OFFSET, 1), 4096u);
    EXPECT_EQ(Runs(fs), (std::vector<uint32_t>{7, 1, 9, 1}));

    uint64_t freeClusters = 0, total = 0, serialLength = 0;
    // The odd start value of state shows below that the call leaves this output untouched.
    uint32_t cluster = 0, sector = 0, state = 77;
    uint8_t serial[8];
    uint16_t label[32];
    ASSERT_EQ(fs->GetVolumeInfo(&freeClusters, &total, &cluster, serial, sizeof(serial), &serialLength, api::ENC_UTF16,
                                label, 32, &state, &sector),
              api::OK);
    EXPECT_EQ(total, 100u);
    // The header page is taken off but the two bad pages are not: 100 - 1 = 99.
    EXPECT_EQ(freeClusters, 99u);
    EXPECT_EQ(cluster, 4096u);
    EXPECT_EQ(sector, 512u);
    EXPECT_EQ(state, 77u);
    EXPECT_EQ(serialLength, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(serial[i], 0x17 - i); // the UUID's first bytes, last first
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(label)), u"swaplabel");

    VORN::FsVolumeInformation info;
    uint64_t returned = 0;
    ASSERT_EQ(fs->IoControl(VORN::FSCTL_VOLUME_INFORMATION, nullptr, 0, &info, sizeof(info), &returned), api::OK);
    EXPECT_EQ(returned, 192u);
    EXPECT_STREQ(info.fsName, "lswap2");
    EXPECT_STREQ(reinterpret_cast<char*>(info.label), "swaplabel");
    // The first eight UUID bytes, 0x10 to 0x17, read as a little-endian number, so the first byte
    // ends up lowest.
    EXPECT_EQ(info.volumeId, 0x1716151413121110ull);
    EXPECT_EQ(info.flags, VORN::FS_VOLINFO_READONLY);
}

TEST_F(LSwap, Version0BitmapGivesPagesAndBadPages) {
    // A bitmap stores no page count. The area ends after the last set bit, and clear bits below
    // that are bad pages, apart from page 0. In the second case bit 40 is the last one set, which
    // gives 41 pages, and the clear bits 32 to 39 form one run of eight.
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> usable;
        uint32_t pages, bad;
        std::vector<uint32_t> runs;
    } cases[] = {
        {{{1, 32}}, 32, 0, {}},
        {{{1, 32}, {40, 41}}, 41, 8, {32, 8}},
    };
    for (const auto& c : cases) {
        CLSwapFileSystem* fs = Mount(Area(1 << 20, HeaderV0(c.usable)));
        EXPECT_STREQ(fs->GetFsName(), "lswap");
        EXPECT_EQ(fs->GetPages(), c.pages);
        EXPECT_EQ(fs->GetBadPages(), c.bad);
        EXPECT_EQ(Runs(fs), c.runs);
        // The limit is what the bitmap can describe: 4096 - 10 bytes before the signature, times
        // 8, is 32688 pages.
        EXPECT_EQ(Query(fs, VORN::FSCTL_EXTEND_QUERY), 32688ull * 4096);
        uint64_t total = 0, serialLength = 0;
        // This version has neither a UUID nor a label. Both outputs start out filled, so the test
        // sees that they are cleared and not just skipped.
        uint8_t serial[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        char label[8] = "x";
        ASSERT_EQ(fs->GetVolumeInfo(nullptr, &total, nullptr, serial, 8, &serialLength, api::ENC_UTF8, label, 8,
                                    nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(total, c.pages);
        EXPECT_EQ(serialLength, 8u);
        EXPECT_EQ(Bytes(serial, serial + 8), Bytes(8, 0));
        EXPECT_STREQ(label, "");
    }
}

TEST_F(LSwap, OtherDevicesAreNotRecognised) {
    Bytes almost = HeaderV1(100, {});
    // One wrong character in the signature is enough to refuse a header that is otherwise
    // complete.
    std::memcpy(almost.data() + kPage - 10, "SWAPSPACE3", 10);
    Mount(Area(1 << 20), api::ERR_NOTRECOGNIZED);
    Mount(Area(1 << 20, almost), api::ERR_NOTRECOGNIZED);
    Mount(Area(100), api::ERR_NOTRECOGNIZED); // smaller than the header page
    // Until a header has been recognised the name is a placeholder.
    EXPECT_STREQ(mounted.back()->GetFsName(), "----");
    // Made without the Mount helper, because the device list itself is missing here. It is not in
    // the fixture's list and must be destroyed by hand.
    auto* fs = static_cast<CLSwapFileSystem*>(VORN::CreateLSwapFileSystem(&mm, &sm, &time, nullptr));
    EXPECT_EQ(fs->Init(nullptr, 1, 0, nullptr), api::ERR_INVALIDARG);
    fs->Destroy();
}

TEST_F(LSwap, MountLoopFindsSwapAreasAndShowsAnEmptyRoot) {
    ASSERT_EQ(VORN::GetFsFactory(VORN::FS_TYPE_LSWAP), &VORN::CreateLSwapFileSystem);
    VORN::FsServices services{&mm, &sm, &cap.log, nullptr, &time};
    VORN::CVolume vol{};
    vol.InitFrom(&mm, &services);
    // The first device is blank, so the volume layer must report that nothing matched before the
    // same volume object is used again with a real swap area.
    api::IDeviceRWBlock* list[1] = {Area(1 << 20)};
    uint64_t type = 0;
    EXPECT_EQ(vol.Mount(list, 1, 0x1F2FE, &type, 0, nullptr), api::ERR_NOTRECOGNIZED);

    list[0] = Area(1 << 20, HeaderV1(256, {}));
    ASSERT_EQ(vol.Mount(list, 1, 0x1F2FE, &type, 0, nullptr), api::OK);
    EXPECT_EQ(type, VORN::FS_TYPE_LSWAP);
    VORN::FSObjectInfo info{};
    VORN::FindHandle* find = nullptr;
    // A swap area has no files. Listing the root finds nothing and hands out no search handle that
    // would need closing.
    EXPECT_EQ(vol.FindFirst(api::ENC_UTF8, "/*", &info, &find, 0), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(find, nullptr);
    EXPECT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/d", nullptr), api::ERR_NOTSUPPORTED);
    VORN::FileHandle* file = nullptr;
    EXPECT_NE(vol.OpenFile(&file, api::ENC_UTF8, "/f", VORN::FS_OPEN_CREATE), api::OK);
    uint64_t total = 0;
    EXPECT_EQ(vol.GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
              api::OK);
    EXPECT_EQ(total, 256u);
    // This volume is not in the fixture's list of mounts, so the test itself has to end the mount.
    vol.Unmount();
}

TEST_F(LSwap, ControlCodesCheckTheirBuffers) {
    CLSwapFileSystem* fs = Mount(Area(1 << 20, HeaderV1(100, {})));
    // Most sizes are one byte short of what the code needs: 191 for the 192-byte information, 7
    // for the bitmap's 8-byte start and count, 11 for a count with one run. The other cases pass a
    // null pointer, a page past the end or a code that is not supported.
    uint8_t in[32] = {}, out[256];
    const struct {
        uint64_t code;
        const void* input;
        uint64_t inputSize;
        void* output;
        uint64_t outputSize;
        api::status_t status;
    } cases[] = {
        {VORN::FSCTL_FS_TYPE, nullptr, 0, out, 4, api::ERR_INVALIDARG},
        {VORN::FSCTL_VOLUME_BYTES, nullptr, 0, nullptr, 8, api::ERR_INVALIDARG},
        {VORN::FSCTL_VOLUME_INFORMATION, nullptr, 0, out, 191, api::ERR_INVALIDARG},
        {VORN::FSCTL_VOLUME_BITMAP, in, 3, out, 64, api::ERR_INVALIDARG},
        {VORN::FSCTL_VOLUME_BITMAP, in, 4, out, 7, api::ERR_INVALIDARG},
        {VORN::FSCTL_GET_BADBLOCKS, nullptr, 0, out, 11, api::ERR_INVALIDARG},
        {VORN::FSCTL_SET_BADBLOCKS, in, 11, nullptr, 0, api::ERR_INVALIDARG},
        {VORN::FSCTL_EXTEND, in, 23, nullptr, 0, api::ERR_INVALIDARG},
        {VORN::FSCTL_SHRINK, nullptr, 24, nullptr, 0, api::ERR_INVALIDARG},
        {VORN::FSCTL_CLUSTER_TO_OFFSET, "\x64\0\0\0", 4, out, 8, api::ERR_INVALIDARG}, // page 100: past the end
        {VORN::FSCTL_DIRTY_GET, nullptr, 0, out, 64, api::ERR_NOTSUPPORTED},
    };
    for (const auto& c : cases) {
        // The start value of 99 shows that a refused call still sets the returned length to 0.
        uint64_t returned = 99;
        EXPECT_EQ(fs->IoControl(c.code, c.input, c.inputSize, c.output, c.outputSize, &returned), c.status) << c.code;
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 1), api::ERR_NOTSUPPORTED);
}

TEST_F(LSwap, VolumeBitmapMarksOnlyTheHeaderPage) {
    // The start is rounded down to a multiple of eight so that the bitmap begins on a whole byte.
    // Page 13 gives start 8, then 100 - 8 = 92 pages, which take 12 bytes after the 8-byte head.
    // For a short buffer the count still covers the full range, while the returned length says how
    // many bytes were filled.
    CLSwapFileSystem* fs = Mount(Area(1 << 20, HeaderV1(100, {})));
    const struct {
        uint32_t first;
        uint64_t outputSize;
        api::status_t status;
        uint32_t start, count;
        uint64_t returned;
    } cases[] = {
        {13, 64, api::OK, 8, 92, 8 + 12},
        {0, 8 + 13, api::OK, 0, 100, 8 + 13},
        {0, 8 + 5, api::ERR_MOREDATA, 0, 100, 8 + 5},
        {0, 8, api::ERR_BUFFERTOOSMALL, 0, 100, 8},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        std::memset(out, 0xEE, sizeof(out));
        uint64_t returned = 0;
        EXPECT_EQ(fs->IoControl(VORN::FSCTL_VOLUME_BITMAP, &c.first, 4, out, c.outputSize, &returned), c.status);
        EXPECT_EQ(returned, c.returned);
        uint32_t start, count;
        std::memcpy(&start, out, 4);
        std::memcpy(&count, out + 4, 4);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(count, c.count);
        // Bit 0 of the first byte is the header page, and it shows when the range starts at 0. Bad
        // pages play no part, as this header has none.
        for (uint64_t i = 8; i < returned; ++i) EXPECT_EQ(out[i], i == 8 && c.start == 0 ? 1 : 0);
    }
    const uint32_t past = 101;
    uint8_t out[64];
    EXPECT_EQ(fs->IoControl(VORN::FSCTL_VOLUME_BITMAP, &past, 4, out, 64, nullptr), api::ERR_INVALIDARG);
}

// --- resizing and bad pages ---------------------------------------------------------------------

TEST_F(LSwap, Version1ResizeKeepsBootAreaUuidLabelAndBadPagesThatFit) {
    // 4 MiB is 1024 pages, so the header fits its device at the start. The bad pages are chosen so
    // that each shrink drops one: 900 goes at 256 pages and 200 goes at 16.
    const Bytes original = HeaderV1(1024, {5, 200, 900}, "keep", true);
    FileDevice* dev = Area(4 << 20, original);
    CLSwapFileSystem* fs = Mount(dev);
    RecordingSink sink;
    VORN::LSwapShrinkInput shrink{&sink, 0, 1 << 20};
    ASSERT_EQ(fs->IoControl(VORN::FSCTL_SHRINK, &shrink, sizeof(shrink), nullptr, 0, nullptr), api::OK);
    Bytes header = HeaderOf(dev);
    // The new size of 1 MiB is 256 pages, stored as the last page number, 255.
    EXPECT_EQ(Get32(header, 1028), 255u);
    EXPECT_EQ(Get32(header, 1032), 2u);
    EXPECT_EQ(Get32(header, 1536), 5u);
    EXPECT_EQ(Get32(header, 1540), 200u);
    // The slot of the dropped entry is cleared, so no old page number stays behind the shortened
    // list.
    EXPECT_EQ(Get32(header, 1544), 0u);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 1024, header.begin()));
    // The 32 bytes from 1036 hold the UUID and the label.
    EXPECT_TRUE(std::equal(original.begin() + 1036, original.begin() + 1068, header.begin() + 1036));

    shrink.newSize = 8192; // never below 16 pages
    // The request for two pages is raised to 16. The open file system reports the new size at
    // once, and it is already in the header.
    ASSERT_EQ(fs->Shrink(&shrink), api::OK);
    EXPECT_EQ(fs->GetPages(), 16u);
    EXPECT_EQ(Get32(HeaderOf(dev), 1032), 1u);
    VORN::LSwapExtendInput extend{4 << 20, &sink, 0};
    ASSERT_EQ(fs->IoControl(VORN::FSCTL_EXTEND, &extend, sizeof(extend), nullptr, 0, nullptr), api::OK);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"Shrink LSwap from 0x400 to 0x100 pages.",
                                                   "Shrink LSwap from 0x100 to 0x10 pages.",
                                                   "Extend LSwap from 0x10 to 0x400 pages."}));
    // 3 GiB would be 786432 pages; the size is cut to the limit of 524286 and the call still
    // succeeds.
    extend.newSize = 3ull << 30;
    ASSERT_EQ(fs->Extend(&extend), api::OK);
    EXPECT_EQ(Mount(dev)->GetPages(), 524286u);
}

TEST_F(LSwap, Version0ResizeKeepsUnusablePages) {
    // Pages 500 to 503 are clear between two usable ranges, which makes them the four bad pages.
    FileDevice* dev = Area(4 << 20, HeaderV0({{1, 500}, {504, 1000}}));
    CLSwapFileSystem* fs = Mount(dev);
    ASSERT_EQ(fs->GetBadPages(), 4u);
    VORN::LSwapShrinkInput shrink{nullptr, 0, 2 << 20};
    ASSERT_EQ(fs->Shrink(&shrink), api::OK);
    EXPECT_EQ(fs->GetPages(), 1000u); // until mounted again
    const Bytes header = HeaderOf(dev);
    EXPECT_EQ(header[0], 0xFE);
    // 2 MiB is 512 pages. Bits from 512 on are cleared, the gap at 500 stays, and the rest of the
    // page is as before.
    EXPECT_EQ(header, HeaderV0({{1, 500}, {504, 512}}));

    fs = Mount(dev);
    EXPECT_EQ(fs->GetPages(), 512u);
    EXPECT_EQ(fs->GetBadPages(), 4u);
    // Cut to the 32688 pages that the bitmap can hold. The pages from 512 on become usable, while
    // the gap from 500 to 503 must not be filled in on the way.
    VORN::LSwapExtendInput extend{3ull << 30, nullptr, 0};
    ASSERT_EQ(fs->Extend(&extend), api::OK);
    fs = Mount(dev);
    EXPECT_EQ(fs->GetPages(), 32688u);
    EXPECT_EQ(Runs(fs), (std::vector<uint32_t>{500, 4}));
}

TEST_F(LSwap, SettingBadPagesRewritesTheList) {
    // A count of 2, then the runs {3, 2} and {98, 5}. The second reaches past the end of a
    // 100-page area, so just pages 98 and 99 of it count.
    const uint8_t runs[] = {2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 98, 0, 0, 0, 5, 0, 0, 0};
    FileDevice* v1 = Area(1 << 20, HeaderV1(100, {50, 60, 70}));
    ASSERT_EQ(Mount(v1)->IoControl(VORN::FSCTL_SET_BADBLOCKS, runs, sizeof(runs), nullptr, 0, nullptr), api::OK);
    CLSwapFileSystem* fs = Mount(v1);
    EXPECT_EQ(fs->GetBadPages(), 4u);
    // The new list replaces 50, 60 and 70 instead of adding to them. Version 1 stores single
    // pages, so neighbours come back as separate runs.
    EXPECT_EQ(Runs(fs), (std::vector<uint32_t>{3, 1, 4, 1, 98, 1, 99, 1}));

    // Pages 50 and 51 were bad before and become usable again. The last two pages turn bad, and
    // with no set bit after them they fall outside the area.
    FileDevice* v0 = Area(1 << 20, HeaderV0({{1, 50}, {52, 100}}));
    ASSERT_EQ(Mount(v0)->IoControl(VORN::FSCTL_SET_BADBLOCKS, runs, sizeof(runs), nullptr, 0, nullptr), api::OK);
    fs = Mount(v0);
    EXPECT_EQ(fs->GetPages(), 98u); // pages 98 and 99 are no longer usable
    EXPECT_EQ(Runs(fs), (std::vector<uint32_t>{3, 2}));

    // A count larger than the input holds reads only the runs that are there.
    const uint8_t claims[] = {0xFF, 0xFF, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0};
    fs = Mount(v1);
    ASSERT_EQ(fs->IoControl(VORN::FSCTL_SET_BADBLOCKS, claims, sizeof(claims), nullptr, 0, nullptr), api::OK);
    // The same mount reports the new list without being mounted again, and the earlier four pages
    // are gone.
    EXPECT_EQ(Runs(fs), (std::vector<uint32_t>{7, 1}));
}

// --- formatting and checking --------------------------------------------------------------------

TEST_F(LSwap, FormatThenCheckPrintsTheSummary) {
    // 64 MiB is 16384 pages, and the header page leaves 16383 available. The lines are compared
    // exactly, spelling and spaces included, so a change of wording in the formatter or the
    // checker must be made here too.
    FileDevice* dev = Area(64 << 20);
    RecordingSink sink;
    ASSERT_EQ(Format(dev, &sink, "myswap"), api::OK);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"Formatting Volume swp...", "Formating Linux swapspace version 1.",
                                                   "Format complete.", "Bytes per cluster  4096.",
                                                   "Total clusters     16384.", "Available clusters 16383."}));
    CLSwapFileSystem* fs = Mount(dev);
    EXPECT_EQ(fs->GetPages(), 16384u);
    EXPECT_EQ(fs->GetBadPages(), 0u);
    char label[32];
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label, 32, nullptr,
                                nullptr),
              api::OK);
    EXPECT_STREQ(label, "myswap");

    RecordingSink check;
    VORN::FsCheckResult r{};
    ASSERT_EQ(Check(dev, &check, 0, &r), api::OK);
    EXPECT_EQ(check.lines, (std::vector<std::string>{
                               "     65536 KB total disk space.", "         0 KB in 0 files.",
                               "         0 KB in 0 directories.", "         4 KB in each allocation unit.",
                               "     16384 total allocation units on volume (0.06 GB).",
                               "     16383 allocation units available on volume (0.06 GB).",
                               "No repairs were necessary for volume swp.\n"}));
    // The status of a check that found no errors is 0, and the structure repeats the numbers of
    // the printed summary.
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.totalClusters, 16384u);
    EXPECT_EQ(r.freeClusters, 16383u);
}

TEST_F(LSwap, FormatTurnsBadSectorsIntoBadPages) {
    const struct {
        uint32_t version;
        std::vector<uint32_t> runs;
    } cases[] = {{1, {3, 1, 10, 1}}, {0, {3, 1, 10, 1}}};
    for (const auto& c : cases) {
        FileDevice* dev = Area(1 << 20);
        // A page spans eight sectors of 512 bytes. Sector 26 lies in page 3, and sectors 80 and 87
        // both lie in page 10, which must be listed once.
        dev->badSectors = {3 * 8 + 2, 10 * 8, 10 * 8 + 7}; // pages 3 and 10
        RecordingSink sink;
        ASSERT_EQ(Format(dev, &sink, nullptr, c.version), api::OK);
        // 256 pages less the header and the two bad ones.
        EXPECT_TRUE(sink.Has("Available clusters 253."));
        // The sectors read well again from here on, so the runs below can come from nothing but
        // the stored header.
        dev->badSectors.clear();
        CLSwapFileSystem* fs = Mount(dev);
        EXPECT_EQ(fs->GetVersion(), int32_t(c.version));
        EXPECT_EQ(Runs(fs), c.runs);
        RecordingSink check;
        ASSERT_EQ(Check(dev, &check), api::OK);
        // Two pages of 4 KB that do not adjoin give 8 KB in two fragments.
        EXPECT_TRUE(check.Has("         8 KB in bad blocks in 2 fragments."));
    }
}

TEST_F(LSwap, FormatLimitsAndTruncation) {
    RecordingSink big;
    // 2 GiB is 524288 pages, two more than the limit, so the area is truncated and not refused.
    // Skipping the verification saves reading the whole file.
    FileDevice* twoGiB = Area(2ull << 30);
    ASSERT_EQ(Format(twoGiB, &big, "t", 1, 1), api::OK);
    EXPECT_TRUE(big.Has("Truncating swapspace."));
    EXPECT_EQ(Mount(twoGiB)->GetPages(), 524286u);

    // One size is refused for each reason: far too large for version 1, a page above 128 MiB for
    // version 0, and a page below the minimum of 16.
    const struct {
        uint64_t size;
        uint32_t version;
    } refused[] = {{3ull << 30, 1}, {(128ull << 20) + 4096, 0}, {15 * 4096, 1}};
    for (const auto& c : refused) {
        Events events;
        RecordingSink sink(&events);
        EXPECT_EQ(Format(Area(c.size, {}, &events), &sink, "t", c.version, 1), api::ERR_INVALIDARG);
        // Device and sink write to the same event list, so a single entry leaves no room for a
        // write to the device.
        EXPECT_EQ(events.size(), 1u) << "only the refusal line";
    }
    VORN::FsFormatLimits limits{};
    const uint64_t sectors = (128ull << 20) / 512;
    // Room up to the end of the version field, which is set to ask for version 0 as in Format.
    // Exactly 128 MiB is accepted, one page less than the size refused above.
    uint8_t v0[28] = {};
    std::memset(v0 + 24, 0xFF, 4);
    EXPECT_TRUE(VORN::GetFormatLimits(VORN::FS_TYPE_LSWAP, &sectors, 512, v0, nullptr, &limits));
    EXPECT_EQ(limits.minClusterSize, 4096u);
    EXPECT_EQ(limits.maxClusterSize, 4096u);
    EXPECT_EQ(limits.defaultClusterSize, 4096u);
}

TEST_F(LSwap, TooManyBadPagesWritesNothing) {
    Events events;
    FileDevice* dev = Area(16 * 4096, {}, &events);
    // All 16 pages get bad sectors, the header page among them. The sectors are verified before
    // anything is written, so the device keeps its old content.
    for (uint64_t s = 0; s < 16 * 8; ++s) dev->badSectors.insert(s);
    RecordingSink sink;
    EXPECT_EQ(Format(dev, &sink, nullptr), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(sink.lines.back(), "Too many bad pages.");
    EXPECT_FALSE(sink.Has("Format complete."));
    EXPECT_EQ(dev->bytesWritten, 0u);
}

TEST_F(LSwap, CheckReportsHeadersThatDoNotFit) {
    // The device has 0x100 pages. In the first case 1000 pages are too many for it and bad page
    // 2000 lies outside even those, while page 5 is in order. In the second case 10 pages are
    // below the minimum, and asking for repair adds a notice but changes nothing.
    const struct {
        Bytes header;
        uint8_t repair;
        std::vector<std::string> errors;
        const char* closing;
    } cases[] = {
        {HeaderV1(1000, {5, 2000}), 0,
         {"Linux swap space 0x3e8 exceed volume size 0x100.", "Bad page 0x7d0 exceed swap space size 0x3e8."},
         "Errors were found but not fixed 'cause read-only.\n"},
        {HeaderV1(10, {}), 1,
         {"Check LSwap fix error is not implemented.", "Linux swap space 0xa too small."},
         "Errors were found but not fixed.\n"},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        VORN::FsCheckResult r{};
        // Finding errors is not a failure of the call. It returns OK, and the result's status
        // tells that the volume has errors.
        ASSERT_EQ(Check(Area(1 << 20, c.header), &sink, c.repair, &r), api::OK);
        EXPECT_EQ(r.status, VORN::FS_CHECK_ERRORS);
        EXPECT_EQ(std::vector<std::string>(sink.lines.begin(), sink.lines.begin() + 2), c.errors);
        EXPECT_EQ(sink.lines.back(), c.closing);
    }
    RecordingSink sink;
    VORN::FsCheckResult r{};
    EXPECT_EQ(Check(Area(1 << 20), &sink, 0, &r), api::ERR_NOTRECOGNIZED);
    // Without a recognised header the check does not get as far as a verdict, so the status stays
    // at started.
    EXPECT_EQ(r.status, VORN::FS_CHECK_STARTED);
    EXPECT_EQ(VORN::CheckLSwapfs(&mm, Area(1 << 20), &sm, &time, nullptr, nullptr, nullptr, &r), api::ERR_INVALIDARG);
}

// --- outside tools ------------------------------------------------------------------------------

TEST_F(LSwap, AreasOfMkswapMount) {
    if (!testsupport::HaveTool("mkswap")) GTEST_SKIP() << "mkswap (util-linux) is not installed";
    FileDevice* dev = Area(8 << 20);
    // The tool writes to the file behind a device that is already open, which works because the
    // header is read at mount time. The last path belongs to the area made last.
    ASSERT_EQ(testsupport::RunCommand("mkswap -p 4096 -L fromtool -U 01234567-89ab-cdef-0123-456789abcdef " +
                                      testsupport::Quote(paths.back())),
              0);
    CLSwapFileSystem* fs = Mount(dev);
    EXPECT_STREQ(fs->GetFsName(), "lswap2");
    EXPECT_EQ(fs->GetPages(), 2048u);
    VORN::FsVolumeInformation info;
    ASSERT_EQ(fs->GetVolumeInformation(&info), api::OK);
    EXPECT_STREQ(reinterpret_cast<char*>(info.label), "fromtool");
    EXPECT_EQ(info.volumeId, 0xEFCDAB8967452301ull);
    // The serial number is as much of the UUID as fits, with its bytes reversed: a 16-byte buffer
    // takes the whole of it and starts with the last byte, where an 8-byte one takes the first
    // half.
    uint8_t serial[16];
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 16, nullptr, 0, nullptr, 0, nullptr, nullptr),
              api::OK);
    EXPECT_EQ(serial[0], 0xEF); // the UUID backwards
    EXPECT_EQ(serial[15], 0x01);
    RecordingSink sink;
    ASSERT_EQ(Check(dev, &sink), api::OK);
    EXPECT_EQ(sink.lines.back(), "No repairs were necessary for volume swp.\n");
}

TEST_F(LSwap, FormattedAreasReadByOutsideTools) {
    // The opposite direction: an area made by the formatter must be recognised by tools that know
    // nothing of this code. Both are needed, so the test is skipped if either is absent.
    if (!testsupport::HaveTool("blkid") || !testsupport::HaveTool("swaplabel"))
        GTEST_SKIP() << "blkid or swaplabel (util-linux) is not installed";
    FileDevice* dev = Area(8 << 20);
    RecordingSink sink;
    ASSERT_EQ(Format(dev, &sink, "ours"), api::OK);
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("blkid -p -o export " + testsupport::Quote(paths.back()), &out), 0);
    EXPECT_NE(out.find("TYPE=swap"), std::string::npos) << out;
    EXPECT_NE(out.find("LABEL=ours"), std::string::npos) << out;
    EXPECT_NE(out.find("VERSION=1"), std::string::npos) << out;
    ASSERT_EQ(testsupport::RunCommand("swaplabel " + testsupport::Quote(paths.back()), &out), 0);
    EXPECT_NE(out.find("LABEL: ours"), std::string::npos) << out;
}

} // namespace
