// The failover table: one row interface over two copies of a vital table.
#include "fslib/refsfailover.h"
#include "fslib/refsbplus.h"
#include "fslib/refsstatus.h"

namespace VORN {

// OpenCopies folds these statuses into REFS_NODE_UNREADABLE, the one status on which it carries on
// with the other copy.
bool RefsIsMediaStatus(api::status_t st) {
    // A node read answers ERR_INCONSISTENT for a checksum or header mismatch.
    return st == REFS_CHECKSUM_ERROR_DATA || st == REFS_DEVICE_DATA_ERROR || st == REFS_CHECKSUM_MISMATCH ||
           st == api::ERR_INCONSISTENT || st == REFS_NODE_UNREADABLE;
}

// Takes over one reference to each copy, which the destructor releases. The policy is kept by
// pointer and read on each decision, so it must outlive the table and changes to it take effect at
// once. Each id is a pair of 64-bit halves with the first zero, the form OpenCopies passes as a
// key.
CmsFailoverBPlusTable::CmsFailoverBPlusTable(api::IMemoryManager* mm, CmsTable* first, CmsTable* second,
                                             uint64_t firstId, uint64_t secondId, const CmsCopyPolicy* policy,
                                             uint32_t word)
    : CmsTable(mm, first->schema), m_first(first), m_second(second), m_firstId{0, firstId},
      m_secondId{0, secondId}, m_word(word), m_policy(policy) {}

CmsFailoverBPlusTable::~CmsFailoverBPlusTable() {
    m_first->Release();
    m_second->Release();
}

// The global bit counts only when the policy also names a global allocator.
bool CmsFailoverBPlusTable::MayDrop() const {
    return (m_policy->state & REFS_VOLUME_MAY_DROP) ||
           ((m_policy->state & REFS_VOLUME_MAY_DROP_GLOBAL) && m_policy->globalAllocator);
}

// Asked once a copy is already dropped: may operations go on with the other one only? Any bit of
// the alone mask is enough when there is a global allocator.
bool CmsFailoverBPlusTable::MayRunAlone() const {
    return (m_policy->state & REFS_VOLUME_MAY_DROP) ||
           ((m_policy->state & REFS_VOLUME_ALONE_MASK) && m_policy->globalAllocator);
}

// The copy is flagged, not released. m_current becomes the survivor, or null once both are
// dropped.
void CmsFailoverBPlusTable::DropCopy(CmsTable* copy) {
    copy->flags |= REFS_TABLE_DROPPED;
    CmsTable* other = copy == m_first ? m_second : m_first;
    m_current = (other->flags & REFS_TABLE_DROPPED) ? nullptr : other;
}

// Runs op on the copies asked for and handles an unreadable one. Only REFS_NODE_UNREADABLE counts
// as a failed copy; any other status goes back to the caller. After a failure, cleanup releases
// what op took, the failing copy is dropped if the policy allows, and the loop tries again. op and
// cleanup are told whether they have the second copy, and op must bear being run more than once.
template <class Op, class Cleanup>
api::status_t CmsFailoverBPlusTable::Drive(CmsTrCtx* tr, uint32_t copies, Op op, Cleanup cleanup) {
    if (api::status_t st = Enlist(tr)) return st;
    // The written loop repeats without a bound while no copy may be dropped.
    for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
        const bool firstDropped = m_first->flags & REFS_TABLE_DROPPED;
        const bool secondDropped = m_second->flags & REFS_TABLE_DROPPED;
        if (firstDropped && secondDropped) return REFS_NO_GOOD_COPY;
        // Remembered so that a failed attempt raises the generation by one at most, even if it
        // moved while op ran.
        const uint32_t generation = m_generation;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        if (!sp) return api::ERR_NOMEMORY;
        CmsTable* failing = nullptr;
        if (firstDropped || secondDropped) {
            // With one copy dropped, the other serves whatever copies says, so a read meant for
            // the first copy reaches the second.
            CmsTable* alone = firstDropped ? m_second : m_first;
            if (MayRunAlone()) {
                const api::status_t st = op(alone, alone == m_second);
                // No further copy is left to turn to, so the work is undone and the loop ends.
                if (st == REFS_NODE_UNREADABLE) {
                    (void)tr->RollbackToSavepoint(sp);
                    cleanup(alone, alone == m_second);
                    return REFS_NO_GOOD_COPY;
                }
                tr->ReleaseSavepoint(sp);
                return st;
            }
            tr->ReleaseSavepoint(sp);
            // The policy forbids running alone, so op is not called at all. The attempts run out
            // with REFS_NO_GOOD_COPY unless the policy changes meanwhile.
            failing = firstDropped ? m_first : m_second;
        } else {
            api::status_t first = api::OK;
            bool firstRan = false;
            if (copies & kFirst) {
                first = op(m_first, false);
                firstRan = true;
                // An unreadable first copy skips the second in this attempt; if it may be dropped,
                // the next attempt runs on the second alone.
                if (first == REFS_NODE_UNREADABLE) failing = m_first;
            }
            if (!failing) {
                if (!(copies & kSecond)) {
                    tr->ReleaseSavepoint(sp);
                    return first;
                }
                const api::status_t second = op(m_second, true);
                if (second != REFS_NODE_UNREADABLE) {
                    tr->ReleaseSavepoint(sp);
                    // Both copies have run by now, even if the first returned an ordinary error.
                    // That error takes precedence over the second's.
                    return first ? first : second;
                }
                failing = m_second;
            }
            // The first copy's results are released even when only the second failed, because the
            // next attempt fills them again.
            if (firstRan) cleanup(m_first, false);
            if (failing == m_second) cleanup(m_second, true);
            if (first)
                (void)tr->RollbackToSavepoint(sp);
            else
                tr->ReleaseSavepoint(sp);
        }
        // Without leave to drop, both copies stay in service and the next attempt tries them
        // again.
        if (MayDrop())
            DropCopy(failing);
        else if (m_generation == generation)
            ++m_generation;
    }
    return REFS_NO_GOOD_COPY;
}

