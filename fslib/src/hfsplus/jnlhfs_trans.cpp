// HFS+ journal transactions: the block sets of the open and the ended
// transactions, reads through them, and the flush that writes the ended
// blocks as one journal transaction, then home.
#include "hfsplus/jnlhfs_internal.h"

namespace VORN {

using namespace hfsjnl;

// Buffers metadata blocks in two trees keyed by home block number: m_current for the open
// transaction and m_pending for the ended ones. AddBlock copies data into m_current, the outermost
// EndTransaction merges that into m_pending, and Flush writes m_pending to the journal, commits it
// with the header, writes the blocks home and empties the journal. Reads look through both trees
// before the device. A failed write in Flush sets HFS_JNL_INVALID, after which blocks are neither
// taken nor served.
void JnlHfs::DiscardAll() {
    DiscardSet(&m_current, &m_currentCount);
    DiscardSet(&m_pending, &m_pendingCount);
    m_flags &= ~HFS_JNL_TRANSACTION_EMPTY;
}

void JnlHfs::BeginTransaction() {
    if (!(m_flags & HFS_JNL_ACTIVE) || (m_flags & HFS_JNL_INVALID)) return;
    // A transaction that carries blocks of an earlier one is not empty.
    if (m_nesting++ == 0 && !m_current) m_flags |= HFS_JNL_TRANSACTION_EMPTY;
}

// Copies whole blocks out of data, so the sector should begin a block and data must hold the
// sectors rounded up to blocks. The alternate volume header is the exception, with its 512 bytes.
api::status_t JnlHfs::AddBlock(const uint64_t* sector, const void* data, uint32_t sectors) {
    if (m_flags & HFS_JNL_INVALID) return HFS_JNL_ERR(api::ERR_INVALIDARG);
    if (!m_blhdr) return HFS_JNL_ERR(api::ERR_INVALIDARG);
    if (m_flags & HFS_JNL_TRANSACTION_EMPTY) {
        m_flags &= ~HFS_JNL_TRANSACTION_EMPTY;
        m_currentCount = 0;
        // The header write put off by FreshHeader happens here, before the first block joins.
        if (m_flags & HFS_JNL_WRITE_HEADER) {
            api::status_t st = WriteJournalHeader();
            if (!st) st = WriteInfoCleared();
            if (st) return st;
            m_flags &= ~(HFS_JNL_INVALID | HFS_JNL_WRITE_HEADER);
        }
    } else if (m_currentCount == 0) {
        // Neither marked empty nor holding blocks means that no transaction is open.
        return HFS_JNL_ERR(api::ERR_INVALIDARG);
    }
    // Makes room for a full-size transaction beforehand. Flush writes only m_pending, so the open
    // transaction is not split.
    if (m_currentCount + m_pendingCount + m_trBlocks >= m_journalBlocks) {
        api::status_t st = Flush();
        if (st) return st;
    }
    const uint32_t perBlock = m_blockSize / 512;
    const bool alternate = *sector == m_altSector;
    const uint32_t units = alternate ? 1 : (sectors + perBlock - 1) / perBlock;
    if (units >= m_trBlocks) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Transaction too big: %x > tr buffer %x blocks", units, m_trBlocks);
        // Returned before any block is copied and without invalidating the journal, so the open
        // transaction is as it was.
        return api::ERR_FS_TRANSTOOBIG;
    }
    if (units + m_currentCount + 1 >= m_journalBlocks) {
        if (m_log)
            m_log->Print(api::LOG_T, 6, "Transaction too big: %x + %x >= %x blocks", m_currentCount, units,
                         m_journalBlocks - 1);
        return api::ERR_FS_TRANSTOOBIG;
    }
    const auto* src = static_cast<const uint8_t*>(data);
    const uint64_t firstBlock = *sector / perBlock;
    for (uint32_t i = 0; i < units; i++) {
        const uint64_t number64 = firstBlock + i;
        if (number64 > 0xFFFFFFFFull) return HFS_JNL_ERR(api::ERR_INVALIDARG);
        const uint32_t number = uint32_t(number64);
        // A block added twice in one transaction is overwritten in place and counted once.
        Block* b = JnlFindBlock(m_current, number);
        if (!b) {
            b = m_pool.Take(m_blockSize);
            if (!b) return HFS_JNL_ERR(api::ERR_NOMEMORY);
            b->home = number;
            JnlInsertBlock(&m_current, b);
            m_currentCount++;
            if (alternate) std::memset(b->data, 0, m_blockSize);
        }
        // With eight sectors per block, sector 2046 lands at 6 * 512 = 3072 inside its block.
        if (alternate) std::memcpy(b->data + (*sector % perBlock) * 512, src, 512);
        else std::memcpy(b->data, src + uint64_t(i) * m_blockSize, m_blockSize);
    }
    return api::OK;
}

