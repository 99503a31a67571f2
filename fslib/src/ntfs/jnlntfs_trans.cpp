// NTFS own journal transactions: the open and committed block sets, reads
// through them, the commit and the flush that writes the committed blocks as
// one journal transaction, then home.
#include "fslib/ntfs.h"
#include "ntfs/jnlntfs_internal.h"

namespace VORN {

using namespace ntfsjnl;

// Collects a transaction's metadata writes in memory as whole blocks keyed by their home offset
// and passes them through the journal before they go home. WriteBlock fills the open set after
// Begin, and the outermost Commit merges that set into the committed one, where a newer version of
// a block replaces the older. Flush writes the committed set as block lists into the free part of
// the journal, advances the header, writes the blocks home and empties the journal. Read prefers
// open blocks, then committed ones, then the device. NTFS_JNL_INVALID in the shared state word
// makes writes and reads fail.
void JnlNtfs::FreeBlocks() { Discard(&m_open, &m_openCount); }

// The journal is a ring with its header in the first jhdrSize bytes. Equal start and end mean
// empty, not full, which is why Flush refuses to fill the free part to its last byte. With size
// 0x10000, header 0x1000, start 0x1000 and end 0x4000 the result is 0x10000 - 0x3000 - 0x1000 =
// 0xC000.
uint64_t JnlNtfs::FreeBytes() const {
    const uint64_t s = m_header.start, e = m_header.end, size = m_header.size, base = m_header.jhdrSize;
    if (s < e) return size - (e - s) - base;
    if (s > e) return s - e;
    return size - base;
}

// Journal blocks taken by the block list headers of a flush of n blocks
// (every block its own entry at worst).
uint32_t JnlNtfs::ListBlocks(uint32_t n) const {
    // Two slots of a list are not available for blocks, which matches Flush, where entries run
    // from 1 to maxBlocks - 1. With 256 slots perList is 254, so 255 blocks need two lists. The
    // fallback of 1 keeps the division below away from zero.
    const uint32_t perList = m_blhdrSize / JNL_ENTRY_BYTES >= 3 ? m_blhdrSize / JNL_ENTRY_BYTES - 2 : 1;
    const uint64_t lists = (uint64_t{n} + perList - 1) / perList;
    return static_cast<uint32_t>(lists * (m_blhdrSize / m_blockSize));
}

api::status_t JnlNtfs::EmptyArea() {
    // With a host, resetting the log is its job; the 0xFF fill below is for an area written
    // directly through the device.
    if (m_host) return m_host->ResetLogFile(nullptr);
    uint8_t* ones = static_cast<uint8_t*>(m_mm->Alloc(kMaxTransfer, 0));
    if (!ones) return NTFS_JNL_ERR(api::ERR_NOMEMORY);
    std::memset(ones, 0xFF, kMaxTransfer);
    api::status_t st = api::OK;
    for (uint64_t done = 0; done < m_areaSize && !st;) {
        const uint64_t piece = m_areaSize - done < kMaxTransfer ? m_areaSize - done : kMaxTransfer;
        const uint64_t at = m_areaOffset + done;
        st = m_dev->WriteBytes(&at, ones, piece, 0);
        done += piece;
    }
    m_mm->Free(ones);
    return st ? API_ERR(m_log, st) : api::OK;
}

// Transactions nest by counting, and just the outermost Begin marks the transaction as still
// empty. While the journal is inactive or invalid the count is left alone.
void JnlNtfs::Begin() {
    if (!(*m_state & NTFS_JNL_ACTIVE) || (*m_state & NTFS_JNL_INVALID)) return;
    if (m_nesting++ == 0) *m_state |= NTFS_JNL_TR_EMPTY;
}

api::status_t JnlNtfs::WriteBlock(uint64_t offset, const void* buffer, uint32_t length) {
    if (*m_state & NTFS_JNL_INVALID) return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    const uint32_t B = m_blockSize;
    // An empty write is sized as one byte so that last cannot fall below first. With 4096-byte
    // blocks, offset 4000 and length 200 touch blocks 0 and 1, so n is 2.
    const uint64_t first = offset / B, last = (offset + (length ? length : 1) - 1) / B;
    const uint64_t n = last - first + 1;
    // A write refused as too big leaves the transaction as it was.
    if (n >= m_trBlocks) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Transaction too big: %x > tr buffer %x blocks", length, m_trBlocks);
        return NTFS_JNL_ERR(api::ERR_NOTRECOGNIZED);
    }
    // The open set must fit the journal together with its list headers, since it is later flushed
    // as a whole. Blocks already open are counted again here, so the estimate errs on the high
    // side.
    const uint64_t after = n + m_openCount + 1;
    if (after + ListBlocks(static_cast<uint32_t>(after)) >= m_blocks) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Transaction too big: %x + %x >= %x blocks", m_openCount, length, m_blocks - 1);
        return NTFS_JNL_ERR(api::ERR_NOTRECOGNIZED);
    }
    if (*m_state & NTFS_JNL_TR_EMPTY) {
        *m_state &= ~NTFS_JNL_TR_EMPTY;
        if (*m_state & NTFS_JNL_HEADER_NEW) {
            // The first journaled write: the old log goes and the header
            // comes, both straight to the device.
            *m_state &= ~NTFS_JNL_ACTIVE;
            // NTFS_JNL_ACTIVE is off during these two calls and comes back on even when they fail.
            api::status_t st = EmptyArea();
            if (!st) st = WriteJnlHeader(0);
            *m_state |= NTFS_JNL_ACTIVE;
            if (st) {
                // The update has begun in memory: the rest of it must not
                // reach the disk around the journal.
                *m_state |= NTFS_JNL_INVALID;
                return API_ERR(m_log, st);
            }
            *m_state &= ~(NTFS_JNL_HEADER_NEW | NTFS_JNL_INVALID);
        }
    } else if (!m_openCount) {
        // Neither the empty mark nor an open block is present, so no transaction has been begun.
        return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    }
    // Room is kept for the open blocks, the committed ones and a further full transaction buffer.
    // When that no longer fits, the committed set is flushed now, before this write changes
    // anything; the open set is not touched by that.
    const uint64_t held = uint64_t{m_openCount} + m_committedCount + m_trBlocks;
    if (m_committedCount && held + ListBlocks(static_cast<uint32_t>(held)) + 1 >= m_blocks) {
        if (api::status_t st = Flush()) return st;
    }
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint64_t pos = offset;
    uint32_t left = length;
    while (left) {
        const uint64_t home = pos / B * B;
        const uint32_t in = static_cast<uint32_t>(pos - home);
        const uint32_t piece = B - in < left ? B - in : left;
        Block* b = JnlFindBlock(m_open, home);
        // The first touch of a block in this transaction makes a private copy, so dropping the
        // open set later leaves the committed version as it was.
        if (!b) {
            b = m_pool.Take(m_blockSize);
            if (!b) return NTFS_JNL_ERR(api::ERR_NOMEMORY);
            b->home = home;
            // A partly written block needs its remaining bytes first, from the committed copy if
            // there is one because the device may still hold older data. A whole-block write
            // overwrites everything and skips the read.
            if (piece != B) {
                if (Block* c = JnlFindBlock(m_committed, home)) {
                    std::memcpy(b->data, c->data, B);
                } else if (api::status_t st = m_dev->ReadBytes(&home, b->data, B, 0)) {
                    m_pool.Give(b, m_blocks);
                    return API_ERR(m_log, st);
                }
            }
            JnlInsertBlock(&m_open, b);
            m_openCount++;
        }
        // A null buffer stands for zeros over the given range.
        if (src) std::memcpy(b->data + in, src, piece);
        else std::memset(b->data + in, 0, piece);
        if (src) src += piece;
        pos += piece;
        left -= piece;
    }
    return api::OK;
}

