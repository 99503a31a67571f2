// The ext checker's frame: finding texts and answers, latch groups, the
// run record, and whole checks of clean, damaged, refused and foreign
// volumes through the check front end, cross-checked by the kernel and fls.
#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "ext2fs/extfschk/extchk.h"
#include "ext2fs/extfschk/extchk_revoke.h"
#include "extkernel.h"
#include "extlib_check_util.h"
#include "extlib_repair_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_status.h"
#include "fslib/extmaint.h"
#include "fslib/maintenance.h"
#include "hfs_fresh_volume.h"
#include "maint_test_util.h"

namespace {

using namespace extlib;
using namespace VORN::E2fs;
using testsupport::Quote;
using testsupport::RunCommand;
using extcheck::ExtCheck;
using extcheck::Joined;
using extcheck::kMiB;

// A run record for finding texts, with a volume when the text needs paths.
struct Findings {
    explicit Findings(uint32_t options, e2fs_volume* v = nullptr) {
        reset_latch_groups();
        EXPECT_EQ(create_check_context(&ctx), 0);
        ctx->options = options;
        ctx->sink = &sink;
        ctx->volume = v;
        clear_problem_context(&p);
    }
    ~Findings() { free_check_context(ctx); }
    std::string Text() {
        std::string t = Joined(sink.lines);
        sink.lines.clear();
        return t;
    }
    mainttest::RecordingSink sink;
    CheckContext* ctx = nullptr;
    ProblemContext p;
};

TEST(ExtCheckFindings, TextsOfTheWorkedExamples) {
    uint8_t inode[256] = {};
    inode[26] = 2; // links
    const struct {
        uint32_t code;
        uint32_t ino;
        uint64_t num, blk;
        int64_t blockIndex;
        const char* text;
    } cases[] = {
        {0x040004, 12, 3, 0, -1,
         "WARNING: BUG!\ninode_link_info[12] is 3, inode.i_links_count is 2.  They should be the same!\n"},
        {0x010005, 17, 0, 0, -1, "Inode 17 is in use, but has dtime set.  "},
        {0x01000F, 12, 0, 100, -2, "Inode 12 has illegal block(s).  Double indirect block (100) overlaps filesystem metadata in inode 12.  "},
        {0x01000F, 12, 0, 100, 7, "Inode 12 has illegal block(s).  Block #7 (100) overlaps filesystem metadata in inode 12.  "},
        {0x01000E, 12, 0, 100, 7, "Inode 12 has illegal block(s).  Illegal block #7 (100) in inode 12.  "},
        {0x000009, 0, 0, 0, -1, "Filesystem did not have a UUID; generating one.\n\n"},
    };
    for (const auto& c : cases) {
        Findings f(CHK_OPT_YES);
        f.p.ino = c.ino;
        f.p.num = c.num;
        f.p.blk = c.blk;
        f.p.blkcount = c.blockIndex;
        f.p.inode = inode;
        report_problem(f.ctx, c.code, &f.p);
        EXPECT_EQ(f.Text(), c.text) << std::hex << c.code;
    }
    // A code not in the table: the fallback text, the answer no.
    Findings f(CHK_OPT_YES);
    EXPECT_EQ(report_problem(f.ctx, 0x010FFF, &f.p), 0);
    EXPECT_EQ(f.Text(), "Unhandled error code\n");
}

TEST(ExtCheckFindings, ExpansionEdgesAndSafePrinting) {
    Findings f(CHK_OPT_YES);
    const auto expand = [&](const char* message) {
        f.p.textLength = 0;
        f.p.text[0] = 0;
        expand_problem_text(f.ctx, message, &f.p, true, 0);
        return std::string(f.p.text);
    };
    EXPECT_EQ(expand("@k and @E"), "@k and entry '%Dn' in <NULL inode> (0)") << "unknown letters stay; no entry";
    EXPECT_EQ(expand("@E"), "Entry '%Dn' in <NULL inode> (0)") << "capitalised through the nested abbreviation";
    EXPECT_EQ(expand("%Z %% end@"), "%Z % end");
    f.p.str = nullptr;
    EXPECT_EQ(expand("%s"), "NULL");
    f.p.num = 255;
    EXPECT_EQ(expand("%X %N %t"), "0xff 255 Thu Jan  1 00:04:15 1970");
    alignas(4) uint8_t entry[16] = {5, 0, 0, 0, 12, 0, 2, 1, '%', 's'};
    f.p.entry = entry;
    EXPECT_EQ(expand("%Dn %Di %Dr %Dl %Dt %Dx"), "%s 5 12 2 1 %Dx") << "a name is text, never a format";
    entry[6] = 3;
    entry[8] = char(0x9B);
    entry[9] = 'a';
    entry[10] = 0x7F;
    EXPECT_EQ(expand("%Dn"), "M-^[a^?");
    f.p.ino = 1;
    EXPECT_EQ(expand("%Q"), "<bad blocks inode>");
    // Long expansions stop at the end of the buffer, which stays terminated.
    std::string many;
    for (int i = 0; i < 800; ++i) many += "@S ";
    EXPECT_EQ(expand(many.c_str()).size(), sizeof f.p.text - 1);
}

TEST(ExtCheckFindings, AnswersLatchGroupsAndFatalChains) {
    {
        // 0x000007 goes on to the fatal 0x000004: both print, the check stops, the answer is no.
        Findings f(CHK_OPT_YES);
        f.p.blk = 100;
        f.p.blk2 = 8192;
        EXPECT_EQ(report_problem(f.ctx, 0x000007, &f.p), 0);
        const std::string t = f.Text();
        EXPECT_EQ(t.rfind("Superblock blocks_per_group = 100, should have been 8192\nThe superblock could not be read", 0), 0u)
            << t;
        EXPECT_TRUE(f.ctx->runFlags & CHK_RUN_ABORT);
    }
    {
        // A check-only run: keep-valid rows leave the volume valid, others do not.
        e2fs_volume v{};
        v.flags = E2FS_VOL_VALID;
        Findings f(CHK_OPT_READ_ONLY | CHK_OPT_NO, &v);
        EXPECT_EQ(report_problem(f.ctx, 0x000031, &f.p), 0);
        EXPECT_TRUE(e2fs_test_valid(&v));
        EXPECT_EQ(report_problem(f.ctx, 0x010005, &f.p), 0);
        EXPECT_FALSE(e2fs_test_valid(&v));
        EXPECT_EQ(report_problem(f.ctx, 0x010000, &f.p), 0) << "a heading answers the default";
        EXPECT_EQ(report_problem(f.ctx, 0x00000A, &f.p), -1) << "no-answer rows without a prompt";
    }
    {
        // Group 0x40: its question once, the members, then the closing line and its answer.
        Findings f(CHK_OPT_YES);
        f.p.blk = 10;
        EXPECT_EQ(report_problem(f.ctx, 0x050004, &f.p), 1);
        f.p.blk = 11;
        EXPECT_EQ(report_problem(f.ctx, 0x050005, &f.p), 1);
        uint32_t state = 0;
        ASSERT_EQ(get_latch_flags(0x40, &state), 0);
        EXPECT_EQ(state, 0x5u) << "shown, and answered yes by its default";
        EXPECT_EQ(f.Text(), "Block bitmap differences:  -10 +11");
        EXPECT_EQ(close_latch_group(f.ctx, 0x40), 1);
        EXPECT_EQ(f.Text(), "\n");
        ASSERT_EQ(get_latch_flags(0x40, &state), 0);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(close_latch_group(f.ctx, 0x40), -1) << "nothing shown, nothing to close";
        EXPECT_EQ(close_latch_group(f.ctx, 0x45), -1);
        EXPECT_EQ(set_latch_flags(0x45, 1, 0), -1);
        // A group answered no answers its members no without asking.
        ASSERT_EQ(set_latch_flags(0x10, 0x2 | 0x4, 0), 0);
        f.p.ino = 12;
        EXPECT_EQ(report_problem(f.ctx, 0x01000E, &f.p), 0);
        // Suppressed members print nothing.
        ASSERT_EQ(set_latch_flags(0x10, 0x8, 0), 0);
        f.Text();
        report_problem(f.ctx, 0x01000E, &f.p);
        EXPECT_EQ(f.Text(), "");
        // A yes to an Abort prompt stops the check.
        EXPECT_EQ(report_problem(f.ctx, 0x000005, &f.p), 0);
        EXPECT_TRUE(f.ctx->runFlags & CHK_RUN_ABORT);
    }
}

TEST(ExtCheckContext, DefaultsLimitsAndTheStepRunner) {
    CheckContext* ctx = nullptr;
    ASSERT_EQ(create_check_context(&ctx), 0);
    EXPECT_EQ(ctx->maxMapFileSize[0], 0x404042FFFull);
    EXPECT_EQ(ctx->maxMapFileSize[6], 0x4001000400BFFFFull);
    EXPECT_EQ(ctx->deferredLimit, 256);
    EXPECT_EQ(ctx->dirFillSlack, 255u);
    ctx->runFlags = CHK_RUN_CANCEL | CHK_RUN_KEPT_BY_RESET | CHK_RUN_RESTARTED;
    ctx->progress = [](CheckContext* c, int, uint64_t, uint64_t) {
        ++c->stats.entries;
        return 0;
    };
    EXPECT_EQ(run_passes(ctx), CHK_RUN_CANCEL) << "a cancelled run starts no step";
    EXPECT_EQ(ctx->stats.entries, 0);
    ctx->runFlags = 0;
    EXPECT_EQ(run_passes(ctx), 0u);
    EXPECT_EQ(ctx->stats.entries, 5) << "progress after each of the five steps";
    ctx->runFlags = CHK_RUN_CANCEL | CHK_RUN_KEPT_BY_RESET | CHK_RUN_RESTARTED;
    ctx->superblock = 8193;
    EXPECT_EQ(reset_check_context(ctx), 0);
    EXPECT_EQ(ctx->runFlags, CHK_RUN_KEPT_BY_RESET);
    EXPECT_EQ(ctx->superblockUsed, 8193u);
    EXPECT_EQ(ctx->stats.entries, 0);
    free_check_context(ctx);
    free_check_context(nullptr);

    const struct {
        uint32_t mode, type;
    } modes[] = {{0x81A4, 1}, {0x41ED, 2}, {0x2000, 3}, {0x6000, 4}, {0x1000, 5}, {0xC000, 6}, {0xA1FF, 7}, {0xF000, 0}};
    for (const auto& m : modes) EXPECT_EQ(ModeToDirEntryType(m.mode), m.type) << std::hex << m.mode;
    uint8_t inode[128] = {};
    EXPECT_EQ(is_valid_device_inode(inode), 1);
    inode[32] = 0x10;      // immutable
    inode[40 + 4 * 5] = 1; // a block slot past the device number
    EXPECT_EQ(is_valid_device_inode(inode), 0);
}

TEST(ExtCheckContext, RevokeTableKeepsTheNewestSequence) {
    for (uint32_t buckets : {8u, 1024u}) { // shifts below 12 give large left shifts, not right ones
        RevokeTable* t = nullptr;
        ASSERT_EQ(revoke_create(&t, buckets), 0);
        for (uint64_t b = 0; b < 3000; b += 7) ASSERT_EQ(revoke_set(t, b * 8193, int32_t(b)), 0);
        EXPECT_EQ(revoke_set(t, 700 * 8193, 5), 0) << "an older sequence keeps the newer one";
        EXPECT_EQ(revoke_test(t, 700 * 8193, 700), 1) << "the record's own sequence is revoked";
        EXPECT_EQ(revoke_test(t, 700 * 8193, 699), 1);
        EXPECT_EQ(revoke_test(t, 700 * 8193, 701), 0);
        EXPECT_EQ(revoke_test(t, 701 * 8193, 0), 0) << "never revoked";
        // Sequences compare as signed differences across the wrap.
        ASSERT_EQ(revoke_set(t, 1, INT32_MAX), 0);
        ASSERT_EQ(revoke_set(t, 1, INT32_MIN), 0);
        EXPECT_EQ(revoke_test(t, 1, INT32_MAX), 1);
        EXPECT_EQ(revoke_test(t, 1, INT32_MIN + 1), 0);
        revoke_clear(t);
        EXPECT_EQ(revoke_test(t, 700 * 8193, 0), 0);
        revoke_destroy(&t);
        EXPECT_EQ(t, nullptr);
    }
    RevokeTable* t = nullptr;
    EXPECT_EQ(revoke_create(&t, 12), -12);
    EXPECT_EQ(t, nullptr);
}

TEST_F(ExtCheck, CleanVolumesCheckCleanAndStayMountable) {
    const std::string gen = exttest::MakeGenext2fs(dir, "gen.img", 4096, 1024, 64);
    if (gen.empty()) GTEST_SKIP() << "genext2fs is missing";
    // One of our own formats with checksummed descriptors, flexible groups and a journal.
    const std::string ours = dir / "ours.img";
    {
        ASSERT_TRUE(testsupport::MakeImage(ours, 64 * kMiB));
        VORN::ExtFormatOptions o{};
        o.journal = 1;
        o.ext4 = 1;
        o.flexGroupSize = 16;
        mainttest::FileDevice dev(ours);
        ASSERT_EQ(VORN::FormatExtfs(64, &mm, &dev, &sm, &time, nullptr, nullptr, 512, 4096, api::ENC_UTF8, "x", 1,
                                    nullptr, &o),
                  api::OK);
    }
    for (const std::string& image : {gen, ours}) {
        SCOPED_TRACE(image);
        std::string sumBefore, sumAfter;
        RunCommand("md5sum < " + Quote(image), &sumBefore);
        ASSERT_EQ(Check(image, false), api::OK) << Printed();
        RunCommand("md5sum < " + Quote(image), &sumAfter);
        EXPECT_EQ(sumBefore, sumAfter) << "a check-only run writes nothing";
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN);
        EXPECT_TRUE(Has("Check finished\n")) << Printed();
        const exttest::FsStat st = exttest::ReadFsStat(image);
        EXPECT_EQ(result.totalClusters, st.lastBlock + 1);
        EXPECT_EQ(result.freeClusters, st.freeBlocks);
        EXPECT_EQ(result.clusterSize, st.blockSize);

        exttest::PatchLe(image, 1024 + 0x34, 7, 2); // mount count
        if (image == gen) {
            // genext2fs leaves the UUID null: the first repair run gives it one.
            ASSERT_EQ(Check(image, true), api::OK) << Printed();
            EXPECT_TRUE(Has("Filesystem did not have a UUID; generating one.\n\n")) << Printed();
            EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED);
            EXPECT_NE(exttest::ReadLe(image, 1024 + 0x68, 8) | exttest::ReadLe(image, 1024 + 0x70, 8), 0u);
        }
        ASSERT_EQ(Check(image, true), api::OK) << Printed();
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
        EXPECT_FALSE(Has("FILE SYSTEM WAS MODIFIED"));
        EXPECT_EQ(exttest::ReadLe(image, 1024 + 0x34, 2), 0u) << "a repair run zeroes the mount count";
        EXPECT_EQ(exttest::ReadLe(image, 1024 + 0x40, 4), VORN::E2fs::NtTimeToUnix(time.now)) << "and dates the check";
        EXPECT_EQ(exttest::ReadLe(image, 1024 + 0x3A, 2), 1u);
        if (!testsupport::KernelMountMissing().empty()) continue;
        const uint64_t from = testsupport::KernelLogLines();
        testsupport::KernelMount mount(image, dir / "mnt", "ro");
        EXPECT_TRUE(mount.Ok()) << "the kernel refuses the checked volume";
        mount.Unmount();
        EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
    }
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
}

