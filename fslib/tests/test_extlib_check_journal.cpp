// The ext check's journal work: logs written into real journals (ours and
// the dftt ext3 fixture's) and logs the kernel wrote itself are replayed by
// a repair run, by the kernel (a read-only mount of a writable loop device)
// and by the mount-time replay of the ext volume, and all three must agree;
// the journal superblock and inode checks with their repairs; a journal
// file in the root moved to its reserved inode, then mounted by the kernel.
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include "ext2fs/extfschk/extchk.h"
#include "ext_journal_log.h"
#include "extkernel.h"
#include "extlib_check_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_inode_cache.h"

namespace {

using namespace exttest;
using extlib::PatchInode;
using extcheck::kMiB;
using testsupport::KernelErrors;
using testsupport::KernelLogLines;
using testsupport::KernelMount;
using testsupport::KernelMountMissing;
using testsupport::Quote;
using testsupport::RunCommand;

class ExtCheckJournal : public extcheck::ExtCheck {
protected:
    // Our format with a journal (ext3 layout).
    std::string Format(const std::string& name, uint64_t mib, uint32_t blockSize) {
        const std::string image = dir / name;
        if (!testsupport::MakeImage(image, mib * kMiB)) return {};
        VORN::ExtFormatOptions o{};
        o.journal = 1;
        mainttest::FileDevice dev(image);
        if (VORN::FormatExtfs(64, &mm, &dev, &sm, &time, nullptr, nullptr, 512, blockSize, api::ENC_UTF8, "j", 1,
                              nullptr, &o) != api::OK)
            return {};
        return image;
    }
    std::string Copy(const std::string& from, const std::string& name) {
        const std::string to = dir / name;
        return CopyFile(from, to) ? to : std::string();
    }
};

// Free blocks in the upper half of the volume, as sleuthkit sees them.
std::vector<uint64_t> FreeBlocksOf(const std::string& image, uint64_t total, size_t count) {
    const std::set<uint64_t> used = AllocatedBlocks(image);
    std::vector<uint64_t> out;
    for (uint64_t b = total - 1; b > total / 2 && out.size() < count; --b)
        if (!used.count(b)) out.push_back(b);
    return out;
}

// Every regular file's digest and every name, as the kernel reads the volume.
std::string KernelTree(const std::string& image, const std::string& mnt, std::string* errors) {
    const uint64_t from = KernelLogLines();
    KernelMount m(image, mnt, "ro");
    if (!m.Ok()) return "<not mounted>";
    std::string out;
    RunCommand("cd " + Quote(mnt) + " && find . | sort && find . -type f -exec md5sum {} + | sort", &out);
    m.Unmount();
    for (const std::string& e : KernelErrors(m.Name(), from)) *errors += e + "\n";
    return out;
}

// Blocks whose bytes differ, leaving out the journal's and the primary superblock's.
std::vector<uint64_t> DifferingBlocks(const std::string& a, const std::string& b, uint32_t blockSize,
                                      const std::set<uint64_t>& skip) {
    std::vector<uint64_t> out;
    const uint64_t size = testsupport::HostSize(a);
    for (uint64_t blk = 0; blk * blockSize < size; blk += 256) {
        const std::vector<uint8_t> x = ReadAt(a, blk * blockSize, 256ull * blockSize);
        const std::vector<uint8_t> y = ReadAt(b, blk * blockSize, 256ull * blockSize);
        if (x == y) continue;
        for (uint64_t i = 0; i < 256 && (blk + i) * blockSize < size; ++i)
            if (!skip.count(blk + i) && (x.size() < (i + 1) * blockSize || y.size() < (i + 1) * blockSize ||
                                         std::memcmp(x.data() + i * blockSize, y.data() + i * blockSize, blockSize)))
                out.push_back(blk + i);
    }
    return out;
}

std::set<uint64_t> JournalAndSuperBlocks(const std::string& image, uint32_t blockSize) {
    std::set<uint64_t> skip{blockSize == 1024 ? 1u : 0u};
    LogBuilder b(image);
    if (!b.Ok()) return skip;
    const uint32_t maxLen = api::GetBe32(b.Super().data(), EXT_JSB_MAXLEN);
    for (uint32_t i = 0; i < maxLen; ++i) skip.insert(b.LogBlock(i));
    return skip;
}

// Three transactions (the last torn; the second revokes a block of the
// first and logs an escaped block) replayed by us, the mount-time replay and
// the kernel, with and without the CRC-32 commit checksums.
TEST_F(ExtCheckJournal, SyntheticLogsReplayAsTheKernelAndTheMountReplay) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    const struct {
        const char* name;
        bool fixture, crc32;
    } sources[] = {{"ours 1 KiB", false, false}, {"ours 1 KiB with CRC-32 commits", false, true},
                   {"dftt ext3", true, false}};
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        std::string ours = s.fixture ? Copy(Ext3Fixture(), "ours.img") : Format("ours.img", 32, 1024);
        if (s.fixture && testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt fixture is missing";
        ASSERT_FALSE(ours.empty());
        LogBuilder b(ours);
        ASSERT_TRUE(b.Ok());
        if (s.crc32) {
            api::PutBe32(b.Super().data(), EXT_JSB_FEATURE_COMPAT, EXT_JCOMPAT_CHECKSUM);
            b.WriteSuper();
        }
        const uint32_t bs = b.BlockSize();
        const std::vector<uint64_t> free = FreeBlocksOf(ours, b.TotalBlocks(), 5);
        ASSERT_EQ(free.size(), 5u);
        const uint64_t A = free[0], B = free[1], C = free[2], D = free[3], E = free[4];
        std::map<uint64_t, std::vector<uint8_t>> before;
        for (uint64_t blk : free) before[blk] = ReadAt(ours, blk * bs, bs);
        std::vector<uint8_t> magicData = Pattern(bs, 9);
        api::PutBe32(magicData.data(), 0, EXT_JOURNAL_MAGIC);
        LogBuilder::Tx t1{{{A, Pattern(bs, 1)}, {B, Pattern(bs, 2)}, {C, magicData}}, {}, true};
        LogBuilder::Tx t2{{{A, Pattern(bs, 3)}, {D, Pattern(bs, 4)}}, {B}, true};
        LogBuilder::Tx t3{{{E, Pattern(bs, 5)}}, {}, false};
        b.Write({t1, t2, t3});
        const uint32_t seq = b.Sequence();
        const std::string kernel = Copy(ours, "kernel.img"), mounted = Copy(ours, "mounted.img");

        ASSERT_EQ(Check(ours, true), api::OK) << Printed();
        EXPECT_TRUE(Has("recovering journal")) << Printed();
        EXPECT_EQ(ReadAt(ours, A * bs, bs), Pattern(bs, 3));
        EXPECT_EQ(ReadAt(ours, B * bs, bs), before[B]) << "revoked";
        EXPECT_EQ(ReadAt(ours, C * bs, bs), magicData) << "escaped block restored";
        EXPECT_EQ(ReadAt(ours, D * bs, bs), Pattern(bs, 4));
        EXPECT_EQ(ReadAt(ours, E * bs, bs), before[E]) << "torn transaction";
        EXPECT_EQ(ReadLe(ours, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
        const std::vector<uint8_t> jsb = ReadAt(ours, b.LogBlock(0) * bs, 1024);
        EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_START), 0u);
        EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_SEQUENCE), seq + 3) << "the transaction after the scan's end";
        {
            ImageDevice dev(mounted, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
        }
        for (uint64_t blk : free) EXPECT_EQ(ReadAt(ours, blk * bs, bs), ReadAt(mounted, blk * bs, bs)) << "block " << blk;
        std::string fo, fm;
        EXPECT_EQ(RunCommand("fls -r " + Quote(ours), &fo), 0);
        EXPECT_EQ(RunCommand("fls -r " + Quote(mounted), &fm), 0);
        EXPECT_EQ(fo, fm);
        if (!KernelMountMissing().empty()) continue;
        {
            KernelMount km(kernel, dir / "mk", "ro");
            ASSERT_TRUE(km.Ok());
        }
        for (uint64_t blk : free) EXPECT_EQ(ReadAt(ours, blk * bs, bs), ReadAt(kernel, blk * bs, bs)) << "block " << blk;
        std::string errors;
        EXPECT_EQ(KernelTree(ours, dir / "mo", &errors), KernelTree(kernel, dir / "mk", &errors));
        EXPECT_EQ(errors, "");
    }
    if (std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
}

