// ReFS allocator region rows from the input: each row's value (and key) is
// checked, then clusters are marked and tested over the rows that pass and
// the rows are recounted. A row that passes the checks must stay valid
// after any mark, keep its free count within its clusters and never be
// read past its bitmap; a row that fails answers a status. The same rows
// then sit in an allocator's region table and are marked, tested, loaded
// into its cache (gaps filled), released, flushed back and dropped, with
// rollbacks (the global allocator also allocates, merges, releases pending
// extents and exports its bitmap), and as a key map's rows whose bits are
// set, cleared and tested; and the input's first bytes are read as an
// allocator header.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsallocator.h"
#include "fslib/refsavltable.h"
#include "fslib/refsglobal.h"
#include "fslib/refskeymap.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsregion.h"
#include "fslib/refsregiontable.h"
#include "fslib/refstrctx.h"
#include "fuzzinput.h"

namespace {

using namespace VORN;

// The line of a failed check goes to stderr: the checks are inlined away in the stack.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_refs_regionrows: check at line %d failed\n", line);
    std::abort();
}

// A step ends its savepoint as the input asks: rolled back or kept.
void EndSavepoint(CmsTrCtx& tr, CmsSavepoint* sp, uint32_t kind) {
    if (!sp) return;
    if (kind & 0x40) (void)tr.RollbackToSavepoint(sp);
    else tr.ReleaseSavepoint(sp);
}

