// A ReFS v1 stream kept in a row of a table: its extent table (schema
// 0x120) lives embedded in the row's value, its three sizes in that table's
// root data. The volume information table keeps the upcase table and the
// metadata stream this way.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1stream.h"

namespace VORN {

class CmsSchemaTable1;

inline constexpr uint32_t REFS1_STREAM_SCHEMA = 0x120;
// Schema flag: the table's root is kept in a row of its parent.
inline constexpr uint32_t REFS1_SCHEMA_EMBEDDED = 0x4;

// The extent table of the stream in row `key` (8 bytes) of owner, with one
// reference for the caller. create: the row is made on the first change and
// the sizes start at 0; else the table is opened and *sizes loaded from its
// root data (ERR_INVALIDARG when it holds fewer than 36 bytes). 0xC000000D
// when the schema list lacks an embedded schema 0x120.
api::status_t RefsOpenRowStream1(api::IMemoryManager* mm, CmsTrCtx1* ctx, const CmsSchemaTable1& schemas,
                                 CmsBPlusTable1* owner, uint64_t key, bool create, CmsBPlusTable1** out,
                                 CmsStreamSizes1* sizes);

// The same for a row of any key (a file's data row {0x80, 0, 0}).
api::status_t RefsOpenRowStreamKey1(api::IMemoryManager* mm, CmsTrCtx1* ctx, const CmsSchemaTable1& schemas,
                                    CmsBPlusTable1* owner, const uint8_t* key, uint32_t keyLength, bool create,
                                    CmsBPlusTable1** out, CmsStreamSizes1* sizes);

// Stores the sizes at 12 of the extent table's root data.
api::status_t RefsStoreStreamSizes1(CmsTrCtx1* ctx, CmsBPlusTable1* table, const CmsStreamSizes1& sizes);

} // namespace VORN
