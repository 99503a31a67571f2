// The ext journal at mount: the real journals of the dftt ext3 fixture and
// of Debian's ext4 sample load clean; logs written here into copies of them
// (descriptors with tags, escaped data, revoke and commit blocks, with and
// without checksums as the journal's features give) are replayed at mount
// and compared block by block with what the kernel's own replay makes of
// the same log; the kernel then mounts our result and sleuthkit reads it.
// Torn transactions are not replayed; damaged journals answer a status.
#include <gtest/gtest.h>
#include <functional>
#include <iostream>
#include "api/byteorder.h"
#include "ext_journal_log.h"
#include "ext_test_util.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

// Free blocks near the end of the volume that sleuthkit also sees free.
std::vector<uint64_t> FreeBlocks(const std::string& image, uint64_t total, size_t count) {
    // The search runs from the last block down and stops at the middle of the volume, so it may
    // return fewer than count blocks. Callers check the size or use at(0), which throws when none
    // was found.
    const std::set<uint64_t> used = AllocatedBlocks(image);
    std::vector<uint64_t> out;
    for (uint64_t b = total - 1; b > total / 2 && out.size() < count; --b)
        if (!used.count(b)) out.push_back(b);
    return out;
}

struct Source {
    const char* name;
    bool ext4;
    // The set bits are applied first and the clear bits after them, so a bit named in both ends up
    // cleared.
    uint32_t setIncompat, clearIncompat; // journal feature changes before the log is written
};

// Each call makes a fresh copy, so a test can write to or damage its image without touching the
// source. An empty path means the sample is missing, and callers skip.
std::string SourceImage(const testsupport::TempDir& dir, const Source& s, const std::string& name) {
    const std::string img = dir / name;
    if (s.ext4) {
        // The ext4 sample is extracted once and its directory is kept until the program ends.
        // After a failed extraction the string is still empty, so the next call tries again.
        static std::string sample;
        static testsupport::TempDir keep;
        if (sample.empty()) sample = ExtractExt4Sample(keep);
        if (sample.empty() || !CopyFile(sample, img)) return {};
    } else if (testsupport::HostSize(Ext3Fixture()) == ~0ull || !CopyFile(Ext3Fixture(), img)) {
        return {};
    }
    return img;
}

// Edits the journal superblock in the image itself. It must run before the builder that writes the
// log is opened, so that the log's tags and checksums follow the new features.
bool ChangeFeatures(const std::string& img, const Source& s) {
    LogBuilder b(img);
    if (!b.Ok()) return false;
    if (s.setIncompat || s.clearIncompat) {
        api::PutBe32(b.Super().data(), EXT_JSB_FEATURE_INCOMPAT, (b.Incompat() | s.setIncompat) & ~s.clearIncompat);
        // A journal with checksums also has to name their algorithm. The source may have had none,
        // so the type is filled in along with the feature.
        if (b.Csum()) b.Super()[EXT_JSB_CHECKSUM_TYPE] = EXT_JCSUM_CRC32C;
        b.WriteSuper();
    }
    return true;
}

// Only the 32 hex digits of the digest are hashed; the file name that md5sum prints after them
// would make equal images differ. The values are meant for comparison within one run, as std::hash
// promises no more.
uint64_t Md5Blocks(const std::string& img) {
    std::string out;
    RunCommand("md5sum " + Quote(img), &out);
    return std::hash<std::string>{}(out.substr(0, 32));
}

