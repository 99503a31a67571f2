// ReFS v1 B+ tables over mutated pages: open a table from the root page,
// walk every row forward and backward with cursors, look up the last row and
// a few keys and, in change mode, insert, delete and merge. Damaged pages
// must answer a status: no crash, hang or read outside a page.
#include <algorithm>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refs1cursor.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"
#include "refs1_fuzz.h"
#include "refs1storetable.h"

namespace {

using namespace VORN;

struct Upcase {
    Upcase() : table(kUpcaseFlatSize) { BuildUpcaseTable(table.data()); }
    std::vector<uint16_t> table;
};

void Walk(CmsBPlusTable1* t, CmsTrCtx1* ctx, api::IMemoryManager* mm, uint32_t direction, const uint8_t* key,
          uint32_t keyLength) {
    CmsMatchAllCursor1 c(mm);
    c.Retarget(ctx, t, {keyLength, key}, nullptr);
    CmsRowBuffer out(mm);
    for (uint32_t n = 0; n < 100000 && t->ReadNext(ctx, &c, direction, &out, 0) == api::OK; ++n) {
    }
    c.Retarget(ctx, nullptr, {}, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Upcase upcase;
    core::TMemMgr mm(nullptr, 0);
    fuzzsupport::Input in{data, size};
    const uint32_t mode = in.Take(1);
    const size_t pages = std::min<size_t>((in.size + 16383) / 16384, refs1fuzz::kMaxPages);
    refs1store::StoreTable st(&mm, refs1fuzz::Schema(mode), upcase.table.data());
    refs1store::PageStore* store = st.store;
    store->disk.assign(std::max<size_t>(pages, 1) * 16384, 0);
    std::memcpy(store->disk.data(), in.data, std::min(in.size, store->disk.size()));
    store->nextPage = store->PageCount();
    store->verify = mode & refs1fuzz::kVerify;
    CmsTrCtx1& ctx = *st.ctx;
    CmsBPlusTable1* t = st.table;
    if (st.Open(true) == api::OK) {
        uint8_t low[32]{}, high[32];
        std::memset(high, 0xFF, sizeof(high));
        Walk(t, &ctx, &mm, 1, low, 16);
        Walk(t, &ctx, &mm, 2, high, 16);
        CmsRowBuffer last(&mm);
        if (t->GetLastRow(&ctx, &last) == api::OK) {
            std::vector<uint8_t> key(last.View().key, last.View().key + last.View().keyLength);
            CmsRowBuffer found(&mm);
            static_cast<void>(t->Find(&ctx, {uint32_t(key.size()), key.data()}, &found, 0, nullptr));
            if (mode & refs1fuzz::kChange) {
                static_cast<void>(t->Delete(&ctx, {uint32_t(key.size()), key.data()}, 0));
                static uint8_t value[2048];
                uint8_t key16[16]{};
                api::PutLe64(key16, mode * 977u);
                api::PutLe64(key16 + 8, 1);
                for (uint32_t i = 0; i < 40; ++i) {
                    api::PutLe64(key16, api::GetLe64(key16) + 13);
                    static_cast<void>(t->Insert(&ctx, {16, key16, i * 50, value}, 50, 0, nullptr, nullptr));
                }
                static_cast<void>(t->RebalancePass(&ctx));
                ctx.Abort();
            }
        }
    }
    return 0;
}
