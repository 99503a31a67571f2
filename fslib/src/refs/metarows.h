// Row writes of the volume's small tables: through the key header when the
// table's schema asks for one, else plain.
#pragma once
#include "fslib/refsstatus.h"
#include "fslib/refstable.h"

namespace VORN {

inline api::status_t RefsMetaInsert(CmsTrCtx* tr, CmsTable* table, const CmsRow& row, uint32_t insertFlags) {
    return table->HasKeyHeader() ? table->InsertRow(tr, row, insertFlags, 0, nullptr)
                                 : table->Insert(tr, row, insertFlags, 0, nullptr, nullptr);
}

// An on-disk table updates a value only in place: a value of another length
// (a new label) replaces the row instead.
inline api::status_t RefsMetaUpdate(CmsTrCtx* tr, CmsTable* table, const CmsRow& row) {
    if (table->HasKeyHeader()) return table->UpdateRow(tr, row);
    api::status_t st = table->Update(tr, row);
    if (st != REFS_NOT_SUPPORTED) return st;
    st = table->Delete(tr, row, 0);
    return st ? st : table->Insert(tr, row, 0, 0, nullptr, nullptr);
}

} // namespace VORN
