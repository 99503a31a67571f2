// The ReFS v3 checker as the check front end reaches it: its refusals, the
// bad-block message, a device of another kind passed on to the next type,
// the record copied out after a failure, and a check that never changes a
// byte of the device, writable or not.
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refscheck.h"
#include "fslib/volume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kVolumeBytes = 1ull << 30;

class RefsCheck : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
};

TEST_F(RefsCheck, MissingServicesAreRefused) {
    testsupport::ZeroDevice zero(64ull << 20);
    mainttest::RecordingSink sink;
    struct Case {
        const char* what;
        bool mm, device, sm, time, sink;
    };
    for (const Case& c : {Case{"memory", false, true, true, true, true}, Case{"device", true, false, true, true, true},
                          Case{"strings", true, true, false, true, true}, Case{"time", true, true, true, false, true},
                          Case{"sink", true, true, true, true, false}}) {
        SCOPED_TRACE(c.what);
        FsCheckResult r{};
        r.status = 0xEE;
        EXPECT_EQ(CheckRefs3(c.mm ? &mm : nullptr, c.device ? &zero : nullptr, c.sm ? &sm : nullptr,
                             c.time ? &time : nullptr, c.sink ? &sink : nullptr, nullptr, nullptr, &r),
                  api::ERR_INVALIDARG);
        EXPECT_EQ(r.status, 0xEEu);
    }
    EXPECT_TRUE(sink.lines.empty());
}

// A device without a v3 volume: the mount's answer, the record copied out
// with its running state and no figures, the bad-block line printed first.
TEST_F(RefsCheck, OtherDevicesAreNotRecognised) {
    testsupport::ZeroDevice zero(64ull << 20);
    for (const bool badBlocks : {false, true}) {
        SCOPED_TRACE(badBlocks);
        mainttest::RecordingSink sink;
        FsCheckOptions options{};
        options.badBlocks = badBlocks;
        FsCheckResult r;
        std::memset(&r, 0xEE, sizeof(r));
        EXPECT_EQ(CheckRefs3(&mm, &zero, &sm, &time, &sink, nullptr, &options, &r), api::ERR_NOTRECOGNIZED);
        EXPECT_EQ(r.status, FS_CHECK_STARTED);
        EXPECT_EQ(r.totalClusters, 0u);
        EXPECT_EQ(r.files, 0u);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[FS_RESULT_MAJOR], 0);
        if (badBlocks) {
            ASSERT_EQ(sink.lines.size(), 1u);
            EXPECT_EQ(sink.lines[0], "Bad blocks recovery is not implemented.");
        } else {
            EXPECT_TRUE(sink.lines.empty());
        }
    }
    // The front end: no summary for a volume no checker took.
    mainttest::RecordingSink sink;
    EXPECT_EQ(CheckVolume(FS_TYPE_REFS3, &mm, &sm, &zero, &time, &sink, nullptr, nullptr, "x", nullptr),
              api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(sink.lines.empty());
}

// Whatever the check answers, a formatted volume on a writable device is
// byte for byte what it was: nothing is written to the device.
TEST_F(RefsCheck, ACheckNeverWrites) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ZeroDevice zero(kVolumeBytes);
        CRWBlockMemFsDump mem(&mm, &zero);
        testsupport::ImageDevice dev(&mem);
        RefsFormatOptions options{};
        options.serial = 0x55;
        options.serialLength = 8;
        ASSERT_EQ(FormatRefs3(&mm, &dev, &sm, &time, nullptr, nullptr, 0, cluster, api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
        const uint64_t sectors = mem.GetSectorCount();
        Bytes before;
        // The boot sector, superblocks and checkpoints lie at the volume's
        // two ends; every write would be in the device's list besides.
        auto ends = [&](Bytes* out) {
            const uint64_t head = 16ull << 20, tail = kVolumeBytes - head;
            out->assign(2 * head, 0);
            uint64_t at = 0;
            ASSERT_EQ(dev.ReadBytes(&at, out->data(), head, 0), api::OK);
            at = tail;
            ASSERT_EQ(dev.ReadBytes(&at, out->data() + head, head, 0), api::OK);
        };
        ends(&before);
        dev.writes.clear();
        for (const bool readOnly : {false, true}) {
            dev.readOnly = readOnly;
            mainttest::RecordingSink sink;
            FsCheckResult r{};
            (void)CheckVolume(FS_TYPE_REFS3, &mm, &sm, &dev, &time, &sink, nullptr, nullptr, "v", &r);
            EXPECT_TRUE(dev.writes.empty());
            EXPECT_EQ(mem.GetSectorCount(), sectors);
        }
        Bytes after;
        ends(&after);
        EXPECT_TRUE(before == after);
    }
}

