// Writing transactions into the journal's log: one transaction open at a
// time, closed ones waiting until they are flushed, the log marked in use
// on the first flush into an empty log (so that the next mount replays
// it) and marked empty again when the only transaction in it is aborted.
// The counters bound what a transaction may add: free log blocks, blocks
// held in memory, and the open transaction's budget.
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"
#include "fslib/extjtransaction.h"
#include "fslib/extsuper.h"

namespace VORN::ExtFS2 {

// StartTransaction appends at the tail and refuses a second open transaction, so the open one, if
// there is one, is what this returns. An empty list gives null.
CExtJTransaction* CExtJournal::Newest() const {
    CExtJTransaction* t = m_txns;
    while (t && t->next) t = t->next;
    return t;
}

// Takes the transaction off the list without destroying it, which is left to the caller. Its next
// pointer is cleared, so a loop over the list has to fetch next beforehand.
void CExtJournal::Unlink(CExtJTransaction* txn) {
    for (CExtJTransaction** link = &m_txns; *link; link = &(*link)->next)
        if (*link == txn) {
            *link = txn->next;
            txn->next = nullptr;
            --m_txnCount;
            return;
        }
}

api::status_t CExtJournal::MarkInUse(uint64_t start, uint32_t id) {
    // A log already in use keeps its start: replay has to begin at the oldest transaction, and
    // moving the start to a newer one would lose those before it.
    if (Field(EXT_JSB_START)) return api::OK;
    SetField(EXT_JSB_START, uint32_t(start));
    SetField(EXT_JSB_SEQUENCE, id);
    auto* raw = static_cast<uint8_t*>(m_superBlock->GetRawSuperBlock());
    ExtPut<uint32_t>(raw, EXT_SB_FEATURE_INCOMPAT, m_superBlock->Incompat() | EXT_INCOMPAT_RECOVER);
    m_superBlock->SetDirty(true);
    // RECOVER goes out before the journal's start. Stopping between the two leaves RECOVER with an
    // empty log, which Load accepts; the other order could leave a log in use that Replay passes
    // over because RECOVER is missing.
    if (api::status_t st = m_superBlock->Flush()) return API_ERR(m_log, st);
    // RECOVER and the log must agree: a failed write is the caller's failure.
    if (api::status_t st = WriteSuperBlock()) return API_ERR(m_log, st);
    return api::OK;
}

// The reverse of MarkInUse, in reverse order: the log is emptied first and RECOVER cleared after
// it, so that an interruption again leaves RECOVER with an empty log.
api::status_t CExtJournal::MarkEmpty(uint32_t sequence) {
    SetField(EXT_JSB_START, 0);
    SetField(EXT_JSB_SEQUENCE, sequence);
    auto* raw = static_cast<uint8_t*>(m_superBlock->GetRawSuperBlock());
    ExtPut<uint32_t>(raw, EXT_SB_FEATURE_INCOMPAT, m_superBlock->Incompat() & ~EXT_INCOMPAT_RECOVER);
    m_superBlock->SetDirty(true);
    if (api::status_t st = WriteSuperBlock()) return API_ERR(m_log, st);
    if (api::status_t st = m_superBlock->Flush()) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CExtJournal::StartTransaction() {
    // After a Load that found transactions to replay, this refuses until Replay has set m_ready.
    if (!m_loaded || !m_ready || !m_jsb) return API_ERR(m_log, api::ERR_FS_JOURNAL);
    // Nothing here makes the checksums such journals require.
    if (Field(EXT_JSB_FEATURE_INCOMPAT) & (EXT_JINCOMPAT_CSUM_V2 | EXT_JINCOMPAT_CSUM_V3))
        return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    if (m_freeBlocks < int64_t(m_tagsPerDescriptor)) {
        (void)FlushCommitted();
        return API_ERR(m_log, api::ERR_FS_TRANSTOOBIG);
    }
    // Too many blocks are waiting in memory, so the closed transactions are written before a new
    // one adds to them.
    if (m_buffered > m_tagsPerDescriptor)
        if (api::status_t st = FlushCommitted()) return API_ERR(m_log, st);
    if (m_open) return API_ERR(m_log, api::ERR_INVALIDARG);
    CExtJTransaction* txn = CExtJTransaction::New<CExtJTransaction>(m_memMgr);
    if (!txn) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The first id is one past the stored sequence: 44 there gives 45, and MarkInUse later stores
    // 45. m_nextId takes the value after Init has succeeded, so a failed start leaves no gap in
    // the ids.
    const uint32_t id = m_nextId + 1;
    if (api::status_t st = txn->Init(id, m_blockSize, Field(EXT_JSB_FEATURE_INCOMPAT), m_inode, m_head,
                                     Field(EXT_JSB_FIRST), Field(EXT_JSB_MAXLEN))) {
        txn->Destroy();
        return API_ERR(m_log, st);
    }
    m_nextId = id;
    m_start = m_head;
    // The head moves past the block at the transaction's start, which is taken from the free count
    // below. The buffered count and the budget change by two, for the descriptor and commit
    // buffers; CommitTransaction accounts for the log blocks that closing adds.
    m_head += 1;
    if (CExtJTransaction* last = Newest())
        last->next = txn;
    else
        m_txns = txn;
    m_open = 1;
    ++m_txnCount;
    m_freeBlocks -= 1;
    m_buffered += 2;
    m_budget -= 2;
    return api::OK;
}

// Hands the block to the open transaction and brings the journal's counters in line with what the
// transaction reports as added and written. The open transaction is the newest one, and it has to
// be not yet closed.
api::status_t CExtJournal::AddBlock(uint64_t block, const void* contents) {
    if (!contents) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_open) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_freeBlocks < int64_t(m_tagsPerDescriptor)) return API_ERR(m_log, api::ERR_FS_TRANSTOOBIG);
    CExtJTransaction* txn = Newest();
    if (!txn || txn->IsClosed()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_buffered > m_tagsPerDescriptor) {
        // The flush may move the open transaction on to a new descriptor block, which takes one
        // more log block. The free count is corrected before the status is looked at, so it holds
        // even if the flush failed.
        const uint64_t before = txn->DescriptorPosition();
        const api::status_t st = FlushDescriptors();
        if (txn->DescriptorPosition() != before) m_freeBlocks -= 1;
        if (st) return API_ERR(m_log, st);
    }
    if (m_budget <= 0) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    const uint64_t before = txn->DescriptorPosition();
    uint32_t added = 0, written = 0;
    if (api::status_t st = txn->AddBlock(block, contents, &added, &written)) return API_ERR(m_log, st);
    // A changed descriptor position means the transaction began another descriptor while taking
    // this block, and that block counts as added too.
    if (txn->DescriptorPosition() != before) added += 1;
    m_head += written;
    m_freeBlocks -= added;
    m_budget -= added;
    // Written blocks leave memory: 300 buffered, 2 added and 250 written leave 52. The count stops
    // at zero instead of going below it.
    m_buffered = m_buffered + added >= written ? m_buffered + added - written : 0;
    return api::OK;
}

