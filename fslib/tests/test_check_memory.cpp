// The FAT, exFAT, HFS+ and NTFS checkers while memory runs out: whichever
// allocation fails, a clean volume is never found damaged nor "repaired", and
// what a repair run wrote leaves it clean. Their work bitmaps drop a mark that
// finds no memory; a checker answers the failure rather than trusting them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fuseunmount.h"
#include "fat_test_util.h"
#include "hfs_test_util.h"
#include "fslib/chkexfat.h"
#include "fslib/exfatentry.h"
#include "fslib/chkfat.h"
#include "fslib/chkhfs.h"
#include "fslib/maintenance.h"
#include "fslib/ntfsmaint.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "sanitized.h"
#include "unix_test_doubles.h"
#include "wholefile.h"

namespace {

using fattest::FatDevice;
using testsupport::Quote;
using testsupport::RunCommand;

using CheckFn = api::status_t (*)(api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                                  api::IMessage*, api::ILog*, const VORN::FsCheckOptions*, VORN::FsCheckResult*);

struct CheckRun {
    api::status_t status = api::ERR_INVALIDARG;
    VORN::FsCheckResult result{};
    std::vector<std::string> lines;
    bool wrote = false;
    uint64_t allocations = 0;
};

// One check of bytes (changed in place by a repair); memory fails at the
// failAt-th allocation (0: never), from then on when failFrom; memoryLimit:
// the checker's own limit (0: none).
CheckRun Check(CheckFn check, std::vector<uint8_t>* bytes, bool repair, uint64_t failAt, bool failFrom = false,
               uint64_t memoryLimit = 0) {
    CheckRun r;
    FatDevice dev(std::move(*bytes));
    unixtest::FailingMemory mm;
    core::StringManager sm{&mm.inner, nullptr};
    core::TimeManager clock;
    mainttest::RecordingSink sink;
    VORN::FsCheckOptions options{};
    options.repair = repair ? 1 : 0;
    std::memcpy(options.reserved + 8, &memoryLimit, 8);
    (failFrom ? mm.failFrom : mm.failAt) = failAt;
    r.status = check(&mm, &dev, &sm, &clock, &sink, nullptr, &options, &r.result);
    r.allocations = mm.allocations;
    r.lines = sink.lines;
    r.wrote = !dev.writes.empty();
    *bytes = std::move(dev.Bytes());
    return r;
}

std::string All(const CheckRun& r) {
    std::string s;
    for (const std::string& l : r.lines) s += l + "\n";
    return s;
}

std::vector<uint8_t> MakeImage(const std::string& path, const std::string& mkfs) {
    if (RunCommand("rm -f " + Quote(path) + " && truncate -s 8M " + Quote(path) + " && " + mkfs + " " + Quote(path) +
                   " >/dev/null 2>&1") != 0)
        return {};
    return testsupport::ReadWhole<std::vector<uint8_t>>(path);
}

TEST(CheckShortOfMemory, CleanVolumeIsNeverFoundDamaged) {
    testsupport::TempDir dir;
    struct Row {
        const char* name;
        CheckFn check;
        const char* tool; // the mkfs that makes the volume
        const char* mkfs;
    };
    const Row rows[] = {
        {"FAT", &VORN::CheckFat, "mkfs.vfat", "mkfs.vfat"},
        {"exFAT", &VORN::CheckExFat, "mkfs.exfat", "mkfs.exfat -c 4K"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!testsupport::HaveTool(row.tool)) GTEST_SKIP() << row.tool << " is not installed";
        const std::vector<uint8_t> pristine = MakeImage(dir / "v.img", row.mkfs);
        ASSERT_FALSE(pristine.empty());
        for (const bool repair : {false, true}) {
            SCOPED_TRACE(repair ? "repair" : "check");
            std::vector<uint8_t> bytes = pristine;
            const CheckRun clean = Check(row.check, &bytes, repair, 0);
            ASSERT_EQ(clean.status, api::OK) << All(clean);
            ASSERT_EQ(clean.result.status, VORN::FS_CHECK_CLEAN) << All(clean);
            const uint64_t step = testsupport::SampleSweeps() ? 1 + clean.allocations / 40 : 1;
            uint64_t failures = 0;
            for (uint64_t k = 1; k <= clean.allocations; k += step) {
                bytes = pristine;
                const CheckRun r = Check(row.check, &bytes, repair, k);
                if (r.status != api::OK) ++failures;
                // Done answers clean; a failure may not rest on a finding.
                if (r.status == api::OK) {
                    EXPECT_EQ(r.result.status, VORN::FS_CHECK_CLEAN) << k << "\n" << All(r);
                }
                EXPECT_NE(r.result.status, VORN::FS_CHECK_REPAIRED) << k << "\n" << All(r);
                if (!r.wrote) continue;
                // What a repair run wrote leaves the volume clean.
                const CheckRun after = Check(row.check, &bytes, false, 0);
                EXPECT_EQ(after.status, api::OK) << k << "\n" << All(after);
                EXPECT_EQ(after.result.status, VORN::FS_CHECK_CLEAN) << k << "\n" << All(after);
            }
            EXPECT_GT(failures, 0u);
        }
    }
}

// One HFS+ check of bytes; memoryLimit makes the checker count the bitmap
// range by range.
CheckRun CheckHfsBytes(std::vector<uint8_t>* bytes, bool repair, uint64_t failAt, bool failFrom,
                       uint64_t memoryLimit) {
    return Check(VORN::CheckHfs, bytes, repair, failAt, failFrom, memoryLimit);
}

// The HFS+ checker on volumes a Mac made, with files, folders and a
// journal, with and without a limit of its own: whichever allocation fails,
// once or from then on, a check answers the failure and prints no finding
// the run with memory did not print, and what a repair run wrote leaves the
// volume clean.
TEST(CheckShortOfMemory, CleanHfsVolumeIsNeverFoundDamaged) {
    for (const char* name : {"hdimac-hfsp.raw", "hdimac-hfspj.raw", "nps-hfsj-2009.raw"}) {
        SCOPED_TRACE(name);
        const auto named = [name](const hfstest::ImageInfo& i) { return std::strcmp(i.name, name) == 0; };
        const auto image = std::find_if(std::begin(hfstest::kImages), std::end(hfstest::kImages), named);
        ASSERT_NE(image, std::end(hfstest::kImages));
        const std::unique_ptr<hfstest::MemDisk> disk = hfstest::LoadImage(*image);
        ASSERT_TRUE(disk);
        const std::vector<uint8_t> pristine = disk->bytes;
        for (const uint64_t limit : {uint64_t{0}, uint64_t{8192}}) {
            SCOPED_TRACE(limit ? "limited" : "unlimited");
            for (const bool repair : {false, true}) {
                SCOPED_TRACE(repair ? "repair" : "check");
                std::vector<uint8_t> bytes = pristine;
                const CheckRun clean = CheckHfsBytes(&bytes, repair, 0, false, limit);
                ASSERT_EQ(clean.status, api::OK) << All(clean);
                ASSERT_EQ(clean.result.status, VORN::FS_CHECK_CLEAN) << All(clean);
                const uint64_t step = testsupport::SampleSweeps() ? 1 + clean.allocations / 40 : 1;
                for (const bool from : {false, true}) {
                    SCOPED_TRACE(from ? "failing from then on" : "failing once");
                    uint64_t failures = 0;
                    for (uint64_t k = 1; k <= clean.allocations; k += step) {
                        bytes = pristine;
                        const CheckRun r = CheckHfsBytes(&bytes, repair, k, from, limit);
                        if (r.status != api::OK) ++failures;
                        if (r.status == api::OK) {
                            EXPECT_EQ(r.result.status, VORN::FS_CHECK_CLEAN) << k << "\n" << All(r);
                        }
                        EXPECT_NE(r.result.status, VORN::FS_CHECK_REPAIRED) << k << "\n" << All(r);
                        for (const std::string& l : r.lines) {
                            EXPECT_NE(std::find(clean.lines.begin(), clean.lines.end(), l), clean.lines.end())
                                << k << ": " << l << "\n" << All(r);
                        }
                        if (!r.wrote) continue;
                        const CheckRun after = CheckHfsBytes(&bytes, false, 0, false, 0);
                        EXPECT_EQ(after.status, api::OK) << k << "\n" << All(after);
                        EXPECT_EQ(after.result.status, VORN::FS_CHECK_CLEAN) << k << "\n" << All(after);
                    }
                    EXPECT_GT(failures, 0u);
                }
            }
        }
    }
}

// An exFAT volume whose upcase table's chain points back is repaired by
// freeing the chain and making the table again. Whichever allocation fails,
// the check answers the failure or the repair; a failed run leaves what a
// later repair makes clean, and the result is clean for fsck.exfat too.
TEST(CheckShortOfMemory, ExFatUpcaseChainRebuiltOrTheCheckFails) {
    if (!testsupport::HaveTool("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat is not installed";
    if (!testsupport::HaveTool("fsck.exfat")) GTEST_SKIP() << "fsck.exfat is not installed";
    testsupport::TempDir dir;
    std::vector<uint8_t> damaged = MakeImage(dir / "v.img", "mkfs.exfat -c 4K");
    ASSERT_FALSE(damaged.empty());
    // The table's second cluster points back at its first.
    const uint8_t* boot = damaged.data();
    const uint32_t sectorShift = boot[VORN::EXFAT_BS_SECTOR_SHIFT];
    const uint32_t clusterShift = sectorShift + boot[VORN::EXFAT_BS_CLUSTER_SHIFT];
    const uint64_t fat = uint64_t(VORN::ExGet32(boot + VORN::EXFAT_BS_FAT_OFFSET)) << sectorShift;
    const uint64_t heap = uint64_t(VORN::ExGet32(boot + VORN::EXFAT_BS_HEAP_OFFSET)) << sectorShift;
    const uint32_t root = VORN::ExGet32(boot + VORN::EXFAT_BS_ROOT_CLUSTER);
    const uint64_t rootAt = heap + (uint64_t(root - 2) << clusterShift);
    uint32_t first = 0;
    for (uint64_t off = rootAt; off < rootAt + (1u << clusterShift); off += 32)
        if (damaged[off] == VORN::EXFAT_ENTRY_UPCASE) first = VORN::ExGet32(damaged.data() + off + 20);
    ASSERT_NE(first, 0u);
    const uint32_t second = VORN::ExGet32(damaged.data() + fat + 4ull * first);
    ASSERT_GE(second, 2u);
    ASSERT_LT(second, 0xFFFFFFF7u) << "the table fits one cluster";
    VORN::ExPut32(damaged.data() + fat + 4ull * second, first);

    std::vector<uint8_t> bytes = damaged;
    const CheckRun whole = Check(&VORN::CheckExFat, &bytes, true, 0);
    ASSERT_EQ(whole.status, api::OK) << All(whole);
    ASSERT_EQ(whole.result.status, VORN::FS_CHECK_REPAIRED) << All(whole);
    EXPECT_NE(All(whole).find("$UpCase entry. Requires rebuild."), std::string::npos) << All(whole);
    const uint64_t step = testsupport::SampleSweeps() ? 1 + whole.allocations / 40 : 1;
    uint64_t failures = 0;
    for (uint64_t k = 1; k <= whole.allocations; k += step) {
        SCOPED_TRACE(k);
        bytes = damaged;
        const CheckRun r = Check(&VORN::CheckExFat, &bytes, true, k);
        if (r.status != api::OK) {
            ++failures;
            const CheckRun again = Check(&VORN::CheckExFat, &bytes, true, 0);
            ASSERT_EQ(again.status, api::OK) << All(again);
        } else {
            EXPECT_EQ(r.result.status, VORN::FS_CHECK_REPAIRED) << All(r);
        }
        const CheckRun after = Check(&VORN::CheckExFat, &bytes, false, 0);
        EXPECT_EQ(after.status, api::OK) << All(after);
        EXPECT_EQ(after.result.status, VORN::FS_CHECK_CLEAN) << All(after);
        if (k == 1 || k + step > whole.allocations) {
            testsupport::WriteWhole(dir / "r.img", bytes);
            std::string report;
            EXPECT_EQ(RunCommand("fsck.exfat -n " + Quote(dir / "r.img") + " 2>&1", &report), 0) << report;
        }
    }
    EXPECT_GT(failures, 0u);
}

// An mkntfs volume that ntfs-3g filled: resident and non-resident files, a
// hard link, a named stream, nested directories and one whose index needs
// blocks of its own.
std::vector<uint8_t> MakeNtfsImage(testsupport::TempDir& dir) {
    const std::string path = dir / "n.img", mnt = dir / "mnt";
    if (RunCommand("rm -f " + Quote(path) + " && truncate -s 8M " + Quote(path) + " && mkntfs -F -f -q -c 4096 " +
                   Quote(path) + " >/dev/null 2>&1 && mkdir -p " + Quote(mnt)) != 0)
        return {};
    if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) return {};
    const int rc = RunCommand("cd " + Quote(mnt) +
                              " && echo small > s && head -c 70000 /dev/zero | tr '\\0' x > big && ln big link"
                              " && echo side > s:stream && mkdir -p d/e/f && echo deep > d/e/f/g"
                              " && mkdir many && for i in $(seq 1 60); do echo $i > many/file_with_a_long_name_$i; done");
    if (testsupport::FuseUnmount(mnt) != 0 || rc != 0) return {};
    return testsupport::ReadWhole<std::vector<uint8_t>>(path);
}

TEST(CheckShortOfMemory, CleanNtfsVolumeIsNeverFoundDamagedNorChanged) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir dir;
    std::vector<uint8_t> pristine = MakeNtfsImage(dir);
    ASSERT_FALSE(pristine.empty());
    // A repair run widens mkntfs's small $LogFile; from then on it has
    // nothing to change.
    const CheckRun widened = Check(&VORN::CheckNtfs, &pristine, true, 0);
    ASSERT_EQ(widened.status, api::OK) << All(widened);
    ASSERT_EQ(widened.result.status, VORN::FS_CHECK_CLEAN) << All(widened);
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "check");
        std::vector<uint8_t> bytes = pristine;
        const CheckRun clean = Check(&VORN::CheckNtfs, &bytes, repair, 0);
        ASSERT_EQ(clean.status, api::OK) << All(clean);
        ASSERT_EQ(clean.result.status, VORN::FS_CHECK_CLEAN) << All(clean);
        ASSERT_FALSE(clean.wrote) << All(clean);
        const uint64_t step = testsupport::SampleSweeps() ? 1 + clean.allocations / 40 : 1;
        uint64_t failures = 0;
        for (uint64_t k = 1; k <= clean.allocations; k += step) {
            bytes = pristine;
            const CheckRun r = Check(&VORN::CheckNtfs, &bytes, repair, k);
            // Either done and clean, or failed for want of memory.
            if (r.status == api::OK) {
                EXPECT_EQ(r.result.status, VORN::FS_CHECK_CLEAN) << k << "\n" << All(r);
            } else {
                ++failures;
                EXPECT_EQ(r.status, api::ERR_NOMEMORY) << k << "\n" << All(r);
                // ... and rests on no finding.
                EXPECT_TRUE(r.result.status == VORN::FS_CHECK_CLEAN || r.result.status == VORN::FS_CHECK_STARTED)
                    << k << " " << r.result.status << "\n" << All(r);
            }
            // Nothing is said that the run with memory enough did not say.
            for (const std::string& line : r.lines) {
                const bool said = std::find(clean.lines.begin(), clean.lines.end(), line) != clean.lines.end();
                EXPECT_TRUE(said || line.find("memory") != std::string::npos) << k << " " << line;
            }
            // A clean volume takes no repair, whatever failed.
            EXPECT_FALSE(r.wrote) << k << "\n" << All(r);
            EXPECT_TRUE(bytes == pristine) << k;
        }
        EXPECT_GT(failures, 0u);
    }
}