// Wraps all attempts of Drive in one outer savepoint, so a write that fails in the end is undone
// in both copies. REFS_KEY_EXISTS is the exception and keeps the transaction as it stands.
template <class Op>
api::status_t CmsFailoverBPlusTable::DriveWrite(CmsTrCtx* tr, Op op) {
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    if (!sp) return api::ERR_NOMEMORY;
    const api::status_t st = Drive(tr, kBoth, op, [](CmsTable*, bool) {});
    if (st && st != REFS_KEY_EXISTS)
        (void)tr->RollbackToSavepoint(sp);
    else
        tr->ReleaseSavepoint(sp);
    return st;
}

// Opens and enlists each copy under its own savepoint. A media failure marks that copy dropped and
// goes on; any other error ends the call. OK is returned even if both copies are unreadable, and
// Drive then answers REFS_NO_GOOD_COPY.
api::status_t CmsFailoverBPlusTable::OpenCopies(CmsTrCtx* tr, uint32_t openFlag) {
    for (CmsTable* copy : {m_first, m_second}) {
        const uint64_t* id = copy == m_first ? m_firstId : m_secondId;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        if (!sp) return api::ERR_NOMEMORY;
        api::status_t st = copy->Open(tr, nullptr, reinterpret_cast<const uint8_t*>(id), openFlag);
        if (!st) st = copy->Enlist(tr);
        if (!st) {
            tr->ReleaseSavepoint(sp);
            continue;
        }
        copy->flags |= REFS_TABLE_DROPPED;
        // Folded before the test below, which lets only this status through to the next copy.
        if (RefsIsMediaStatus(st)) st = REFS_NODE_UNREADABLE;
        (void)tr->RollbackToSavepoint(sp);
        if (!openFlag) copy->ReleaseCachedNodes(tr);
        if (st != REFS_NODE_UNREADABLE) return st;
    }
    const bool firstDropped = m_first->flags & REFS_TABLE_DROPPED;
    const bool secondDropped = m_second->flags & REFS_TABLE_DROPPED;
    // Exactly one dropped copy makes the other current; if both or neither are dropped, m_current
    // is left alone.
    if (firstDropped != secondDropped) m_current = firstDropped ? m_second : m_first;
    return api::OK;
}

