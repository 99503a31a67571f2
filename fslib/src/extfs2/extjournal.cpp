// The journal at mount: the journal superblock is read and checked, the log
// is scanned from its oldest transaction for the last one whose commit
// block is there, and the blocks those transactions logged (less the
// revoked ones) are written home before the log is marked empty.
#include "api/byteorder.h"
#include "fslib/extjournal.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "fslib/extjtransaction.h"
#include "fslib/extsuper.h"

namespace VORN::ExtFS2 {

namespace {

// Transaction ids wrap at 32 bits: a is after b when their difference is positive.
bool TidAfter(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

} // namespace

// Gives tag size, flags offset, flags width and whether a high block half exists. Checksum v3 is
// tested first because its 16-byte tag is the same with or without the 64-bit feature. Otherwise
// 64-bit with checksum v2 gives 12 + 2 = 14 bytes, and a journal with neither gives 8.
ExtJournalTagLayout ExtJournalTagLayout::Of(uint32_t incompat) {
    if (incompat & EXT_JINCOMPAT_CSUM_V3) return {16, 4, 4, true};
    // Checksum v2 journals carry two more bytes in every tag.
    const uint32_t extra = (incompat & EXT_JINCOMPAT_CSUM_V2) ? 2 : 0;
    if (incompat & EXT_JINCOMPAT_64BIT) return {12 + extra, 6, 2, true};
    return {8 + extra, 6, 2, false};
}

// Returns how many tags the block holds, even when that is more than max; just the first max are
// stored. With tags null it purely counts, which is how CountDescriptorBlocks uses it.
uint32_t ExtParseDescriptorTags(const uint8_t* block, uint32_t blockSize, uint32_t incompat, ExtJournalTag* tags,
                                uint32_t max) {
    const ExtJournalTagLayout layout = ExtJournalTagLayout::Of(incompat);
    // Checksummed journals end the block with a 4-byte tail.
    uint32_t end = blockSize;
    if (incompat & (EXT_JINCOMPAT_CSUM_V2 | EXT_JINCOMPAT_CSUM_V3)) end -= 4;
    // Tags start after the 12-byte header of magic, block type and transaction id.
    uint32_t at = 12, count = 0;
    while (at + layout.size <= end) {
        // The flags are a 32-bit word in v3 tags and a 16-bit one otherwise, so reading the wrong
        // width would lose the LAST and SAME_UUID bits.
        const uint32_t flags = layout.flagsSize == 4 ? api::GetBe32(block, at + layout.flagsAt)
                                                     : api::GetBe16(block, at + layout.flagsAt);
        if (tags && count < max)
            tags[count] = {api::GetBe32(block, at), layout.high ? api::GetBe32(block, at + 8) : 0, flags};
        ++count;
        // A tag without SAME_UUID is followed by a 16-byte UUID. With 8-byte tags, a first tag at
        // 12 without the flag puts the next at 12 + 8 + 16 = 36, and one with the flag there puts
        // the following at 44.
        at += layout.size + ((flags & EXT_JTAG_SAME_UUID) ? 0 : 16);
        if (flags & EXT_JTAG_LAST) break;
    }
    return count;
}

CExtJournal::~CExtJournal() { Close(); }

// Returns the object to its unloaded state; Load calls it too before filling the object again.
// Committed transactions must be flushed while the inode and the journal superblock are still
// held, and a failure there can just be logged. An open transaction is passed over by the flush,
// and the loop below destroys it with whatever it still holds in memory.
void CExtJournal::Close() {
    // Committed transactions still held reach the log before the inode goes.
    if (m_loaded && m_ready && m_txns)
        if (api::status_t st = FlushCommitted()) (void)API_ERR(m_log, st);
    while (CExtJTransaction* t = m_txns) {
        m_txns = t->next;
        t->Destroy();
    }
    m_txnCount = 0;
    m_open = 0;
    FreeRevokes();
    if (m_inode) m_inode->Release();
    m_inode = nullptr;
    if (m_jsb) m_memMgr->Free(m_jsb);
    if (m_block) m_memMgr->Free(m_block);
    // The pointers are cleared so that a second Close, from Load or the destructor, frees nothing
    // twice.
    m_jsb = nullptr;
    m_block = nullptr;
    m_loaded = 0;
    m_ready = 0;
}

// Capacities go to zero with the pointers, so the next AddRevoke allocates a new table instead of
// writing into a freed one.
void CExtJournal::FreeRevokes() {
    if (m_revokes) m_memMgr->Free(m_revokes);
    if (m_staged) m_memMgr->Free(m_staged);
    m_revokes = m_staged = nullptr;
    m_revokeCount = m_revokeCapacity = m_stagedCount = m_stagedCapacity = 0;
}

// --- loading -------------------------------------------------------------------------------------

api::status_t CExtJournal::Load(CExtSuperBlock* sb, uint32_t* flags) {
    if (!sb) return api::ERR_INVALIDARG;
    // This also clears m_loaded and m_ready, so a Load that returns early leaves a journal that
    // refuses both Replay and StartTransaction. What was acquired until then is released by the
    // next Close.
    Close();
    m_superBlock = sb;
    m_log = sb->GetLog();
    if (flags) *flags = 0;
    const auto* raw = static_cast<const uint8_t*>(sb->GetRawSuperBlock());
    if (!raw) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t device = ExtGet<uint32_t>(raw, EXT_SB_JOURNAL_DEV);
    if (device)
        return API_ERR_FMT(m_log, api::ERR_NOTSUPPORTED,
                           "Error! External journal in current implementation is not supported. s_journal_dev is 0x%x",
                           device);
    const uint32_t number = ExtGet<uint32_t>(raw, EXT_SB_JOURNAL_INUM);
    if (number == 0) return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Error! journal inode number is 0.");
    CUnixInode* inode = nullptr;
    if (api::status_t st = sb->GetInode(number, false, &inode)) return API_ERR(m_log, st);
    if (!inode) return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Error! Loading journal inode failed.");
    m_inode = static_cast<CExtFsInode*>(inode);
    m_blockSize = sb->GetBlockSize();
    if (api::status_t st = LoadSuperBlock()) return API_ERR(m_log, st);

    // An error recorded by the last session is reported but does not stop the load.
    if (const uint32_t err = Field(EXT_JSB_ERRNO); err && m_log)
        m_log->Print(api::LOG_W, 0, "Error! Journal failed in last session! s_errno %#x", err);
    if (Field(EXT_JSB_BLOCKSIZE) != m_blockSize)
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "File system block size and journal block size are not equal!");
    const uint32_t first = Field(EXT_JSB_FIRST), maxlen = Field(EXT_JSB_MAXLEN);
    // The sums are 64-bit so that large fields cannot wrap. With s_first 1 the shortest accepted
    // s_maxlen is 1024. This also keeps s_maxlen - s_first above zero, which Advance needs for its
    // modulo.
    if (uint64_t(maxlen) + 1 < uint64_t(first) + 1024)
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Journal too short. s_first: 0x%x, s_maxlen : 0x%x", first,
                           maxlen);
    // The log must lie in the inode and start after the journal superblock;
    // positions outside it would read or write beyond the journal.
    const uint64_t inodeBlocks = m_inode->GetSize() / m_blockSize;
    const uint32_t start = Field(EXT_JSB_START);
    // An s_start of 0 means an empty log and is allowed; any other start has to lie from s_first
    // up to s_maxlen - 1.
    if (first == 0 || maxlen > inodeBlocks || (start && (start < first || start >= maxlen)))
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT,
                           "Journal does not fit its inode. s_first: 0x%x, s_maxlen : 0x%x, s_start : 0x%x, blocks : 0x%llx",
                           first, maxlen, start, (unsigned long long)inodeBlocks);

    api::status_t result = api::OK;
    // RECOVER with a start set means there are transactions to replay. RECOVER with an empty log
    // needs no replay: the sequence moves on by two in memory and the flags leave the clearing of
    // RECOVER to the caller.
    if (sb->Incompat() & EXT_INCOMPAT_RECOVER) {
        if (start) {
            result = api::ERR_FS_JOURNAL;
        } else {
            SetField(EXT_JSB_SEQUENCE, Field(EXT_JSB_SEQUENCE) + 2);
            if (flags) *flags |= EXT_JOURNAL_CLEAR_RECOVER | EXT_JOURNAL_WRITE_SUPER;
        }
    }
    // A log waiting for replay is loaded but not ready. The set-up below still runs in that case,
    // because Replay needs m_block and m_loaded.
    m_ready = result == api::OK;
    // One block of scratch space shared by Scan, ReplayLog, ReadLoggedBlock and FindBlockInLog;
    // what it holds lasts until the next of them reads into it.
    m_block = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
    if (!m_block) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Each divisor is the tag size, and each deduction is the 12-byte header plus one tag with its
    // 16-byte UUID. Blocks of 4096 bytes give 253 for v3, 338 for 64-bit and 507 for plain tags.
    // The writing side uses the result as its threshold for free and buffered blocks.
    const uint32_t incompat = Field(EXT_JSB_FEATURE_INCOMPAT);
    if (incompat & EXT_JINCOMPAT_CSUM_V3)
        m_tagsPerDescriptor = (m_blockSize - 44) / 16;
    else if (incompat & EXT_JINCOMPAT_64BIT)
        m_tagsPerDescriptor = (m_blockSize - 40) / 12;
    else
        m_tagsPerDescriptor = (m_blockSize - 36) / 8;
    // With large blocks the threshold could exceed the whole log, and no transaction could ever
    // start. Blocks of 16384 bytes give 2043 plain tags, so a log of 1024 blocks uses 512 instead.
    if (maxlen < m_tagsPerDescriptor) m_tagsPerDescriptor = maxlen / 2;
    ResetCounters();
    m_nextId = Field(EXT_JSB_SEQUENCE);
    m_loaded = 1;
    // ERR_FS_JOURNAL comes back with the journal loaded, unlike the failures above: it tells the
    // caller to run Replay before writing.
    return result;
}