// A repair cut by a refused allocation writes nothing after it: what it
// wrote before is part of the repair, which a later run with memory enough
// completes to the very bytes of one uncut repair.
TEST(CheckShortOfMemory, CutNtfsRepairIsCompletedByTheNextRun) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir dir;
    std::vector<uint8_t> damaged = MakeNtfsImage(dir);
    ASSERT_FALSE(damaged.empty());
    ASSERT_EQ(Check(&VORN::CheckNtfs, &damaged, true, 0).result.status, VORN::FS_CHECK_CLEAN);
    // A mirror record zeroed, a wrong link count on the root.
    ASSERT_EQ(damaged[0x40], 0xF6) << "1 KiB records";
    const uint64_t cluster = uint64_t(damaged[0x0B] | damaged[0x0C] << 8) * damaged[0x0D];
    uint64_t mft = 0, mirror = 0;
    std::memcpy(&mft, &damaged[0x30], 8);
    std::memcpy(&mirror, &damaged[0x38], 8);
    ASSERT_LE((mirror > mft ? mirror : mft) * cluster + 6 * 1024, damaged.size());
    std::memset(&damaged[mirror * cluster + 2 * 1024], 0, 1024);
    damaged[mft * cluster + 5 * 1024 + 0x12] = 2;
    std::vector<uint8_t> repaired = damaged;
    const CheckRun whole = Check(&VORN::CheckNtfs, &repaired, true, 0);
    ASSERT_EQ(whole.status, api::OK) << All(whole);
    ASSERT_EQ(whole.result.status, VORN::FS_CHECK_REPAIRED) << All(whole);
    ASSERT_TRUE(whole.wrote);
    const uint64_t step = testsupport::SampleSweeps() ? 1 + whole.allocations / 20 : 1;
    uint64_t cutAfterWrites = 0;
    for (uint64_t k = 1; k <= whole.allocations; k += step) {
        std::vector<uint8_t> bytes = damaged;
        const CheckRun cut = Check(&VORN::CheckNtfs, &bytes, true, k);
        if (cut.status == api::OK) {
            EXPECT_EQ(cut.result.status, VORN::FS_CHECK_REPAIRED) << k << "\n" << All(cut);
        } else {
            EXPECT_EQ(cut.status, api::ERR_NOMEMORY) << k << "\n" << All(cut);
            cutAfterWrites += cut.wrote;
        }
        const CheckRun next = Check(&VORN::CheckNtfs, &bytes, true, 0);
        EXPECT_EQ(next.status, api::OK) << k << "\n" << All(next);
        EXPECT_TRUE(bytes == repaired) << k << "\n" << All(cut) << "---\n" << All(next);
    }
    EXPECT_GT(cutAfterWrites, 0u);
}

