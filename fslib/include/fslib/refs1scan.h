// A walk over every row of a ReFS v1 table, first key to last.
#pragma once
#include <cstdint>
#include "fslib/refs1cursor.h"
#include "fslib/refs1table.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Calls visit(const CmsRow&) for each row until it answers true. The end of
// the table is no error; the cursor is closed and let go either way.
template <typename Visit>
api::status_t RefsScanRows1(CmsTrCtx1* ctx, api::IMemoryManager* mm, CmsBPlusTable1* table, Visit&& visit) {
    CmsMatchAllCursor1 cursor(mm);
    const uint8_t start[4]{};
    cursor.Retarget(ctx, table, {sizeof(start), start}, nullptr);
    CmsRowBuffer row(mm);
    api::status_t st;
    while ((st = table->ReadNext(ctx, &cursor, REFS1_CURSOR_FORWARD, &row, 0)) == api::OK)
        if (visit(row.View())) break;
    table->CloseCursor(ctx, &cursor);
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    return st == REFS_END_OF_WALK || st == REFS_NOT_FOUND ? api::OK : st;
}

} // namespace VORN