api::status_t JnlNtfs::Read(uint64_t offset, void* buffer, uint32_t length) {
    if (*m_state & NTFS_JNL_INVALID) return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    const uint32_t B = m_blockSize;
    auto* out = static_cast<uint8_t*>(buffer);
    // Bytes not held by the journal are read from the device in one piece
    // per run of such blocks.
    uint64_t runStart = offset;
    uint8_t* runOut = out;
    uint32_t runLength = 0;
    auto readRun = [&]() -> api::status_t {
        // Resetting runLength below also makes the closing call harmless when the last block came
        // from memory.
        if (!runLength) return api::OK;
        api::status_t st = m_dev->ReadBytes(&runStart, runOut, runLength, 0);
        runLength = 0;
        return st ? API_ERR(m_log, st) : api::OK;
    };
    uint64_t pos = offset;
    uint32_t left = length;
    while (left) {
        const uint64_t home = pos / B * B;
        const uint32_t in = static_cast<uint32_t>(pos - home);
        const uint32_t piece = B - in < left ? B - in : left;
        // The open set is searched first because it holds the newest version. If only block 2 of
        // blocks 0 to 3 is held, the device is read for 0 and 1 together, block 2 is copied, and
        // block 3 is read at the end.
        Block* b = JnlFindBlock(m_open, home);
        if (!b) b = JnlFindBlock(m_committed, home);
        if (b) {
            if (api::status_t st = readRun()) return st;
            std::memcpy(out, b->data + in, piece);
        } else {
            if (!runLength) {
                runStart = pos;
                runOut = out;
            }
            runLength += piece;
        }
        out += piece;
        pos += piece;
        left -= piece;
    }
    return readRun();
}