// A hostile $AttrDef size is damage, not a want of memory: under a memory
// limit the check once asked for the whole size, was refused and ended with
// "no memory" on every run, the damage never reported nor repaired.
TEST(CheckShortOfMemory, HugeAttrDefSizeIsFoundUnderALimit) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    testsupport::TempDir dir;
    std::vector<uint8_t> bytes = MakeNtfsImage(dir);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(bytes[0x40], 0xF6) << "1 KiB records";
    const uint64_t cluster = uint64_t(bytes[0x0B] | bytes[0x0C] << 8) * bytes[0x0D];
    uint64_t mft = 0;
    std::memcpy(&mft, &bytes[0x30], 8);
    // Record 4's non-resident $DATA: its allocated and data sizes made 3.75 GiB.
    const uint64_t record = mft * cluster + 4 * 1024;
    ASSERT_LE(record + 1024, bytes.size());
    uint64_t at = record + (bytes[record + 0x14] | bytes[record + 0x15] << 8);
    uint32_t length = 0;
    for (; at + 8 < record + 1024; at += length) {
        std::memcpy(&length, &bytes[at + 4], 4);
        if (bytes[at] == 0x80 || bytes[at] == 0xFF || length < 16) break;
    }
    ASSERT_EQ(bytes[at], 0x80);
    ASSERT_EQ(bytes[at + 8], 1) << "non-resident";
    const uint64_t huge = 0xF0000000;
    std::memcpy(&bytes[at + 0x28], &huge, 8);
    std::memcpy(&bytes[at + 0x30], &huge, 8);
    FatDevice dev(std::move(bytes));
    core::TMemMgr root{nullptr, 0};
    api::ILimitedMManager* limited = nullptr;
    ASSERT_EQ(root.CreateLimited(0, 64u << 20, &limited), api::OK);
    core::StringManager sm{&root, nullptr};
    core::TimeManager clock;
    mainttest::RecordingSink sink;
    VORN::FsCheckOptions options{};
    VORN::FsCheckResult result{};
    const api::status_t st = VORN::CheckNtfs(limited, &dev, &sm, &clock, &sink, nullptr, &options, &result);
    limited->Release();
    std::string all;
    for (const std::string& l : sink.lines) all += l + "\n";
    EXPECT_EQ(st, api::OK) << all;
    EXPECT_EQ(result.status, VORN::FS_CHECK_ERRORS) << all;
    EXPECT_NE(all.find("Invalid allocated size"), std::string::npos) << all;
}

} // namespace
