// Row undo for the owners of rows kept in tables that record none of their
// own (in-memory tables; B+ tables record theirs): the owner takes a record
// before a change, settles it after, and hands it back here on rollback.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refstable.h"
#include "fslib/refstrctx.h"

namespace VORN::rowundo {

inline constexpr uint32_t kDeleted = 2;    // data: the whole row value, inserted again
inline constexpr uint32_t kInserted = 4;   // data: the key, deleted again
inline constexpr uint32_t kReplaced = 7;   // data: the old row value, written again

// A record of type holding length bytes copied from data (null: the caller
// fills it); REFS_UNDO_DUMMY when the table keeps its own undo or there is
// no transaction or it records no undo; null without memory. source goes
// to the record's source offset (owners keep a generation there).
CmsUndoRecord* Take(CmsTrCtx* tr, CmsUndoOwner* owner, const CmsTable* table, uint32_t type, const void* data,
                    uint32_t length, uint32_t source = 0);

// After the change: the record is pushed when st is 0, else freed. st.
api::status_t Settle(CmsTrCtx* tr, CmsUndoRecord* record, api::status_t st);

// Undoes a record of the three types on table, whose rows carry keyBytes
// of key at the start of their value; insertFlags go to the re-insert.
// *handled is false for any other type (nothing done, 0).
api::status_t Rollback(CmsTrCtx* tr, CmsTable* table, const CmsUndoRecord* record, uint32_t keyBytes,
                       uint32_t insertFlags, bool* handled);

} // namespace VORN::rowundo
