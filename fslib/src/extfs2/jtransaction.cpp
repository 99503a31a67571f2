// One JBD2 transaction: tags appended to a descriptor block with the block
// copies kept in memory behind it, revoke records, and the commit block.
// A transaction occupies, from its start: descriptor, its copies (further
// descriptors each followed by their copies when it outgrew one), revoke
// block, commit block. A descriptor left without tags is never written: the
// blocks after it take its place.
#include "fslib/extjtransaction.h"
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"

namespace VORN::ExtFS2 {

namespace {

// Every block this class builds starts with a 12-byte header of magic, type and transaction id.
// Tags begin right after it. In a revoke block the byte count sits at offset 12 and the first
// record at 16.
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kUuidSize = 16;
constexpr uint32_t kRevokeCountAt = 12;
constexpr uint32_t kRevokeFirst = 16;

} // namespace

// The log comes from the inode, so a null inode is the one failure returned without logging. The
// positions are set before StartDescriptor, which claims the start position for the descriptor and
// moves m_nextPos one past it.
api::status_t CExtJTransaction::Init(uint32_t id, uint32_t blockSize, uint32_t incompat, CExtFsInode* inode,
                                     uint64_t start, uint32_t first, uint32_t maxlen) {
    if (!inode) return api::ERR_INVALIDARG;
    m_log = inode->GetLog();
    m_id = id;
    m_bs = blockSize;
    m_incompat = incompat;
    m_inode = inode;
    m_first = first;
    m_maxlen = maxlen;
    m_start = m_descPos = m_nextPos = start;
    m_closed = 0;
    m_started = 0;
    if (api::status_t st = StartDescriptor()) return API_ERR(m_log, st);
    if (api::status_t st = StartCommit()) return API_ERR(m_log, st);
    return api::OK;
}

// Positions in a transaction run on without wrapping, and only WriteLog folds them into the
// journal's circular area. With m_first 1 and m_maxlen 1024, position 1023 stays, 1024 becomes 1
// and 1025 becomes 2. The test for m_maxlen <= m_first keeps the modulus from being zero or
// underflowing.
uint64_t CExtJTransaction::Wrap(uint64_t position) const {
    if (position < m_maxlen || m_maxlen <= m_first) return position;
    return m_first + (position - m_maxlen) % (m_maxlen - m_first);
}

// Clears the whole block, not just the header. AddBlock relies on that: the UUID behind the first
// tag and the tag bytes it does not write stay zero.
void CExtJTransaction::Header(uint8_t* block, uint32_t type) const {
    std::memset(block, 0, m_bs);
    api::PutBe32(block, 0, EXT_JOURNAL_MAGIC);
    api::PutBe32(block, 4, type);
    api::PutBe32(block, 8, m_id);
}

// Reuses the descriptor buffer if there is one, so the previous descriptor must already be in the
// log. The new one reserves its own position now, and its copies follow from m_nextPos.
api::status_t CExtJTransaction::StartDescriptor() {
    if (!m_desc && !(m_desc = static_cast<uint8_t*>(m_memMgr->Alloc(m_bs, 0)))) return API_ERR(m_log, api::ERR_NOMEMORY);
    Header(m_desc, EXT_JBLOCK_DESCRIPTOR);
    m_bytesLeft = m_bs - kHeaderSize;
    m_nextTag = kHeaderSize;
    m_lastTag = 0;
    m_tags = m_writtenTags = 0;
    m_descPos = m_nextPos++;
    ++m_started;
    return api::OK;
}

// Only prepares the block. Its position is not known until everything else is written, so WriteAll
// places it at whatever m_nextPos is by then.
api::status_t CExtJTransaction::StartCommit() {
    if (!m_commit && !(m_commit = static_cast<uint8_t*>(m_memMgr->Alloc(m_bs, 0))))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    Header(m_commit, EXT_JBLOCK_COMMIT);
    return api::OK;
}

api::status_t CExtJTransaction::StartRevoke() {
    // Revoke blocks of checksummed journals carry a tail this writer does not make.
    if (m_incompat & (EXT_JINCOMPAT_CSUM_V2 | EXT_JINCOMPAT_CSUM_V3)) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    if (!m_revoke && !(m_revoke = static_cast<uint8_t*>(m_memMgr->Alloc(m_bs, 0))))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    Header(m_revoke, EXT_JBLOCK_REVOKE);
    // The count field is in bytes and includes the header, so 16 means an empty revoke block.
    // Close and WriteAll compare with that value to leave an empty one out.
    api::PutBe32(m_revoke, kRevokeCountAt, kRevokeFirst);
    ++m_started;
    return api::OK;
}

// Tests for room for one more tag without a UUID. With 1024-byte blocks and 8-byte tags, 1012
// bytes are free at first, 988 after the first tag with its UUID, and 4 after 123 more, so the
// descriptor is full at 124 tags.
bool CExtJTransaction::DescriptorFull() const {
    return m_bytesLeft <= ExtJournalTagLayout::Of(m_incompat).size;
}

// The last-tag flag ends the tag list for a reader, so it is set only once no further tag will be
// added to this descriptor: when it is full, when a full revoke block forces it out, or at Close.
void CExtJTransaction::MarkLastTag() {
    if (!m_tags) return;
    const ExtJournalTagLayout layout = ExtJournalTagLayout::Of(m_incompat);
    const uint32_t at = m_lastTag + layout.flagsAt;
    if (layout.flagsSize == 4)
        api::PutBe32(m_desc, at, api::GetBe32(m_desc, at) | EXT_JTAG_LAST);
    else
        api::PutBe16(m_desc, at, uint16_t(api::GetBe16(m_desc, at) | EXT_JTAG_LAST));
}

api::status_t CExtJTransaction::WriteLog(uint64_t position, const void* block) {
    uint64_t done = 0;
    const api::status_t st =
        m_inode->ReadWrite(Wrap(position) * m_bs, &done, const_cast<void*>(block), m_bs, true, 0);
    if (st) return API_ERR(m_log, st);
    // A short write counts as a failure even when the inode reports success, since a partly
    // written block would corrupt the log.
    if (done != m_bs) return API_ERR(m_log, api::ERR_WRITE);
    return api::OK;
}

// Writes the copies in tag order from m_nextPos on, because a reader matches the nth tag with the
// nth block behind the descriptor. Afterwards m_writtenTags equals m_tags, which keeps the rule
// that m_pending[i] belongs to tag m_writtenTags + i.
api::status_t CExtJTransaction::WritePending(uint32_t* written) {
    for (uint32_t i = 0; i < m_pendingCount; ++i) {
        if (api::status_t st = WriteLog(m_nextPos, m_pending[i])) return API_ERR(m_log, st);
        ++m_nextPos;
        ++*written;
    }
    for (uint32_t i = 0; i < m_pendingCount; ++i) m_memMgr->Free(m_pending[i]);
    m_pendingCount = 0;
    m_writtenTags = m_tags;
    return api::OK;
}

api::status_t CExtJTransaction::AddBlock(uint64_t block, const void* contents, uint32_t* added, uint32_t* written) {
    *added = *written = 0;
    const ExtJournalTagLayout layout = ExtJournalTagLayout::Of(m_incompat);
    // The tag receives only the low 32 bits of the block number, so numbers beyond the limit are
    // refused rather than cut.
    if (block > 0xFFFFFFFFull || ((m_incompat & EXT_JINCOMPAT_64BIT) && block >= 0x80000000ull))
        return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    const auto low = uint32_t(block);
    // A copy still pending keeps its tag and takes the newer bytes; tags whose
    // copies are in the log already get a second tag.
    for (uint32_t j = m_tags; j-- > m_writtenTags;) {
        // Only the first tag is followed by a UUID. With 8-byte tags, tag 0 is at 12, tag 1 at 12
        // + 8 + 16 = 36 and tag 2 at 44.
        const uint32_t at = j == 0 ? kHeaderSize : kHeaderSize + layout.size + kUuidSize + (j - 1) * layout.size;
        if (api::GetBe32(m_desc, at) != low) continue;
        uint8_t* copy = m_pending[j - m_writtenTags];
        std::memcpy(copy, contents, m_bs);
        const uint32_t flagsAt = at + layout.flagsAt;
        uint32_t flags = layout.flagsSize == 4 ? api::GetBe32(m_desc, flagsAt) : api::GetBe16(m_desc, flagsAt);
        // The old escape flag describes the bytes just replaced, so it is worked out anew. The
        // other flags, such as the one for a shared UUID, must survive.
        flags &= ~EXT_JTAG_ESCAPED;
        if (api::GetBe32(copy, 0) == EXT_JOURNAL_MAGIC) {
            api::PutBe32(copy, 0, 0);
            flags |= EXT_JTAG_ESCAPED;
        }
        if (layout.flagsSize == 4)
            api::PutBe32(m_desc, flagsAt, flags);
        else
            api::PutBe16(m_desc, flagsAt, uint16_t(flags));
        return api::OK;
    }
    // Flushing a full descriptor starts a fresh one and resets m_tags to 0. It has to come before
    // the flags and the tag size are computed, as the next tag is then a first tag again and needs
    // its UUID.
    if (m_tags && DescriptorFull()) {
        if (api::status_t st = FlushDescriptor(written)) return API_ERR(m_log, st);
    }
    // Room for the pointers starts at 16 and doubles. The copies themselves do not move.
    if (m_pendingCount == m_pendingCapacity) {
        const uint32_t capacity = m_pendingCapacity ? m_pendingCapacity * 2 : 16;
        auto* grown = static_cast<uint8_t**>(m_memMgr->Alloc(uint64_t(capacity) * sizeof(uint8_t*), 0));
        if (!grown) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (m_pending) {
            std::memcpy(grown, m_pending, m_pendingCount * sizeof(uint8_t*));
            m_memMgr->Free(m_pending);
        }
        m_pending = grown;
        m_pendingCapacity = capacity;
    }
    // The copy is allocated before any tag byte is written, so running out of memory here leaves
    // the descriptor and its counters consistent.
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(m_bs, 0));
    if (!copy) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memcpy(copy, contents, m_bs);
    uint32_t flags = m_tags ? EXT_JTAG_SAME_UUID : 0;
    // A copy that starts with the journal magic is stored escaped, so that
    // no reader of the log takes it for a journal block.
    if (api::GetBe32(copy, 0) == EXT_JOURNAL_MAGIC) {
        api::PutBe32(copy, 0, 0);
        flags |= EXT_JTAG_ESCAPED;
    }
    const uint32_t size = layout.size + (m_tags ? 0 : kUuidSize);
    api::PutBe32(m_desc, m_nextTag, low);
    if (layout.flagsSize == 4)
        api::PutBe32(m_desc, m_nextTag + layout.flagsAt, flags);
    else
        api::PutBe16(m_desc, m_nextTag + layout.flagsAt, uint16_t(flags));
    m_lastTag = m_nextTag;
    m_nextTag += size;
    m_bytesLeft -= size;
    ++m_tags;
    m_pending[m_pendingCount++] = copy;
    ++m_everAdded;
    *added = 1;
    return api::OK;
}