api::status_t CmsFailoverBPlusTable::MarkDirty(CmsTrCtx* tr) {
    // The second copy is marked before the first. A copy that is not a B+ table is skipped without
    // error.
    for (CmsTable* copy : {m_second, m_first})
        if (auto* bplus = dynamic_cast<CmsBPlusTable*>(copy))
            if (api::status_t st = bplus->MarkDirty(tr, 0)) return st;
    return api::OK;
}

void CmsFailoverBPlusTable::ReleaseCachedNodes(CmsTrCtx* tr) {
    m_first->ReleaseCachedNodes(tr);
    m_second->ReleaseCachedNodes(tr);
}

api::status_t CmsFailoverBPlusTable::WriteRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length,
                                                   uint32_t offset) {
    return DriveWrite(tr, [&](CmsTable* c, bool) { return c->WriteRootData(tr, data, length, offset); });
}

api::status_t CmsFailoverBPlusTable::SetRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length) {
    return DriveWrite(tr, [&](CmsTable* c, bool) {
        auto* bplus = dynamic_cast<CmsBPlusTable*>(c);
        // A copy of another table type yields an error, so DriveWrite rolls back what the other
        // copy has done.
        return bplus ? bplus->SetRootData(tr, data, length) : REFS_INVALID_PARAMETER;
    });
}

api::status_t CmsFailoverBPlusTable::ReadRootData(CmsTrCtx* tr, bool forWrite, uint8_t** data, uint32_t* length) {
    // A read for writing visits both copies, a plain read only the first. With both in service,
    // the second's pointer and length go to scratch, so the caller's stay those of the first.
    return Drive(
        tr, forWrite ? kBoth : kFirst,
        [&](CmsTable* c, bool second) {
            uint8_t* scratchData = nullptr;
            uint32_t scratchLength = 0;
            // The caller sees the first copy's, or the one in service.
            const bool mine = !second || m_current == m_second;
            return c->ReadRootData(tr, forWrite, mine ? data : &scratchData, mine ? length : &scratchLength);
        },
        [](CmsTable*, bool) {});
}

// Asks a single copy and does not go through Drive, so an unreadable node is reported rather than
// retried.
api::status_t CmsFailoverBPlusTable::EnsureEmpty(CmsTrCtx* tr) {
    if (api::status_t st = Enlist(tr)) return st;
    return Reader()->EnsureEmpty(tr);
}

bool CmsFailoverBPlusTable::IsSameTable(const CmsTable* other) const {
    return other == this || m_first->IsSameTable(other);
}

// Drive calls this before each operation, so both copies are enlisted even when one is dropped.
api::status_t CmsFailoverBPlusTable::Enlist(CmsTrCtx* tr) {
    if (api::status_t st = m_first->Enlist(tr)) return st;
    return m_second->Enlist(tr);
}

api::status_t CmsFailoverBPlusTable::Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                                          CmsTablePosition* position) {
    return Drive(
        tr, kFirst, [&](CmsTable* c, bool) { return c->Find(tr, key, out, searchFlags, position); },
        [](CmsTable*, bool) {});
}

api::status_t CmsFailoverBPlusTable::GetLastRow(CmsTrCtx* tr, CmsRowBuffer* out) {
    return Drive(
        tr, kFirst, [&](CmsTable* c, bool) { return c->GetLastRow(tr, out); }, [](CmsTable*, bool) {});
}

