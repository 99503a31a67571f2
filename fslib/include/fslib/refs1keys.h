// Key routines of the ReFS v1 key types 1 to 9: compare a search key with a
// row key, build the index key of a split, raise a range row over an index
// key, and test a key's length. Keys are byte strings; their integers are
// little-endian. Keys shorter than their type's layout read as if padded with
// zeros, so no routine reads past a key.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refs1schema.h"
#include "fslib/refsobject.h"

namespace VORN {

class CmsTransactionCore1;
struct CmsKeyRoutines1;

struct CmsKey1 {
    uint32_t length;
    const uint8_t* data;
};

// Search flags a compare sees.
inline constexpr uint32_t REFS1_SEARCH_IGNORE_CASE = 0x2;   // no case-sensitive tie-break
inline constexpr uint32_t REFS1_SEARCH_FLAG_8 = 0x8;
inline constexpr uint32_t REFS1_SEARCH_BARE_NAME = 0x80000; // type 9: the search key is a bare name

struct CmsSearchContext1 {
    CmsKey1 key;
    const CmsSchemaDesc1* schema;
    const void* owner;
    const CmsKeyRoutines1* routines;
    uint32_t flags;
    // A row prepared for linking into an in-memory table.
    uint8_t* row;
};

struct CmsKeyRoutines1 {
    // -1, 0 or 1 for the context's key below, equal to or above the row key.
    int (*Compare)(CmsTransactionCore1* ctx, const CmsSearchContext1* search, CmsKey1 rowKey);
    // The index key between a left node's last key a and a right node's first
    // key b into the key part of out; 0 or the buffer's ERR_NOMEMORY.
    api::status_t (*MakeSeparator)(CmsTransactionCore1* ctx, const CmsSchemaDesc1* schema, CmsRowBuffer* out, CmsKey1 a,
                                   CmsKey1 b);
    // Key type 3 only: a copy of row whose first unit is raised to the last
    // unit of key, when it lies below it.
    bool (*RaiseKey)(CmsTransactionCore1* ctx, CmsRowBuffer* out, const CmsRow& row, CmsKey1 key, api::status_t* st);
    bool (*IsValidKey)(CmsKey1 key);
};

// The routines of a key type; null for 0, 10, 11 and above.
const CmsKeyRoutines1* RefsKeyRoutines1(uint32_t keyType);

// Name order of two UTF-16LE names through a flat 65536-entry upcase table.
int RefsCompareNames1(const uint16_t* upcase, const uint8_t* s, uint32_t sBytes, const uint8_t* r, uint32_t rBytes,
                      bool ignoreCase);
// The separator of two names behind a head of headBytes bytes (0 or 4),
// written into the key part of out.
api::status_t RefsNameSeparator1(const uint16_t* upcase, CmsRowBuffer* out, CmsKey1 a, CmsKey1 b, uint32_t headBytes);

} // namespace VORN