// Puts the counters in the state of an empty log: all blocks free, half of them as budget, and the
// head at the first log block. An s_maxlen of 8192 gives a budget of 4096.
void CExtJournal::ResetCounters() {
    const uint32_t maxlen = Field(EXT_JSB_MAXLEN);
    m_freeBlocks = maxlen;
    m_budget = maxlen / 2;
    m_head = m_start = Field(EXT_JSB_FIRST);
    m_buffered = 0;
}

// Reads the journal superblock from the start of the journal inode into m_jsb, which Field and
// SetField work on from then on. On failure m_jsb stays allocated until Close frees it.
api::status_t CExtJournal::LoadSuperBlock() {
    m_jsb = static_cast<uint8_t*>(m_memMgr->Alloc(EXT_JOURNAL_SB_SIZE, api::MEM_ZERO));
    if (!m_jsb) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t done = 0;
    if (api::status_t st = m_inode->ReadWrite(0, &done, m_jsb, EXT_JOURNAL_SB_SIZE, false, 0))
        return API_ERR(m_log, st);
    if (done < EXT_JOURNAL_SB_SIZE) return API_ERR_FMT(m_log, api::ERR_FILENODATA, "Can not load journal super block");
    if (Field(0) != EXT_JOURNAL_MAGIC) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint32_t type = Field(EXT_JSB_BLOCKTYPE);
    if (type != EXT_JBLOCK_SUPER_V1 && type != EXT_JBLOCK_SUPER_V2)
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Journal: unrecognised superblock format ID");
    const uint32_t incompat = Field(EXT_JSB_FEATURE_INCOMPAT);
    // v2 and v3 give tags different sizes, so with both bits set there would be no single layout
    // to parse descriptors by.
    if ((incompat & EXT_JINCOMPAT_CSUM_V2) && (incompat & EXT_JINCOMPAT_CSUM_V3))
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Journal: Can't enable checksumming v2 and v3 at the same time!");
    if ((Field(EXT_JSB_FEATURE_COMPAT) & EXT_JCOMPAT_CHECKSUM) &&
        (incompat & (EXT_JINCOMPAT_CSUM_V2 | EXT_JINCOMPAT_CSUM_V3)))
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT,
                           "Journal: Can't enable checksumming v1 and v2/3 at the same time!");
    const uint8_t csumType = m_jsb[EXT_JSB_CHECKSUM_TYPE];
    // An unknown checksum type is just logged; KeepsChecksum then answers false and
    // WriteSuperBlock leaves the checksum field as it was read.
    if (m_superBlock->HasMetadataCsum() && csumType != 0 && csumType != EXT_JCSUM_CRC32C && m_log)
        m_log->Print(api::LOG_I, 4, "Journal checksum type (%x) is unsupported", unsigned(csumType));
    return api::OK;
}