// Bit 0 of searchFlags sends the search to both copies, which needs a second node reference
// because the caller has only one. A plain search uses the first copy, or the survivor.
api::status_t CmsFailoverBPlusTable::FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out,
                                            CmsNodeRef* ref, CmsTablePosition* position) {
    CmsNodeRef* scratch = nullptr;
    if (searchFlags & 1) {
        scratch = tr->AllocNodeRef();
        if (!scratch) return api::ERR_NOMEMORY;
    }
    const api::status_t st = Drive(
        tr, (searchFlags & 1) ? kBoth : kFirst,
        [&](CmsTable* c, bool second) {
            // The second copy's row goes to scratch unless it carries on alone.
            if (second && scratch && m_current != m_second) {
                CmsRow row{};
                const api::status_t s = c->FindAt(tr, key, searchFlags, &row, scratch, nullptr);
                // Neither the row nor the reference is wanted here, only the status and the
                // search's effect on the second copy.
                tr->ReleaseNodeRef(scratch);
                return s;
            }
            return c->FindAt(tr, key, searchFlags, out, ref, position);
        },
        [&](CmsTable*, bool second) {
            // The choice mirrors the one in op, so the reference released is the one that op may
            // have filled.
            CmsNodeRef* held = second && scratch ? scratch : ref;
            if (held) tr->ReleaseNodeRef(held);
        });
    if (scratch) {
        tr->ReleaseNodeRef(scratch);
        tr->FreeNodeRef(scratch);
    }
    return st;
}

api::status_t CmsFailoverBPlusTable::GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out,
                                                 CmsNodeRef* ref, CmsTablePosition* position) {
    return Drive(
        tr, kFirst, [&](CmsTable* c, bool) { return c->GetNextFrom(tr, key, stepFlags, out, ref, position); },
        [&](CmsTable*, bool) {
            // A failed step must not leave a node held, since the next attempt uses the same
            // reference.
            if (ref) tr->ReleaseNodeRef(ref);
        });
}

// Goes straight to one copy without Drive, so an unreadable node ends the scan with its status
// instead of switching copies.
api::status_t CmsFailoverBPlusTable::CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool keyOnly) {
    return Reader()->CursorNext(tr, cursor, keyOnly);
}

void CmsFailoverBPlusTable::CloseCursor(CmsTrCtx* tr, CmsTableCursor* cursor) { Reader()->CloseCursor(tr, cursor); }

api::status_t CmsFailoverBPlusTable::Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                                            const uint8_t** record, void* prepared, CmsTablePosition* position) {
    return DriveWrite(tr, [&](CmsTable* c, bool second) {
        // The caller's record, prepared node and hint belong to the first
        // copy; a hinted insert goes on in the second from the hint its own
        // last one left (a hint names one table's leaf).
        const bool mine = !second || m_current == m_second;
        const uint8_t* scratch = nullptr;
        // Used only when the caller passed a hint. It points at m_secondHint, which lasts between
        // calls, so a run of hinted inserts keeps its place in the second copy too.
        CmsTablePosition own{};
        own.hint = &m_secondHint;
        CmsTablePosition* at = mine ? position : (position && position->hint ? &own : nullptr);
        return c->Insert(tr, row, insertFlags, zeroTail, mine ? record : &scratch, mine ? prepared : nullptr, at);
    });
}

// Runs on both copies; if it fails in either for good, DriveWrite undoes both.
api::status_t CmsFailoverBPlusTable::Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) {
    return DriveWrite(tr, [&](CmsTable* c, bool) { return c->Delete(tr, key, deleteFlags); });
}

api::status_t CmsFailoverBPlusTable::Update(CmsTrCtx* tr, const CmsRow& row) {
    return DriveWrite(tr, [&](CmsTable* c, bool) { return c->Update(tr, row); });
}

} // namespace VORN