TEST_F(ExtCheck, BadPrimarySuperblockOpensFromTheBackup) {
    // Groups of 8192 blocks, with backups (genext2fs writes none): the first backup is
    // where a volume of unknown geometry is looked for.
    const std::string image = dir / "bad.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 32 * kMiB));
    {
        VORN::ExtFormatOptions o{};
        mainttest::FileDevice dev(image);
        ASSERT_EQ(VORN::FormatExtfs(64, &mm, &dev, &sm, &time, nullptr, nullptr, 512, 1024, api::ENC_UTF8, "x", 1,
                                    nullptr, &o),
                  api::OK);
    }
    ASSERT_EQ(exttest::ReadLe(image, 8193 * 1024 + 0x38, 2), 0xEF53u);
    std::string listing;
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(image), &listing), 0);
    exttest::PatchLe(image, 1080, 0, 2); // the magic
    // A check-only run reads the backup, whose state word the formatter left at "not clean".
    ASSERT_EQ(exttest::ReadLe(image, 8193 * 1024 + 0x3A, 2) & 1, 0u);
    EXPECT_EQ(Check(image, false), api::ERR_WRITEPROTECTED) << Printed();
    EXPECT_TRUE(Has("ERROR bad GD\n"));
    EXPECT_EQ(exttest::ReadLe(image, 1080, 2), 0u) << "and writes nothing";
    ASSERT_EQ(Check(image, true), api::OK) << Printed();
    EXPECT_TRUE(Has("ERROR bad GD\n"));
    EXPECT_TRUE(Has("FILE SYSTEM WAS MODIFIED\n"));
    EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED);
    EXPECT_EQ(exttest::ReadLe(image, 1080, 2), 0xEF53u) << "the primary is written back";
    std::string after;
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(image), &after), 0);
    EXPECT_EQ(after, listing);
    // A second check finds the primary good and leaves it.
    ASSERT_EQ(Check(image, true), api::OK);
    EXPECT_FALSE(Has("ERROR bad GD"));
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(image, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok()) << "the kernel refuses the repaired primary";
    std::string ls;
    EXPECT_EQ(RunCommand("ls " + Quote(dir / "mnt"), &ls), 0);
    EXPECT_EQ(ls, "lost+found\n");
    mount.Unmount();
    EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
}

