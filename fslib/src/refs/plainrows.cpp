// Row changes by the table's own key rule.
#include "fslib/refsplainrows.h"

namespace VORN {

api::status_t RefsInsertPlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags) {
    if (table->HasKeyHeader()) return table->InsertRow(tr, row, insertFlags, 0, nullptr);
    return table->Insert(tr, row, insertFlags, 0, nullptr, nullptr);
}

api::status_t RefsUpdatePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row) {
    return table->HasKeyHeader() ? table->UpdateRow(tr, row) : table->Update(tr, row);
}

api::status_t RefsDeletePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& key) {
    return table->HasKeyHeader() ? table->DeleteRow(tr, key, 0) : table->Delete(tr, key, 0);
}

} // namespace VORN
