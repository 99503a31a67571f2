// The ReFS v1 volume's allocator tree over memory page stores, for the tests
// and the fuzz target: the first allocator (unit 4096 pages) holding the
// whole volume, the second (unit 4 pages) below it and a table allocator
// (unit 1 page) below that. Each allocator's region table lives in a page
// store of its own; the volume services are a host that records discards
// and freed ranges and knows a set of pending-free pages.
#pragma once
#include <set>
#include <utility>
#include <vector>
#include "fslib/refs1allocator.h"
#include "fslib/upcase.h"
#include "refs1pagestore.h"

namespace refs1store {

struct AllocatorHost : CmsAllocatorHost1 {
    uint64_t VolumePages() const override { return pages; }
    uint64_t PendingRun(uint64_t first, uint64_t count, bool* isPending) const override {
        *isPending = pending.count(first) != 0;
        if (*isPending) {
            uint64_t n = 0;
            while (n < count && pending.count(first + n)) ++n;
            return n;
        }
        auto it = pending.upper_bound(first);
        return it == pending.end() || *it - first >= count ? count : *it - first;
    }
    api::status_t ReserveSpace(CmsTrCtx1*, uint64_t* count) override {
        if (reserveRefused || !reservationsLeft) return REFS_DISK_FULL;
        --reservationsLeft;
        reservedPages += *count;
        return api::OK;
    }
    CmsSpace1* Space() override { return space; }
    api::status_t DiscardBlocks(uint64_t first, uint64_t count) override {
        discards.push_back({first, count});
        return api::OK;
    }
    api::status_t FreeVolumeRange(CmsTrCtx1*, uint64_t first, uint64_t count, bool) override {
        volumeFreed.push_back({first, count});
        return api::OK;
    }
    api::status_t FreeDroppedRange(CmsTrCtx1*, CmsBPlusTable1*, uint64_t first, uint64_t count) override {
        if (droppedRefused) return REFS_DISK_FULL;
        dropped.push_back({first, count});
        return api::OK;
    }
    uint64_t pages = 64 * 4096;
    bool droppedRefused = false;
    uint64_t reservedPages = 0;
    bool reserveRefused = false;
    uint64_t reservationsLeft = ~uint64_t{0};
    CmsSpace1* space = nullptr; // the volume's counters, when a test follows them
    std::set<uint64_t> pending;
    std::vector<CmsPageRange1> discards, volumeFreed, dropped;
};

struct AllocatorStack {
    // upcase: a flat table kept by the caller, or none to build one.
    explicit AllocatorStack(api::IMemoryManager* m, const uint16_t* upcaseTable = nullptr) : mm(m) {
        if (!upcaseTable) {
            upcase.resize(kUpcaseFlatSize);
            BuildUpcaseTable(upcase.data());
            upcaseTable = upcase.data();
        }
        volume = std::make_unique<CmsVolume1>(m, upcaseTable);
        ctx = std::make_unique<CmsTrCtx1>(volume.get());
    }
    // The three allocators, the first one covering the host's pages.
    api::status_t Init() {
        api::status_t st = Make(12, nullptr, 0, true, 1, &first);
        if (!st) st = first->CreateRegion(ctx.get(), {0, host.pages}, 1, 0);
        if (!st) st = Make(2, first, 10, true, 2, &second);
        if (!st) st = Make(0, second, 10, false, 0x700, &table);
        if (!st) st = ctx->Commit(false);
        return st;
    }
    ~AllocatorStack() {
        ctx->Reset();
        ctx->ReleaseTables();
        for (auto& [a, s] : made) {
            if (a->table) a->table->ForgetGroup();
            a->Release();
            s->Release();
        }
        ctx.reset();
    }
    AllocatorStack(const AllocatorStack&) = delete;
    AllocatorStack& operator=(const AllocatorStack&) = delete;

    api::status_t Make(uint32_t shift, CmsAllocator* parent, uint32_t threshold, bool isVolume, uint64_t owner,
                       CmsAllocator** out) {
        PageStore* store = NewStore(mm);
        auto* a =
            UMemBased<CmsReferenced>::New<CmsAllocator>(mm, &host, store, shift, parent, threshold, 0, 2, isVolume);
        made.push_back({a, store});
        auto* pages = UMemBased<CmsReferenced>::New<PageAllocator>(mm, store);
        const api::status_t st = a->Open(ctx.get(), pages, owner, false);
        pages->Release();
        *out = a;
        return st;
    }

    api::IMemoryManager* mm;
    std::vector<uint16_t> upcase;
    std::unique_ptr<CmsVolume1> volume;
    std::unique_ptr<CmsTrCtx1> ctx;
    AllocatorHost host;
    std::vector<std::pair<CmsAllocator*, PageStore*>> made;
    CmsAllocator *first = nullptr, *second = nullptr, *table = nullptr;
};

} // namespace refs1store