// A checksummed journal (v2 or v3) is refused by the kernel when its
// superblock checksum is stale, whether or not the volume keeps checksums.
bool CExtJournal::KeepsChecksum() const {
    if (m_jsb[EXT_JSB_CHECKSUM_TYPE] != EXT_JCSUM_CRC32C) return false;
    return m_superBlock->HasMetadataCsum() ||
           (Field(EXT_JSB_FEATURE_INCOMPAT) & (EXT_JINCOMPAT_CSUM_V2 | EXT_JINCOMPAT_CSUM_V3));
}

// The sum covers the whole superblock with its own checksum field taken as zero. It works on a
// copy so that m_jsb keeps its stored value.
uint32_t CExtJournal::ComputeSuperBlockChecksum() const {
    uint8_t copy[EXT_JOURNAL_SB_SIZE];
    std::memcpy(copy, m_jsb, sizeof(copy));
    api::PutBe32(copy, EXT_JSB_CHECKSUM, 0);
    return Crc32c(0xFFFFFFFFu, copy, sizeof(copy));
}

// Writes the in-memory journal superblock back whole. Callers change fields first and then call
// this, because the checksum is computed here over the fields as they stand.
api::status_t CExtJournal::WriteSuperBlock() {
    if (!m_jsb || !m_inode) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (KeepsChecksum()) SetField(EXT_JSB_CHECKSUM, ComputeSuperBlockChecksum());
    uint64_t done = 0;
    if (api::status_t st = m_inode->ReadWrite(0, &done, m_jsb, EXT_JOURNAL_SB_SIZE, true, 0))
        return API_ERR(m_log, st);
    if (done < EXT_JOURNAL_SB_SIZE) return API_ERR(m_log, api::ERR_WRITE);
    return api::OK;
}