// The newest copy wins: the open transaction, then the ended ones, then the device. Except for the
// alternate volume header, the buffer must hold the sectors rounded up to whole blocks.
api::status_t JnlHfs::ReadBlock(const uint64_t* sector, void* buffer, uint32_t sectors) {
    if (m_flags & HFS_JNL_INVALID) return HFS_JNL_ERR(api::ERR_INVALIDARG);
    const uint32_t perBlock = m_blockSize / 512;
    auto* out = static_cast<uint8_t*>(buffer);
    if (*sector == m_altSector) {
        const uint32_t number = uint32_t(*sector / perBlock);
        Block* b = JnlFindBlock(m_current, number);
        if (!b) b = JnlFindBlock(m_pending, number);
        if (b) {
            std::memcpy(out, b->data + (*sector % perBlock) * 512, 512);
            return api::OK;
        }
        const uint64_t off = *sector * 512;
        api::status_t st = m_dev->ReadBytes(&off, out, 512, 0);
        return st ? API_ERR(m_log, st) : api::OK;
    }
    const uint32_t blocks = (sectors + perBlock - 1) / perBlock;
    const uint64_t firstBlock = *sector / perBlock;
    for (uint32_t i = 0; i < blocks; i++) {
        const uint32_t number = uint32_t(firstBlock + i);
        Block* b = JnlFindBlock(m_current, number);
        if (!b) b = JnlFindBlock(m_pending, number);
        uint8_t* dst = out + uint64_t(i) * m_blockSize;
        if (b) {
            std::memcpy(dst, b->data, m_blockSize);
            continue;
        }
        const uint64_t off = uint64_t(number) * m_blockSize;
        api::status_t st = m_dev->ReadBytes(&off, dst, m_blockSize, 0);
        if (st) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Equal start and end mean an empty journal, not a full one. With size 0x8000, base 0x1000, start
// 0x6000 and end 0x3000 the live part wraps and 0x3000 bytes are free, three blocks of 4096.
uint64_t JnlHfs::FreeJournalBlocks() const {
    const uint64_t s = m_header.start, e = m_header.end, size = m_header.size, base = m_header.jhdrSize;
    uint64_t bytes;
    if (s < e) bytes = size - base - (e - s);
    else if (s > e) bytes = s - e;
    else bytes = size - base;
    uint64_t blocks = bytes / m_blockSize;
    return blocks < m_journalBlocks ? blocks : m_journalBlocks;
}

api::status_t JnlHfs::EndTransaction() {
    if (m_flags & HFS_JNL_INVALID) {
        DiscardAll();
        return api::OK;
    }
    // An inner end only lowers the nesting; its blocks wait for the outermost one.
    if (m_nesting > 0 && --m_nesting > 0) return api::OK;
    if (m_flags & HFS_JNL_TRANSACTION_EMPTY) {
        m_flags &= ~HFS_JNL_TRANSACTION_EMPTY;
        m_nesting = 0;
        return api::OK;
    }
    if (!m_current) return HFS_JNL_ERR(api::ERR_INVALIDARG);
    while (m_current) {
        Block* b = JnlBlockOf(CRbTree::First(m_current));
        // The block must leave m_current before it is linked into m_pending, as both trees use the
        // same rb member.
        CRbTree::Erase(&b->rb, &m_current);
        Block* old = JnlFindBlock(m_pending, b->home);
        if (old) {
            // The newer data replaces the pending copy, which keeps one block per home number and
            // leaves m_pendingCount unchanged.
            std::memcpy(old->data, b->data, m_blockSize);
            m_pool.Give(b, SpareLimit());
        } else {
            JnlInsertBlock(&m_pending, b);
            m_pendingCount++;
        }
    }
    m_currentCount = 0;
    // Two list headers are allowed for: at two blocks each, 60 pending blocks need 64 free ones.
    if (FreeJournalBlocks() < uint64_t(m_pendingCount) + m_blhdrBlocks * 2) {
        api::status_t st = Flush();
        if (st) return st;
    }
    return api::OK;
}

// Only the outermost abort drops the open blocks; an inner one just lowers the nesting. Blocks of
// ended transactions stay in m_pending.
api::status_t JnlHfs::AbortTransaction() {
    if (m_flags & HFS_JNL_INVALID) return api::OK;
    if (m_nesting > 0 && --m_nesting > 0) return api::OK;
    if (m_flags & HFS_JNL_TRANSACTION_EMPTY) {
        m_flags &= ~HFS_JNL_TRANSACTION_EMPTY;
        return api::OK;
    }
    DiscardSet(&m_current, &m_currentCount);
    return api::OK;
}

// Carried blocks are committed only by a later end, after the rest of the
// metadata has joined them; a close drops them with the other uncommitted ones.
void JnlHfs::CarryTransaction() {
    if (m_flags & HFS_JNL_INVALID) return;
    if (m_nesting > 0 && --m_nesting > 0) return;
    // m_current is kept, so the next BeginTransaction finds it filled and does not mark the
    // transaction empty.
    m_flags &= ~HFS_JNL_TRANSACTION_EMPTY;
}

api::status_t JnlHfs::Flush() {
    // An invalid journal answers so even with nothing pending: the header on
    // the device may still name a transaction, which the next mount replays
    // over whatever a caller then writes past the journal.
    if (m_flags & HFS_JNL_INVALID) return HFS_JNL_ERR(api::ERR_INVALIDARG);
    if (!m_pending) return api::OK;
    auto fail = [&](api::status_t st) {
        m_flags |= HFS_JNL_INVALID;
        return API_ERR(m_log, st);
    };
    const uint32_t maxBlocks = m_blhdrSize / 16 - 1;
    uint32_t offset = uint32_t(m_header.end);
    bool firstList = true;
    RbNode* next = CRbTree::First(m_pending);
    while (next) {
        // One block list: runs of consecutive blocks, one entry each.
        std::memset(m_blhdr, 0, m_blhdrSize);
        uint32_t entries = 0, used = m_blhdrSize;
        RbNode* listStart = next;
        // An 8192-byte list header gives a maxBlocks of 511 and so at most 510 entries, at which
        // point the 0xFF fill below has length zero.
        while (next && entries < maxBlocks - 1) {
            Block* b = JnlBlockOf(next);
            uint32_t run = 1;
            RbNode* n = CRbTree::Next(next);
            uint32_t c = JnlChecksumRun(0, b->data, m_blockSize);
            // Homes 10, 11, 12 and 20 give two entries, one of three blocks and one of a single
            // block. The checksum runs on across the whole run, just as Replay computes it.
            while (n && JnlBlockOf(n)->home == b->home + run) {
                c = JnlChecksumRun(c, JnlBlockOf(n)->data, m_blockSize);
                run++;
                n = CRbTree::Next(n);
            }
            JnlEncodeEntry(m_blhdr, entries + 1, {b->home, run * m_blockSize, ~c});
            used += run * m_blockSize;
            entries++;
            next = n;
        }
        // The value 3 on the first list shows Replay where a transaction starts; the low bit says
        // that the entries carry checksums.
        JnlBlockList list{uint16_t(maxBlocks), uint16_t(entries + 1), used, 0, firstList ? 3u : 1u, m_header.sequence};
        JnlEncodeBlockList(m_blhdr, &list);
        m_header.sequence = (m_header.sequence + 1) % 0x1000000;
        std::memset(m_blhdr + 16 * (entries + 2), 0xFF, m_blhdrSize - 16 * (entries + 2));
        api::status_t st = ReadWrite(offset, m_blhdr, m_blhdrSize, false, &offset);
        if (st) return fail(st);
        // The data follows in the order of the entries, since Replay finds each run only by adding
        // up the sizes before it.
        for (RbNode* n = listStart; n != next; n = CRbTree::Next(n)) {
            st = ReadWrite(offset, JnlBlockOf(n)->data, m_blockSize, false, &offset);
            if (st) return fail(st);
        }
        firstList = false;
    }
    m_header.end = offset;
    // The header makes the transaction replayable: data it names that went
    // straight to the device must be on the medium first.
    if (m_directUnflushed) {
        if (api::status_t st = m_dev->Flush()) return fail(st);
        m_directUnflushed = false;
    }
    api::status_t st = WriteJournalHeader();
    // WriteJournalHeader has already set HFS_JNL_INVALID, so fail is not needed.
    if (st) return st;
    m_commitCount++;
    // The header must reach the medium before the first home write, or a half-written home block
    // could not be restored from the journal.
    st = m_dev->Flush();
    if (st) return fail(st);
    m_bytesWritten += uint64_t(m_pendingCount) * m_blockSize;
    m_flushCount++;

    // Home. A failed home write leaves the transaction in the journal for
    // the next mount to replay, and stops journaling for this one.
    api::status_t homeError = api::OK;
    const uint64_t altEnd = m_altSector * 512 + 512;
    while (m_pending) {
        Block* b = JnlBlockOf(CRbTree::First(m_pending));
        CRbTree::Erase(&b->rb, &m_pending);
        const uint64_t off = uint64_t(b->home) * m_blockSize;
        uint64_t len = m_blockSize;
        // On a volume of 1048576 bytes with 4096-byte blocks, altEnd is 1048064 and block 255
        // starts at 1044480, so only 3584 bytes are written.
        if (off < altEnd && off + len > altEnd) len = altEnd - off;
        if (off < altEnd) {
            st = m_dev->WriteBytes(&off, b->data, len, 0);
            if (st && !homeError) homeError = st;
        }
        m_pool.Give(b, SpareLimit());
    }
    m_pendingCount = 0;
    if (homeError) return fail(homeError);
    // The home blocks reach the medium before the journal lets them go.
    st = m_dev->Flush();
    if (st) return fail(st);
    // Everything is home, so the journal becomes empty and the next flush starts right behind the
    // header block.
    m_header.start = m_header.end = m_blockSize;
    return WriteJournalHeader();
}

} // namespace VORN
