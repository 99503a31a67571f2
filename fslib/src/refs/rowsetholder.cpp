// The in-memory row sets a holder keeps for up to two objects.
#include "fslib/refsavltable.h"

namespace VORN {

void RefsDropCachedRowSet(CmsRowSetHolder* holder, const void* object, bool free, api::IMemoryManager* mm) {
    const uint32_t count = holder->count < 2 ? holder->count : 2;
    for (uint32_t i = 0; i < count; ++i) {
        CmsRowSetHolder::Pair& p = holder->pairs[i];
        if (p.object != object) continue;
        if (p.rows) p.rows->Clear();
        if (!free) return;
        if (p.rows) {
            p.rows->~CmsAvlRows();
            mm->Free(p.rows);
        }
        if (i + 1 < count) holder->pairs[i] = holder->pairs[i + 1];
        holder->pairs[count - 1] = {};
        holder->count = count - 1;
        return;
    }
}

} // namespace VORN
