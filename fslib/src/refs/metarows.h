// Row writes of the volume's small tables: through the key header when the
// table's schema asks for one, else plain.
#pragma once
#include "fslib/refstable.h"

namespace VORN {

inline api::status_t RefsMetaInsert(CmsTrCtx* tr, CmsTable* table, const CmsRow& row, uint32_t insertFlags) {
    return table->HasKeyHeader() ? table->InsertRow(tr, row, insertFlags, 0, nullptr)
                                 : table->Insert(tr, row, insertFlags, 0, nullptr, nullptr);
}

inline api::status_t RefsMetaUpdate(CmsTrCtx* tr, CmsTable* table, const CmsRow& row) {
    return table->HasKeyHeader() ? table->UpdateRow(tr, row) : table->Update(tr, row);
}

} // namespace VORN