TEST(ExtJournal, RealJournalsLoadClean) {
    testsupport::TempDir dir;
    for (const Source& s : {Source{"ext3", false, 0, 0}, Source{"ext4", true, 0, 0}}) {
        SCOPED_TRACE(s.name);
        const std::string img = SourceImage(dir, s, s.name);
        if (img.empty()) GTEST_SKIP() << "sample missing";
        const uint64_t before = Md5Blocks(img);
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        CExtJournal* j = m.Sb()->Journal();
        ASSERT_NE(j, nullptr);
        EXPECT_TRUE(j->IsLoaded());
        EXPECT_TRUE(j->IsReady());
        const uint32_t incompat = api::GetBe32(j->SuperBlock(), EXT_JSB_FEATURE_INCOMPAT);
        const uint32_t bs = m.Sb()->GetBlockSize();
        // The expected count depends on the tag format: 16-byte tags with checksum v3, 8-byte tags
        // here otherwise. A 4096-byte block holds (4096 - 44) / 16 = 253 of the former, and a
        // 1024-byte block (1024 - 36) / 8 = 123 of the latter.
        EXPECT_EQ(j->TagsPerDescriptor(), (incompat & EXT_JINCOMPAT_CSUM_V3) ? (bs - 44) / 16 : (bs - 36) / 8);
        EXPECT_EQ(j->NextTransactionId(), api::GetBe32(j->SuperBlock(), EXT_JSB_SEQUENCE));
        EXPECT_EQ(m.info, 0u);
        // The hash is taken after closing, so that a write made only at unmount would be noticed
        // too.
        m.Close();
        EXPECT_EQ(Md5Blocks(img), before) << "a clean journal is not written";
    }
}

