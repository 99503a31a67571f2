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
#include "ext_test_util.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, bytes.data(), size, off_t(offset)) != ssize_t(size)) bytes.clear();
    if (fd >= 0) ::close(fd);
    return bytes;
}
void WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
    ::close(fd);
}

// The superblock checksum of a metadata_csum volume after a change (sb: the
// 1024 bytes of the superblock).
void SealSuper(uint8_t* sb) {
    if (!(ExtGet<uint32_t>(sb, EXT_SB_FEATURE_RO_COMPAT) & EXT_RO_COMPAT_METADATA_CSUM)) return;
    ExtPut<uint32_t>(sb, EXT_SB_CHECKSUM, VORN::Crc32c(0xFFFFFFFFu, sb, EXT_SB_CHECKSUM));
}
void SetRecover(const std::string& image) {
    std::vector<uint8_t> sb = ReadAt(image, 1024, 1024);
    ExtPut<uint32_t>(sb.data(), EXT_SB_FEATURE_INCOMPAT, ExtGet<uint32_t>(sb.data(), EXT_SB_FEATURE_INCOMPAT) | EXT_INCOMPAT_RECOVER);
    SealSuper(sb.data());
    WriteAt(image, 1024, sb);
}

// Writes JBD2 logs into the journal of an image: the journal's blocks are
// found through its inode, the checksums the journal's features ask for
// are set as the kernel checks them.
class LogBuilder {
public:
    explicit LogBuilder(const std::string& image) : m_image(image) {
        ImageDevice dev(image, false);
        Mounted m(&dev);
        if (m.status != api::OK) return;
        CExtSuperBlock* sb = m.Sb();
        m_blockSize = sb->GetBlockSize();
        m_total = sb->GetTotalBlocks();
        VORN::CUnixInode* inode = nullptr;
        if (sb->GetInode(ExtGet<uint32_t>(sb->GetRawSuperBlock(), EXT_SB_JOURNAL_INUM), false, &inode) != api::OK)
            return;
        const uint64_t blocks = inode->GetSize() / m_blockSize;
        for (uint64_t i = 0; i < blocks;) {
            uint64_t block = 0, run = 0;
            if (inode->MapBlocks(i, blocks - i, &block, &run, false) != api::OK || run == 0) break;
            for (uint64_t k = 0; k < run; ++k) m_map.push_back(block + k);
            i += run;
        }
        inode->Release();
        m_jsb = ReadAt(image, m_map.empty() ? 0 : m_map[0] * m_blockSize, 1024);
        m_ok = m_map.size() == blocks && m_jsb.size() == 1024;
        if (m_ok) m_seed = VORN::Crc32c(0xFFFFFFFFu, m_jsb.data() + EXT_JSB_UUID, 16);
    }
    bool Ok() const { return m_ok; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint64_t TotalBlocks() const { return m_total; }
    uint32_t Incompat() const { return api::GetBe32(m_jsb.data(), EXT_JSB_FEATURE_INCOMPAT); }
    uint32_t First() const { return api::GetBe32(m_jsb.data(), EXT_JSB_FIRST); }
    uint32_t Sequence() const { return api::GetBe32(m_jsb.data(), EXT_JSB_SEQUENCE); }
    bool Csum() const { return Incompat() & (EXT_JINCOMPAT_CSUM_V2 | EXT_JINCOMPAT_CSUM_V3); }
    std::vector<uint8_t>& Super() { return m_jsb; }

    // One transaction: data blocks (target, contents), revoked blocks, and a commit unless torn.
    struct Tx {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
        std::vector<uint64_t> revoked;
        bool commit = true;
    };

    // Lays the transactions out from s_first with ids from s_sequence and
    // marks the log in use and the volume in need of recovery.
    void Write(const std::vector<Tx>& txs) {
        uint64_t pos = First();
        uint32_t tid = Sequence();
        for (const Tx& tx : txs) {
            if (!tx.revoked.empty()) WriteLog(pos++, RevokeBlock(tid, tx.revoked));
            if (!tx.blocks.empty()) {
                std::vector<uint8_t> desc = Header(1, tid);
                const ExtJournalTagLayout layout = ExtJournalTagLayout::Of(Incompat());
                uint32_t at = 12;
                for (size_t i = 0; i < tx.blocks.size(); ++i) {
                    std::vector<uint8_t> data = tx.blocks[i].second;
                    uint32_t flags = i ? EXT_JTAG_SAME_UUID : 0;
                    if (api::GetBe32(data.data(), 0) == EXT_JOURNAL_MAGIC) {
                        flags |= EXT_JTAG_ESCAPED;
                        api::PutBe32(data.data(), 0, 0);
                    }
                    if (i + 1 == tx.blocks.size()) flags |= EXT_JTAG_LAST;
                    api::PutBe32(desc.data(), at, uint32_t(tx.blocks[i].first));
                    if (layout.flagsSize == 4)
                        api::PutBe32(desc.data(), at + layout.flagsAt, flags);
                    else
                        api::PutBe16(desc.data(), at + layout.flagsAt, uint16_t(flags));
                    if (layout.high) api::PutBe32(desc.data(), at + 8, uint32_t(tx.blocks[i].first >> 32));
                    if (Csum()) {
                        // The tag checksum covers the id and the block as logged.
                        uint8_t seq[4];
                        api::PutBe32(seq, 0, tid);
                        uint32_t c = VORN::Crc32c(VORN::Crc32c(m_seed, seq, 4), data.data(), data.size());
                        if (Incompat() & EXT_JINCOMPAT_CSUM_V3)
                            api::PutBe32(desc.data(), at + 12, c);
                        else
                            api::PutBe16(desc.data(), at + 4, uint16_t(c));
                    }
                    at += layout.size;
                    if (i == 0) {
                        std::memcpy(desc.data() + at, m_jsb.data() + EXT_JSB_UUID, 16);
                        at += 16;
                    }
                    WriteLog(pos + 1 + i, data);
                }
                SetTail(&desc);
                WriteLog(pos, desc);
                pos += 1 + tx.blocks.size();
            }
            if (tx.commit) {
                std::vector<uint8_t> commit = Header(2, tid);
                if (Csum()) api::PutBe32(commit.data(), 16, VORN::Crc32c(m_seed, commit.data(), commit.size()));
                WriteLog(pos++, commit);
            }
            ++tid;
        }
        // Whatever follows the log must not pass for a block of it.
        WriteLog(pos, std::vector<uint8_t>(m_blockSize, 0));
        api::PutBe32(m_jsb.data(), EXT_JSB_START, First());
        WriteSuper();
        SetRecover(m_image);
    }
    void WriteSuper() {
        if (Csum()) {
            api::PutBe32(m_jsb.data(), EXT_JSB_CHECKSUM, 0);
            api::PutBe32(m_jsb.data(), EXT_JSB_CHECKSUM, VORN::Crc32c(0xFFFFFFFFu, m_jsb.data(), 1024));
        }
        WriteAt(m_image, m_map[0] * m_blockSize, m_jsb);
    }
    void WriteLog(uint64_t position, const std::vector<uint8_t>& block) {
        WriteAt(m_image, m_map[position] * m_blockSize, block);
    }
    uint64_t LogBlock(uint64_t position) const { return m_map[position]; }

private:
    std::vector<uint8_t> Header(uint32_t type, uint32_t tid) const {
        std::vector<uint8_t> b(m_blockSize, 0);
        api::PutBe32(b.data(), 0, EXT_JOURNAL_MAGIC);
        api::PutBe32(b.data(), 4, type);
        api::PutBe32(b.data(), 8, tid);
        return b;
    }
    std::vector<uint8_t> RevokeBlock(uint32_t tid, const std::vector<uint64_t>& blocks) const {
        std::vector<uint8_t> b = Header(5, tid);
        const bool wide = Incompat() & EXT_JINCOMPAT_64BIT;
        uint32_t at = 16;
        for (uint64_t n : blocks) {
            if (wide) {
                api::PutBe32(b.data(), at, uint32_t(n >> 32));
                api::PutBe32(b.data(), at + 4, uint32_t(n));
            } else {
                api::PutBe32(b.data(), at, uint32_t(n));
            }
            at += wide ? 8 : 4;
        }
        api::PutBe32(b.data(), 12, at);
        SetTail(&b);
        return b;
    }
    void SetTail(std::vector<uint8_t>* b) const {
        if (!Csum()) return;
        api::PutBe32(b->data(), m_blockSize - 4, 0);
        api::PutBe32(b->data(), m_blockSize - 4, VORN::Crc32c(m_seed, b->data(), b->size()));
    }

    std::string m_image;
    std::vector<uint64_t> m_map;
    std::vector<uint8_t> m_jsb;
    uint32_t m_blockSize = 0;
    uint64_t m_total = 0;
    uint32_t m_seed = 0;
    bool m_ok = false;
};

std::vector<uint8_t> Pattern(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// Free blocks near the end of the volume that sleuthkit also sees free.
std::vector<uint64_t> FreeBlocks(const std::string& image, uint64_t total, size_t count) {
    const std::set<uint64_t> used = AllocatedBlocks(image);
    std::vector<uint64_t> out;
    for (uint64_t b = total - 1; b > total / 2 && out.size() < count; --b)
        if (!used.count(b)) out.push_back(b);
    return out;
}

struct Source {
    const char* name;
    bool ext4;
    uint32_t setIncompat, clearIncompat; // journal feature changes before the log is written
};

std::string SourceImage(const testsupport::TempDir& dir, const Source& s, const std::string& name) {
    const std::string img = dir / name;
    if (s.ext4) {
        static std::string sample;
        static testsupport::TempDir keep;
        if (sample.empty()) sample = ExtractExt4Sample(keep);
        if (sample.empty() || !CopyFile(sample, img)) return {};
    } else if (testsupport::HostSize(Ext3Fixture()) == ~0ull || !CopyFile(Ext3Fixture(), img)) {
        return {};
    }
    return img;
}

bool ChangeFeatures(const std::string& img, const Source& s) {
    LogBuilder b(img);
    if (!b.Ok()) return false;
    if (s.setIncompat || s.clearIncompat) {
        api::PutBe32(b.Super().data(), EXT_JSB_FEATURE_INCOMPAT, (b.Incompat() | s.setIncompat) & ~s.clearIncompat);
        if (b.Csum()) b.Super()[EXT_JSB_CHECKSUM_TYPE] = EXT_JCSUM_CRC32C;
        b.WriteSuper();
    }
    return true;
}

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
        EXPECT_EQ(j->TagsPerDescriptor(), (incompat & EXT_JINCOMPAT_CSUM_V3) ? (bs - 44) / 16 : (bs - 36) / 8);
        EXPECT_EQ(j->NextTransactionId(), api::GetBe32(j->SuperBlock(), EXT_JSB_SEQUENCE));
        EXPECT_EQ(m.info, 0u);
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
        const std::vector<uint64_t> free = FreeBlocks(ours, b.TotalBlocks(), 5);
        ASSERT_EQ(free.size(), 5u);
        const uint64_t A = free[0], B = free[1], C = free[2], D = free[3], E = free[4];
        std::map<uint64_t, std::vector<uint8_t>> before;
        for (uint64_t blk : free) before[blk] = ReadAt(ours, blk * bs, bs);
        std::vector<uint8_t> magicData = Pattern(bs, 9);
        api::PutBe32(magicData.data(), 0, EXT_JOURNAL_MAGIC);
        // The superblock's block with a new label.
        const uint64_t sbBlock = bs == 1024 ? 1 : 0;
        std::vector<uint8_t> sbCopy = ReadAt(ours, sbBlock * bs, bs);
        std::memcpy(sbCopy.data() + (1024 - sbBlock * bs) + EXT_SB_VOLUME_NAME, "REPLAYED\0\0\0\0\0\0\0\0", 16);
        SealSuper(sbCopy.data() + (1024 - sbBlock * bs));
        LogBuilder::Tx t1{{{A, Pattern(bs, 1)}, {B, Pattern(bs, 2)}, {C, magicData}}, {}, true};
        LogBuilder::Tx t2{{{A, Pattern(bs, 3)}, {D, Pattern(bs, 4)}, {sbBlock, sbCopy}}, {B}, true};
        LogBuilder::Tx t3{{{E, Pattern(bs, 5)}}, {}, false};
        b.Write({t1, t2, t3});
        const uint32_t seq = b.Sequence();
        const std::string kernel = dir / "kernel.img";
        ASSERT_TRUE(CopyFile(ours, kernel));

        {
            ImageDevice dev(ours, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            ASSERT_TRUE(m.Logged("Begin recovering from journal..."));
            ASSERT_NE(m.Sb()->Journal(), nullptr);
            EXPECT_TRUE(m.Sb()->Journal()->IsReady());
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
        EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_START), 0u);
        EXPECT_EQ(api::GetBe32(jsb.data(), EXT_JSB_SEQUENCE), seq + 3);
        if (b.Csum()) {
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
            ASSERT_TRUE(km.Ok());
        }
        for (uint64_t blk : {A, B, C, D, E})
            EXPECT_EQ(ReadAt(ours, blk * bs, bs), ReadAt(kernel, blk * bs, bs)) << "block " << blk;
        const uint64_t lines = KernelLogLines();
        KernelMount km(ours, dir / "mo", "ro");
        ASSERT_TRUE(km.Ok());
        std::string out;
        EXPECT_EQ(RunCommand("ls -la " + Quote(dir / "mo") + " > /dev/null", &out), 0);
        km.Unmount();
        EXPECT_TRUE(KernelErrors(km.Name(), lines).empty());
    }
}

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
    SetRecover(img);
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_FALSE(m.Logged("Begin recovering"));
    }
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
    b.Write({LogBuilder::Tx{{{target, Pattern(b.BlockSize(), 7)}}, {}, true}});
    const uint64_t before = Md5Blocks(img);
    ImageDevice dev(img, true);
    Mounted m(&dev, EXT_MOUNT_NO_REPLAY);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_TRUE(m.info & EXT_INFO_REPLAY_SKIPPED);
    EXPECT_TRUE(m.Logged("Replaying journal required, but not enabled"));
    EXPECT_TRUE(m.Volume()->IsReadOnly());
    m.Close();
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
    auto superField = [](uint32_t field, uint32_t value) {
        return [field, value](LogBuilder& b, uint64_t) {
            api::PutBe32(b.Super().data(), field, value);
            b.WriteSuper();
        };
    };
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
             b.Write({LogBuilder::Tx{{{b.TotalBlocks() + 5, Pattern(b.BlockSize(), 1)}}, {}, true}});
         },
         api::ERR_INCONSISTENT, false},
        {"high block word", true,
         [](LogBuilder& b, uint64_t t) {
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
        if (c.superDamaged) {
            EXPECT_EQ(Md5Blocks(img), before) << "nothing is written";
        }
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