// Creates the revoke block on first use. *added counts the journal blocks newly started by the
// call, not the records, so adding to a revoke block with room leaves it at 0.
api::status_t CExtJTransaction::AddRevoke(uint64_t block, uint32_t* added, uint32_t* written) {
    *added = *written = 0;
    const bool wide = m_incompat & EXT_JINCOMPAT_64BIT;
    if (!wide && block > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    if (!m_revoke) {
        if (api::status_t st = StartRevoke()) return API_ERR(m_log, st);
        *added = 1;
    }
    const uint32_t record = wide ? 8 : 4;
    uint32_t count = api::GetBe32(m_revoke, kRevokeCountAt);
    // FlushDescriptor makes the same test and therefore takes its revoke branch, which starts a
    // descriptor and a revoke block: *added grows by 2 and the count read again is 16. A 1024-byte
    // block holds (1024 - 16) / 4 = 252 narrow records.
    if (count + record > m_bs) {
        const uint32_t before = m_started;
        if (api::status_t st = FlushDescriptor(written)) return API_ERR(m_log, st);
        *added += m_started - before;
        count = api::GetBe32(m_revoke, kRevokeCountAt);
    }
    // Drops a duplicate, but looks only at the current revoke block. A number revoked in one
    // already written is recorded again.
    for (uint32_t at = kRevokeFirst; at + record <= count; at += record) {
        const uint64_t held = wide ? uint64_t(api::GetBe32(m_revoke, at)) << 32 | api::GetBe32(m_revoke, at + 4)
                                   : api::GetBe32(m_revoke, at);
        if (held == block) return api::OK;
    }
    if (wide) {
        api::PutBe32(m_revoke, count, uint32_t(block >> 32));
        api::PutBe32(m_revoke, count + 4, uint32_t(block));
    } else {
        api::PutBe32(m_revoke, count, uint32_t(block));
    }
    api::PutBe32(m_revoke, kRevokeCountAt, count + record);
    m_revokes = 1;
    return api::OK;
}

// Moves what is in memory to the log without ending the transaction; once closed, it hands over to
// WriteAll. A full revoke block is handled first, since it has to go out behind the current copies
// and both blocks then start afresh.
api::status_t CExtJTransaction::FlushDescriptor(uint32_t* written) {
    *written = 0;
    if (m_closed) return WriteAll(written);
    const uint32_t record = (m_incompat & EXT_JINCOMPAT_64BIT) ? 8 : 4;
    if (m_revoke && api::GetBe32(m_revoke, kRevokeCountAt) + record > m_bs) {
        if (m_tags) {
            MarkLastTag();
            if (api::status_t st = WriteLog(m_descPos, m_desc)) return API_ERR(m_log, st);
        } else {
            m_nextPos = m_descPos; // no empty descriptor: the revoke block takes its place
        }
        if (api::status_t st = WritePending(written)) return API_ERR(m_log, st);
        if (api::status_t st = WriteLog(m_nextPos, m_revoke)) return API_ERR(m_log, st);
        ++m_nextPos;
        if (api::status_t st = StartDescriptor()) return API_ERR(m_log, st);
        if (api::status_t st = StartRevoke()) return API_ERR(m_log, st);
        return api::OK;
    }
    if (!m_tags) return api::OK;
    // A descriptor with room left is written but stays open: it keeps m_descPos and is written
    // there again once it has more tags. Only a full one gets its last tag marked and is replaced.
    const bool full = DescriptorFull();
    if (full) MarkLastTag();
    if (api::status_t st = WriteLog(m_descPos, m_desc)) return API_ERR(m_log, st);
    if (api::status_t st = WritePending(written)) return API_ERR(m_log, st);
    if (full)
        if (api::status_t st = StartDescriptor()) return API_ERR(m_log, st);
    return api::OK;
}

void CExtJTransaction::Close() {
    MarkLastTag();
    m_closed = 1;
    // A descriptor without tags is not written: what follows takes its place.
    if (!m_tags && m_nextPos == m_descPos + 1) m_nextPos = m_descPos;
    const bool revoke = m_revoke && api::GetBe32(m_revoke, kRevokeCountAt) > kRevokeFirst;
    // m_end is one past the commit block. Starting at 10 with three pending copies, the descriptor
    // is at 10, the copies at 11 to 13 and the commit at 14, so m_end is 15; a revoke block makes
    // it 16.
    m_end = m_nextPos + m_pendingCount + 1 + (revoke ? 1 : 0);
}

// Needs Close first, which marks the last tag and settles the positions. The commit block goes
// last because JBD2 recovery replays only transactions whose commit block it finds.
api::status_t CExtJTransaction::WriteAll(uint32_t* written) {
    *written = 0;
    if (!m_closed || !m_started) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_tags) {
        if (api::status_t st = WriteLog(m_descPos, m_desc)) return API_ERR(m_log, st);
        std::memset(m_desc, 0, m_bs);
    }
    if (api::status_t st = WritePending(written)) return API_ERR(m_log, st);
    if (m_revoke && api::GetBe32(m_revoke, kRevokeCountAt) > kRevokeFirst) {
        if (api::status_t st = WriteLog(m_nextPos, m_revoke)) return API_ERR(m_log, st);
        ++m_nextPos;
    }
    if (api::status_t st = WriteLog(m_nextPos, m_commit)) return API_ERR(m_log, st);
    ++m_nextPos;
    m_tags = 0;
    return api::OK;
}

