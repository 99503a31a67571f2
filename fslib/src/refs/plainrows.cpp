// Row changes by the table's own key rule.
#include "fslib/refsplainrows.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Routes each row change by the table's kind: a table with a key header takes InsertRow, UpdateRow
// and DeleteRow, one without takes Insert, Update and Delete, so callers need not ask which they
// hold.
api::status_t RefsInsertPlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags) {
    if (table->HasKeyHeader()) return table->InsertRow(tr, row, insertFlags, 0, nullptr);
    return table->Insert(tr, row, insertFlags, 0, nullptr, nullptr);
}

api::status_t RefsUpdatePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row) {
    return table->HasKeyHeader() ? table->UpdateRow(tr, row) : table->Update(tr, row);
}

api::status_t RefsReplacePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& row) {
    if (table->HasKeyHeader()) return table->UpdateRow(tr, row);
    api::status_t st = table->Update(tr, row);
    // Only an update the table does not support goes on to delete and insert; success and other
    // errors are returned as they are.
    if (st != REFS_NOT_SUPPORTED) return st;
    st = table->Delete(tr, row, 0);
    return st ? st : table->Insert(tr, row, 0, 0, nullptr, nullptr);
}

api::status_t RefsDeletePlain(CmsTable* table, CmsTrCtx* tr, const CmsRow& key) {
    return table->HasKeyHeader() ? table->DeleteRow(tr, key, 0) : table->Delete(tr, key, 0);
}

} // namespace VORN