// --- the log -------------------------------------------------------------------------------------

uint64_t CExtJournal::Advance(uint64_t position, uint64_t by) const {
    const uint64_t maxlen = Field(EXT_JSB_MAXLEN), first = Field(EXT_JSB_FIRST);
    const uint64_t length = maxlen - first;
    uint64_t p = position + by;
    // The log is a ring from s_first to s_maxlen - 1, leaving out the journal superblock. With
    // s_first 1 and s_maxlen 1024, going 10 on from 1020 gives 1 + (1030 - 1024) = 7.
    if (p >= maxlen) p = first + (p - maxlen) % length;
    return p;
}

// The position counts blocks within the journal inode, not on the volume, and must already be
// wrapped. A short read is an error, so a caller does not parse a partly filled buffer.
api::status_t CExtJournal::ReadLogBlock(uint64_t position, uint8_t* buffer) {
    uint64_t done = 0;
    if (api::status_t st = m_inode->ReadWrite(position * m_blockSize, &done, buffer, m_blockSize, false, 0))
        return API_ERR(m_log, st);
    if (done < m_blockSize) return API_ERR(m_log, api::ERR_FILENODATA);
    return api::OK;
}

uint32_t CExtJournal::CountDescriptorBlocks(const uint8_t* block) const {
    return ExtParseDescriptorTags(block, m_blockSize, Field(EXT_JSB_FEATURE_INCOMPAT), nullptr, 0);
}

// Keeps one entry per block, holding the latest transaction that revoked it: revokes by 5 and then
// 7 leave 7, and a later call with 5 changes nothing. It serves both the staged and the final
// table.
api::status_t CExtJournal::AddRevoke(RevokeEntry** table, uint32_t* count, uint32_t* capacity, uint64_t block,
                                     uint32_t tid) {
    for (uint32_t i = 0; i < *count; ++i)
        if ((*table)[i].block == block) {
            if (TidAfter(tid, (*table)[i].tid)) (*table)[i].tid = tid;
            return api::OK;
        }
    if (*count == *capacity) {
        const uint32_t grown = *capacity ? *capacity * 2 : 64;
        auto* bigger = static_cast<RevokeEntry*>(m_memMgr->Alloc(uint64_t(grown) * sizeof(RevokeEntry), 0));
        // The old table is still whole here, since it is copied and freed after the new allocation
        // has succeeded.
        if (!bigger) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (*table) {
            std::memcpy(bigger, *table, uint64_t(*count) * sizeof(RevokeEntry));
            m_memMgr->Free(*table);
        }
        *table = bigger;
        *capacity = grown;
    }
    (*table)[(*count)++] = {block, tid};
    return api::OK;
}