// A commit whose CRC-32 does not match ends the replay before its transaction.
TEST_F(ExtCheckJournal, BadCommitChecksumStopsTheReplay) {
    const std::string ours = Format("ours.img", 32, 1024);
    ASSERT_FALSE(ours.empty());
    LogBuilder b(ours);
    ASSERT_TRUE(b.Ok());
    api::PutBe32(b.Super().data(), EXT_JSB_FEATURE_COMPAT, EXT_JCOMPAT_CHECKSUM);
    b.WriteSuper();
    const uint32_t bs = b.BlockSize();
    const std::vector<uint64_t> free = FreeBlocksOf(ours, b.TotalBlocks(), 2);
    ASSERT_EQ(free.size(), 2u);
    const std::vector<uint8_t> dBefore = ReadAt(ours, free[1] * bs, bs);
    LogBuilder::Tx t1{{{free[0], Pattern(bs, 1)}}, {}, true};
    LogBuilder::Tx t2{{{free[1], Pattern(bs, 2)}}, {}, true, true};
    b.Write({t1, t2});
    ASSERT_EQ(Check(ours, true), api::OK) << Printed();
    EXPECT_TRUE(Has("Journal transaction " + std::to_string(b.Sequence() + 1) + " was corrupt, replay was aborted.\n"))
        << Printed();
    EXPECT_EQ(ReadAt(ours, free[0] * bs, bs), Pattern(bs, 1));
    EXPECT_EQ(ReadAt(ours, free[1] * bs, bs), dBefore);
    EXPECT_EQ(ReadLe(ours, 1024 + EXT_SB_STATE, 2) & 0x2, 0x2u) << "the volume carries the errors state";
}

