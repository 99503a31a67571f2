// The cluster bitmap of a new NTFS volume: built with the bad ranges marked,
// and written into $Bitmap in pieces with progress and a break check.
#include "api/trace.h"
#include "fslib/ntfsformat.h"
#include "fslib/spbitmap.h"

namespace VORN {

namespace {

// Builds the in-memory map of used and free clusters for a format and hands the image of such a
// map to a writer. The builder turns the byte ranges of bad areas into cluster ranges and marks
// them; on success the caller owns the bitmap and must destroy it. The writing side fetches the
// image one piece at a time and passes each piece with its byte offset to a callback. The first
// error ends either job, and writing also stops when the sink reports a break.
constexpr uint32_t kPiece = 0x10000;

// Marks [first, first + count) used, leaving bits already used alone.
void MarkRangeUsed(CSpBitmap* b, uint64_t first, uint64_t count) {
    const uint64_t end = first + count;
    // Each turn skips a used run and then marks the free run behind it. With clusters 10 to 19
    // asked for and 12 to 14 already used, it marks 10 and 11, skips three, then marks 15 to 19.
    while (first < end) {
        const uint64_t used = b->GetUsedRunLength(first, end - first);
        first += used;
        if (first >= end) break;
        const uint64_t free = b->GetFreeRunLength(first, end - first);
        b->MarkUsed(first, free);
        first += free;
    }
}

} // namespace

api::status_t NtfsBuildFormatBitmap(api::IMemoryManager* mm, const NtfsFormatGeometry& g, uint32_t bootBytes,
                                    const FsBadArea* badAreas, api::ILog* log, IBitmap** bitmap) {
    if (!mm || !bitmap) return API_ERR(log, api::ERR_INVALIDARG);
    *bitmap = nullptr;
    CSpBitmap* b = api::CMemBased<CSpBitmap>::New(mm);
    if (!b) return API_ERR(log, api::ERR_NOMEMORY);
    // Bits past the last cluster read as used, as NTFS keeps them on disk.
    b->SetTailBitsUsed(true);
    if (api::status_t st = b->Init(g.totalClusters, 4096, nullptr, nullptr)) {
        b->Destroy();
        return API_ERR(log, st);
    }
    const uint64_t bootClusters = (uint64_t{bootBytes} + g.clusterSize - 1) >> g.clusterShift;
    for (const FsBadArea* r = badAreas; r && r->length; ++r) {
        const uint64_t first = r->offset >> g.clusterShift;
        // The end is tested by subtraction because offset + length may overflow. A wrapped range
        // gets the largest 64-bit cluster number, which the check below refuses.
        const bool wraps = r->length - 1 > ~uint64_t{0} - r->offset;
        const uint64_t last = wraps ? ~uint64_t{0} : (r->offset + r->length - 1) >> g.clusterShift;
        api::status_t st = api::OK;
        if (last >= g.totalClusters) {
            st = api::ERR_INVALIDARG;
        } else if (first < bootClusters) {
            if (log) log->Print(api::LOG_W, 0, "Boot sector is in bad cluster list.");
            st = api::ERR_INVALIDARG;
        }
        if (st) {
            b->Destroy();
            return API_ERR(log, st);
        }
        MarkRangeUsed(b, first, last - first + 1);
    }
    *bitmap = b;
    return api::OK;
}

api::status_t NtfsWriteVolumeBitmap(IBitmap* bitmap, api::IMemoryManager* mm, api::IMessage* sink, api::ILog* log,
                                    NtfsPieceWriter write, void* context) {
    if (!bitmap || !mm || !write) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t total = BitmapImageBytes(bitmap->GetUsedCount() + bitmap->GetFreeCount());
    if (sink)
        sink->SetTotal(api::MSG_PRINT_PROGRESS, &total, "Creating $Bitmap (%u kBytes)",
                       static_cast<uint32_t>((total + 1023) / 1024));
    auto* piece = static_cast<uint8_t*>(mm->Alloc(kPiece, 0));
    if (!piece) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint64_t done = 0; done < total && st == api::OK;) {
        const uint64_t length = total - done < kPiece ? total - done : kPiece;
        st = bitmap->GetBits(piece, done, length);
        if (st == api::OK) st = write(context, done, piece, static_cast<uint32_t>(length));
        if (st != api::OK) {
            st = API_ERR(log, st);
            break;
        }
        done += length;
        if (sink) {
            sink->AddPos(&length);
            // A break leaves the loop through its condition, so the buffer is still freed; unlike
            // a failure it is returned without being logged.
            if (sink->IsBreak(0)) st = api::ERR_USERBREAK;
        }
    }
    mm->Free(piece);
    return st;
}

} // namespace VORN
