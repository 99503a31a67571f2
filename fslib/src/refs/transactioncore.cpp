// The search-context stack of a transaction.
#include "fslib/refskeyroutines.h"

namespace VORN {

// Keeps the stack of search contexts through which a key comparison learns its search key, schema,
// routines and flags. A push translates the caller's flag bits into search flags and fills the
// entry at the current depth; RefsCompareKeys wraps one comparison in a push and a pop.
uint32_t RefsSearchFlags(uint32_t caller) {
    uint32_t flags = caller & REFS_SEARCH_BARE_NAME;
    if (caller & 0x8000) flags |= REFS_SEARCH_FLAG_8;
    if (caller & 0x10000) flags |= REFS_SEARCH_NO_TIE_BREAK;
    if (caller & 0x20000) flags |= REFS_SEARCH_ANY_TYPE_FIRST;
    return flags;
}

CmsSearchContext* CmsTransactionCore::TopSearchContext() { return m_depth ? SearchEntry(m_depth - 1u) : nullptr; }

CmsSearchContext* CmsTransactionCore::PushSearchContext(RefsKey key, const uint8_t* schema, const void* data,
                                                        uint32_t callerFlags) {
    CmsSearchContext* c = SearchEntry(m_depth);
    // The depth is unchanged here, so a push that returned null must not be followed by a pop.
    if (!c) return nullptr;
    *c = {key, schema, data, schema ? RefsKeyRoutinesForSchema(schema) : nullptr, RefsSearchFlags(callerFlags)};
    ++m_depth;
    return c;
}

int RefsCompareKeys(CmsTransactionCore* tr, const uint8_t* schema, uint32_t callerFlags, RefsKey search,
                    RefsKey row) {
    CmsSearchContext* c = tr->PushSearchContext(search, schema, nullptr, callerFlags);
    // Zero is also the result for equal keys, so callers cannot tell a missing context or compare
    // routine from a match.
    if (!c) return 0;
    const int r = c->routines && c->routines->Compare ? c->routines->Compare(tr, c, row) : 0;
    tr->PopSearchContext();
    return r;
}

} // namespace VORN