// Hostile logs: a tag naming a block past the volume, or a revoke block
// claiming more bytes than it has, replay nothing at all.
TEST_F(ExtCheckJournal, HostileLogsReplayNothing) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        const std::string ours = Format("ours.img", 32, 1024);
        ASSERT_FALSE(ours.empty());
        LogBuilder b(ours);
        ASSERT_TRUE(b.Ok());
        const uint32_t bs = b.BlockSize();
        const std::vector<uint64_t> free = FreeBlocksOf(ours, b.TotalBlocks(), 1);
        ASSERT_EQ(free.size(), 1u);
        const std::vector<uint8_t> kept = ReadAt(ours, free[0] * bs, bs);
        LogBuilder::Tx t1{{{free[0], Pattern(bs, 1)}}, {}, true};
        LogBuilder::Tx t2{{{variant == 0 ? b.TotalBlocks() + 5 : free[0], Pattern(bs, 2)}}, {free[0]}, true};
        b.Write({t1, t2});
        if (variant == 1) {
            // The revoke block is the first block of the second transaction.
            std::vector<uint8_t> revoke = ReadAt(ours, b.LogBlock(b.First() + 3) * bs, bs);
            ASSERT_EQ(api::GetBe32(revoke.data(), 4), EXT_JBLOCK_REVOKE);
            api::PutBe32(revoke.data(), 12, bs + 64);
            b.WriteLog(b.First() + 3, revoke);
        }
        EXPECT_EQ(Check(ours, true), api::ERR_INCONSISTENT) << Printed();
        EXPECT_TRUE(Has("ERROR while recovering ext3 journal\n"));
        EXPECT_EQ(ReadAt(ours, free[0] * bs, bs), kept) << "nothing of a corrupt log is written";
        EXPECT_EQ(testsupport::HostSize(ours), 32 * kMiB) << "nothing past the end";
    }
}

