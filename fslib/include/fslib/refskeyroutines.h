// The routine sets of the ReFS v3 key types: how a table orders its rows,
// builds the separator keys of its index nodes, widens index keys over range
// keys and checks that a search key is long enough. Also the filter of the
// key-pair cursor, which matches entry keys by type and name.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsobject.h"
#include "fslib/refssearch.h"

namespace VORN {

inline constexpr uint32_t REFS_KEY_NAME = 5;          // a UTF-16 name, the whole key
inline constexpr uint32_t REFS_KEY_PREFIXED = 7;      // 8-byte header, then a key of the table's own type
inline constexpr uint32_t REFS_KEY_ENTRY = 9;         // u16 entry type, u16 name flags, name
inline constexpr uint32_t REFS_KEY_ITEM_LIST = 0x1002;
inline constexpr uint16_t REFS_NAME_RAW = 0x8000;     // name flag: the name is raw bytes

struct CmsKeyRoutines {
    // The search context's key against a row key: -1 before, 1 after, 0
    // equal (or inside, for range types).
    int (*Compare)(CmsTransactionCore* tr, const CmsSearchContext* search, RefsKey row);
    // The key an index node keeps between a left node's last key and a right
    // node's first key; the buffer's value part is 40 bytes. `schema` is the
    // table's schema record.
    api::status_t (*MakeSeparator)(CmsTransactionCore* tr, const uint8_t* schema, CmsRowBuffer* out, RefsKey left,
                                   RefsKey right);
    // Whether an index row's key must widen to cover a new key below it; if
    // so the buffer holds the replacement row.
    bool (*CoverIndexKey)(const uint8_t* schema, CmsRowBuffer* out, const CmsRow& indexRow, RefsKey newKey);
    // Whether a key is long enough to be searched for.
    bool (*CheckKey)(RefsKey key);
};

// The set of a key type (1-11, 0x1001, 0x1002), or null.
const CmsKeyRoutines* RefsKeyRoutinesFor(uint32_t keyType);
// The set a search over a table of this schema uses: the prefixed set when
// the schema's keys carry a header, else that of its key type.
const CmsKeyRoutines* RefsKeyRoutinesForSchema(const uint8_t* schema);

// Compares two keys of a table of this schema through a search context
// pushed for the first (popped again). 0 when the stack is full or the type
// has no routines.
int RefsCompareKeys(CmsTransactionCore* tr, const uint8_t* schema, uint32_t callerFlags, RefsKey search,
                    RefsKey row);

// Names of UTF-16 units through the upcase table: upcased units, then the
// shorter first, then (unless REFS_SEARCH_NO_TIE_BREAK) the stored units.
int RefsCompareNames(const uint16_t* upcase, const uint8_t* a, uint32_t aBytes, const uint8_t* b, uint32_t bBytes,
                     uint32_t searchFlags);

// Key-pair cursor match flags.
inline constexpr uint32_t REFS_MATCH_IGNORE_CASE = 0x10;
inline constexpr uint32_t REFS_MATCH_ANY = 0x20;      // type 0xFFFF matches every row, raw row names any search

// The key-pair cursor's filter of entry keys: 0 take the row,
// REFS_SKIP_ROW step over it, REFS_END_OF_WALK end the walk.
api::status_t RefsMatchKeyPair(const uint16_t* upcase, uint32_t matchFlags, RefsKey search, RefsKey row);

} // namespace VORN
