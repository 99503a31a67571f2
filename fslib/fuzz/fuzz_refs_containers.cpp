// ReFS container rows from a node page (the input's first 16 KiB, the rest
// steering the operations): every leaf row goes into a container table,
// which is opened over them with companion rows of some containers made
// from the page's bytes; then addresses are translated both ways, use
// counts, marks and moved containers' given-up ranges changed in savepoints
// kept or rolled back, the records flushed back and the table opened again;
// a global allocator hands out runs and exact ranges by container address
// over the fuzzed rows. Damaged rows
// answer a status; nothing reads past a row or indexes past the translation
// array, a translated address comes back to the container it started in,
// and an extent handed out never names more disk clusters than its length.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsbnode.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnode.h"
#include "fslib/refstrctx.h"
#include "fuzzinput.h"
#include "../tests/refs_damaged_table.h"
#include "../tests/refs_test_tables.h"

namespace {

using namespace VORN;

constexpr size_t kPage = 16384;
constexpr uint64_t kSize = 0x4000;
constexpr uint64_t kVolume = kSize * 96 + 77;

// The line of a failed check goes to stderr: the checks are inlined away in the stack.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_refs_containers: check at line %d failed\n", line);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPage) return 0;
    fuzzsupport::Input in{data + kPage, size - kPage};
    CmsNodeView n;
    if (RefsParseNode(data, kPage, &n) != api::OK) return 0;

    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx ctx{&mm};
    CmsTrCtx& tr = ctx.tr;
    std::vector<uint8_t> schema = refstest::U64KeySchema();
    api::PutLe32(schema.data() + 28, 10);
    auto* table = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
    table->flags = REFS_TABLE_IN_MEMORY;
    table->hasRoot = true;
    table->root.assign(32, 0);
    api::PutLe64(table->root.data(), in.Take(1));
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < n.count && i < 512; ++i) {
        CmsNodeRow row;
        if (RefsNodeRowAt(n, i, false, &row) != api::OK || !row.view.keyLength) continue;
        // Rows whose key is not their value's front are taken as the value.
        const CmsRow put{std::min<uint32_t>(row.view.keyLength, 16), row.view.value, row.view.valueLength,
                         row.view.value};
        if (put.valueLength < put.keyLength) continue;
        if (table->inner->Insert(&tr, put, 0, 0, nullptr, nullptr) == api::OK && put.valueLength >= 8)
            ids.push_back(api::GetLe64(put.value));
    }
    // Companion rows of some of the containers (their carried-offset and
    // in-use bitmaps) from the page's bytes, the bitmap's start fuzzed.
    auto* companion = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
    companion->flags = REFS_TABLE_IN_MEMORY;
    for (uint32_t k = 0; k < 4 && !ids.empty(); ++k) {
        const uint64_t id = ids[in.Take(1) % ids.size()];
        for (const auto& [index, kind] : {std::pair<uint32_t, uint32_t>{0, 0}, {1, 0}, {0, 5}}) {
            std::vector<uint8_t> v(41 + in.Take(2) % 2100);
            api::PutLe64(v.data(), id);
            api::PutLe32(v.data() + 8, index);
            api::PutLe32(v.data() + 12, kind);
            v[40] = uint8_t(in.Take(1));
            const size_t from = in.Take(2) % (kPage - v.size());
            std::copy(data + from, data + from + (v.size() - 41), v.begin() + 41);
            (void)companion->inner->Insert(&tr, {16, v.data(), uint32_t(v.size()), v.data()}, 0, 0, nullptr, nullptr);
        }
    }
    RefsContainerVolume volume;
    volume.clusters = kVolume;
    RefsAllocVolume allocVolume;
    allocVolume.clusters = kVolume;
    for (int round = 0; round < 2; ++round) {
        auto* ct = CmsReferenced::New<CmsContainerTable>(&mm, &volume, kSize, 0u);
        // Region rows of the global allocator: two bitmap rows somewhere.
        auto* regions = CmsTable::New<refstest::DamagedTable>(&mm, nullptr);
        regions->flags = REFS_TABLE_IN_MEMORY;
        auto* global = CmsReferenced::New<CmsGlobalAllocator>(&mm, &allocVolume, 64u, 1u);
        bool globalOpen = global->Open(&tr, regions, 33, true) == api::OK;
        for (int i = 0; globalOpen && i < 2; ++i) {
            const uint64_t first = (uint64_t{in.Take(2)} << 6) % (kVolume - 3000) + uint64_t(i) * 0x40000;
            (void)global->CreateRegion(&tr, {first % (kVolume - 3000), 3000}, REFS_REGION_BITMAP, 0, nullptr);
        }
        allocVolume.containers = ct;
        if (ct->Open(&tr, table, false, 1) == api::OK && ct->OpenCompanionTable(&tr, companion) == api::OK) {
            for (uint64_t id : ids) {
                CmsContainerRecord* rec = nullptr;
                if (ct->LoadRecord(&tr, id, &rec) != api::OK) continue;
                Check(rec->valueBytes >= 8);
                const uint64_t length = rec->Length();
                ct->Unpin(rec);
                for (uint64_t off : {uint64_t{0}, uint64_t{in.Take(2)}, length ? length - 1 : 0}) {
                    const uint64_t address = (id << 15) | (off & (kSize - 1));
                    RefsRange disk{};
                    const uint64_t asked = 1 + in.Take(1);
                    if (ct->GetRangeRecord(&tr, {address, asked}, &disk) != api::OK) continue;
                    Check(disk.length >= 1 && disk.length <= asked);
                    if (disk.start >> 63) continue;
                    RefsRange back{};
                    if (ct->MapRange(&tr, {disk.start, 1}, &back, false, 0) == api::OK) {
                        uint64_t mapped = 0;
                        Check(ct->Translate(disk.start, &mapped) == api::OK && mapped == back.start >> 15);
                    }
                }
            }
            for (uint32_t op = 0; op < 24 && in.size; ++op) {
                const uint32_t kind = in.Take(1);
                const uint64_t c = (uint64_t{in.Take(3)} << 4) % (kVolume + 100), len = 1 + in.Take(2);
                CmsSavepoint* sp = tr.CreateSavepoint(false);
                if (!sp) break;
                RefsRange out{};
                const uint64_t id = ids.empty() ? c : ids[c % ids.size()];
                const uint64_t node[4] = {id << 15, (id << 15) + 1, uint64_t{in.Take(4)} << 8, 0};
                RefsRange got[REFS_ALLOC_EXTENTS] = {};
                switch (kind % 10) {
                case 9: (void)ct->ClearMovedRange(&tr, {(id << 15) | (c & (kSize - 1)), len}); break;
                case 7:
                    if (globalOpen)
                        (void)global->Allocate(&tr, got, {c, len}, 0, in.Take(1) & 0x90, 0);
                    break;
                case 8:
                    if (globalOpen && global->AllocateRun(&tr, {c, 1 + len % 64}, &got[0], in.Take(1) & 0x80, 0))
                        got[0] = {0, 0};
                    break;
                case 6: (void)ct->MarkNodeContainers(&tr, node, !(kind & 8)); break;
                case 0: (void)ct->MapRange(&tr, {c, len}, &out, kind & 8, (kind & 16) ? in.Take(1) : 0); break;
                case 1: (void)ct->AccountRange(&tr, {c, len}, kind & 8, kind & 16); break;
                case 2: (void)ct->TranslateRange(&tr, {c, len}); break;
                case 3: (void)ct->MarkContainerAlt(&tr, ids.empty() ? c : ids[c % ids.size()]); break;
                case 4: (void)ct->Flush(&tr); break;
                case 5:
                    if (kind & 32) {
                        // Checksums of written data into a fuzzed record's area.
                        static const std::vector<uint8_t> written(4 * 65536, 0x5A);
                        (void)ct->StoreChecksums(&tr, id, c % kSize, 1 + len % 4, written.data());
                        break;
                    }
                    [[fallthrough]];
                default: (void)ct->DeleteContainer(&tr, ids.empty() ? c : ids[c % ids.size()]); break;
                }
                for (const RefsRange& e : got) {
                    if (!e.length) break;
                    // Fuzzed rows may name other clusters; never more than asked.
                    RefsRange disk{};
                    if (ct->GetRangeRecord(&tr, e, &disk) == api::OK && !(disk.start >> 63))
                        Check(disk.length >= 1 && disk.length <= e.length);
                }
                if (kind & 0x80) (void)tr.RollbackToSavepoint(sp);
                else tr.ReleaseSavepoint(sp);
            }
            (void)ct->Flush(&tr);
        }
        ct->ReleaseTransactionRecords(&tr);
        (void)tr.Commit();
        global->Release();
        regions->Release();
        ct->Release();
    }
    (void)tr.End();
    companion->Release();
    table->Release();
    return 0;
}