// A formatted volume checks clean: version 3.1, no files or directories
// (its root is made by the check's own mount, in memory); one file in one
// subdirectory, written through the volume interface, counts once in each
// counter, and the bad-block option still checks.
TEST_F(RefsCheck, EmptyVolumeAndOneFileInASubdirectory) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ZeroDevice zero(kVolumeBytes);
        CRWBlockMemFsDump mem(&mm, &zero);
        testsupport::ImageDevice dev(&mem);
        RefsFormatOptions options{};
        ASSERT_EQ(FormatRefs3(&mm, &dev, &sm, &time, nullptr, nullptr, 0, cluster, api::ENC_UTF16, nullptr, 0,
                              &options),
                  api::OK);
        auto check = [&](bool badBlocks, FsCheckResult* r, mainttest::RecordingSink* sink) {
            FsCheckOptions o{};
            o.badBlocks = badBlocks;
            std::memset(r, 0xEE, sizeof(*r));
            EXPECT_EQ(CheckRefs3(&mm, &dev, &sm, &time, sink, nullptr, &o, r), api::OK);
        };
        FsCheckResult r;
        mainttest::RecordingSink sink;
        check(false, &r, &sink);
        EXPECT_EQ(r.status, FS_CHECK_CLEAN);
        EXPECT_EQ(r.files, 0u);
        EXPECT_EQ(r.reserved2, 0u);
        EXPECT_EQ(r.directories, 0u);
        EXPECT_EQ(r.clusterSize, cluster);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[FS_RESULT_MAJOR], 3);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[FS_RESULT_MINOR], 1);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0], "Type of the filesystem is REFS 3.1.");
        {
            CVolume vol{};
            const FsServices services{&mm, &sm, nullptr, nullptr, &time};
            vol.InitFrom(&mm, &services);
            api::IDeviceRWBlock* list[1] = {&dev};
            uint64_t type = 0;
            ASSERT_EQ(vol.MountTypes(FS_TYPE_REFS3, list, 1, &time, nullptr, &type, 0, nullptr), api::OK);
            ASSERT_EQ(vol.CreateDirectory(api::ENC_UTF8, "/sub", nullptr), api::OK);
            FileHandle* h = nullptr;
            ASSERT_EQ(vol.OpenFile(&h, api::ENC_UTF8, "/sub/file", FS_OPEN_CREATE), api::OK);
            const Bytes body(10000, 0x5A);
            uint64_t done = 0;
            EXPECT_EQ(vol.Write(&done, body.data(), body.size(), h), api::OK);
            EXPECT_EQ(vol.CloseFile(h), api::OK);
            vol.Unmount();
        }
        for (const bool badBlocks : {false, true}) {
            SCOPED_TRACE(badBlocks);
            mainttest::RecordingSink lines;
            check(badBlocks, &r, &lines);
            EXPECT_EQ(r.status, FS_CHECK_CLEAN);
            EXPECT_EQ(r.files, 1u);
            EXPECT_EQ(r.reserved2, 1u);
            EXPECT_EQ(r.directories, 1u);
            EXPECT_GE(r.fileBytes, 10000u);
            ASSERT_EQ(lines.lines.size(), badBlocks ? 2u : 1u);
            EXPECT_EQ(lines.lines[0], badBlocks ? "Bad blocks recovery is not implemented." : lines.lines.back());
            EXPECT_EQ(lines.lines.back(), "Type of the filesystem is REFS 3.1.");
        }
    }
}

} // namespace