// Finds the newest bytes of a block still held in memory. It returns false as well for a block
// whose copy has already gone to the log, so false does not mean that the transaction lacks the
// block.
bool CExtJTransaction::ReadLogged(uint64_t block, void* buffer) const {
    if (block > 0xFFFFFFFFull || !m_desc) return false;
    const ExtJournalTagLayout layout = ExtJournalTagLayout::Of(m_incompat);
    for (uint32_t j = m_tags; j-- > m_writtenTags;) {
        const uint32_t at = j == 0 ? kHeaderSize : kHeaderSize + layout.size + kUuidSize + (j - 1) * layout.size;
        if (api::GetBe32(m_desc, at) != uint32_t(block)) continue;
        std::memcpy(buffer, m_pending[j - m_writtenTags], m_bs);
        const uint32_t flags = layout.flagsSize == 4 ? api::GetBe32(m_desc, at + layout.flagsAt)
                                                     : api::GetBe16(m_desc, at + layout.flagsAt);
        // The held copy has its first word zeroed when escaped, so the magic is put back to give
        // the caller the original contents.
        if (flags & EXT_JTAG_ESCAPED) api::PutBe32(buffer, 0, EXT_JOURNAL_MAGIC);
        return true;
    }
    return false;
}

// Overwrites the log from start up to, but not including, m_nextPos, stopping at the first failed
// write. The buffers are released in either case, so the transaction cannot be continued
// afterwards.
api::status_t CExtJTransaction::WriteZeros(uint64_t start) {
    auto* zeros = static_cast<uint8_t*>(m_memMgr->Alloc(m_bs, api::MEM_ZERO));
    if (!zeros) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint64_t p = start; p < m_nextPos && st == api::OK; ++p) st = WriteLog(p, zeros);
    m_memMgr->Free(zeros);
    Release();
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

// Clears the pointers and counts along with freeing, so a second call does nothing and the Start
// methods allocate again.
void CExtJTransaction::Release() {
    for (uint32_t i = 0; i < m_pendingCount; ++i) m_memMgr->Free(m_pending[i]);
    if (m_pending) m_memMgr->Free(m_pending);
    if (m_desc) m_memMgr->Free(m_desc);
    if (m_revoke) m_memMgr->Free(m_revoke);
    if (m_commit) m_memMgr->Free(m_commit);
    m_pending = nullptr;
    m_pendingCount = m_pendingCapacity = 0;
    m_desc = m_revoke = m_commit = nullptr;
    m_tags = m_writtenTags = 0;
}

} // namespace VORN::ExtFS2