// Three transactions: the first logs A, B and C (C's contents begin with
// the journal magic and are stored escaped); the second revokes B and logs
// A again, D and the superblock's block with a new label; the third (E)
// has no commit block. Replay leaves A from the second, B untouched, C and
// D logged, E untouched, and the new label read back.
TEST(ExtJournal, ReplayMatchesTheKernel) {
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    // Together these cover the tag layouts with and without checksums. The v2 row clears v3 while
    // setting v2, because a journal with both is refused at mount.
    const Source sources[] = {
        {"ext3 plain", false, 0, 0},
        {"ext4 64-bit csum v3", true, 0, 0},
        {"ext4 64-bit csum v2", true, EXT_JINCOMPAT_CSUM_V2, EXT_JINCOMPAT_CSUM_V3},
        {"ext4 64-bit without checksums", true, 0, EXT_JINCOMPAT_CSUM_V3},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string ours = SourceImage(dir, s, "ours.img");
        if (ours.empty()) GTEST_SKIP() << "sample missing";
        ASSERT_TRUE(ChangeFeatures(ours, s));
        LogBuilder b(ours);
        ASSERT_TRUE(b.Ok());
        const uint32_t bs = b.BlockSize();
        // Blocks outside any file are used as targets, so the replay changes no file or metadata
        // and the later checks by the kernel and fls see an intact volume.
        const std::vector<uint64_t> free = FreeBlocks(ours, b.TotalBlocks(), 5);
        ASSERT_EQ(free.size(), 5u);
        const uint64_t A = free[0], B = free[1], C = free[2], D = free[3], E = free[4];
        // B and E must come out of the replay unchanged, and only a copy taken now can prove it.
        std::map<uint64_t, std::vector<uint8_t>> before;
        for (uint64_t blk : free) before[blk] = ReadAt(ours, blk * bs, bs);
        std::vector<uint8_t> magicData = Pattern(bs, 9);
        // A log block that starts with the magic could be mistaken for one of the journal's own
        // blocks. The log therefore stores it without the magic and marks its tag, and the replay
        // has to put the four bytes back.
        api::PutBe32(magicData.data(), 0, EXT_JOURNAL_MAGIC);
        // The superblock's block with a new label.
        const uint64_t sbBlock = bs == 1024 ? 1 : 0;
        std::vector<uint8_t> sbCopy = ReadAt(ours, sbBlock * bs, bs);
        std::memcpy(sbCopy.data() + (1024 - sbBlock * bs) + EXT_SB_VOLUME_NAME, "REPLAYED\0\0\0\0\0\0\0\0", 16);
        // Sealing comes after the label is written, since a superblock checksum covers the label's
        // bytes.
        SealSuper(sbCopy.data() + (1024 - sbBlock * bs));
        LogBuilder::Tx t1{{{A, Pattern(bs, 1)}, {B, Pattern(bs, 2)}, {C, magicData}}, {}, true};
        // A revoke record covers copies logged in earlier transactions, so B from t1 must not be
        // written. A appears in both transactions, and the later copy has to win.
        LogBuilder::Tx t2{{{A, Pattern(bs, 3)}, {D, Pattern(bs, 4)}, {sbBlock, sbCopy}}, {B}, true};
        LogBuilder::Tx t3{{{E, Pattern(bs, 5)}}, {}, false};
        b.Write({t1, t2, t3});
        const uint32_t seq = b.Sequence();
        // The copy is made before either side mounts, so the kernel and the library start from the
        // same unreplayed log.
        const std::string kernel = dir / "kernel.img";
        ASSERT_TRUE(CopyFile(ours, kernel));

        {
            ImageDevice dev(ours, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_TRUE(m.Logged("Begin recovering from journal..."));
            ASSERT_NE(m.Sb()->Journal(), nullptr);
            EXPECT_TRUE(m.Sb()->Journal()->IsReady());
            // The transactions carry the ids seq, seq + 1 and seq + 2. The torn third one is not
            // replayed, but its id is passed over as well.
            EXPECT_EQ(m.Sb()->Journal()->NextTransactionId(), seq + 3);
            EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(m.Sb()->GetRawSuperBlock()) + EXT_SB_VOLUME_NAME, "REPLAYED", 8), 0)
                << "the superblock is read again after the replay";
        }
        EXPECT_EQ(ReadAt(ours, A * bs, bs), Pattern(bs, 3));
        EXPECT_EQ(ReadAt(ours, B * bs, bs), before[B]) << "revoked";
        EXPECT_EQ(ReadAt(ours, C * bs, bs), magicData) << "escaped block restored";
        EXPECT_EQ(ReadAt(ours, D * bs, bs), Pattern(bs, 4));
        EXPECT_EQ(ReadAt(ours, E * bs, bs), before[E]) << "torn transaction";
        EXPECT_EQ(ReadLe(ours, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
        const std::vector<uint8_t> jsb = ReadAt(ours, b.LogBlock(0) * bs, 1024);
        // A start of 0 marks the log as empty. Along with the cleared recover flag, it keeps the
        // next mount from replaying the same transactions over newer data.
        EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_START), 0u);
        EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_SEQUENCE), seq + 3);
        if (b.Csum()) {
            // The checksum is computed over the 1024-byte journal superblock with its own field
            // set to zero, so the test clears that field in a copy before computing it.
            std::vector<uint8_t> copy = jsb;
            api::PutBe32(copy.data(), EXT_JSB_CHECKSUM, 0);
            EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_CHECKSUM), VORN::Crc32c(0xFFFFFFFFu, copy.data(), 1024));
        }
        const FsStat stat = ReadFsStat(ours);
        EXPECT_TRUE(stat.ok);
        EXPECT_EQ(stat.label, "REPLAYED");
        std::string listing;
        EXPECT_EQ(RunCommand("fls -r " + Quote(ours), &listing), 0);
        EXPECT_NE(listing.find("lost+found"), std::string::npos);

        {
            // The kernel's replay of the same log (a writable device mounted read-only).
            KernelMount km(kernel, dir / "mk", "ro");
            // Mounting is enough to make the kernel replay. The scope ends the mount before the
            // image file is read for the comparison.
            ASSERT_TRUE(km.Ok());
        }
        for (uint64_t blk : {A, B, C, D, E})
            EXPECT_EQ(ReadAt(ours, blk * bs, bs), ReadAt(kernel, blk * bs, bs)) << "block " << blk;
        // The second kernel mount takes the library's result. The log position is noted first, so
        // only complaints about this mount count.
        const uint64_t lines = KernelLogLines();
        KernelMount km(ours, dir / "mo", "ro");
        ASSERT_TRUE(km.Ok());
        std::string out;
        EXPECT_EQ(RunCommand("ls -la " + Quote(dir / "mo") + " > /dev/null", &out), 0);
        km.Unmount();
        EXPECT_TRUE(KernelErrors(km.Name(), lines).empty());
    }
}