api::status_t CExtJournal::ParseRevokeBlock(const uint8_t* block, uint32_t tid, bool staged) {
    const bool wide = Field(EXT_JSB_FEATURE_INCOMPAT) & EXT_JINCOMPAT_64BIT;
    const uint32_t record = wide ? 8 : 4;
    // This word counts the bytes in use, the 16-byte header included: 24 with 4-byte records means
    // records at 16 and 20. It is cut to the block size so that a damaged count cannot lead past
    // the buffer.
    uint32_t used = api::GetBe32(block, 12);
    if (used > m_blockSize) used = m_blockSize;
    for (uint32_t at = 16; at + record <= used; at += record) {
        const uint64_t number = wide ? uint64_t(api::GetBe32(block, at)) << 32 | api::GetBe32(block, at + 4) : api::GetBe32(block, at);
        api::status_t st = staged ? AddRevoke(&m_staged, &m_stagedCount, &m_stagedCapacity, number, tid)
                                  : AddRevoke(&m_revokes, &m_revokeCount, &m_revokeCapacity, number, tid);
        if (st) return API_ERR(m_log, st);
    }
    return api::OK;
}

// A revoke covers copies logged by its own transaction and earlier ones. For a block revoked in 7,
// copies from 6 and 7 are skipped and one from 8 is written.
bool CExtJournal::Revoked(uint64_t block, uint32_t tid) const {
    for (uint32_t i = 0; i < m_revokeCount; ++i)
        if (m_revokes[i].block == block) return !TidAfter(tid, m_revokes[i].tid);
    return false;
}

// The log is followed from s_start while every block carries the id the
// chain expects: a block of another id is what an earlier lap of the log
// left there, and ends it. A commit block ends its transaction.
api::status_t CExtJournal::Scan(uint32_t* last) {
    *last = 0;
    const uint64_t length = uint64_t(Field(EXT_JSB_MAXLEN)) - Field(EXT_JSB_FIRST);
    const uint64_t start = Field(EXT_JSB_START);
    uint32_t expected = Field(EXT_JSB_SEQUENCE);
    uint64_t pos = start, walked = 0;
    if (api::status_t st = ReadLogBlock(pos, m_block)) return API_ERR(m_log, st);
    // A missing magic at s_start is damage, since the superblock says a transaction begins there;
    // further on it just ends the chain.
    if (api::GetBe32(m_block, 0) != EXT_JOURNAL_MAGIC) return API_ERR(m_log, api::ERR_INCONSISTENT);
    m_stagedCount = 0;
    while (walked < length) {
        if (api::status_t st = ReadLogBlock(pos, m_block)) return API_ERR(m_log, st);
        if (api::GetBe32(m_block, 0) != EXT_JOURNAL_MAGIC) break;
        const uint32_t type = api::GetBe32(m_block, 4), seq = api::GetBe32(m_block, 8);
        if (seq != expected) break;
        uint64_t step = 1;
        if (type == EXT_JBLOCK_DESCRIPTOR) {
            // The data blocks behind a descriptor are stepped over unread, so their contents are
            // not mistaken for headers.
            step = uint64_t(CountDescriptorBlocks(m_block)) + 1;
        } else if (type == EXT_JBLOCK_COMMIT) {
            // A commit as the very first block would end a transaction that logged nothing.
            if (pos == start) return API_ERR(m_log, api::ERR_INCONSISTENT);
            // Staged revokes count once their commit block is seen. Those of a torn transaction
            // must not suppress blocks that earlier, complete transactions logged.
            for (uint32_t i = 0; i < m_stagedCount; ++i)
                if (api::status_t st = AddRevoke(&m_revokes, &m_revokeCount, &m_revokeCapacity, m_staged[i].block, seq))
                    return API_ERR(m_log, st);
            m_stagedCount = 0;
            *last = seq;
            ++expected;
        } else if (type == EXT_JBLOCK_REVOKE) {
            if (api::status_t st = ParseRevokeBlock(m_block, seq, true)) return API_ERR(m_log, st);
        } else {
            break; // any other block with the magic ends the log
        }
        // A transaction longer than the log cannot be: the chain ends there.
        if (walked + step > length) break;
        walked += step;
        pos = Advance(pos, step);
    }
    m_stagedCount = 0;
    return api::OK;
}