// Kernel-written journals: files written through a loop mount, synced, and
// the backing image copied while still mounted.
TEST_F(ExtCheckJournal, KernelWrittenJournalsReplayAlike) {
    if (std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt fixture is missing";
    const struct {
        const char* name;
        uint32_t blockSize;
    } sources[] = {{"dftt ext3", 0}, {"ours 4 KiB", 4096}};
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string clean = s.blockSize ? Format("clean.img", 48, s.blockSize) : Copy(Ext3Fixture(), "clean.img");
        ASSERT_FALSE(clean.empty());
        const std::string dirty = dir / "dirty.img";
        {
            KernelMount m(clean, dir / "mw", "rw");
            ASSERT_TRUE(m.Ok());
            const std::string fill =
                "mkdir -p d/e && for i in $(seq 1 30); do head -c $((i * 1531)) /dev/urandom > d/f$i; done && sync && "
                "for i in $(seq 1 10); do echo $i >> d/e/log; mv d/f$i d/e/g$i; done && rm -f d/f20 d/f21 && "
                "ln -s e/log d/link && sync";
            ASSERT_EQ(RunCommand("cd " + Quote(dir / "mw") + " && " + fill), 0);
            ASSERT_TRUE(CopyFile(clean, dirty));
        }
        ASSERT_EQ(ReadLe(dirty, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, EXT_INCOMPAT_RECOVER);
        const uint32_t bs = 1024u << ReadLe(dirty, 1024 + EXT_SB_LOG_BLOCK_SIZE, 4);
        const std::set<uint64_t> logged = LoggedBlocks(dirty);
        EXPECT_FALSE(logged.empty()) << "the copy holds committed transactions";
        const std::string ours = Copy(dirty, "ours.img"), kernel = Copy(dirty, "kernel.img"),
                          mounted = Copy(dirty, "mounted.img");
        ASSERT_EQ(Check(ours, true), api::OK) << Printed();
        EXPECT_TRUE(Has("recovering journal"));
        {
            KernelMount km(kernel, dir / "mk", "ro");
            ASSERT_TRUE(km.Ok());
        }
        {
            ImageDevice dev(mounted, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
        }
        // Every block a committed tag names reads the same in all three; beyond
        // them ours and the kernel's differ only in the superblock and the journal.
        for (uint64_t blk : logged) {
            if (blk == (bs == 1024 ? 1u : 0u)) continue;
            EXPECT_EQ(ReadAt(ours, blk * bs, bs), ReadAt(kernel, blk * bs, bs)) << "block " << blk;
            EXPECT_EQ(ReadAt(mounted, blk * bs, bs), ReadAt(kernel, blk * bs, bs)) << "block " << blk;
        }
        const std::set<uint64_t> skip = JournalAndSuperBlocks(kernel, bs);
        EXPECT_EQ(DifferingBlocks(ours, kernel, bs, skip), std::vector<uint64_t>{}) << "ours against the kernel's";
        std::string errors;
        const std::string want = KernelTree(kernel, dir / "mk", &errors);
        EXPECT_NE(want.find("./d/e/g3"), std::string::npos) << want;
        EXPECT_EQ(KernelTree(ours, dir / "mo", &errors), want);
        EXPECT_EQ(errors, "");
        std::string fo, fk;
        EXPECT_EQ(RunCommand("fls -r " + Quote(ours), &fo), 0);
        EXPECT_EQ(RunCommand("fls -r " + Quote(kernel), &fk), 0);
        EXPECT_EQ(fo, fk);
    }
}

TEST_F(ExtCheckJournal, SuperblockAndInodeFindings) {
    const std::string base = Format("base.img", 16, 1024);
    ASSERT_FALSE(base.empty());
    LogBuilder lb(base);
    ASSERT_TRUE(lb.Ok());
    const uint64_t jsbAt = lb.LogBlock(0) * 1024;
    const uint32_t seq = lb.Sequence();
    {
        // Needs recovery with an empty log: a check-only run warns and goes on; a repair run only moves the sequence on.
        const std::string img = Copy(base, "empty.img");
        SetRecover(img);
        EXPECT_EQ(Check(img, false), api::OK) << Printed();
        EXPECT_TRUE(Has("Warning: skip journal recovery for a read-only filesystem check.\n"));
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_EQ(api::GetBe32(ReadAt(img, jsbAt, 1024).data(), EXT_JSB_SEQUENCE), seq + 1);
        EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
    }
    {
        // A version-1 journal superblock with feature words: cleared from byte 36 on.
        const std::string img = Copy(base, "v1.img");
        std::vector<uint8_t> jsb = ReadAt(img, jsbAt, 1024);
        api::PutBe32(jsb.data(), EXT_JSB_BLOCKTYPE, EXT_JBLOCK_SUPER_V1);
        api::PutBe32(jsb.data(), EXT_JSB_FEATURE_COMPAT, 1);
        WriteAt(img, jsbAt, jsb);
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_TRUE(Has("Found invalid V2 journal superblock fields (from V1 journal).\n"
                        "Clearing fields beyond the V1 journal superblock...\n\n"));
        const std::vector<uint8_t> after = ReadAt(img, jsbAt, 1024);
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + 36, after.end()), std::vector<uint8_t>(1024 - 36, 0));
    }
    {
        // A 64-bit journal is not ours to replay: the repair run stops and leaves it as it was.
        const std::string img = Copy(base, "wide.img");
        std::vector<uint8_t> jsb = ReadAt(img, jsbAt, 1024);
        api::PutBe32(jsb.data(), EXT_JSB_FEATURE_INCOMPAT, EXT_JINCOMPAT_64BIT);
        WriteAt(img, jsbAt, jsb);
        EXPECT_EQ(Check(img, true), api::ERR_INCONSISTENT);
        EXPECT_TRUE(Has("Ext3 journal superblock has an unknown incompatible feature flag set.\n")) << Printed();
        EXPECT_TRUE(Has("ERROR check ext3 journal inode\n"));
        EXPECT_EQ(ReadAt(img, jsbAt, 1024), jsb);
    }
    {
        // The journal inode is damaged; its block map kept in the superblock rebuilds it.
        const std::string img = Copy(base, "rebuilt.img");
        ASSERT_EQ(ReadLe(img, 1024 + 0xFD, 1), 1u) << "the formatter backs the block map up";
        PatchInode(img, 8, [](uint8_t* in) { ExtPut<uint16_t>(in, EXT_I_MODE, 0x41C0); });
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_FALSE(Has("journal has been removed"));
        uint16_t mode = 0;
        PatchInode(img, 8, [&](uint8_t* in) { mode = ExtGet<uint16_t>(in, EXT_I_MODE); });
        EXPECT_EQ(mode, 0x8180);
        if (KernelMountMissing().empty()) {
            std::string errors;
            EXPECT_NE(KernelTree(img, dir / "mr", &errors), "<not mounted>");
            EXPECT_EQ(errors, "");
        }
    }
    {
        // A journal inode without links: the journal goes and is made again after the steps.
        const std::string img = Copy(base, "gone.img");
        PatchInode(img, 8, [](uint8_t* in) { ExtPut<uint16_t>(in, EXT_I_LINKS_COUNT, 0); });
        // With no backup of the block map either, the inode is lost.
        PatchLe(img, 1024 + 0xFD, 0, 1);
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_TRUE(Has("Superblock has an invalid ext3 journal (inode 8).\n")) << Printed();
        EXPECT_TRUE(Has("ext3 journal has been removed"));
        EXPECT_TRUE(Has("Createing journal (")) << Printed();
        EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED);
        if (KernelMountMissing().empty()) {
            std::string errors;
            EXPECT_NE(KernelTree(img, dir / "mg", &errors), "<not mounted>");
            EXPECT_EQ(errors, "");
        }
    }
}

