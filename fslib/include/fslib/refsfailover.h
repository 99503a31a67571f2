// A vital table kept twice: one row interface over two copies, each with its
// own root and object id. Reads go to the first copy, writes to both; a copy
// that answers REFS_NODE_UNREADABLE is dropped when the volume's state
// allows it (the other carries on alone), else the attempt is repeated a
// bounded number of times.
#pragma once
#include <cstdint>
#include "fslib/refsbplus.h"
#include "fslib/refstable.h"

namespace VORN {

// Table flag of a dropped copy; on the failover table itself: a copy's root
// carried header flag 8 at open.
inline constexpr uint32_t REFS_TABLE_DROPPED = 0x20000000;
// Flags of the copies (and of the other system tables built the same way).
inline constexpr uint32_t REFS_TABLE_SYSTEM_COPY = 0x1040000;

// Volume state flags the driver reads.
inline constexpr uint32_t REFS_VOLUME_MAY_DROP = 0x2;
inline constexpr uint32_t REFS_VOLUME_ALONE_MASK = 0x1E;
inline constexpr uint32_t REFS_VOLUME_MAY_DROP_GLOBAL = 0x40000000;

// What the driver reads of the volume: its state flags and whether the
// copies' allocator is the global allocator.
struct CmsCopyPolicy {
    uint32_t state = 0;
    bool globalAllocator = false;
};

class CmsFailoverBPlusTable final : public CmsTable {
public:
    // Attempts of one operation when no copy may be dropped.
    static constexpr uint32_t kAttempts = 3;
    // Copy sets of one attempt.
    static constexpr uint32_t kFirst = 1, kSecond = 2, kBoth = 3;

    // Takes over one reference on each copy. ids: {0, id} of each copy.
    // policy: the volume's, read at every attempt. word: 64 (0x200040 for
    // the object table), kept for the volume.
    CmsFailoverBPlusTable(api::IMemoryManager* mm, CmsTable* first, CmsTable* second, uint64_t firstId,
                          uint64_t secondId, const CmsCopyPolicy* policy, uint32_t word);
    ~CmsFailoverBPlusTable() override;

    // Opens (1) or creates (0) both copies. A copy whose open fails with a
    // media status is dropped and the other opened; any other failure is
    // answered at once. Both dropped still opens (every later operation
    // answers REFS_NO_GOOD_COPY).
    api::status_t OpenCopies(CmsTrCtx* tr, uint32_t openFlag);
    // Lists the second copy and then the first as dirty (copies kept in
    // memory need no listing); when the second cannot be listed the first
    // is left as it was.
    api::status_t MarkDirty(CmsTrCtx* tr);

    void ReleaseCachedNodes(CmsTrCtx* tr) override;
    api::status_t WriteRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length, uint32_t offset) override;
    // Replaces the external root data of both copies, each keeping what its
    // rollback needs; a failed copy takes back what the other did.
    api::status_t SetRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length);
    // For write both copies' root data is taken for change; the caller gets
    // the first copy's (the copy in service once one is dropped).
    api::status_t ReadRootData(CmsTrCtx* tr, bool forWrite, uint8_t** data, uint32_t* length) override;
    api::status_t EnsureEmpty(CmsTrCtx* tr) override;
    bool IsSameTable(const CmsTable* other) const override;
    void* GetComposite() override { return m_first->GetComposite(); }
    api::status_t Enlist(CmsTrCtx* tr) override;
    api::status_t Flush(CmsTrCtx* tr, uint32_t flushFlags, bool* written) override {
        return m_first->Flush(tr, flushFlags, written);
    }
    api::status_t QueryState(CmsTrCtx* tr) override { return m_first->QueryState(tr); }
    // The copies open through OpenCopies.
    api::status_t Open(CmsTrCtx*, void*, const uint8_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                       CmsTablePosition* position) override;
    api::status_t GetLastRow(CmsTrCtx* tr, CmsRowBuffer* out) override;
    // Search flag 1 (for update) runs on both copies; the second copy's row
    // and node go to scratch and are let go.
    api::status_t FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out, CmsNodeRef* ref,
                         CmsTablePosition* position) override;
    api::status_t GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out, CmsNodeRef* ref,
                              CmsTablePosition* position) override;
    api::status_t CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool keyOnly) override;
    void CloseCursor(CmsTrCtx* tr, CmsTableCursor* cursor) override;
    // A caller's position hint serves the copy in its service (the first
    // while both are); the other copy keeps a hint of its own (SecondHint).
    api::status_t Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                         const uint8_t** record, void* prepared, CmsTablePosition* position = nullptr) override;
    api::status_t Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) override;
    api::status_t Update(CmsTrCtx* tr, const CmsRow& row) override;

    CmsTable* First() const { return m_first; }
    CmsTable* Second() const { return m_second; }
    // The copy carrying on alone, or null while both are in service.
    CmsTable* Current() const { return m_current; }
    uint32_t Generation() const { return m_generation; }
    uint32_t Word() const { return m_word; }
    const CmsPositionHint* SecondHint() const { return &m_secondHint; }
    const uint64_t* CopyId(bool second) const { return second ? m_secondId : m_firstId; }

private:
    // Runs op on the copies of `copies` with drop-or-retry; cleanup undoes
    // what a failed attempt left on a copy.
    template <class Op, class Cleanup>
    api::status_t Drive(CmsTrCtx* tr, uint32_t copies, Op op, Cleanup cleanup);
    template <class Op>
    api::status_t DriveWrite(CmsTrCtx* tr, Op op);
    bool MayDrop() const;
    bool MayRunAlone() const;
    void DropCopy(CmsTable* copy);
    // The copy reads go to: the one in service, else the first.
    CmsTable* Reader() const { return m_current ? m_current : m_first; }

    CmsTable* m_first;
    CmsTable* m_second;
    CmsTable* m_current = nullptr;
    uint64_t m_firstId[2];
    uint64_t m_secondId[2];
    uint32_t m_generation = 1;
    uint32_t m_word;
    // The second copy's position hint for the caller's hinted inserts; the
    // table checks it before use, so a stale one only costs a walk.
    CmsPositionHint m_secondHint{};
    const CmsCopyPolicy* m_policy;
};

// True for the statuses a copy answers when its nodes cannot be read from
// the medium (checksum, device or header failures).
bool RefsIsMediaStatus(api::status_t st);

} // namespace VORN
