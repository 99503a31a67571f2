// Writes the seeds of fuzz_refs1_pages into a folder: trees of each schema
// built by the B+ table on the test page store and written out, a root leaf
// and trees of height 1 with a few leaves. No v1 page of another writer
// exists, so the seeds come from ours. Usage: mkrefs1pageseed DIR
#include <cstdio>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "refs1_fuzz.h"
#include "refs1storetable.h"

using namespace VORN;

namespace {

std::vector<uint8_t> Key(uint32_t mode, uint32_t i) {
    std::vector<uint8_t> k;
    switch (mode & 3) {
    case 1: { // entry: kind 1, a UTF-16 name
        k = {1, 0, 0, 0};
        for (char c : "name" + std::to_string(1000 + i)) {
            k.push_back(uint8_t(c));
            k.push_back(0);
        }
        break;
    }
    case 2: // range {first, count}
        k.resize(16);
        api::PutLe64(k.data(), uint64_t{i} * 16);
        api::PutLe64(k.data() + 8, 1 + i % 8);
        break;
    default:
        k.resize(8);
        api::PutLe64(k.data(), i);
    }
    return k;
}

bool Write(const std::string& dir, uint32_t mode, uint32_t rows, uint32_t valueBytes) {
    core::TMemMgr mm(nullptr, 0);
    refs1store::StoreTable st(&mm, refs1fuzz::Schema(mode));
    CmsTrCtx1& ctx = *st.ctx;
    CmsBPlusTable1* t = st.table;
    bool ok = st.Open(false) == api::OK;
    std::vector<uint8_t> value(valueBytes);
    for (uint32_t i = 0; ok && i < rows; ++i) {
        const std::vector<uint8_t> k = Key(mode, i);
        for (uint32_t j = 0; j < valueBytes; ++j) value[j] = uint8_t(i + j);
        const CmsRow row{uint32_t(k.size()), k.data(), valueBytes, value.data()};
        ok = ((mode & 3) == 3 ? t->InsertChunked(&ctx, row, 50, 0, nullptr, nullptr)
                              : t->Insert(&ctx, row, 50, 0, nullptr, nullptr)) == api::OK;
    }
    ok = ok && t->StoreCounts(&ctx) == api::OK && ctx.Commit(false) == api::OK;
    refs1store::PageStore* store = st.store;
    store->Flush();
    const uint64_t pages = store->PageCount();
    ok = ok && pages <= refs1fuzz::kMaxPages;
    if (ok) {
        char name[64];
        std::snprintf(name, sizeof(name), "/mode%02x-rows%u.seed", mode, rows);
        FILE* f = std::fopen((dir + name).c_str(), "wb");
        const uint8_t m = uint8_t(mode);
        ok = f && std::fwrite(&m, 1, 1, f) == 1 && std::fwrite(store->disk.data(), 1, store->disk.size(), f) ==
                                                        store->disk.size();
        if (f) std::fclose(f);
    }
    if (!ok) std::fprintf(stderr, "mkrefs1pageseed: mode %x rows %u failed\n", mode, rows);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkrefs1pageseed DIR\n");
        return 2;
    }
    bool ok = true;
    for (uint32_t mode : {0u, 1u, 2u, 3u}) {
        ok = Write(argv[1], mode, 6, 100) && ok;
        ok = Write(argv[1], mode | refs1fuzz::kChange, 40, 1200) && ok;
    }
    return ok ? 0 : 1;
}