// A journal kept as /journal (an ordinary file) moves to inode 8; the kernel then mounts it as ext3.
TEST_F(ExtCheckJournal, JournalFileMovesToItsInode) {
    const std::string img = extlib::MakeImage(dir, "moved.img", 8192, 1024, 128, "head -c 2097152 /dev/zero > journal");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const auto inodes = ListInodes(img, false);
    ASSERT_TRUE(inodes.count("journal"));
    const uint32_t ino = uint32_t(inodes.at("journal"));
    const extlib::IstatBlocks blocks = extlib::Istat(img, ino);
    ASSERT_EQ(blocks.data.size(), 2048u);
    std::vector<uint8_t> jsb(1024, 0);
    api::PutBe32(jsb.data(), 0, EXT_JOURNAL_MAGIC);
    api::PutBe32(jsb.data(), EXT_JSB_BLOCKTYPE, EXT_JBLOCK_SUPER_V2);
    api::PutBe32(jsb.data(), EXT_JSB_BLOCKSIZE, 1024);
    api::PutBe32(jsb.data(), EXT_JSB_MAXLEN, 2048);
    api::PutBe32(jsb.data(), EXT_JSB_FIRST, 1);
    api::PutBe32(jsb.data(), EXT_JSB_SEQUENCE, 1);
    api::PutBe32(jsb.data(), EXT_JSB_NR_USERS, 1);
    WriteAt(img, blocks.data[0] * 1024, jsb);
    SetSuperBits(img, EXT_SB_FEATURE_COMPAT, EXT_COMPAT_HAS_JOURNAL);
    PatchLe(img, 1024 + EXT_SB_JOURNAL_INUM, ino, 4);
    ASSERT_EQ(Check(img, true), api::OK) << Printed();
    EXPECT_TRUE(Has("Moving journal from /journal to hidden inode.\n\n")) << Printed();
    EXPECT_TRUE(Has("Backing up journal inode block information.\n\n"));
    EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_JOURNAL_INUM, 4), 8u);
    EXPECT_FALSE(ListInodes(img, false).count("journal"));
    EXPECT_EQ(extlib::Istat(img, 8).data, blocks.data);
    if (std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    std::string errors;
    const std::string tree = KernelTree(img, dir / "mj", &errors);
    EXPECT_NE(tree.find("./a.txt"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("./journal"), std::string::npos);
    EXPECT_EQ(errors, "");
}

} // namespace