api::status_t JnlNtfs::Commit() {
    if (*m_state & NTFS_JNL_INVALID) {
        // After a failure the changes cannot be journaled any more, so they are dropped and the
        // caller still gets OK.
        Discard(&m_open, &m_openCount);
        *m_state &= ~NTFS_JNL_TR_EMPTY;
        return api::OK;
    }
    if (!m_nesting) return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    // An inner level just counts down; its blocks stay open until the outermost Commit.
    if (m_nesting-- > 1) return api::OK;
    if (*m_state & NTFS_JNL_TR_EMPTY) {
        *m_state &= ~NTFS_JNL_TR_EMPTY;
        m_nesting = 0;
        return api::OK;
    }
    if (!m_openCount) return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    while (m_open) {
        Block* b = JnlBlockOf(m_open);
        // The node leaves the open tree before it enters the committed one, since both trees link
        // through the same rb member.
        CRbTree::Erase(&b->rb, &m_open);
        if (Block* c = JnlFindBlock(m_committed, b->home)) {
            // The newer buffer wins; the older one is spare.
            uint8_t* newer = b->data;
            b->data = c->data;
            c->data = newer;
            m_pool.Give(b, m_blocks);
        } else {
            JnlInsertBlock(&m_committed, b);
            m_committedCount++;
        }
    }
    m_openCount = 0;
    uint64_t room = FreeBytes() / m_blockSize;
    if (room > m_blocks) room = m_blocks;
    if (uint64_t{m_committedCount} + ListBlocks(m_committedCount) + 1 > room) return Flush();
    return api::OK;
}

api::status_t JnlNtfs::EndTransaction() {
    if (*m_state & NTFS_JNL_INVALID) return api::OK;
    // A completed outermost Commit has already brought the count to zero, which makes this call do
    // nothing. Reaching zero here instead means the transaction was not committed, and its open
    // blocks are dropped.
    if (m_nesting && --m_nesting == 0) {
        if (*m_state & NTFS_JNL_TR_EMPTY) *m_state &= ~NTFS_JNL_TR_EMPTY;
        else Discard(&m_open, &m_openCount);
    }
    return api::OK;
}

