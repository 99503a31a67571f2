// What the control operations ask of a v1 allocator: the cluster bitmap,
// trimming of free runs and the count of free runs.
#include <algorithm>
#include "fslib/bitfuncs.h"
#include "fslib/refs1allocator.h"

namespace VORN {

namespace {

constexpr uint64_t kPageBytes = 16384;
constexpr uint64_t kPagesPerCluster = 4;

} // namespace

api::status_t CmsAllocator::GetClusterBitmap(CmsTrCtx1* ctx, uint8_t* bitmap, uint64_t firstCluster,
                                             uint64_t clusterCount) {
    if (firstCluster > ~uint64_t{0} / kPagesPerCluster) return REFS_INVALID_PARAMETER;
    struct Data {
        uint8_t* bitmap;
        uint64_t first, end;
    } d{bitmap, firstCluster, firstCluster + std::min(clusterCount, ~uint64_t{0} - firstCluster)};
    auto mark = [](void* p, CmsRegion1 region) -> bool {
        auto* d = static_cast<Data*>(p);
        const uint64_t base = region.First() / kPagesPerCluster;
        if (base >= d->end) return false;
        for (uint32_t i = 0; i < region.Units(); ++i) {
            const uint64_t cluster = base + i;
            if (cluster >= d->end) break;
            if (cluster >= d->first && TestBit(region.Bitmap(), i)) SetBits(d->bitmap, cluster - d->first, 1);
        }
        return true;
    };
    return ForEachRegion(ctx, table, firstCluster * kPagesPerCluster, mark, &d);
}

api::status_t CmsAllocator::TrimFree(CmsTrCtx1* ctx, uint64_t startByte, uint64_t lengthBytes, uint64_t minBytes,
                                     uint64_t* bytes) {
    *bytes = 0;
    struct Data {
        CmsAllocator* self;
        uint64_t firstPage, endPage, minimum;
        bool open, walked;
        uint64_t runFirst, runLength, prevEnd, trimmed;
        api::status_t st;
        // Sends the open run to the device when it is as long as the
        // caller's smallest run worth discarding (the last one too: a short
        // run at the range's end is worth no more than one inside), and
        // closes it.
        bool Close() {
            if (open && runLength && runLength >= minimum) {
                st = self->m_host->DiscardBlocks(runFirst, runLength);
                if (!st) trimmed += runLength;
            }
            open = false;
            return st == api::OK;
        }
        bool Free(uint64_t first, uint64_t length) {
            if (open && runFirst + runLength == first) {
                runLength += length;
                return true;
            }
            if (!Close()) return false;
            open = true;
            runFirst = first;
            runLength = length;
            return true;
        }
    };
    const uint64_t firstPage = startByte / kPageBytes;
    uint64_t endPage = ~uint64_t{0};
    if (lengthBytes != ~uint64_t{0}) {
        const uint64_t endByte = startByte + std::min(lengthBytes, ~uint64_t{0} - startByte);
        endPage = endByte / kPageBytes + (endByte % kPageBytes ? 1 : 0);
    }
    const uint64_t minimum = std::max<uint64_t>(1, minBytes / kPageBytes + (minBytes % kPageBytes ? 1 : 0));
    Data d{this, firstPage, endPage, minimum, false, false, 0, 0, 0, 0, api::OK};
    auto walk = [](void* p, CmsRegion1 region) -> bool {
        auto* d = static_cast<Data*>(p);
        CmsAllocator* a = d->self;
        // Pages between two regions are free.
        if (d->walked && region.First() > d->prevEnd) {
            const uint64_t gapEnd = std::min(region.First(), d->endPage);
            for (uint64_t page = std::max(d->prevEnd, d->firstPage); page < gapEnd;) {
                // The last checkpoint's pages stay: a trim would lose them on a crash.
                bool pending = false;
                const uint64_t run = std::max<uint64_t>(1, a->m_host->PendingRun(page, gapEnd - page, &pending));
                if (!(pending ? d->Close() : d->Free(page, std::min(run, gapEnd - page)))) return false;
                page += std::min(run, gapEnd - page);
            }
        }
        d->walked = true;
        d->prevEnd = region.End();
        if (region.First() >= d->endPage) return false;
        for (uint32_t i = 0; i < region.Units(); ++i) {
            uint64_t first = region.First() + (uint64_t{i} << a->unitShift);
            if (first >= d->endPage) return false;
            uint64_t length = std::min(a->UnitPages(), d->endPage - first);
            // The range is rounded outwards to whole 16 KiB blocks, so a
            // block partly inside it is discarded; the blocks of the first
            // unit that lie before it are not.
            if (first + length <= d->firstPage) continue;
            if (first < d->firstPage) {
                length -= d->firstPage - first;
                first = d->firstPage;
            }
            const bool used = TestBit(region.Bitmap(), i) || a->m_host->IsPendingFree(first, length);
            if (!(used ? d->Close() : d->Free(first, length))) return false;
        }
        return true;
    };
    api::status_t st = ForEachRegion(ctx, table, firstPage, walk, &d);
    if (!st) st = d.st;
    if (!st) {
        d.Close();
        st = d.st;
    }
    *bytes = d.trimmed * kPageBytes;
    return st;
}

api::status_t CmsAllocator::CountFreeRuns(CmsTrCtx1* ctx, uint32_t n, uint64_t* count) {
    // Only the rows are walked: pages outside them are the parent's, and may
    // be regions given back since the last checkpoint.
    struct Data {
        uint64_t n;
        uint64_t running, count;
    } d{std::max<uint32_t>(n, 1), 0, 0};
    *count = 0;
    auto walk = [](void* p, CmsRegion1 region) -> bool {
        auto* d = static_cast<Data*>(p);
        // A free run goes on from one row to the next.
        for (uint32_t i = 0; i < region.Units(); ++i) {
            if (TestBit(region.Bitmap(), i)) {
                d->running = 0;
            } else if (++d->running >= d->n) {
                ++d->count;
            }
        }
        return true;
    };
    const api::status_t st = ForEachRegion(ctx, table, 0, walk, &d);
    *count = d.count;
    return st;
}

} // namespace VORN