// The log holds one transaction with no commit block. The mount must succeed, leave the target
// block alone and still end with an empty log and no recover flag.
TEST(ExtJournal, OnlyATornTransactionReplaysNothing) {
    testsupport::TempDir dir;
    const std::string img = SourceImage(dir, {"ext3", false, 0, 0}, "torn.img");
    if (img.empty()) GTEST_SKIP() << "fixture missing";
    LogBuilder b(img);
    ASSERT_TRUE(b.Ok());
    const uint32_t bs = b.BlockSize();
    const uint64_t target = FreeBlocks(img, b.TotalBlocks(), 1).at(0);
    const std::vector<uint8_t> before = ReadAt(img, target * bs, bs);
    const uint32_t seq = b.Sequence();
    b.Write({LogBuilder::Tx{{{target, Pattern(bs, 7)}}, {}, false}});
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
    }
    EXPECT_EQ(ReadAt(img, target * bs, bs), before);
    const std::vector<uint8_t> jsb = ReadAt(img, b.LogBlock(0) * bs, 1024);
    EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_START), 0u);
    // Blocks of the torn transaction are still in the log area. If its id were given out again, a
    // later recovery could take those leftovers for part of the new transaction.
    EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_SEQUENCE), seq + 1) << "the torn id is not used again";
    EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
}

TEST(ExtJournal, RecoverFlagWithEmptyLog) {
    testsupport::TempDir dir;
    const std::string img = SourceImage(dir, {"ext3", false, 0, 0}, "empty.img");
    if (img.empty()) GTEST_SKIP() << "fixture missing";
    LogBuilder b(img);
    ASSERT_TRUE(b.Ok());
    const uint32_t seq = b.Sequence();
    // Only the flag in the file system's superblock is set; no transaction is written, so there is
    // nothing to recover and the recovery message must not appear.
    SetRecover(img);
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_FALSE(m.Logged("Begin recovering"));
    }
    // The stored id moves on by two here although the log was empty, while the single torn
    // transaction in the test above moves it by one.
    EXPECT_EQ(api::GetBe32(ReadAt(img, b.LogBlock(0) * b.BlockSize(), 1024).data(), EXT_JSB_SEQUENCE), seq + 2);
    EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
}

TEST(ExtJournal, ReplayNotAllowedMountsReadOnly) {
    testsupport::TempDir dir;
    const std::string img = SourceImage(dir, {"ext3", false, 0, 0}, "noreplay.img");
    if (img.empty()) GTEST_SKIP() << "fixture missing";
    LogBuilder b(img);
    ASSERT_TRUE(b.Ok());
    const uint64_t target = FreeBlocks(img, b.TotalBlocks(), 1).at(0);
    // The transaction is committed, so a normal mount would replay it. Only the mount option keeps
    // it in the log.
    b.Write({LogBuilder::Tx{{{target, Pattern(b.BlockSize(), 7)}}, {}, true}});
    const uint64_t before = Md5Blocks(img);
    ImageDevice dev(img, true);
    Mounted m(&dev, EXT_MOUNT_NO_REPLAY);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_TRUE(m.info & EXT_INFO_REPLAY_SKIPPED);
    EXPECT_TRUE(m.Logged("Replaying journal required, but not enabled"));
    // Writes must be barred while the log is pending: a later replay would put its older copies
    // over whatever had been written since.
    EXPECT_TRUE(m.Volume()->IsReadOnly());
    m.Close();
    // The unchanged hash shows that the log and the recover flag are still there for a mount that
    // may replay.
    EXPECT_EQ(Md5Blocks(img), before);
}

