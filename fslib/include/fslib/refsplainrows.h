// Row changes by the table's own key rule: the row wrappers of the table
// interface always put the key behind a chunk header, so tables whose
// schema has none take the row through the table slots as it is.
#pragma once
#include "fslib/refstable.h"

namespace VORN {

api::status_t RefsInsertPlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags);
api::status_t RefsUpdatePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row);
api::status_t RefsDeletePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& key);
// An on-disk table updates a value only in place: a value of another length
// replaces the row instead (delete and insert, under the caller's undo).
api::status_t RefsReplacePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row);

} // namespace VORN