TEST_F(ExtCheck, RefusedForeignAndUncleanVolumes) {
    // Nothing of ext anywhere: the front end may go on with another type.
    const std::string zeros = dir / "zeros.img";
    ASSERT_TRUE(testsupport::MakeImage(zeros, 16 * kMiB));
    {
        mainttest::FileDevice dev(zeros);
        EXPECT_EQ(CheckOn(&dev, true), api::ERR_NOTRECOGNIZED);
        EXPECT_EQ(dev.bytesWritten, 0u);
        EXPECT_TRUE(Has("ERROR open FS\n"));
    }
    const std::string gen = exttest::MakeGenext2fs(dir, "gen.img", 4096, 1024, 64);
    if (gen.empty()) GTEST_SKIP() << "genext2fs is missing";
    // A newer revision, then an unknown incompatible feature: refused, nothing written.
    const struct {
        uint32_t field, value;
        const char* text;
    } refusals[] = {{0x4C, 2, "ERROR FS has newer version\n"}, {0x60, 0x2 | 0x1000, "ERROR FS has incompatible feature\n"}};
    for (const auto& r : refusals) {
        const std::string copy = dir / "refused.img";
        ASSERT_TRUE(exttest::CopyFile(gen, copy));
        exttest::PatchLe(copy, 1024 + r.field, r.value, 4);
        mainttest::FileDevice dev(copy);
        const api::status_t st = CheckOn(&dev, true);
        if (r.field == 0x4C) {
            EXPECT_EQ(st, api::ERR_INCONSISTENT) << "the library's open refuses revision 2 first";
            EXPECT_TRUE(Has("ERROR open FS\n"));
        } else {
            EXPECT_EQ(st, api::ERR_MALFORMED) << Printed();
        }
        EXPECT_EQ(result.status, VORN::FS_CHECK_STARTED);
        EXPECT_EQ(dev.bytesWritten, 0u);
    }
    // The checker keeps no directory, inode, bitmap or descriptor checksums
    // of metadata_csum volumes: both runs refuse such a volume before any
    // step, so none of its blocks is ever written without its checksum.
    {
        const std::string copy = dir / "csum.img";
        ASSERT_TRUE(exttest::CopyFile(gen, copy));
        exttest::SetSuperBits(copy, 0x64, 0x400);
        for (const bool repair : {false, true}) {
            SCOPED_TRACE(repair ? "repair" : "check-only");
            mainttest::FileDevice dev(copy);
            if (repair) {
                EXPECT_EQ(CheckOn(&dev, true), api::ERR_MALFORMED) << "the library's writable open refuses it";
                EXPECT_TRUE(Has("ERROR open FS\n")) << Printed();
            } else {
                EXPECT_EQ(CheckOn(&dev, false), api::ERR_NOTSUPPORTED);
                EXPECT_TRUE(Has("ERROR FS has incompatible feature\n")) << Printed();
            }
            EXPECT_EQ(result.status, VORN::FS_CHECK_STARTED);
            EXPECT_EQ(dev.bytesWritten, 0u);
        }
    }
    // Not cleanly unmounted: a check-only run says so and answers a status.
    exttest::PatchLe(gen, 1024 + 0x3A, 0, 2);
    EXPECT_EQ(Check(gen, false), api::ERR_WRITEPROTECTED);
    EXPECT_TRUE(Has("Volume  was not cleanly unmounted and needs to be repaired.\n")) << Printed();
    // Needs recovery, but there is no journal: a check-only run cannot go on, a repair run drops the flag.
    exttest::PatchLe(gen, 1024 + 0x3A, 1, 2);
    exttest::SetSuperBits(gen, 0x60, 0x4);
    EXPECT_EQ(Check(gen, false), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Has("Superblock has ext3 needs_recovery flag set, but no journal.\n")) << Printed();
    EXPECT_TRUE(Has("ERROR check ext3 journal inode\n"));
    EXPECT_EQ(Check(gen, true), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED);
    EXPECT_EQ(exttest::ReadLe(gen, 1024 + 0x60, 4) & 0x4, 0u);
}

