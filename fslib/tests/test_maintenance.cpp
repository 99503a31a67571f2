/*
 * Runs the volume maintenance calls (format, verify, discard, check, defragment, minimum size)
 * against temporary image devices and compares statuses, message lines and the order of steps.
 * Per-type hook entries are swapped for fakes, which leave what they were given in g_fake and
 * answer what a test put there. A test that cares about order hands one Events list to the device,
 * the sink and g_fake, so that their entries interleave in a single sequence. The hook table
 * outlives a test, so the fixture saves the entries it may replace and puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace {

using mainttest::Events;
using mainttest::FileDevice;
using mainttest::RecordingSink;
using VORN::FsBadArea;
using VORN::FsCheckOptions;
using VORN::FsCheckResult;
using VORN::FsFormatLimits;
using VORN::FsMaintenanceHooks;

constexpr uint64_t kFake = VORN::FS_TYPE_REFS3;  // a type whose entries the tests supply
// A second type bit, so that one mask can name two types. SetUp leaves its hooks as they are; a
// test that needs a fake here installs it itself.
constexpr uint64_t kFake2 = VORN::FS_TYPE_REFS1;

// What the fake entries saw and answer.
struct FakeState {
    Events* events = nullptr;
    int formats = 0;
    uint32_t clusterSize = 0;
    uint16_t sectorSize = 0;
    // The formatter's list copied entry by entry, so a test can read it after FormatVolume has
    // returned.
    std::vector<FsBadArea> badAreas;
    api::ILog* log = nullptr;
    FsCheckResult result{};
    api::status_t checkStatus = api::OK;
    std::string defrag;
    uint64_t minSizeType = 0;
};
FakeState g_fake;

// The limits are smallest cluster 0x200, largest 0x10000, default 0x1000. A format asked for with
// cluster 0 therefore reaches FakeFormat with 0x1000, while 0x100 is refused before the formatter
// runs.
bool FakeLimits(uint64_t, const uint64_t*, uint16_t, const void*, api::IMessage*, FsFormatLimits* limits) {
    *limits = {0x200, 0x10000, 0x1000};
    return true;
}

// Notes the arguments the tests look at and writes nothing to the device, so any write seen in the
// events comes from the steps around the formatter.
api::status_t FakeFormat(uint64_t, api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                         api::IMessage*, api::ILog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t,
                         const void*, uint64_t, const FsBadArea* bad, const void*) {
    ++g_fake.formats;
    if (g_fake.events) g_fake.events->push_back("format");
    g_fake.clusterSize = clusterSize;
    g_fake.sectorSize = sectorSize;
    g_fake.log = log;
    g_fake.badAreas.clear();
    // The list ends at an entry of length 0, and a null pointer stands for no bad areas. The copy
    // was emptied just above, so a second format does not add to the areas of the first.
    for (; bad && bad->length; ++bad) g_fake.badAreas.push_back(*bad);
    return api::OK;
}

// Fills in the result even when checkStatus is an error, which lets a test show that a failed
// check prints no summary although figures were there.
api::status_t FakeCheck(api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                        api::IMessage*, api::ILog*, const FsCheckOptions*, FsCheckResult* result) {
    *result = g_fake.result;
    return g_fake.checkStatus;
}

// ERR_NOTRECOGNIZED is the one answer that lets CheckVolume go on to the next type in the mask;
// the result stays untouched.
api::status_t NotMine(api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                      api::IMessage*, api::ILog*, const FsCheckOptions*, FsCheckResult*) {
    return api::ERR_NOTRECOGNIZED;
}

api::status_t DefragSafe(api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                         api::IMessage*, const void*, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_fake.defrag = "safe";
    return api::OK;
}

api::status_t DefragFast(api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                         api::IMessage*, const void*, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_fake.defrag = "fast";
    return api::OK;
}

// Keeps the type it was called with, to show that the caller's type bit is handed through, and
// answers a number no real calculation in these tests gives.
api::status_t FakeMinSize(uint64_t type, uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t* sectors) {
    g_fake.minSizeType = type;
    *sectors = 1234;
    return api::OK;
}

class Maint : public ::testing::Test {
protected:
    void SetUp() override {
        // Needed before each test: the events pointer left by an earlier test would point to a
        // local list that is gone.
        g_fake = {};
        // The order NTFS, kFake, kFake2 matters, because TearDown puts the entries back by the
        // indexes 0, 1 and 2.
        for (uint64_t bit : {VORN::FS_TYPE_NTFS, kFake, kFake2}) saved.push_back(VORN::GetFsMaintenanceHooks(bit));
        // Entries not set here stay null, so kFake has no defragmenter and no minimum size.
        FsMaintenanceHooks fake{};
        fake.formatLimits = &FakeLimits;
        fake.format = &FakeFormat;
        fake.check = &FakeCheck;
        ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake, &fake), api::OK);
    }
    void TearDown() override {
        ASSERT_EQ(VORN::SetFsMaintenanceHooks(VORN::FS_TYPE_NTFS, &saved[0]), api::OK);
        ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake, &saved[1]), api::OK);
        ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake2, &saved[2]), api::OK);
        devices.clear();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        // Every block taken from mm must have been given back by now, on the error and break paths
        // as well. A test that receives a list from VerifyArea has to free it itself or it fails
        // here.
        EXPECT_EQ(st.currentBytes, 0u);
    }

    // The number of devices made so far names the image, so devices of one test never share a
    // file. The fixture owns the device; the pointer stays valid while more are added, since the
    // vector moves only the unique_ptrs, and ends with TearDown.
    FileDevice* Device(uint64_t size, Events* events = nullptr) {
        const std::string path = dir / ("dev" + std::to_string(devices.size()));
        EXPECT_TRUE(testsupport::MakeImage(path, size));
        devices.push_back(std::make_unique<FileDevice>(path, events));
        return devices.back().get();
    }
    // Cluster 0 asks for the default of the type, and skipVerify 0 keeps the verification in the
    // run. The name "vol1" is the one that shows up in the expected messages.
    api::status_t Format(uint64_t type, FileDevice* dev, RecordingSink* sink, uint32_t cluster = 0,
                         uint8_t skipVerify = 0) {
        return VORN::FormatVolume(type, &mm, &sm, dev, &time, sink, &cap.log, skipVerify, 0, cluster,
                                  api::ENC_UTF8, "lab", 3, nullptr, "vol1");
    }
    // Each call checks a fresh 1 MiB device under the volume name "v" and returns the lines that
    // reached the sink, with the status in st.
    std::vector<std::string> Check(uint64_t mask, const FsCheckOptions* options, api::status_t* st) {
        RecordingSink sink;
        *st = VORN::CheckVolume(mask, &mm, &sm, Device(1 << 20), &time, &sink, &cap.log, options, "v", nullptr);
        return sink.lines;
    }

    // Declared before sm, which is built on it: members are destroyed in reverse order, so the
    // manager outlives its user.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"maint", 0xFF};
    testsupport::TempDir dir;
    std::vector<std::unique_ptr<FileDevice>> devices;
    std::vector<FsMaintenanceHooks> saved;
};

// --- formatting ---------------------------------------------------------------------------------

TEST_F(Maint, FormatRunsItsStepsInOrderAndFlushesBeforeDiscarding) {
    Events events;
    g_fake.events = &events;
    FileDevice* dev = Device(1 << 20, &events);
    RecordingSink sink(&events);
    ASSERT_EQ(Format(kFake, dev, &sink), api::OK);
    // The flush after the verification comes before the discard, and a last flush follows "end",
    // once the formatter is done. The whole list is compared, so an extra step fails as well as a
    // missing one.
    EXPECT_EQ(events, (Events{"begin", "total:Verifying Area vol1...", "verify", "flush", "discard",
                              "print:Formatting Volume vol1...", "format", "end", "flush"}));
    EXPECT_EQ(g_fake.clusterSize, 0x1000u); // the type's default
    EXPECT_EQ(g_fake.sectorSize, 512);
    EXPECT_TRUE(g_fake.badAreas.empty());
    EXPECT_NE(g_fake.log, nullptr);
    ASSERT_EQ(dev->discards.size(), 1u);
    EXPECT_EQ(dev->discards[0], std::make_pair(uint64_t{0}, uint64_t{1} << 20));

    // Bad sectors found by the verification reach the formatter; a device
    // that refuses to discard is no reason to stop.
    dev->badSectors = {8, 9, 600};
    dev->discardStatus = api::ERR_NOTSUPPORTED;
    RecordingSink sink2;
    ASSERT_EQ(Format(kFake, dev, &sink2, 0x800), api::OK);
    EXPECT_EQ(g_fake.clusterSize, 0x800u);
    // Sectors 8 and 9 touch and become one area: offset 8 * 512 = 0x1000, length 2 * 512 = 1024.
    // Sector 600 stands alone at 600 * 512 = 0x4b000 with length 512.
    ASSERT_EQ(g_fake.badAreas.size(), 2u);
    EXPECT_EQ(g_fake.badAreas[0].offset, 0x1000u);
    EXPECT_EQ(g_fake.badAreas[0].length, 1024u);
    EXPECT_EQ(g_fake.badAreas[1].offset, 600u * 512);
    EXPECT_EQ(g_fake.badAreas[1].length, 512u);
    EXPECT_TRUE(sink2.Has("Bad block found, started at offset 0x1000"));
    EXPECT_TRUE(sink2.Has("Bad block found, started at offset 0x4b000"));
}

TEST_F(Maint, RefusedFormatsTouchNothing) {
    struct Case {
        uint64_t type;
        uint64_t size;
        uint32_t cluster;
        std::vector<std::string> lines;
    };
    // A type without limits is unknown and gets a single line. The others end with the
    // "Impossible" line, where the size is given in units of 2^30 bytes with two decimals: 31 MiB
    // is 31 / 1024 = 0.03, and 1 MiB shows as 0.00.
    const Case cases[] = {
        {VORN::FS_TYPE_XFS, 1 << 20, 0, {"Unknown file system type 0x2000."}},
        {kFake, 1 << 20, 0x100,
         {"The required cluster 0x100. Must be [0x200 - 0x10000].",
          "Impossible to format REFS3 volume of size 0.00 GB."}},
        {VORN::FS_TYPE_HFS, 31ull << 20, 0,
         {"Volume too small to be formatted as HFS+.", "Impossible to format HFS+ volume of size 0.03 GB."}},
        {VORN::FS_TYPE_LSWAP, 3ull << 30, 0, {"Impossible to format LSWAP volume of size 3.00 GB."}},
        {VORN::FS_TYPE_NTFS, 1 << 20, 0,
         {"Volume too small to be formatted as NTFS.", "Impossible to format NTFS volume of size 0.00 GB."}},
    };
    for (const Case& c : cases) {
        Events events;
        FileDevice* dev = Device(c.size, &events);
        RecordingSink sink(&events);
        EXPECT_EQ(Format(c.type, dev, &sink, c.cluster), api::ERR_INVALIDARG) << c.type;
        EXPECT_EQ(sink.lines, c.lines);
        // Sink and device write to the same list, so an equal count leaves no room for a device
        // operation or a begin.
        EXPECT_EQ(events.size(), c.lines.size()) << "nothing but the lines"; // no begin, I/O or flush
    }
    EXPECT_EQ(g_fake.formats, 0);
    // A missing memory manager is refused too, here with null sink, log, label and name.
    EXPECT_EQ(VORN::FormatVolume(kFake, nullptr, &sm, Device(4096), &time, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0,
                                 nullptr, nullptr),
              api::ERR_INVALIDARG);
}

TEST_F(Maint, TypeWithoutFormatterLeavesTheDeviceAlone) {
    // A type with its limits but no formatter (ReFS version 1's limits, its
    // formatter taken out): the type is refused before the device is
    // touched, by its limits when the volume is too small, else for want of
    // a formatter.
    FsMaintenanceHooks limitsOnly = VORN::GetFsMaintenanceHooks(kFake2);
    limitsOnly.format = nullptr;
    ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake2, &limitsOnly), api::OK);
    const struct {
        uint64_t bytes;
        api::status_t status;
        std::vector<std::string> lines;
    } cases[] = {
        {64ull << 20, api::ERR_INVALIDARG,
         {"Volume is too small to be formatted as REFS(1). Required 512M+",
          "Impossible to format REFS1 volume of size 0.06 GB."}},
        {1ull << 30, api::ERR_NOTSUPPORTED, {}},
    };
    // 64 MiB fails the limits and prints 64 / 1024 = 0.06 GB. 1 GiB passes them, and the missing
    // formatter is then answered with ERR_NOTSUPPORTED and no line at all.
    for (const auto& c : cases) {
        Events events;
        FileDevice* dev = Device(c.bytes, &events);
        RecordingSink sink;
        EXPECT_EQ(Format(VORN::FS_TYPE_REFS1, dev, &sink), c.status) << c.bytes;
        EXPECT_EQ(sink.lines, c.lines);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(dev->bytesWritten, 0u);
        EXPECT_TRUE(dev->discards.empty());
    }
}

TEST_F(Maint, BreakDuringVerificationEndsTheFormat) {
    Events events;
    g_fake.events = &events;
    FileDevice* dev = Device(1 << 20, &events);
    // A bad sector near the start gives the verification something to list before the break; the
    // memory count in TearDown then shows that the list is released on this path too.
    dev->badSectors = {1};
    RecordingSink sink(&events);
    sink.breakAfter = 1; // the second piece
    EXPECT_EQ(Format(kFake, dev, &sink), api::ERR_USERBREAK);
    EXPECT_EQ(g_fake.formats, 0);
    // Must stop the test here if it fails, since events.end() - 2 needs at least two entries.
    ASSERT_GE(events.size(), 2u);
    // Even a broken run closes the sink's begin with an end and flushes the device afterwards.
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()), (Events{"end", "flush"}));
    EXPECT_TRUE(dev->discards.empty());
}

TEST_F(Maint, VerifyAreaPassesDevicesThatCannotVerify) {
    // Lives on the stack, hence the empty Release. Its refusal to read counts as "cannot verify"
    // and not as a bad area, so the call succeeds and leaves the list null.
    struct NoVerify final : api::CRWBlockA {
        uint64_t GetSize() override { return 1 << 20; }
        api::status_t ReadBytes(const uint64_t*, void*, uint64_t, uint32_t) override { return api::ERR_NOTSUPPORTED; }
        void Release() override {}
    } dev;
    FsBadArea* list = nullptr;
    const uint64_t start = 0, length = 1 << 20;
    EXPECT_EQ(VORN::VerifyArea(&start, &length, &dev, &mm, nullptr, "x", &list), api::OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(VORN::VerifyArea(&start, &length, &dev, &mm, nullptr, "x", nullptr), api::ERR_INVALIDARG);
}

// A device that takes no read without a buffer (as the POSIX one) has only its
// really bad sector found, not every sector.
TEST_F(Maint, VerifyAreaReadsIntoABufferTheDeviceNeeds) {
    FileDevice* dev = Device(1 << 20, nullptr);
    // Makes the device refuse reads without a buffer. If such a refusal were taken for a read
    // error, the first entry would not start at sector 700.
    dev->verifiesWithoutBuffer = false;
    dev->badSectors = {700};
    FsBadArea* list = nullptr;
    const uint64_t start = 0, length = 1 << 20;
    ASSERT_EQ(VORN::VerifyArea(&start, &length, dev, &mm, nullptr, "x", &list), api::OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0].offset, 700u * 512);
    EXPECT_EQ(list[0].length, 512u);
    // The entry of length 0 that ends the list, the same end mark FakeFormat looks for.
    EXPECT_EQ(list[1].length, 0u);
    // The list was allocated from mm and belongs to the caller.
    mm.Free(list);
}

TEST_F(Maint, DiscardAreaGoesInPieces) {
    // The size is chosen to reach each kind of piece: a first one of 4 MiB, three of 1 GiB, and a
    // remainder of 5 bytes at 4 MiB + 3 GiB.
    const uint64_t size = (4ull << 20) + (3ull << 30) + 5;
    Events events;
    FileDevice* dev = Device(size, &events);
    dev->discardStatus = api::OK;
    RecordingSink sink;
    ASSERT_EQ(VORN::DiscardArea(0, size, dev, &sink, "d"), api::OK);
    const uint64_t g = 1ull << 30, m4 = 4ull << 20;
    EXPECT_EQ(dev->discards, (std::vector<std::pair<uint64_t, uint64_t>>{
                                 {0, m4}, {m4, g}, {m4 + g, g}, {m4 + 2 * g, g}, {m4 + 3 * g, 5}}));
    EXPECT_EQ(sink.totals, (std::vector<std::string>{"Discarding area d..."}));
    EXPECT_EQ(events.front(), "flush");

    // A refusal ends the pass without an error; another error is answered; so is a break.
    dev->discards.clear();
    dev->discardStatus = api::ERR_NOTSUPPORTED;
    EXPECT_EQ(VORN::DiscardArea(0, size, dev, &sink, "d"), api::OK);
    // One attempt only: after the first refusal the remaining four pieces are not tried.
    EXPECT_EQ(dev->discards.size(), 1u);
    dev->discardStatus = api::ERR_WRITE;
    EXPECT_EQ(VORN::DiscardArea(0, size, dev, &sink, "d"), api::ERR_WRITE);
    dev->discardStatus = api::OK;
    sink.breakAfter = 1;
    EXPECT_EQ(VORN::DiscardArea(0, size, dev, &sink, "d"), api::ERR_USERBREAK);
}

// --- checking -----------------------------------------------------------------------------------

TEST_F(Maint, CheckSummaryInSmallAndLargeUnits) {
    FsCheckOptions repair{};
    repair.repair = 1;
    struct Case {
        FsCheckResult r;
        const FsCheckOptions* options;
        std::vector<std::string> lines;
    };
    // Figures that stay in small units: 256 * 4096 bytes are 1024 KB, and 10000 bytes are 9.77 KB,
    // shown as 10 and not cut to 9. Bad clusters, system and journal bytes are 0, and their lines
    // are left out.
    FsCheckResult small{};
    small.clusterSize = 4096;
    small.totalClusters = 256;
    small.freeClusters = 200;
    small.files = 3;
    small.fileBytes = 10000;
    small.directories = 2;
    small.directoryBytes = 8192;
    // Figures that switch units: 3072 clusters of 1 MiB are 3.00 GB, 9 * 2^28 bytes are 2.25 GB,
    // and two bad clusters are 2048 KB. The directory line is printed even though its count is 0.
    FsCheckResult large{};
    large.status = VORN::FS_CHECK_REPAIRED;
    large.clusterSize = 1 << 20;
    large.totalClusters = 3072;
    large.freeClusters = 1536;
    large.files = 7;
    large.fileBytes = 9ull << 28; // 2.25 GB
    large.badClusters = 2;
    large.badFragments = 1;
    large.systemBytes = 3ull << 29;
    large.journalBytes = 64ull << 20;
    const Case cases[] = {
        {small,
         nullptr,
         {"      1024 KB total disk space.", "        10 KB in 3 files.", "         8 KB in 2 directories.",
          "         4 KB in each allocation unit.", "       256 total allocation units on volume (0.00 GB).",
          "       200 allocation units available on volume (0.00 GB).", "No repairs were necessary for volume v.\n"}},
        {large,
         &repair,
         {"      3.00 GB total disk space.", "      2.25 GB in 7 files.", "         0 KB in 0 directories.",
          "      2048 KB in bad blocks in 1 fragments.", "      1.50 GB in use by the system.",
          "        64 MB occupied by the log/journal file.", "         1 MB in each allocation unit.",
          "      3072 total allocation units on volume (3.00 GB).",
          "      1536 allocation units available on volume (1.50 GB).",
          "The volume v has been repaired successfully.\n"}},
    };
    for (const Case& c : cases) {
        g_fake.result = c.r;
        api::status_t st;
        EXPECT_EQ(Check(kFake, c.options, &st), c.lines);
        EXPECT_EQ(st, api::OK);
    }
}

TEST_F(Maint, CheckClosingTextFollowsTheStatus) {
    // Options with repair 0 count as read-only. In the summary test above, null options with
    // status 0 give the same closing line.
    FsCheckOptions repair{}, readOnly{};
    repair.repair = 1;
    const struct {
        uint32_t status;
        const FsCheckOptions* options;
        const char* last;
    } cases[] = {
        {0, &repair, "The volume v appears to be OK.\n"},
        {0, &readOnly, "No repairs were necessary for volume v.\n"},
        {2, &repair, "Errors were found but not fixed.\n"},
        {2, &readOnly, "Errors were found but not fixed 'cause read-only.\n"},
        {4, nullptr, "The volume v contains minor error(s).\n"},
        {6, nullptr, "The volume v appears to be OK but journal is not replayed 'cause read-only.\n"},
        {5, nullptr, "Unknown exit status of CheckFs: 0x5.\n"},
    };
    for (const auto& c : cases) {
        g_fake.result = {};
        g_fake.result.status = c.status;
        g_fake.result.clusterSize = 512;
        api::status_t st;
        const auto lines = Check(kFake, c.options, &st);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last);
        // Index 3 follows the total, file and directory lines, as no optional line comes between
        // them here. A cluster below 1 KB is given in bytes.
        EXPECT_EQ(lines[3], "       512 bytes in each allocation unit.");
    }
}

TEST_F(Maint, CheckTriesTheMaskInOrder) {
    FsMaintenanceHooks notMine{};
    notMine.check = &NotMine;
    ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake, &notMine), api::OK);
    FsMaintenanceHooks mine{};
    mine.check = &FakeCheck;
    ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake2, &mine), api::OK);
    g_fake.result.clusterSize = 512;

    api::status_t st;
    // kFake answers that the volume is not its own, so the summary can only come from kFake2.
    EXPECT_FALSE(Check(kFake | kFake2, nullptr, &st).empty());
    EXPECT_EQ(st, api::OK);
    // A checker's failure is answered without a summary; so is a type without a checker.
    g_fake.checkStatus = api::ERR_READ;
    EXPECT_TRUE(Check(kFake | kFake2, nullptr, &st).empty());
    EXPECT_EQ(st, api::ERR_READ);
    // With no other type left in the mask, the last "not recognized" becomes the answer.
    EXPECT_TRUE(Check(kFake, nullptr, &st).empty());
    EXPECT_EQ(st, api::ERR_NOTRECOGNIZED);
    // kFake2 would have answered ERR_READ. Getting ERR_NOTSUPPORTED shows that a type without a
    // checker ends the search and is not passed over.
    EXPECT_TRUE(Check(VORN::FS_TYPE_XFS | kFake2, nullptr, &st).empty());
    EXPECT_EQ(st, api::ERR_NOTSUPPORTED);
    EXPECT_TRUE(Check(VORN::FS_TYPE_APFS, nullptr, &st).empty());
    EXPECT_EQ(st, api::ERR_NOTSUPPORTED);

    Events events;
    RecordingSink sink(&events);
    EXPECT_EQ(VORN::CheckVolume(kFake2, &mm, &sm, Device(4096, &events), &time, &sink, nullptr, nullptr, nullptr,
                                nullptr),
              api::ERR_READ);
    // The null volume name leaves two spaces in the title. The failed check still closes with
    // "end" and a flush.
    EXPECT_EQ(events, (Events{"begin:Checking Volume  ...", "end", "flush"}));
    EXPECT_EQ(VORN::CheckVolume(kFake2, &mm, &sm, nullptr, &time, nullptr, nullptr, nullptr, nullptr, nullptr),
              api::ERR_INVALIDARG);
}

// --- defragmenting and minimum sizes ------------------------------------------------------------

TEST_F(Maint, DefragChoosesTheNtfsMethodAndRefusesOtherTypes) {
    FileDevice* dev = Device(4096);
    // A device without NTFS is refused by the NTFS defragmenter.
    EXPECT_NE(VORN::DefragVolume(VORN::FS_TYPE_NTFS, &mm, dev, &sm, &time, nullptr, nullptr, 0, 0, 0, 0), api::OK);
    // Replaces the whole NTFS entry, not just the two methods; TearDown restores it from saved[0].
    FsMaintenanceHooks ntfs{};
    ntfs.defrag = &DefragSafe;
    ntfs.defragFast = &DefragFast;
    ASSERT_EQ(VORN::SetFsMaintenanceHooks(VORN::FS_TYPE_NTFS, &ntfs), api::OK);

    // Byte 11 picks the method: 0 leads to the ordinary defragmenter, FS_DEFRAG_NTFS_FAST to the
    // other.
    uint8_t options[16] = {};
    Events events;
    RecordingSink sink(&events);
    EXPECT_EQ(VORN::DefragVolume(VORN::FS_TYPE_NTFS, &mm, dev, &sm, &time, &sink, options, 0, 0, 0, 0), api::OK);
    EXPECT_EQ(g_fake.defrag, "safe");
    options[11] = VORN::FS_DEFRAG_NTFS_FAST;
    EXPECT_EQ(VORN::DefragVolume(VORN::FS_TYPE_NTFS, &mm, dev, &sm, &time, &sink, options, 0, 0, 0, 0), api::OK);
    EXPECT_EQ(g_fake.defrag, "fast");
    // The device was made without an event list, so just the sink's calls appear here, one begin
    // and end for each run.
    EXPECT_EQ(events, (Events{"begin:Defragging Volume...", "end", "begin:Defragging Volume...", "end"}));

    EXPECT_EQ(VORN::DefragVolume(VORN::FS_TYPE_HFS, &mm, dev, &sm, &time, &sink, options, 0, 0, 0, 0),
              api::ERR_NOTSUPPORTED);
    EXPECT_EQ(VORN::DefragVolume(VORN::FS_TYPE_NTFS, &mm, nullptr, &sm, &time, &sink, options, 0, 0, 0, 0),
              api::ERR_INVALIDARG);
}

TEST_F(Maint, MinVolumeSizeGoesToTheType) {
    uint64_t sectors = 0;
    EXPECT_EQ(VORN::GetMinVolumeSize(VORN::FS_TYPE_NTFS, 512, 4096, 10, 1, 1, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::GetMinVolumeSize(VORN::FS_TYPE_NTFS, 512, 4096, 10, 1, 1, &sectors), api::OK);
    // Added up, 8388608 + 40960 + 2560 + 10485760 = 18917888 bytes, which is exactly 36949 sectors
    // of 512.
    EXPECT_EQ(sectors, (0x800000u + 10 * 4096 + 2 * (256 + 1024) + 0xA00000u) / 512);
    EXPECT_EQ(VORN::GetMinVolumeSize(VORN::FS_TYPE_LSWAP, 512, 4096, 10, 1, 1, &sectors), api::ERR_NOTSUPPORTED);
    FsMaintenanceHooks fat{};
    fat.minVolumeSize = &FakeMinSize;
    ASSERT_EQ(VORN::SetFsMaintenanceHooks(kFake2, &fat), api::OK);
    EXPECT_EQ(VORN::GetMinVolumeSize(kFake2, 512, 4096, 10, 1, 1, &sectors), api::OK);
    EXPECT_EQ(sectors, 1234u);
    EXPECT_EQ(g_fake.minSizeType, kFake2);
    // 0x3 has two bits set and so names no single type to register the hooks for.
    EXPECT_EQ(VORN::SetFsMaintenanceHooks(0x3, &fat), api::ERR_INVALIDARG);
}

} // namespace