// Records in the open transaction that copies of this block logged so far must not be replayed;
// Revoked applies this to copies of the same or an earlier id.
api::status_t CExtJournal::RevokeBlock(uint64_t block) {
    if (!m_open) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_freeBlocks < int64_t(m_tagsPerDescriptor)) return API_ERR(m_log, api::ERR_FS_TRANSTOOBIG);
    if (!m_txns) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_buffered > m_tagsPerDescriptor)
        if (api::status_t st = FlushDescriptors()) return API_ERR(m_log, st);
    if (m_budget <= 0) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    CExtJTransaction* txn = Newest();
    if (!txn || txn->IsClosed()) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t added = 0, written = 0;
    if (api::status_t st = txn->AddRevoke(block, &added, &written)) return API_ERR(m_log, st);
    m_head += written;
    m_freeBlocks -= added;
    m_budget -= added;
    m_buffered += added;
    return api::OK;
}

// Looks just at transactions still held in memory; closed ones that have been flushed are off the
// list and are not found here.
api::status_t CExtJournal::ReadLoggedBlock(uint64_t block, void* buffer, bool* found) {
    if (found) *found = false;
    if (!buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_open) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The newest transaction holds the newest copy: the list runs oldest first.
    bool any = false;
    for (CExtJTransaction* t = m_txns; t; t = t->next) {
        uint8_t* scratch = m_block;
        // The copy is read into m_block first, so the caller's buffer stays unchanged when no
        // transaction has the block. The loop does not stop at a match, which lets newer copies
        // replace older ones.
        if (t->ReadLogged(block, scratch)) {
            std::memcpy(buffer, scratch, m_blockSize);
            any = true;
        }
    }
    if (found) *found = any;
    return api::OK;
}