// Takes every write but keeps only what falls in the first `keep` bytes, as
// the fuzzer's disk does: what a step changed before asking for a restart
// never lands.
class HeadOnlyDevice final : public api::IDeviceRWBlock {
public:
    HeadOnlyDevice(api::IDeviceRWBlock* device, uint64_t keep) : m_device(device), m_keep(keep) {}
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_device->GetSectorSize(); }
    uint64_t GetSize() override { return m_device->GetSize(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        return m_device->ReadBytes(offset, buffer, length, flags);
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        if (*offset >= m_keep) return api::OK;
        return m_device->WriteBytes(offset, buffer, std::min(length, m_keep - *offset), flags);
    }
    api::status_t Flush() override { return m_device->Flush(); }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    api::IDeviceRWBlock* m_device;
    uint64_t m_keep;
};

// A damaged volume (a fuzzer's find, the head of a 64 MiB disk) on a disk
// that keeps only its head: step 1 moves the group's tables and asks for a
// restart on every turn. The check ends with a loop error after a few turns
// instead of running for ever; on a disk that keeps its writes one restart
// settles it.
TEST_F(ExtCheck, RestartsThatNeverSettleEndAsALoop) {
    const std::string image = dir / "loop.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 * kMiB));
    const std::string head = std::string(BC_SOURCE_DIR) + "/fslib/tests/data/ext_restart_loop.bin";
    const uint64_t headBytes = testsupport::HostSize(head);
    ASSERT_NE(headBytes, ~0ull) << head;
    ASSERT_EQ(RunCommand("dd if=" + Quote(head) + " of=" + Quote(image) + " conv=notrunc status=none"), 0);
    const std::string copy = dir / "settles.img";
    ASSERT_TRUE(exttest::CopyFile(image, copy));
    const auto restarts = [&] {
        size_t n = 0;
        const std::string text = Printed();
        for (size_t at = text.find("Restart check\n"); at != std::string::npos; at = text.find("Restart check\n", at + 1))
            ++n;
        return n;
    };
    {
        mainttest::FileDevice file(image);
        HeadOnlyDevice dev(&file, headBytes);
        EXPECT_EQ(CheckOn(&dev, true), api::ERR_INCONSISTENT) << Printed();
        EXPECT_TRUE(Has("ERROR check loop\n")) << Printed();
        EXPECT_EQ(restarts(), 4u);
    }
    (void)Check(copy, true); // the bad-block inode stays unreadable: an error status either way
    EXPECT_FALSE(Has("ERROR check loop\n")) << Printed();
    EXPECT_EQ(restarts(), 1u);
}

