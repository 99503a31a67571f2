// Attribute tables of ReFS v1 objects: tables kept in a row of a directory
// table, sharing the allocator and node cache of the table that owns it.
#include "fslib/refs1container.h"
#include "fslib/refs1metadata.h"
#include "fslib/refsstatus.h"
#include "placement.h"

namespace VORN {

namespace {

constexpr uint32_t kAttributeSchema = 0x110;

} // namespace

api::status_t CmsMetadata1::OpenEmbeddedTable(CmsTrCtx1* ctx, CmsBPlusTable1* owning, const uint8_t* key,
                                              uint32_t keyLength, bool open, bool detached, CmsBPlusTable1** out) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    if (!m_open || !ctx || !owning || !owning->container || !key || !keyLength) return api::ERR_INVALIDARG;
    if (!open && !detached && m_readOnly) return api::ERR_WRITEPROTECTED;
    const CmsSchemaDesc1* desc = m_schemas->Find(kAttributeSchema);
    if (!desc) return REFS_INVALID_PARAMETER;
    auto* c = UMemBased<CmsReferenced>::New<CmsEmbeddedContainer>(m_mm, owning, desc->rootArea + desc->extraRoot,
                                                                  uint16_t{1});
    if (!c) return api::ERR_NOMEMORY;
    api::status_t st = c->Init(key, keyLength);
    CmsBPlusTable1* t = nullptr;
    if (!st) {
        CmsBPlusTable1* owner = detached ? nullptr : owning->OwnerTable() ? owning->OwnerTable() : owning;
        t = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(m_mm, *desc, c, owner, uint64_t{0}, false);
        if (!t) st = api::ERR_NOMEMORY;
    }
    c->Release();
    if (st) return st;
    if (detached) {
        *out = t;
        return api::OK;
    }
    // Its pages come from the owner's allocator; a new row's creation is
    // undone with the enclosing operation.
    if ((st = t->OpenOrCreate(ctx, open, t->OwnerTable()->allocator)) != api::OK) {
        m_cache.DropPages(t, true);
        t->Release();
        return st;
    }
    *out = t;
    return api::OK;
}

} // namespace VORN
