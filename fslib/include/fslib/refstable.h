// The row interface every ReFS v3 table keeps, on disk or in memory, and
// the helpers that store a value longer than one row as chunks behind an
// 8-byte key header {u32 total length, u32 offset of the chunk}.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refscursor.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace VORN {

// Every cursor fits a slot of the transaction's cursor pool.
static_assert(sizeof(CmsMatchKeyPairCursor) <= CmsTrCtx::kCursorBytes &&
              sizeof(CmsContainerCursor) <= CmsTrCtx::kCursorBytes && sizeof(CmsMetaCursor) <= CmsTrCtx::kCursorBytes);

// Table flags.
inline constexpr uint32_t REFS_TABLE_IN_MEMORY = 0x1;
inline constexpr uint32_t REFS_TABLE_EMBEDDED = 0x2;   // made in one block with its composite

// ReadNext flags.
inline constexpr uint32_t REFS_READ_FORWARD = 0x1;
inline constexpr uint32_t REFS_READ_BACKWARD = 0x2;
inline constexpr uint32_t REFS_READ_CONTINUE = 0x4;
inline constexpr uint32_t REFS_READ_START_VALUE = 0x40;   // the start row carries a value
inline constexpr uint32_t REFS_READ_VIEW = 0x80;          // a view into the table, no copy
inline constexpr uint32_t REFS_READ_KEEP_HEADER = 0x100;
inline constexpr uint32_t REFS_READ_POSITION_ONLY = 0x200;

// Search flag: take the first row without comparing.
inline constexpr uint32_t REFS_FIND_FIRST = 0x2;
inline constexpr uint32_t REFS_FIND_FIRST_TOO = 0x4;
// GetNextFrom: 1 forward, else backward.
inline constexpr uint32_t REFS_STEP_FORWARD = 0x1;
// Delete flag of in-memory tables: unlink the row without freeing it.
inline constexpr uint32_t REFS_DELETE_KEEP_NODE = 0x1;
// Insert flags of the rewrite half of UpdateRow.
inline constexpr uint32_t REFS_INSERT_REWRITE = 0x32;

// Where a lookup ended: the record (exact matches), the node, and how the
// key relates to that node.
inline constexpr uint32_t REFS_POS_EMPTY = 0;
inline constexpr uint32_t REFS_POS_EXACT = 1;
inline constexpr uint32_t REFS_POS_BEFORE = 2;
inline constexpr uint32_t REFS_POS_AFTER = 3;

struct CmsPositionHint;

// B+ tables also take a position hint through it (null: none): a lookup
// tries it first and leaves the place it reached in it (the hint modes in
// the search flags), an insert leaves the new row's place; other tables
// pass it over.
struct CmsTablePosition {
    const uint8_t* record;
    void* node;
    uint32_t kind;
    CmsPositionHint* hint = nullptr;
};

class CmsTable : public CmsReferenced {
public:
    // schema: the table's schema record (the list keeps it alive).
    CmsTable(api::IMemoryManager* mm, const uint8_t* schema) : CmsReferenced(mm), schema(schema) {}

    virtual void ReleaseCachedNodes(CmsTrCtx* tr) = 0;
    virtual api::status_t WriteRootData(CmsTrCtx* tr, const uint8_t* data, uint32_t length, uint32_t offset) = 0;
    virtual api::status_t ReadRootData(CmsTrCtx* tr, bool forWrite, uint8_t** data, uint32_t* length) = 0;
    // The next row the cursor accepts, copied into out (or, for in-memory
    // tables and REFS_READ_VIEW, out's view pointed into the table).
    // REFS_END_OF_WALK after the last; REFS_INVALID_PARAMETER without a
    // direction. Rows past the first chunk of a value are never delivered.
    api::status_t ReadNext(CmsTrCtx* tr, CmsTableCursor* cursor, uint32_t readFlags, CmsRowBuffer* out,
                           bool keyOnly);
    virtual api::status_t EnsureEmpty(CmsTrCtx* tr) = 0;
    virtual bool IsSameTable(const CmsTable* other) const = 0;
    virtual void* GetComposite() = 0;
    // Cuts the rows leading to the unreadable node record names out of
    // the table (B+ tables; others cannot: REFS_NOT_SUPPORTED).
    virtual api::status_t RepairDamage(CmsTrCtx*, CmsDamageRecord*) { return REFS_NOT_SUPPORTED; }
    virtual api::status_t Enlist(CmsTrCtx* tr) = 0;
    // *written (when given): whether something was written.
    virtual api::status_t Flush(CmsTrCtx* tr, uint32_t flushFlags, bool* written) = 0;
    virtual api::status_t QueryState(CmsTrCtx* tr) = 0;
    virtual api::status_t Open(CmsTrCtx* tr, void* allocator, const uint8_t* rootReference, uint32_t mode) = 0;
    virtual api::status_t Find(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags,
                               CmsTablePosition* position) = 0;
    virtual api::status_t GetLastRow(CmsTrCtx* tr, CmsRowBuffer* out) = 0;
    virtual api::status_t FindAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out,
                                 CmsNodeRef* ref, CmsTablePosition* position) = 0;
    virtual api::status_t GetNextFrom(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out,
                                      CmsNodeRef* ref, CmsTablePosition* position) = 0;
    virtual api::status_t CursorNext(CmsTrCtx* tr, CmsTableCursor* cursor, bool keyOnly) = 0;
    virtual void CloseCursor(CmsTrCtx* tr, CmsTableCursor* cursor) = 0;
    // REFS_KEY_EXISTS when a row with an equal key exists (nothing changed).
    virtual api::status_t Insert(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                                 const uint8_t** record, void* prepared, CmsTablePosition* position = nullptr) = 0;
    virtual api::status_t Delete(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) = 0;
    virtual api::status_t Update(CmsTrCtx* tr, const CmsRow& row) = 0;

    // Through the key header where the schema asks for one.
    api::status_t FindRow(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags);
    // A row that is a whole value in one row (REFS_NOT_SUPPORTED for a
    // chunk), its key without the header.
    api::status_t FindRowAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out, CmsNodeRef* ref,
                            CmsTablePosition* position);
    api::status_t GetNextFromRow(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out,
                                 CmsNodeRef* ref);
    // Always through the header: the value in as many chunks as the row
    // limit asks. REFS_NOT_SUPPORTED when the key leaves no room.
    api::status_t InsertRow(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                            const uint8_t** record);
    api::status_t UpdateRow(CmsTrCtx* tr, const CmsRow& row);
    api::status_t DeleteRow(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags);
    // A record's key (header stripped unless REFS_READ_KEEP_HEADER).
    api::status_t CopyRowKey(const uint8_t* record, uint32_t readFlags, CmsRowBuffer* out);
    // A whole row, its chunks reassembled. REFS_NOT_FOUND when chunks are
    // missing, REFS_DISK_CORRUPT for a chunk past the total.
    api::status_t ReadFullRow(CmsTrCtx* tr, const uint8_t* record, uint32_t readFlags, CmsRowBuffer* out);

    bool HasKeyHeader() const;
    uint32_t RowLimit() const;

    uint32_t flags = 0;
    const uint8_t* schema;

protected:
    // The whole-value check of FindRowAt and GetNextFromRow.
    static api::status_t WholeValue(CmsRow* out);
};

} // namespace VORN