// Closes the open transaction and writes it out at once. One that logged nothing is taken back
// instead, as if StartTransaction had not been called.
api::status_t CExtJournal::CommitTransaction() {
    CExtJTransaction* txn = Newest();
    if (!m_open || !txn || txn->IsClosed()) return API_ERR(m_log, api::ERR_INVALIDARG);
    txn->Close();
    if (txn->IsEmpty()) {
        // Nothing is written, and the id goes back: ids in the log must follow each other.
        Unlink(txn);
        // These lines undo what StartTransaction counted. With id 45, m_nextId returns to 44, so
        // the next transaction is 45 again and starts at the same block.
        m_head = txn->Start();
        m_nextId = txn->Id() - 1;
        m_freeBlocks += 1;
        m_buffered = m_buffered >= 2 ? m_buffered - 2 : 0;
        m_budget += 2;
        txn->Destroy();
        m_open = 0;
        return api::OK;
    }
    m_head = txn->EndPosition();
    // Charges the blocks that closing adds behind the last one already counted: from position 50
    // to an end at 52 takes 2.
    m_freeBlocks -= int64_t(txn->EndPosition() - txn->NextPosition());
    if (api::status_t st = FlushCommitted()) return API_ERR(m_log, st);
    m_open = 0;
    // The next transaction may use what is free less two: 500 free blocks give a budget of 498.
    // With fewer than 7 free the budget stays as it is.
    if (m_freeBlocks >= 7) m_budget = m_freeBlocks - 2;
    return api::OK;
}

// Writes out what the transactions hold to make room in memory. Closed ones are finished and
// destroyed, while the open one stays on the list and goes on taking blocks.
api::status_t CExtJournal::FlushDescriptors() {
    if (!m_txns) return api::OK;
    // The oldest transaction is where the log starts when it was empty.
    const uint64_t first = m_txns->Wrap(m_txns->Start());
    // Both values are taken before the loop, which may destroy the oldest transaction.
    const uint32_t firstId = m_txns->Id();
    for (CExtJTransaction* t = m_txns; t;) {
        CExtJTransaction* next = t->next;
        const bool closed = t->IsClosed();
        uint32_t written = 0;
        if (api::status_t st = t->FlushDescriptor(&written)) return API_ERR(m_log, st);
        m_buffered = m_buffered >= written ? m_buffered - written : 0;
        if (closed) {
            // Its descriptor and commit buffers go too.
            m_buffered = m_buffered >= 2 ? m_buffered - 2 : 0;
            Unlink(t);
            t->Destroy();
        }
        t = next;
    }
    // The log is marked in use after the blocks are written, so that the stored start does not
    // point at blocks not yet there.
    if (api::status_t st = MarkInUse(first, firstId)) return API_ERR(m_log, st);
    return api::OK;
}

// Writes the closed transactions, oldest first, so that an empty log gets the oldest one as its
// start. One that fails stays on the list, and a later call tries it again.
api::status_t CExtJournal::FlushCommitted() {
    for (CExtJTransaction* t = m_txns; t;) {
        CExtJTransaction* next = t->next;
        if (t->IsClosed()) {
            uint32_t written = 0;
            if (api::status_t st = t->WriteAll(&written)) return API_ERR(m_log, st);
            if (api::status_t st = MarkInUse(t->Wrap(t->Start()), t->Id())) return API_ERR(m_log, st);
            // The two extra are the descriptor and commit buffers counted by StartTransaction.
            m_buffered = m_buffered >= written + 2 ? m_buffered - written - 2 : 0;
            Unlink(t);
            t->Destroy();
        }
        t = next;
    }
    return api::OK;
}