TEST_F(ExtCheck, Ext4SampleIsRefusedUntouched) {
    const std::string image = exttest::ExtractExt4Sample(dir);
    if (image.empty()) GTEST_SKIP() << "the forensics ext4 sample is not installed";
    std::string before, after;
    RunCommand("md5sum < " + Quote(image), &before);
    EXPECT_EQ(Check(image, true), api::ERR_MALFORMED);
    EXPECT_TRUE(Has("ERROR open FS\n"));
    EXPECT_EQ(result.status, VORN::FS_CHECK_STARTED);
    RunCommand("md5sum < " + Quote(image), &after);
    EXPECT_EQ(before, after);
}

// The ext2 volume of the VHD fixture (a raw copy through qemu-img), last
// mounted and written on 2021-07-22. Checked on a later date it is clean in
// both runs: nothing written check-only, nothing repaired, the counts those
// of fsstat and blkls, and the kernel reads every file as before. Checked on
// an earlier date (the tests' clock, 2020-01-01) both superblock times are
// in the future, which fsstat confirms; a check-only run still calls the
// volume clean, the repair dates both times to the check and a second check
// is clean.
TEST_F(ExtCheck, VhdExt2FixtureVerdict) {
    const std::string vhd = std::string(BC_FIXTURES_DIR) + "/vhd/ext2.vhd";
    if (testsupport::HostSize(vhd) == ~0ull) GTEST_SKIP() << "fixture missing: " << vhd;
    if (!testsupport::HaveTool("qemu-img") || !testsupport::HaveTool("fls") || !testsupport::HaveTool("blkls"))
        GTEST_SKIP() << "qemu-img or sleuthkit is missing";
    const std::string image = dir / "ext2.raw", early = dir / "early.raw";
    ASSERT_EQ(RunCommand("qemu-img convert -O raw " + Quote(vhd) + " " + Quote(image)), 0);
    ASSERT_TRUE(exttest::CopyFile(image, early));
    const std::string listing = Fls(image);
    ASSERT_TRUE(Contains(listing, "a_directory/another_file\n")) << listing;
    const std::string kernelBefore = testsupport::KernelMountMissing().empty() ? KernelView(image, dir / "mnt") : "";

    const uint64_t testsClock = time.now;
    time.now = 133801632000000000ull; // 2025-01-01
    std::string before, after;
    RunCommand("md5sum < " + Quote(image), &before);
    ASSERT_EQ(Check(image, false), api::OK) << Printed();
    RunCommand("md5sum < " + Quote(image), &after);
    EXPECT_EQ(before, after) << "a check-only run writes nothing";
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(Printed().find("Step 1: "), 0u) << "no finding before the steps\n" << Printed();
    const exttest::FsStat st = exttest::ReadFsStat(image);
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(result.totalClusters, st.lastBlock + 1);
    EXPECT_EQ(result.freeClusters, st.freeBlocks);
    EXPECT_EQ(st.freeBlocks, st.lastBlock + 1 - exttest::AllocatedBlocks(image).size()) << "fsstat agrees with blkls";
    ASSERT_EQ(Check(image, true), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_FALSE(Has("FILE SYSTEM WAS MODIFIED")) << Printed();
    EXPECT_EQ(Fls(image), listing);
    if (!kernelBefore.empty()) {
        EXPECT_EQ(KernelView(image, dir / "mnt"), kernelBefore);
    }

    time.now = testsClock;
    std::string stat;
    ASSERT_EQ(RunCommand("fsstat " + Quote(early), &stat), 0);
    EXPECT_TRUE(Contains(stat, "Last Mounted at: 2021-07-22")) << stat;
    EXPECT_TRUE(Contains(stat, "Last Written at: 2021-07-22")) << stat;
    const std::vector<std::string> future = {"Superblock last mount time is in the future.  ",
                                             "Superblock last write time is in the future.  "};
    ASSERT_EQ(Check(early, false), api::OK) << Printed();
    for (const std::string& f : future) EXPECT_TRUE(Has(f)) << f << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << "both findings keep the volume valid";
    ASSERT_EQ(Check(early, true), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED) << Printed();
    EXPECT_EQ(exttest::ReadLe(early, 1024 + 0x2C, 4), VORN::E2fs::NtTimeToUnix(time.now)) << "mount time";
    EXPECT_EQ(exttest::ReadLe(early, 1024 + 0x30, 4), VORN::E2fs::NtTimeToUnix(time.now)) << "write time";
    ASSERT_EQ(Check(early, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    EXPECT_EQ(Fls(early), listing);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(KernelView(early, dir / "mnt"), kernelBefore);
}

// The latch groups start clear in every check, and a second ext check while
// one runs is turned away.
TEST_F(ExtCheck, EachCheckStartsClearAndOneRunsAtATime) {
    const std::string gen = exttest::MakeGenext2fs(dir, "gen.img", 4096, 1024, 64);
    if (gen.empty()) GTEST_SKIP() << "genext2fs is missing";
    ASSERT_EQ(set_latch_flags(0x40, 0x2 | 0x4 | 0x8, 0), 0);
    ASSERT_EQ(Check(gen, false), api::OK);
    uint32_t state = 0;
    ASSERT_EQ(get_latch_flags(0x40, &state), 0);
    EXPECT_EQ(state, 0u);

    // A device that starts a second check from inside the first one's first read.
    struct Nesting final : api::IDeviceRWBlock {
        explicit Nesting(const std::string& path) : inner(path) {}
        mainttest::FileDevice inner;
        std::function<void()> hook;
        bool IsReadOnly() override { return true; }
        uint32_t GetSectorSize() override { return 512; }
        uint64_t GetSize() override { return inner.GetSize(); }
        api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
        api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
            if (hook) std::exchange(hook, nullptr)();
            return inner.ReadBytes(offset, buffer, length, flags);
        }
        api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
            return api::ERR_WRITEPROTECTED;
        }
        api::status_t Flush() override { return api::OK; }
        api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
            return api::ERR_NOTSUPPORTED;
        }
        api::status_t Close() override { return api::OK; }
        void Release() override {}
    } dev(gen);
    mainttest::FileDevice dev2(gen);
    VORN::FsCheckOptions o{};
    api::status_t second = api::OK;
    dev.hook = [&] { second = VORN::CheckExtfs(&mm, &dev2, &sm, &time, nullptr, nullptr, &o, nullptr); };
    EXPECT_EQ(VORN::CheckExtfs(&mm, &dev, &sm, &time, nullptr, nullptr, &o, nullptr), api::OK);
    EXPECT_EQ(second, api::ERR_ACCESSDENIED);
    EXPECT_EQ(VORN::CheckExtfs(&mm, nullptr, &sm, &time, nullptr, nullptr, &o, nullptr), api::ERR_INVALIDARG);
}

} // namespace
