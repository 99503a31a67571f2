// One ReFS v1 B+ table over the memory page store with what it runs in: an
// upcase table, the store, a volume and a transaction context. Open creates
// the table or loads it from the store's disk; the destructor ends the
// transaction and gives everything back.
#pragma once
#include <vector>
#include "fslib/upcase.h"
#include "refs1pagestore.h"

namespace refs1store {

struct StoreTable {
    // upcase: a flat table kept by the caller, or none to build one.
    StoreTable(api::IMemoryManager* m, const CmsSchemaDesc1& schema, const uint16_t* upcase = nullptr)
        : mm(m), store(NewStore(m)) {
        if (!upcase) {
            ownUpcase.resize(kUpcaseFlatSize);
            BuildUpcaseTable(ownUpcase.data());
            upcase = ownUpcase.data();
        }
        volume = std::make_unique<StoreVolume>(m, upcase, store);
        ctx = std::make_unique<CmsTrCtx1>(volume.get());
        table = NewTable(m, schema, store);
    }
    ~StoreTable() {
        ctx->Reset();
        ctx->ReleaseTables();
        table->ForgetGroup();
        table->Release();
        ctx.reset();
        volume.reset();
        store->Release();
    }
    StoreTable(const StoreTable&) = delete;
    StoreTable& operator=(const StoreTable&) = delete;

    api::status_t Open(bool load) { return table->OpenOrCreate(ctx.get(), load); }

    api::IMemoryManager* mm;
    std::vector<uint16_t> ownUpcase;
    PageStore* store;
    std::unique_ptr<StoreVolume> volume;
    std::unique_ptr<CmsTrCtx1> ctx;
    CmsBPlusTable1* table;
};

} // namespace refs1store
