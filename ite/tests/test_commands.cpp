// The engine commands' argument checks and the journal reset on image files.
#include <gtest/gtest.h>
#include <string>
#include "apfswriter/tests/apfs_checkers.h"
#include "core/timemgr.h"
#include "fslib/mkhfs.h"
#include "ite/commands.h"
#include "asksink.h"
#include "job.h"
#include "sinkjob.h"
#include "memdisk.h"
#include "rawdisk.h"

namespace {

using Job = itetest::SinkJob;

// A memory disk that reports itself read-only but inherits its other behaviour, so writeCalls
// still shows whether a command tried to write before it checked the flag.
struct ReadOnlyDisk : itetest::MemDisk {
    using MemDisk::MemDisk;
    bool IsReadOnly() override { return true; }
};

TEST(ClearJournal, RefusesMissingArgumentsAndReadOnlyDevices) {
    Job job;
    ReadOnlyDisk ro(1 << 20);
    EXPECT_EQ(UClearJournal(nullptr, &ro), api::ERR_INVALIDARG);
    EXPECT_EQ(UClearJournal(job.reg, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(UClearJournal(job.reg, &ro), api::ERR_WRITEPROTECTED);
    // Zero write calls show that the refusal came before anything was sent to the device.
    EXPECT_EQ(ro.writeCalls, 0);
}

TEST(ClearJournal, CleanJournaledVolumeIsLeftAlone) {
    if (!testsupport::HaveTool("fsstat")) GTEST_SKIP() << "fsstat (sleuthkit) is not installed";
    testsupport::TempDir dir;
    const std::string image = dir / "hfs.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64ull << 20));
    Job job;
    {
        // The inner scope ends this device before the command opens the same image through a
        // second one, so the command starts from what the formatter left in the file.
        testsupport::FileDisk dev(image, 512, true);
        const char label[] = "Journaled";
        ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
    }
    {
        testsupport::FileDisk dev(image, 512, true);
        EXPECT_EQ(UClearJournal(job.reg, &dev), api::OK) << job.Log();
    }
    // This line proves that the command's log was captured; without it, the missing "Error=" below
    // would prove nothing.
    EXPECT_TRUE(job.HasLine("UClearJournal"));
    // No reset was sent; the volume reads back as before (the library's own
    // mount and unmount update the volume header's state).
    EXPECT_FALSE(job.HasLine("Error="));
    // The label is searched for by an outside tool, so the check does not lean on the library's
    // own reader.
    EXPECT_NE(apfstest::Shell("fsstat -f hfsp " + testsupport::Quote(image)).find("Journaled"), std::string::npos);
}

} // namespace