// Damaged journals: the mount answers a status and leaves the volume in
// need of recovery; with replay not allowed a damaged journal superblock
// fails the journal's start.
TEST(ExtJournal, DamagedJournalsAnswerAStatus) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        bool ext4;
        // Applied to the builder after a committed one-block transaction was written.
        std::function<void(LogBuilder&, uint64_t target)> damage;
        api::status_t replayed;  // the mount's status with replay allowed
        bool superDamaged;       // Load itself fails
    };
    // Builds a damage function for one 32-bit big-endian field of the journal superblock. Field
    // and value are captured by copy, because the function runs long after superField has
    // returned; the target block is not needed.
    auto superField = [](uint32_t field, uint32_t value) {
        return [field, value](LogBuilder& b, uint64_t) {
            api::PutBe32(b.Super().data(), field, value);
            b.WriteSuper();
        };
    };
    // The rows marked true fail while the journal superblock is checked, the others only when the
    // log is read. In the checksum row 0x1B is 1 + 2 + 8 + 16, where 8 and 16 are the v2 and v3
    // bits that exclude each other.
    const Case cases[] = {
        {"bad magic", false, superField(0, 0x12345678), api::ERR_INCONSISTENT, true},
        {"unknown superblock type", false, superField(EXT_JSB_BLOCKTYPE, 7), api::ERR_INCONSISTENT, true},
        {"csum v2 and v3", true, superField(EXT_JSB_FEATURE_INCOMPAT, 0x1B), api::ERR_INCONSISTENT, true},
        {"block size differs", false, superField(EXT_JSB_BLOCKSIZE, 4096), api::ERR_INCONSISTENT, true},
        {"longer than its inode", false, superField(EXT_JSB_MAXLEN, 0x10000), api::ERR_INCONSISTENT, true},
        {"start beyond the log", false, superField(EXT_JSB_START, 0x5000), api::ERR_INCONSISTENT, true},
        {"too short", false, superField(EXT_JSB_MAXLEN, 100), api::ERR_INCONSISTENT, true},
        {"first block without magic", false,
         [](LogBuilder& b, uint64_t) { b.WriteLog(b.First(), std::vector<uint8_t>(b.BlockSize(), 0)); },
         api::ERR_INCONSISTENT, false},
        {"tag beyond the volume", false,
         [](LogBuilder& b, uint64_t) {
             // The last block of the volume is TotalBlocks() - 1, so this tag points six blocks
             // past it. The replay must refuse it rather than write beyond the end.
             b.Write({LogBuilder::Tx{{{b.TotalBlocks() + 5, Pattern(b.BlockSize(), 1)}}, {}, true}});
         },
         api::ERR_INCONSISTENT, false},
        {"high block word", true,
         [](LogBuilder& b, uint64_t t) {
             // Setting bit 32 puts a 1 in the tag's high word, which takes the 64-bit tags of the
             // ext4 sample. The expected status differs from the one for an out-of-range block.
             b.Write({LogBuilder::Tx{{{t | (1ull << 32), Pattern(b.BlockSize(), 1)}}, {}, true}});
         },
         api::ERR_NOTSUPPORTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = SourceImage(dir, {c.name, c.ext4, 0, 0}, "damaged.img");
        if (img.empty()) GTEST_SKIP() << "sample missing";
        uint64_t target = 0;
        {
            LogBuilder b(img);
            ASSERT_TRUE(b.Ok());
            target = FreeBlocks(img, b.TotalBlocks(), 1).at(0);
            // A sound committed transaction is written first, so the volume needs recovery and the
            // damage is the one thing that can stop it.
            b.Write({LogBuilder::Tx{{{target, Pattern(b.BlockSize(), 7)}}, {}, true}});
            c.damage(b, target);
        }
        const uint64_t before = Md5Blocks(img);
        {
            ImageDevice dev(img, true);
            Mounted m(&dev);
            EXPECT_EQ(m.status, c.replayed);
        }
        EXPECT_NE(ReadLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u) << "still needs recovery";
        // Damage to the journal superblock is found before any replay, so the image must stay
        // identical. For damage in the log itself only the recover flag is checked.
        if (c.superDamaged) {
            EXPECT_EQ(Md5Blocks(img), before) << "nothing is written";
        }
        // The same image is mounted again without replay, which works as a test because the failed
        // mount left the recover flag set. The journal superblock is still checked, but the log is
        // not read, so damage there goes unnoticed and the mount succeeds.
        ImageDevice dev(img, true);
        Mounted m(&dev, EXT_MOUNT_NO_REPLAY);
        if (c.superDamaged) {
            EXPECT_EQ(m.status, c.replayed);
            EXPECT_TRUE(m.info & EXT_INFO_JOURNAL_FAILED);
        } else {
            EXPECT_EQ(m.status, api::OK);
            EXPECT_TRUE(m.info & EXT_INFO_REPLAY_SKIPPED);
        }
    }
}

} // namespace