// One in-memory region table with its transaction context and volume; the
// volume's size comes from the input.
struct RowsRig {
    explicit RowsRig(fuzzsupport::Input& in) { volume.clusters = uint64_t{in.Take(4)} << 4; }
    ~RowsRig() {
        if (table) table->Release();
    }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo io;
    CmsNodeCache nodes{&io};
    CmsTrCtx tr{&mm, &io, &nodes};
    CmsAvlTable* table = CmsTable::New<CmsAvlTable>(&mm, nullptr);
    RefsAllocVolume volume;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    std::vector<std::vector<uint8_t>> values;
    const uint32_t rows = 1 + in.Take(1) % 8;
    for (uint32_t i = 0; i < rows && in.size; ++i) {
        const uint32_t bytes = in.Take(2) % 9000;
        std::vector<uint8_t> v(bytes);
        const size_t take = std::min<size_t>(bytes, in.size);
        std::copy(in.data, in.data + take, v.begin());
        in.data += take;
        in.size -= take;
        values.push_back(std::move(v));
    }
    std::vector<RefsRegionView> views;
    for (std::vector<uint8_t>& v : values) {
        RefsRegionView row;
        const uint8_t* key = v.size() >= 16 && (in.Take(1) & 1) ? v.data() : nullptr;
        if (RefsParseRegionRow(v.data(), uint32_t(v.size()), &row, key, key ? 16 : 0) != api::OK) continue;
        Check(row.clusters >= 1 && RefsRegionFreeClusters(row) <= row.clusters);
        Check(!row.bitmap || (row.clusters + 7) / 8 <= row.bitmapBytes);
        views.push_back(row);
    }
    for (uint32_t op = 0; op < 32 && in.size && !views.empty(); ++op) {
        const uint32_t which = in.Take(1) % uint32_t(views.size());
        RefsRegionView& row = views[which];
        const RefsRange range{row.first - std::min<uint64_t>(row.first, in.Take(1)) + in.Take(2), 1 + in.Take(2)};
        const uint32_t kind = in.Take(1);
        if (kind & 1) {
            (void)RefsRegionAnyUsed(row, range);
            continue;
        }
        // The row's bitmap lives in its value; find that value again.
        uint8_t* value = row.bitmap ? row.bitmap - REFS_REGION_VALUE_BYTES : nullptr;
        if (!value) continue;
        uint64_t overlap = 0, changed = 0;
        (void)RefsMarkRegionRow(value, row, range, kind & 2, uint16_t(in.Take(2)), &overlap, &changed);
        Check(changed <= overlap && overlap <= row.clusters);
        const uint32_t bytes = REFS_REGION_VALUE_BYTES + row.bitmapBytes;
        Check(RefsParseRegionRow(value, bytes, &row) == api::OK);
        Check(RefsRegionFreeClusters(row) <= row.clusters);
    }
    // The raw values as rows of an in-memory table, then marked, tested and
    // recounted, split and searched through the table, with savepoints rolled back.
    {
        core::TMemMgr mm{nullptr, 0};
        CmsVolumeIo volume;
        CmsNodeCache nodes{&volume};
        CmsTrCtx tr{&mm, &volume, &nodes};
        CmsAvlTable table{&mm, nullptr};
        {
            CmsRegionRows rows(&mm, &table, in.Take(1) & 1, in.Take(1) & 1);
            for (const std::vector<uint8_t>& v : values) {
                if (v.size() < 16) continue;
                (void)table.Insert(&tr, {16, v.data(), uint32_t(v.size()), v.data()}, 0x32, 0, nullptr, nullptr);
            }
            for (uint32_t op = 0; op < 16 && in.size; ++op) {
                const uint32_t kind = in.Take(1);
                const RefsRange range{uint64_t{in.Take(4)} << (kind & 0x10 ? 16 : 0), 1 + in.Take(2)};
                CmsSavepoint* sp = (kind & 0x20) ? tr.CreateSavepoint(false) : nullptr;
                uint64_t marked = 0;
                bool used = false;
                uint64_t first = 0;
                RefsRange carve = range, candidates[3];
                uint32_t candidateCount = 0;
                switch (kind % 7) {
                case 6:
                    (void)rows.CarveRegion(&tr, &carve, kind & 4, kind & 8, 16u << (kind >> 4 & 7), 2, candidates,
                                           &candidateCount);
                    Check(candidateCount <= 3);
                    break;
                case 4: (void)rows.SplitRegion(&tr, range, kind & 4); break;
                case 5: (void)rows.FindFreeRegion(&tr, range.start, &first); break;
                case 0: (void)rows.MarkRange(&tr, range, kind & 4, kind & 8, 3, &marked); break;
                case 1: (void)rows.IsAllocated(&tr, range, &used); break;
                case 2: (void)rows.CreateRegion(&tr, range, (kind & 4) ? REFS_REGION_BITMAP : REFS_REGION_NO_BITMAP, kind & 8 ? 1 : 0, nullptr, 1, true); break;
                default: (void)rows.Recount(&tr, uint64_t{in.Take(4)}); break;
                }
                EndSavepoint(tr, sp, kind);
            }
            (void)tr.End();
        }
    }
    // The header: 184 bytes or a status; read back whole.
    {
        RefsAllocHeader header;
        const api::status_t st = RefsLoadAllocHeader(data, uint32_t(size), &header);
        Check((st == api::OK) == (size >= REFS_ALLOC_HEADER_BYTES));
        Check(st != api::OK || std::equal(header.raw, header.raw + REFS_ALLOC_HEADER_BYTES, data));
    }
    // The allocator object over the rows, its cache in use.
    {
        RowsRig rig(in);
        core::TMemMgr& mm = rig.mm;
        CmsTrCtx& tr = rig.tr;
        CmsAvlTable* const table = rig.table;
        RefsAllocVolume& volume = rig.volume;
        const uint32_t shape = in.Take(1);
        CmsAllocatorBase* parent = CmsReferenced::New<CmsAllocatorBase>(&mm, &volume, nullptr, false, true, 1024u, 1u);
        CmsRangeTable candidates(&mm, CmsRangeTable::kLinear);
        volume.mergeCandidates = &candidates;
        const uint32_t group = 16u << (shape >> 4 & 7);
        CmsGlobalAllocator* global =
            (shape & 4) ? CmsReferenced::New<CmsGlobalAllocator>(&mm, &volume, group, 1u + (shape >> 3 & 1) * 3)
                        : nullptr;
        CmsAllocatorBase* alloc =
            (shape & 4) ? global
                        : CmsReferenced::New<CmsAllocatorBase>(&mm, &volume, (shape & 1) ? parent : nullptr,
                                                               bool(shape & 2), false, group, 1u);
        if (table && parent && alloc) {
            for (const std::vector<uint8_t>& v : values) {
                if (v.size() < 16) continue;
                (void)table->Insert(&tr, {16, v.data(), uint32_t(v.size()), v.data()}, 0x32, 0, nullptr, nullptr);
            }
            Check(alloc->Open(&tr, table, 33, true) == api::OK);
            for (uint32_t op = 0; op < 16 && in.size; ++op) {
                const uint32_t kind = in.Take(1);
                const RefsRange range{uint64_t{in.Take(3)} << (kind & 0x10 ? 8 : 0), 1 + in.Take(2)};
                CmsSavepoint* sp = (kind & 0x20) ? tr.CreateSavepoint(false) : nullptr;
                uint64_t marked = 0;
                bool used = false;
                alloc->SetCacheInUse(!(kind & 0x80));
                RefsRange got[REFS_ALLOC_EXTENTS];
                switch (kind % 8) {
                case 5: {
                    const uint32_t flags = global ? in.Take(1) & 0x2D : 0;
                    const uint64_t count = range.length % 600 + 1;
                    const api::status_t st = alloc->Allocate(&tr, got, {range.start, count}, 0, flags, 0);
                    uint64_t sum = 0;
                    for (const RefsRange& e : got) sum += e.length;
                    Check(sum <= count && (st != api::OK || sum > 0));
                    Check(!(flags & REFS_ALLOC_COUNT_ONLY) || st != api::OK || got[0].start == 0);
                    break;
                }
                case 6: (void)alloc->ReturnReserve(&tr); break;
                case 7: (void)alloc->AllocateRun(&tr, range, nullptr, 0, 0); break;
                case 0: (void)alloc->MarkRange(&tr, range, kind & 4, kind & 8, &marked); break;
                case 1: (void)alloc->IsAllocated(&tr, range, &used); break;
                case 2: (void)alloc->MarkRangeUsed(&tr, range); break;
                case 3:
                    if (global && (kind & 4)) {
                        (void)candidates.AddRun(&tr, range);
                        (void)global->MergeFreeRegions(&tr);
                    } else if (global && (kind & 1)) {
                        // Released at a checkpoint: the extent cut to one chunk.
                        CmsExtentSet pending(&mm);
                        uint64_t released = 0;
                        const RefsRange e{range.start, std::min(range.length, 0x4000 - (range.start & 0x3FFF))};
                        if (pending.Init(14, 16) == api::OK &&
                            pending.AddExtent(&tr, e, 0, 0, false, false, false, nullptr) == api::OK) {
                            const uint64_t freeBefore = global->Header().Free();
                            const api::status_t st = global->ReleasePendingExtents(&tr, &pending, nullptr, &released);
                            // A fuzzed header's free count may be past the volume: then
                            // only the bucket's end is checked.
                            Check(st != api::OK || pending.Extents() == 0);
                            Check(st != api::OK || freeBefore > volume.clusters ||
                                  released == global->Header().Free() - freeBefore);
                            // Inside the volume nothing released stays used.
                            bool stillUsed = false;
                            if (st == api::OK && e.length && e.start + e.length <= volume.clusters &&
                                global->IsAllocated(&tr, e, &stillUsed, false, false) == api::OK)
                                Check(!stillUsed);
                        }
                    } else if (global && (kind & 2)) {
                        std::vector<uint8_t> bits(range.length / 8 + 2);
                        (void)global->GetAllocationBitmap(&tr, bits.data(), range);
                    } else {
                        (void)alloc->Flush(&tr);
                    }
                    break;
                default:
                    switch (in.Take(1) % 4) {
                    case 1: (void)alloc->IsolateRegion(&tr, range); break;
                    case 3: {
                        // A release leaves nothing of the range in use, frees
                        // exactly what the header gains (nothing when refused)
                        // and never lifts the free count past the total.
                        uint64_t freed = 0;
                        // The input's rows and gap rows are not counted: a
                        // recount makes the header agree with the rows, so
                        // the release can be held to the total.
                        const bool counted = !global && alloc->Recount(&tr) == api::OK;
                        const uint64_t freeBefore = alloc->Header().Free(), total = alloc->Header().Total();
                        const api::status_t st = alloc->Free(&tr, range, &freed);
                        const uint64_t freeAfter = alloc->Header().Free();
                        Check(st != api::OK || freed <= range.length);
                        Check(st != api::OK || freed == freeAfter - freeBefore);
                        Check(st == api::OK || (freed == 0 && freeAfter == freeBefore));
                        Check(alloc->Header().Total() == total);
                        Check(!counted || freeBefore > total || freeAfter <= total);
                        if (st == api::OK && !global && alloc->IsAllocated(&tr, range, &used) == api::OK)
                            Check(!used);
                        break;
                    }
                    case 2: {
                        RefsRange taken{};
                        const api::status_t st = alloc->EnsureCachedRegion(&tr, range, &taken);
                        Check(st != api::OK || (taken.length && taken.start <= range.start &&
                                                range.start - taken.start < taken.length));
                        break;
                    }
                    default: (void)alloc->Recount(&tr); break;
                    }
                    break;
                }
                if (kind & 0x8) alloc->DropCache(&tr);
                EndSavepoint(tr, sp, kind);
            }
        }
        (void)tr.End();
        if (alloc) alloc->Release();
        if (parent) parent->Release();
    }
    // The same rows as a key map's: bits set and cleared (a change reported
    // only when a bit moved, the bits as asked afterwards), tested, region
    // nodes touched, flushed and dropped, with rollbacks.
    {
        RowsRig rig(in);
        core::TMemMgr& mm = rig.mm;
        CmsTrCtx& tr = rig.tr;
        CmsAvlTable* const table = rig.table;
        RefsAllocVolume& volume = rig.volume;
        auto* map = CmsReferenced::New<CmsAvlKeyMap>(&mm, &volume, 64u);
        if (table && map) {
            for (const std::vector<uint8_t>& v : values) {
                if (v.size() < 16) continue;
                (void)table->Insert(&tr, {16, v.data(), uint32_t(v.size()), v.data()}, 0x32, 0, nullptr, nullptr);
            }
            Check(map->Open(&tr, table, false) == api::OK);
            for (uint32_t op = 0; op < 16 && in.size; ++op) {
                const uint32_t kind = in.Take(1);
                const RefsRange range{uint64_t{in.Take(3)} << (kind & 0x10 ? 8 : 0), 1 + in.Take(2) % 3000};
                CmsSavepoint* sp = (kind & 0x20) ? tr.CreateSavepoint(false) : nullptr;
                bool all = false, none = false, changed = false;
                switch (kind % 4) {
                case 0: {
                    const bool set = kind & 4;
                    bool wasAll = false, wasNone = false;
                    const api::status_t before = map->TestBits(&tr, range, &wasAll, &wasNone);
                    if (map->ChangeBits(&tr, range, set, &changed) == api::OK &&
                        map->TestBits(&tr, range, &all, &none) == api::OK) {
                        Check(set ? all : none);
                        Check(before != api::OK || changed == !(set ? wasAll : wasNone));
                    }
                    break;
                }
                case 1: (void)map->TouchRegions(&tr, &range, 1); break;
                case 2: (void)map->Flush(&tr); break;
                default: (void)map->TestBits(&tr, range, &all, &none); break;
                }
                if (kind & 0x8) map->ClearRows(&tr);
                EndSavepoint(tr, sp, kind);
            }
        }
        (void)tr.End();
        if (map) map->Release();
    }
    // Bits of a fuzzed row changed directly.
    for (std::vector<uint8_t>& v : values) {
        bool changed = false;
        const RefsRange range{in.Take(2), 1 + in.Take(2)};
        if (RefsKeyMapSetBits(v.data(), uint32_t(v.size()), range, in.Take(1) & 1, &changed) == api::OK) {
            RefsRegionView row;
            Check(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row) == api::OK && row.free <= row.clusters);
        }
    }
    std::sort(views.begin(), views.end(), [](const RefsRegionView& a, const RefsRegionView& b) { return a.first < b.first; });
    RefsRecount count;
    count.global = in.Take(1) & 1;
    count.volumeClusters = uint64_t{in.Take(4)} << 8;
    for (const RefsRegionView& row : views) {
        if (count.Add(row) != api::OK) break;
    }
    (void)count.Total();
    return 0;
}
