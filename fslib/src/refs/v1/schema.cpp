// v1 schema records: reading, writing, the list fix-up and the built-ins.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1schema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Supplies the built-in v1 schema descriptors and converts descriptors to and from little-endian
// records. A record holds its length, the offset of the descriptor and the descriptor itself. The
// schema list turns the built-ins into records, reads them back like any other, and then has
// RefsFixUpSchema1 replace placeholder sizes and set the id. RefsCheckSchema1 judges a descriptor
// by itself, before or after that step.
constexpr CmsSchemaDesc1 Store(uint32_t id, uint32_t keyType, uint16_t recordType, uint32_t field20, uint32_t rootArea,
                               uint32_t rootData, uint32_t extra, uint32_t maxRow, uint32_t flags) {
    return {REFS1_SCHEMA_DESC_BYTES, keyType, recordType, 0, id, id, field20, rootArea, rootData, extra,
            REFS1_NODE_DEFAULT, maxRow, flags, 1, 75};
}

// Unlike Store, this sets the real node size and a row limit of 4096, so the fix-up has no default
// node size to resolve.
constexpr CmsSchemaDesc1 File(uint32_t id, uint32_t keyType, uint32_t rootArea, uint32_t rootData, uint32_t extra,
                              uint32_t flags) {
    return {REFS1_SCHEMA_DESC_BYTES, keyType, 1, 0, id, id, 0, rootArea, rootData, extra, REFS1_NODE_BYTES, 4096,
            flags, 1, 75};
}

constexpr uint32_t kAll = REFS1_NO_LIMIT;

} // namespace

// The order does not matter to the schema list, which sorts by id as it adds them.
const CmsSchemaDesc1 kRefs1StoreSchemas[REFS1_STORE_SCHEMAS] = {
    Store(0xE060, 2, 0, 0, 13920, 200, 0, 8, 0),
    Store(4, 1, 0, kAll, 0, 0, 0, kAll, 0),
    Store(0xE010, 3, 0xE010, kAll, 0, 16, 0, 8, 0x30),
    Store(6, 3, 0xE020, kAll, 0, 16, 0, 8, 0x30),
    Store(0xE030, 6, 0, kAll, 13920, 200, 0, 8, 0),
    Store(0xE040, 8, 0, 0, 13920, 200, 0, 8, 0),
    Store(0xE050, 3, 0, 0, 256, 72, 256, 8, 4),
    Store(0xE070, 3, 0, 0, 0, 0, 0, kAll, 0),
};

const CmsSchemaDesc1 kRefs1FileSchemas[REFS1_FILE_SCHEMAS] = {
    File(0x130, 9, 13928, 192, 0, 0), File(0x110, 9, 800, 128, 240, 1), File(0x120, 3, 352, 96, 0, 0xC),
    File(0x140, 1, 13928, 192, 0, 1), File(0x150, 1, 13928, 192, 512, 0),
};

// Stands outside the arrays above: the range map hands it straight to its table.
const CmsSchemaDesc1 kRefs1RangeMapSchema = Store(0, 3, 0, kAll, 0, 0, 0, kAll, 0);
const CmsSchemaDesc1 kRefs1NodeCacheSchema = Store(0, 1, 0, kAll, 0, 0, 0, kAll, 0);

api::status_t RefsReadSchemaRecord1(const uint8_t* r, uint32_t length, CmsSchemaDesc1* out) {
    // The record length and the descriptor offset take the first 8 bytes, so these must exist
    // before they are read.
    if (length < 8) return REFS_INVALID_PARAMETER;
    const uint32_t recordLength = api::GetLe32(r), at = api::GetLe32(r + 4);
    // The offset is tested before it is subtracted. A record may be longer than its descriptor
    // needs, but the descriptor's own length must match exactly.
    if (recordLength > length || at > recordLength || recordLength - at < REFS1_SCHEMA_DESC_BYTES)
        return REFS_INVALID_PARAMETER;
    const uint8_t* d = r + at;
    if (api::GetLe32(d) != REFS1_SCHEMA_DESC_BYTES) return REFS_INVALID_PARAMETER;
    *out = {api::GetLe32(d),      api::GetLe32(d + 4),  api::GetLe16(d + 8),  api::GetLe16(d + 10),
            api::GetLe32(d + 12), api::GetLe32(d + 16), api::GetLe32(d + 20), api::GetLe32(d + 24),
            api::GetLe32(d + 28), api::GetLe32(d + 32), api::GetLe32(d + 36), api::GetLe32(d + 40),
            api::GetLe32(d + 44), api::GetLe32(d + 48), api::GetLe32(d + 52)};
    return api::OK;
}

void RefsWriteSchemaRecord1(const CmsSchemaDesc1& s, uint8_t r[REFS1_SCHEMA_RECORD_BYTES]) {
    // Clears the bytes between the two leading words and the descriptor, which nothing else
    // writes.
    std::memset(r, 0, REFS1_SCHEMA_RECORD_BYTES);
    api::PutLe32(r, REFS1_SCHEMA_RECORD_BYTES);
    api::PutLe32(r + 4, REFS1_SCHEMA_DESC_OFFSET);
    RefsWriteSchemaDesc1(s, r + REFS1_SCHEMA_DESC_OFFSET);
}

void RefsWriteSchemaDesc1(const CmsSchemaDesc1& s, uint8_t* d) {
    // The third word is a placeholder for bytes 8 to 11, which hold two 16-bit fields. They are
    // written after the loop, since the loop would overwrite them with zero.
    const uint32_t words[] = {s.length,   s.keyType,  0,         s.id,      s.id2,    s.field20, s.rootArea,
                              s.rootData, s.extraRoot, s.nodeSize, s.maxRow, s.flags, s.field48, s.field52};
    for (uint32_t i = 0; i < 14; ++i) api::PutLe32(d + 4 * i, words[i]);
    api::PutLe16(d + 8, s.recordType);
    api::PutLe16(d + 10, s.reserved);
}

void RefsFixUpSchema1(CmsSchemaDesc1* d, uint32_t id) {
    if (d->nodeSize == REFS1_NODE_DEFAULT) d->nodeSize = REFS1_NODE_BYTES;
    // Needs the node size already resolved by the line above. A quarter is rounded down to a
    // multiple of 8, so 250 would become 248.
    if (d->maxRow == REFS1_ROW_QUARTER) d->maxRow = (d->nodeSize / 4) & ~7u;
    d->id = d->id2 = id;
    // A schema of ranges gets the range key type and separators whatever its record says.
    if (d->flags & REFS1_SCHEMA_RANGES) {
        d->keyType = REFS1_KEY_RANGE;
        d->flags |= REFS1_SCHEMA_SEPARATORS;
        d->field20 = 0;
    }
}

api::status_t RefsCheckSchema1(const CmsSchemaDesc1& d) {
    if (d.length != REFS1_SCHEMA_DESC_BYTES) return REFS_INVALID_PARAMETER;
    // The default marker is accepted too, so a descriptor can be checked before its fix-up.
    if (d.nodeSize != REFS1_NODE_BYTES && d.nodeSize != REFS1_NODE_DEFAULT) return REFS_INVALID_PARAMETER;
    if (d.keyType < REFS1_KEY_U64 || d.keyType > REFS1_KEY_ENTRY) return REFS_INVALID_PARAMETER;
    // A chunked table orders its stripped keys by its own type, which must not
    // be the chunked type again.
    if ((d.flags & REFS1_SCHEMA_CHUNKED) && d.keyType == REFS1_KEY_CHUNKED) return REFS_INVALID_PARAMETER;
    return api::OK;
}

} // namespace VORN
