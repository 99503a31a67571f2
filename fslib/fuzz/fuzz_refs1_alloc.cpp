// ReFS v1 allocators over mutated region rows: the rows are put into the
// region table of the table allocator or of the volume's second allocator
// as they come, then pages are looked at, marked, freed, allocated and
// claimed, touched, trimmed and counted, and finally all given up. Damaged rows must answer a status: no crash,
// hang or bitmap access outside a row.
// Input: one mode byte (bit 0: the second allocator, else the table
// allocator; bits 1-7: a pending-free page), then rows as {u16 length,
// value bytes}, at most 32.
#include <algorithm>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fuzzinput.h"
#include "refs1allocstack.h"

using namespace VORN;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    fuzzsupport::Input in{data, size};
    const uint32_t mode = in.Take(1);
    static const std::vector<uint16_t> upcase = [] {
        std::vector<uint16_t> t(kUpcaseFlatSize);
        BuildUpcaseTable(t.data());
        return t;
    }();
    refs1store::AllocatorStack stack(&mm, upcase.data());
    if (stack.Init()) return 0;
    CmsTrCtx1* ctx = stack.ctx.get();
    CmsAllocator* a = (mode & 1) ? stack.second : stack.table;
    stack.host.pending.insert(mode >> 1);
    std::vector<uint64_t> firsts;
    std::vector<uint8_t> value;
    for (int i = 0; i < 32 && in.size >= 2; ++i) {
        const uint32_t length = std::min<size_t>(in.Take(2), in.size);
        value.assign(in.data, in.data + length);
        in.data += length;
        in.size -= length;
        if (length < 16) continue;
        static_cast<void>(a->table->Insert(ctx, {16, value.data(), length, value.data()}, 50, 0, nullptr, nullptr));
        firsts.push_back(api::GetLe64(value.data()));
    }
    const uint64_t unit = uint64_t{1} << a->unitShift;
    for (uint64_t page : firsts) {
        bool used = false;
        static_cast<void>(a->IsRangeUsed(ctx, {page, 4 * unit}, true, &used));
        static_cast<void>(a->MarkRange(ctx, {page, unit}, 9, true, false, nullptr));
        static_cast<void>(a->MarkRange(ctx, {page + unit, unit}, 9, false, true, nullptr));
        static_cast<void>(a->Free(ctx, {page, 2 * unit}, 9, nullptr));
        static_cast<void>(a->ClaimRangeChecked(ctx, {page & ~(unit - 1), unit}, 9));
        static_cast<void>(a->ClaimUnits(ctx, {page, 3 * unit}));
        static_cast<void>(a->TouchRegion(ctx, page + 1));
    }
    CmsPageRange1 got{};
    static_cast<void>(a->Allocate(ctx, &got, {firsts.empty() ? 0 : firsts[0], 8}, 9, true, nullptr));
    static_cast<void>(a->Allocate(ctx, &got, {0, 3}, 9, false, nullptr));
    uint64_t bytes = 0, runs = 0;
    static_cast<void>(a->TrimFree(ctx, 0, ~uint64_t{0}, 65536, &bytes));
    static_cast<void>(a->CountFreeRuns(ctx, 3, &runs));
    uint8_t bitmap[64]{};
    static_cast<void>(a->GetClusterBitmap(ctx, bitmap, firsts.empty() ? 0 : firsts[0] / 4, sizeof(bitmap) * 8));
    static_cast<void>(a->FreeAllRegions(ctx));
    ctx->Abort();
    return 0;
}
