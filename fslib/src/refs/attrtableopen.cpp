// Attribute tables: B+ tables whose root is the value of a row of a
// directory table and whose other nodes are read as the directory's.
#include "fslib/refsbplus.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsschema.h"

namespace VORN {

namespace {
constexpr uint32_t kAttributeSchema = 0x110;
}

api::status_t RefsOpenAttributeTable(api::IMemoryManager* mm, const CmsSchemaTable* schemas, CmsTrCtx* tr,
                                     CmsBPlusTable* parent, const CmsRow& key, bool existing, CmsBPlusTable** out) {
    *out = nullptr;
    const uint8_t* schema = schemas ? schemas->Find(kAttributeSchema) : nullptr;
    if (!schema || !parent) return REFS_INVALID_PARAMETER;
    const uint32_t rootBytes = RefsSchemaWord(schema, 24);
    CmsEmbeddedComposite* row = CmsEmbeddedComposite::Create(mm, parent, key, rootBytes, kAttributeSchema, nullptr);
    if (!row) return api::ERR_NOMEMORY;
    auto* composite =
        CmsCompositeBase::New<CmsRowRootComposite>(mm, row, static_cast<CmsCompositeBase*>(parent->GetComposite()));
    row->Release();
    if (!composite) return api::ERR_NOMEMORY;
    auto* table = CmsTable::New<CmsBPlusTable>(mm, schema, composite, true);
    composite->Release();
    if (!table) return api::ERR_NOMEMORY;
    // Opened or made inside a savepoint that lets go of what a failed open
    // read or made; the row a new table makes stays for the caller's rollback.
    const api::status_t st = table->OpenOrCreate(tr, {existing, nullptr, 0, nullptr, false});
    if (st) {
        table->ReleaseCachedNodes(tr);
        table->Release();
        return st;
    }
    *out = table;
    return api::OK;
}

} // namespace VORN