// Drops the open transaction and returns its id and log blocks. A closed one cannot be aborted,
// and with no transaction there is nothing to do.
api::status_t CExtJournal::AbortTransaction() {
    CExtJTransaction* txn = Newest();
    if (!txn) return api::OK;
    if (txn->IsClosed()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t start = txn->Start();
    const uint32_t id = txn->Id();
    // Earlier transactions in the log stay there: the log is empty again only
    // when it held nothing but this one.
    const uint32_t logStart = Field(EXT_JSB_START);
    // The stored start equals this transaction's own when FlushDescriptors has already written
    // part of it into an empty log.
    const bool onlyThis = logStart == 0 || logStart == txn->Wrap(start);
    // This comes before any state changes, so a failure leaves the transaction open and on the
    // list.
    if (api::status_t st = txn->WriteZeros(start)) return API_ERR(m_log, st);
    Unlink(txn);
    txn->Destroy();
    m_nextId = id - 1;
    m_open = 0;
    // All blocks from this start on are free again. With s_maxlen 1024, a start of 1 gives 1024 as
    // in ResetCounters, and a start of 101 gives 924.
    m_freeBlocks = int64_t(Field(EXT_JSB_MAXLEN)) - int64_t(start) + 1;
    m_buffered = 0;
    if (m_freeBlocks >= 7) m_budget = m_freeBlocks - 2;
    m_head = m_start = start;
    if (onlyThis && m_txnCount == 0)
        if (api::status_t st = MarkEmpty(id + 1)) return API_ERR(m_log, st);
    return api::OK;
}

// Searches the log on disk for a logged copy of a volume block and gives its position within the
// journal inode. A block that is not there returns ERR_NOMATCH without a log entry, and the
// position stays all ones.
api::status_t CExtJournal::FindBlockInLog(uint64_t block, uint64_t* position) {
    if (!position) return API_ERR(m_log, api::ERR_INVALIDARG);
    *position = ~0ull;
    if (!m_loaded || !m_jsb || !m_block) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t maxlen = Field(EXT_JSB_MAXLEN);
    const uint32_t incompat = Field(EXT_JSB_FEATURE_INCOMPAT);
    const uint32_t tagMax = m_blockSize / 8;
    auto* tags = static_cast<ExtJournalTag*>(m_memMgr->Alloc(uint64_t(tagMax) * sizeof(ExtJournalTag), 0));
    if (!tags) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    bool found = false;
    uint32_t lastSeq = 0;
    // The walk goes by position from the first log block, not from s_start, and ends at the first
    // block without the magic.
    for (uint64_t pos = Field(EXT_JSB_FIRST); pos < maxlen;) {
        if ((st = ReadLogBlock(pos, m_block)) != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        if (api::GetBe32(m_block, 0) != EXT_JOURNAL_MAGIC) break;
        const uint32_t type = api::GetBe32(m_block, 4);
        const uint32_t seq = api::GetBe32(m_block, 8);
        if (type != EXT_JBLOCK_DESCRIPTOR) {
            ++pos;
            // A descriptor with an id after the newest one handed out is a leftover, so the walk
            // ends there. A lastSeq of 0 means no descriptor has been met yet.
            if (lastSeq && int32_t(lastSeq - m_nextId) > 0) break;
            continue;
        }
        lastSeq = seq;
        const uint32_t count = ExtParseDescriptorTags(m_block, m_blockSize, incompat, tags, tagMax);
        for (uint32_t i = 0; i < count && i < tagMax; ++i) {
            if (tags[i].blockHigh) {
                st = API_ERR(m_log, api::ERR_NOTSUPPORTED);
                break;
            }
            // The search goes on after a match, so the last copy met is the one returned. For a
            // descriptor at 20, its third tag has its data at 20 + 1 + 2 = 23.
            if (tags[i].block == block) {
                *position = pos + 1 + i;
                found = true;
            }
        }
        if (st) break;
        pos += 1 + count;
        if (int32_t(seq - m_nextId) > 0) break;
    }
    m_memMgr->Free(tags);
    if (st) return st;
    if (!found) return api::ERR_NOMATCH;
    return api::OK;
}

} // namespace VORN::ExtFS2