// Second walk over the log, up to the commit of last. Scan has collected the revokes of all
// complete transactions by now, so a copy logged early can be skipped for a revoke that comes
// later.
api::status_t CExtJournal::ReplayLog(uint32_t last) {
    const uint64_t length = uint64_t(Field(EXT_JSB_MAXLEN)) - Field(EXT_JSB_FIRST);
    const uint32_t incompat = Field(EXT_JSB_FEATURE_INCOMPAT);
    const uint64_t total = m_superBlock->GetTotalBlocks();
    uint8_t* data = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
    // The smallest tag is 8 bytes, so a block cannot hold more than this many: 512 for 4096 bytes.
    auto* tags = static_cast<ExtJournalTag*>(m_memMgr->Alloc(uint64_t(m_blockSize / 8) * sizeof(ExtJournalTag), 0));
    api::status_t st = api::OK;
    if (!data || !tags) st = API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t pos = Field(EXT_JSB_START), walked = 0;
    while (st == api::OK && walked < length) {
        if ((st = ReadLogBlock(pos, m_block)) != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        const uint32_t type = api::GetBe32(m_block, 4), seq = api::GetBe32(m_block, 8);
        // Blocks of a later id belong to a transaction without a commit, or to none.
        if (TidAfter(seq, last)) break;
        uint64_t step = 1;
        if (type == EXT_JBLOCK_DESCRIPTOR) {
            if (m_log) m_log->Print(api::LOG_D1, 8, "descr block number 0x%x", unsigned(pos));
            const uint32_t count = ExtParseDescriptorTags(m_block, m_blockSize, incompat, tags, m_blockSize / 8);
            for (uint32_t i = 0; i < count && st == api::OK; ++i) {
                if (tags[i].blockHigh) {
                    st = API_ERR(m_log, api::ERR_NOTSUPPORTED);
                    break;
                }
                const uint64_t target = tags[i].block;
                if (m_revokeCount && Revoked(target, seq)) continue;
                // A target outside the volume is damage, not something to write.
                if (target >= total) {
                    st = API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Journal block 0x%x names block 0x%llx beyond the volume",
                                     unsigned(pos), (unsigned long long)target);
                    break;
                }
                // Data blocks follow their descriptor in tag order, wrapping with the log. The
                // position comes from the tag's index, so skipping a revoked block does not shift
                // the others.
                const uint64_t at = Advance(pos, i + 1);
                if (m_log) m_log->Print(api::LOG_D1, 8, "off 0x%x blocknr 0x%x", unsigned(at), unsigned(target));
                if ((st = ReadLogBlock(at, data)) != api::OK) {
                    st = API_ERR(m_log, st);
                    break;
                }
                // A data block that began with the journal magic was logged with that word
                // changed, so that it would not look like a header; the word is put back before
                // the block goes home.
                if (tags[i].flags & EXT_JTAG_ESCAPED) api::PutBe32(data, 0, EXT_JOURNAL_MAGIC);
                // Blocks go home in log order, so where several transactions logged the same block
                // the latest copy is the one that stays.
                if ((st = m_superBlock->WriteBlocks(target, data, 1)) != api::OK) st = API_ERR(m_log, st);
            }
            step = uint64_t(count) + 1;
        } else if (type == EXT_JBLOCK_COMMIT) {
            if (seq == last) break;
        } else if (type != EXT_JBLOCK_REVOKE) {
            // Scan accepted this stretch of the log, so a block of another type here means the two
            // walks disagree.
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        walked += step;
        pos = Advance(pos, step);
    }
    if (data) m_memMgr->Free(data);
    if (tags) m_memMgr->Free(tags);
    return st;
}

// Runs both walks and then empties the log. If either fails, the journal superblock is left alone
// and the log can be replayed again. RECOVER in the volume's superblock is not changed here.
api::status_t CExtJournal::Replay() {
    if (!m_loaded || !m_jsb) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!(m_superBlock->Incompat() & EXT_INCOMPAT_RECOVER)) return api::OK;
    FreeRevokes();
    uint32_t last = 0;
    api::status_t st = Scan(&last);
    // With no complete transaction last stays 0, nothing is written home, and the log is simply
    // marked empty.
    if (st == api::OK && last) st = ReplayLog(last);
    FreeRevokes();
    if (st) return API_ERR(m_log, st);
    // The next id is past every transaction the log may hold, the torn one
    // included, so that nothing an earlier lap left is taken as new later.
    const uint32_t next = last ? last + 2 : Field(EXT_JSB_SEQUENCE) + 1;
    // With last 42 the next id is 44, since 43 may be the torn transaction. With sequence 40 and
    // no commit found it is 41.
    SetField(EXT_JSB_SEQUENCE, next);
    SetField(EXT_JSB_START, 0);
    if (api::status_t ws = WriteSuperBlock()) (void)API_ERR(m_log, ws);
    ResetCounters();
    m_nextId = next;
    m_ready = 1;
    return api::OK;
}

} // namespace VORN::ExtFS2