api::status_t JnlNtfs::Flush() {
    if (!m_committedCount) return api::OK;
    if ((*m_state & NTFS_JNL_INVALID) || !m_trBuffer) return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    const uint32_t B = m_blockSize;
    // One flush stays inside the free part of the journal: it must never
    // wrap onto its own start.
    const uint64_t need = (uint64_t{m_committedCount} + ListBlocks(m_committedCount)) * B;
    if (need >= FreeBytes()) return NTFS_JNL_ERR(api::ERR_FS_TRANSTOOBIG);
    auto fail = [&](api::status_t st) {
        *m_state |= NTFS_JNL_INVALID;
        return API_ERR(m_log, st);
    };
    uint32_t w = static_cast<uint32_t>(m_header.end);
    if (m_log) m_log->Print(api::LOG_D1, 8, "Flush journal (%u): %x blocks", m_flushes, m_committedCount);
    m_flushes++;
    const uint32_t maxBlocks = m_blhdrSize / JNL_ENTRY_BYTES - 1;
    uint32_t flags = JNL_BL_CHECKSUMS | JNL_BL_FIRST;
    RbNode* next = CRbTree::First(m_committed);
    while (next) {
        RbNode* listStart = next;
        // Entry numbers start at 1, and used starts with the list header itself, so it ends as the
        // length of header plus blocks.
        uint32_t entries = 1, used = m_blhdrSize;
        while (next && entries < maxBlocks) {
            Block* b = JnlBlockOf(next);
            uint32_t c = JnlChecksumRun(0, b->data, B), size = B;
            RbNode* n = CRbTree::Next(next);
            // Blocks with adjacent homes share one entry and one running checksum. With 4096-byte
            // blocks, homes 0x5000, 0x6000 and 0x9000 give two entries: block 5 with 8192 bytes
            // and block 9 with 4096.
            while (n && JnlBlockOf(n)->home == b->home + size) {
                c = JnlChecksumRun(c, JnlBlockOf(n)->data, B);
                size += B;
                n = CRbTree::Next(n);
            }
            JnlEncodeEntry(m_trBuffer, entries, {b->home / B, size, ~c});
            used += size;
            entries++;
            next = n;
        }
        JnlBlockList list{static_cast<uint16_t>(maxBlocks), static_cast<uint16_t>(entries), used, 0, flags,
                          m_header.sequence};
        JnlEncodeBlockList(m_trBuffer, &list);
        m_header.sequence = (m_header.sequence + 1) & kSeqMask;
        // The transfer buffer is reused for each list, so the unused tail is overwritten to keep
        // entries of a longer earlier list out of the journal.
        std::memset(m_trBuffer + JNL_ENTRY_BYTES * (entries + 1), 0xFF,
                    m_blhdrSize - JNL_ENTRY_BYTES * (entries + 1));
        if (api::status_t st = ReadWriteWrapped(w, m_trBuffer, m_blhdrSize, 0, &w)) return fail(st);
        flags = JNL_BL_CHECKSUMS;
        // Block data follows its list in the order of the entries, so walking the same stretch of
        // the tree again keeps the two in step.
        for (RbNode* n = listStart; n != next; n = CRbTree::Next(n))
            if (api::status_t st = ReadWriteWrapped(w, JnlBlockOf(n)->data, B, 0, &w)) return fail(st);
    }
    // The transaction is on the medium before its header says so, and the
    // header before any block goes home.
    if (api::status_t st = m_dev->Flush()) return fail(st);
    m_header.end = w;
    if (api::status_t st = WriteJnlHeader(0)) return st;
    if (api::status_t st = m_dev->Flush()) return fail(st);
    if (m_log) m_log->Print(api::LOG_D1, 8, "\x05jnlntfs+");
    m_written += m_committedCount;
    // Home. A failed home write keeps the journal as it is for the next
    // mount's replay and stops journaling for this one.
    api::status_t homeError = api::OK;
    while (m_committed) {
        Block* b = JnlBlockOf(CRbTree::First(m_committed));
        CRbTree::Erase(&b->rb, &m_committed);
        // After the first error the remaining blocks are no longer written, but they still go back
        // to the pool.
        if (!homeError) homeError = m_dev->WriteBytes(&b->home, b->data, B, 0);
        m_pool.Give(b, m_blocks);
    }
    m_committedCount = 0;
    if (homeError) return fail(homeError);
    // The home blocks must be on the medium before the header calls the journal empty; otherwise a
    // crash in between could lose them with nothing left to replay.
    if (api::status_t st = m_dev->Flush()) return fail(st);
    m_header.start = m_header.end = B;
    if (api::status_t st = WriteJnlHeader(0)) return st;
    if (m_log) m_log->Print(api::LOG_D1, 8, "\x05-jnlntfs");
    return api::OK;
}

} // namespace VORN
