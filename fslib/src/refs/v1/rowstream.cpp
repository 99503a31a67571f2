// Streams kept in a row of a table: their extent table opened over an
// embedded container, their sizes in its root data.
#include "api/byteorder.h"
#include "fslib/refs1container.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1schemalist.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Opens a stream whose extent table lives inside a row of another table, and stores its sizes. The
// row's key goes to an embedded container, a table is built over that container, and the sizes are
// read from the table's root data. This form turns a number into an 8-byte little-endian key and
// passes it on.
api::status_t RefsOpenRowStream1(api::IMemoryManager* mm, CmsTrCtx1* ctx, const CmsSchemaTable1& schemas,
                                 CmsBPlusTable1* owner, uint64_t key, bool create, CmsBPlusTable1** out,
                                 CmsStreamSizes1* sizes) {
    uint8_t k[8];
    api::PutLe64(k, key);
    return RefsOpenRowStreamKey1(mm, ctx, schemas, owner, k, sizeof(k), create, out, sizes);
}

api::status_t RefsOpenRowStreamKey1(api::IMemoryManager* mm, CmsTrCtx1* ctx, const CmsSchemaTable1& schemas,
                                    CmsBPlusTable1* owner, const uint8_t* key, uint32_t keyLength, bool create,
                                    CmsBPlusTable1** out, CmsStreamSizes1* sizes) {
    if (!out || !sizes) return api::ERR_INVALIDARG;
    *out = nullptr;
    *sizes = {};
    if (!key || !keyLength) return api::ERR_INVALIDARG;
    if (!owner || !owner->container) return REFS_INVALID_PARAMETER;
    const CmsSchemaDesc1* desc = schemas.Find(REFS1_STREAM_SCHEMA);
    if (!desc || !(desc->flags & REFS1_SCHEMA_EMBEDDED)) return REFS_INVALID_PARAMETER;
    // The embedded root must hold the schema's root area and its extra bytes, so both go into the
    // size.
    auto* c = UMemBased<CmsReferenced>::New<CmsEmbeddedContainer>(mm, owner, desc->rootArea + desc->extraRoot,
                                                                  uint16_t{1});
    if (!c) return api::ERR_NOMEMORY;
    api::status_t st = c->Init(key, keyLength);
    CmsBPlusTable1* t = nullptr;
    if (!st) {
        t = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, *desc, c, owner, uint64_t{0}, false);
        if (!t) st = api::ERR_NOMEMORY;
    }
    // The local reference is dropped whether or not the table was made; from here on the container
    // is reached through the table.
    c->Release();
    if (!st) st = t->OpenOrCreate(ctx, !create);
    // A created stream has no stored sizes to read, so sizes stays zeroed.
    if (!st && !create) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        CmsNodeRef1 ref{};
        st = t->ReadRootData(ctx, false, &data, &length, &ref, 0);
        if (!st) {
            // The sizes are parsed out of the root data before the node reference is given back.
            st = RefsParseStreamSizes1(data, length, sizes);
            t->ReleaseNodeRef(ctx, &ref, st != api::OK);
        }
    }
    // A failure at any earlier step ends here, and out is still null from the start. On success
    // the caller owns the table's reference.
    if (st) {
        if (t) t->Release();
        return st;
    }
    *out = t;
    return api::OK;
}

api::status_t RefsStoreStreamSizes1(CmsTrCtx1* ctx, CmsBPlusTable1* table, const CmsStreamSizes1& sizes) {
    uint8_t b[24];
    RefsBuildStreamSizes1(sizes, b);
    return table->WriteRootData(ctx, b, sizeof(b), REFS1_STREAM_SIZES_AT);
}

} // namespace VORN
