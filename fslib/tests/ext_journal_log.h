// JBD2 logs written straight into the journal of an ext image, for tests
// of the replay at mount and of the checker's recovery: the journal's
// blocks are found through its inode, descriptor tags, escaped data, revoke
// and commit blocks are laid out as the kernel writes them, with the
// checksums the journal's features ask for.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "ext_test_util.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"

namespace exttest {

using namespace VORN::ExtFS2;

inline std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, bytes.data(), size, off_t(offset)) != ssize_t(size)) bytes.clear();
    if (fd >= 0) ::close(fd);
    return bytes;
}
inline void WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
    ::close(fd);
}

// The superblock checksum of a metadata_csum volume after a change (sb: the
// 1024 bytes of the superblock).
inline void SealSuper(uint8_t* sb) {
    if (!(ExtGet<uint32_t>(sb, EXT_SB_FEATURE_RO_COMPAT) & EXT_RO_COMPAT_METADATA_CSUM)) return;
    ExtPut<uint32_t>(sb, EXT_SB_CHECKSUM, VORN::Crc32c(0xFFFFFFFFu, sb, EXT_SB_CHECKSUM));
}
inline void SetRecover(const std::string& image) {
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
    // The older commit checksum: CRC-32 (MSB first) over a transaction's descriptor and data blocks.
    bool Crc32Commits() const {
        return !Csum() && (api::GetBe32(m_jsb.data(), EXT_JSB_FEATURE_COMPAT) & EXT_JCOMPAT_CHECKSUM);
    }
    std::vector<uint8_t>& Super() { return m_jsb; }

    // One transaction: data blocks (target, contents), revoked blocks, and a commit unless torn.
    struct Tx {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
        std::vector<uint64_t> revoked;
        bool commit = true;
        bool badChecksum = false; // a commit checksum (CRC-32 journals) that does not match
    };

    // Lays the transactions out from s_first with ids from s_sequence and
    // marks the log in use and the volume in need of recovery.
    void Write(const std::vector<Tx>& txs) {
        uint64_t pos = First();
        uint32_t tid = Sequence();
        uint32_t crc = 0xFFFFFFFFu; // of the transaction's descriptor and data blocks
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
                if (Crc32Commits()) {
                    crc = VORN::Crc32Msb(crc, desc.data(), desc.size());
                    for (size_t i = 0; i < tx.blocks.size(); ++i) {
                        std::vector<uint8_t> data = ReadAt(m_image, m_map[pos + 1 + i] * m_blockSize, m_blockSize);
                        crc = VORN::Crc32Msb(crc, data.data(), data.size());
                    }
                }
                pos += 1 + tx.blocks.size();
            }
            if (tx.commit) {
                std::vector<uint8_t> commit = Header(2, tid);
                if (Csum()) api::PutBe32(commit.data(), 16, VORN::Crc32c(m_seed, commit.data(), commit.size()));
                if (Crc32Commits()) {
                    commit[12] = 1; // CRC-32
                    commit[13] = 4;
                    api::PutBe32(commit.data(), 16, tx.badChecksum ? ~crc : crc);
                }
                crc = 0xFFFFFFFFu;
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

// The volume blocks the committed transactions of an image's log name in
// their tags, whether revoked or not (32-bit tags; the log read from its
// start by sequence, as a replay reads it).
inline std::set<uint64_t> LoggedBlocks(const std::string& image) {
    std::set<uint64_t> out;
    LogBuilder b(image);
    if (!b.Ok()) return out;
    const uint8_t* jsb = b.Super().data();
    const uint32_t bs = b.BlockSize(), first = api::GetBe32(jsb, EXT_JSB_FIRST);
    const uint32_t last = api::GetBe32(jsb, EXT_JSB_MAXLEN);
    uint32_t pos = api::GetBe32(jsb, EXT_JSB_START), tid = api::GetBe32(jsb, EXT_JSB_SEQUENCE);
    if (!pos || first >= last) return out;
    std::set<uint64_t> pending;
    const auto step = [&](uint32_t p) { return p + 1 >= last ? first : p + 1; };
    for (uint32_t reads = 0; reads < 2 * last; ++reads) {
        const std::vector<uint8_t> blk = ReadAt(image, b.LogBlock(pos) * bs, bs);
        if (blk.size() != bs || api::GetBe32(blk.data(), 0) != EXT_JOURNAL_MAGIC || api::GetBe32(blk.data(), 8) != tid)
            break;
        const uint32_t type = api::GetBe32(blk.data(), 4);
        pos = step(pos);
        if (type == EXT_JBLOCK_DESCRIPTOR) {
            for (uint32_t at = 12; at + 8 <= bs;) {
                const uint32_t flags = api::GetBe32(blk.data(), at + 4);
                pending.insert(api::GetBe32(blk.data(), at));
                pos = step(pos);
                at += 8 + ((flags & EXT_JTAG_SAME_UUID) ? 0 : 16);
                if (flags & EXT_JTAG_LAST) break;
            }
        } else if (type == EXT_JBLOCK_COMMIT) {
            out.insert(pending.begin(), pending.end());
            pending.clear();
            ++tid;
        } else if (type != EXT_JBLOCK_REVOKE) {
            break;
        }
    }
    return out;
}

inline std::vector<uint8_t> Pattern(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return b;
}

} // namespace exttest
