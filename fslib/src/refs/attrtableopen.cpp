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
    // A stored root opens inside a savepoint that lets go of what a failed
    // open read. A new one is made in the caller's own scope: a savepoint
    // released would commit the row it makes, which the caller's rollback
    // must still be able to take away.
    const CmsBPlusTable::OpenArgs args{existing, nullptr, 0, nullptr, false};
    const api::status_t st = existing ? table->OpenOrCreate(tr, args) : table->OpenTable(tr, args);
    if (st) {
        table->ReleaseCachedNodes(tr);
        table->Release();
        return st;
    }
    *out = table;
    return api::OK;
}

} // namespace VORN
