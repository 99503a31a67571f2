// Building the object table and its secondary table from the page
// references the checkpoint keeps.
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

CmsBPlusTable* RefsCreateWithCowRoot(const CmsStoreTables& store, const uint8_t* schema, const uint8_t* reference,
                                     uint32_t length) {
    const uint32_t clusters = store.volume->nodeBytes >> store.volume->clusterShift;
    auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(store.mm, store.volume, store.cache, store.host,
                                                                 reference, length, clusters ? clusters : 1u);
    if (!composite) return nullptr;
    auto* table = CmsTable::New<CmsBPlusTable>(store.mm, schema, composite, false);
    composite->Release();
    if (table) table->flags |= REFS_TABLE_EMBEDDED;
    return table;
}

api::status_t CmsObjectTable::Open(CmsTrCtx* tr, const CmsStoreTables& store, uint32_t mode,
                                   const uint8_t* const references[2], const uint32_t lengths[2],
                                   const uint64_t ids[2]) {
    api::status_t st = mode ? api::OK : api::ERR_NOTSUPPORTED;
    const uint8_t* schema = store.schemas->Find(REFS_OBJECT_TABLE_SCHEMA);
    if (!st && !schema) st = REFS_INVALID_PARAMETER;
    CmsBPlusTable* copies[2] = {};
    for (int i = 0; i < 2 && !st; ++i) {
        copies[i] = RefsCreateWithCowRoot(store, schema, references[i], lengths[i]);
        if (!copies[i]) st = api::ERR_NOMEMORY;
        else copies[i]->flags |= REFS_TABLE_SYSTEM_COPY;
    }
    CmsFailoverBPlusTable* table = nullptr;
    if (!st) {
        table = CmsTable::New<CmsFailoverBPlusTable>(store.mm, copies[0], copies[1], ids[0], ids[1], store.policy,
                                                     REFS_TABLE_DAMAGED);
        if (!table) st = api::ERR_NOMEMORY;
    }
    if (!table)
        for (CmsBPlusTable* c : copies)
            if (c) c->Release();
    if (!st) st = table->OpenCopies(tr, mode);
    if (!st) {
        CmsTable* secondary = m_secondary;
        m_secondary = nullptr;
        st = Attach(tr, table, secondary, false);
        table = nullptr;
        if (st) {
            // A table whose first row cannot be read is not kept.
            m_table->Release();
            m_table = nullptr;
        }
    }
    if (table) table->Release();
    if (st) {
        (void)tr->End();
        return st;
    }
    return tr->Commit();
}

api::status_t CmsObjectTable::OpenSecondary(CmsTrCtx* tr, const CmsStoreTables& store, uint32_t mode,
                                            const uint8_t* reference, uint32_t length, uint64_t id) {
    api::status_t st = mode ? api::OK : api::ERR_NOTSUPPORTED;
    const uint8_t* schema = store.schemas->Find(REFS_OBJECT_SECONDARY_SCHEMA);
    if (!st && !schema) st = REFS_INVALID_PARAMETER;
    CmsBPlusTable* table = nullptr;
    if (!st) {
        table = RefsCreateWithCowRoot(store, schema, reference, length);
        if (!table) st = api::ERR_NOMEMORY;
    }
    const uint64_t identity[2] = {0, id};
    if (!st) st = table->Open(tr, nullptr, reinterpret_cast<const uint8_t*>(identity), mode);
    if (st) {
        if (table) table->Release();
        (void)tr->End();
        return st;
    }
    if (m_secondary) m_secondary->Release();
    m_secondary = table;
    return tr->Commit();
}

} // namespace VORN
