/*
 * Keeps source data readable while an in-place operation writes a new volume over it. CSwapRWBlock
 * copies sectors to a swap device and from then on reads them from there; CFreeRWBlock can be that
 * device, built from free clusters of the target volume. The walk turns target sector ranges into
 * source clusters and parks or counts those marked in the bitmap of ParkContext. CheckSwapSpace
 * has to run first, since it settles the swap device and the copy direction; then come
 * ParkSavedRuns and, during the copy, ParkForCopy and ReleaseForCopy.
 */
#include "ite/park.h"

#include <algorithm>
#include <cstring>

#include "api/trace.h"
#include "ite/copylist.h"
#include "ite/saveblist.h"

namespace ite {

namespace {
constexpr uint64_t NONE = ~0ull;
// Parking reads and writes in pieces of at most this many bytes.
constexpr uint64_t PARK_PIECE = 0x800000;
// Read flag of a hint: such a read may carry a null buffer and returns no data.
constexpr uint32_t NO_BUFFER = 0x40000000;
} // namespace

// ---- swap device ----

CSwapRWBlock::CSwapRWBlock(api::IDeviceRWBlock* inner, api::ILog* log, api::IMemoryManager* mm,
                           api::IDeviceRWBlock* swap)
    : CRWBlockA(inner), m_log(log), m_mm(mm), m_swap(swap) {
    const uint32_t ss = inner ? inner->GetSectorSize() : 0;
    m_sectorSize = ss ? ss : 512;
    m_map.Init(mm, api::RunList64::NO_LIMIT);
}

CSwapRWBlock::~CSwapRWBlock() {
    if (m_log) m_log->Print(api::LOG_T, 6, "~CSwapRWBlock used=0x%llx", static_cast<unsigned long long>(m_used));
    m_map.Release();
}

uint64_t CSwapRWBlock::SwapSectorOf(uint64_t sector) const {
    uint64_t target = 0, left = 0;
    if (!m_map.Lookup(sector, &target, &left, nullptr, nullptr)) return NONE;
    return target;
}

// Copies the part of [first, first + count) that is not yet parked to the swap device and records
// it in m_map. Without a swap device it does nothing and reports OK. The sectors are inner-device
// numbers, and the copies are not flushed here; FlushParked does that.
api::status_t CSwapRWBlock::Park(uint64_t first, uint64_t count) {
    if (!m_swap || !count) return api::OK;
    const uint64_t ss = m_sectorSize;
    const uint64_t pieceSectors = std::max<uint64_t>(1, PARK_PIECE / ss);
    const uint64_t bufSectors = std::min(count, pieceSectors);
    uint8_t* buffer = static_cast<uint8_t*>(m_mm->Alloc(bufSectors * ss, 0));
    if (!buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    const uint64_t end = first + count;
    uint64_t at = first;
    while (at < end && st == api::OK) {
        uint64_t target = 0, left = 0;
        // A parked sector keeps its first copy: by now the original may be overwritten, and a
        // second copy would save the new contents.
        if (m_map.Lookup(at, &target, &left, nullptr, nullptr)) {
            at += std::min(left, end - at); // already parked
            continue;
        }
        // The new part reaches up to the next parked run, or the end.
        uint64_t nextStart = 0, nextTarget = 0, nextLength = 0;
        uint64_t partEnd = end;
        // For sectors 100 to 200 with 150 to 170 already parked, this pass takes 100 to 150, the
        // next skips to 170 and the last takes 170 to 200. The minimum of at + 1 keeps the loop
        // moving.
        if (m_map.FindFrom(at, end - 1, &nextStart, &nextTarget, &nextLength) && nextStart < end)
            partEnd = std::max(nextStart, at + 1);
        const uint64_t swapFirst = m_used;
        // The whole part is announced: the device reads ahead of the pieces.
        if (partEnd - at > bufSectors) {
            const uint64_t from = at * ss;
            (void)m_inner->ReadBytes(&from, nullptr, (partEnd - at) * ss, NO_BUFFER);
        }
        for (uint64_t p = at; p < partEnd && st == api::OK;) {
            const uint64_t n = std::min(bufSectors, partEnd - p);
            const uint64_t from = p * ss;
            st = m_inner->ReadBytes(&from, buffer, n * ss, 0);
            if (st != api::OK) {
                st = API_ERR(m_log, st);
                break;
            }
            const uint64_t to = (swapFirst + (p - at)) * ss;
            st = m_swap->WriteBytes(&to, buffer, n * ss, 0);
            if (st != api::OK) {
                st = API_ERR(m_log, st);
                break;
            }
            p += n;
        }
        if (st != api::OK) break;
        // The run enters the map only after its last piece is written. On an error before that
        // m_used stays, reads keep going to the inner device and the next Park reuses the swap
        // sectors.
        if (!m_map.Add(at, swapFirst, partEnd - at)) {
            st = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        m_used += partEnd - at;
        at = partEnd;
    }
    m_mm->Free(buffer);
    return st;
}

// Flushes only if something was parked since the last flush, unless always forces it. m_flushed
// moves only on success, so a failed flush is tried again on the next call.
api::status_t CSwapRWBlock::FlushParked(bool always) {
    if (!m_swap || (!always && m_used == m_flushed)) return api::OK;
    const api::status_t st = m_swap->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    m_flushed = m_used;
    return api::OK;
}

api::status_t CSwapRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    // A read-ahead hint goes on for the stretches the inner device serves.
    const bool hint = (flags & NO_BUFFER) != 0;
    if (!offset || (!buffer && length && !hint)) return hint ? api::OK : API_ERR(m_log, api::ERR_INVALIDARG);
    if (!length || !m_swap) return m_inner->ReadBytes(offset, buffer, length, flags);
    // Stretches between parked runs come from the inner device, parked ones
    // from the swap target: each byte is read once, and never from a place
    // the new volume may already have written over.
    const uint64_t ss = m_sectorSize;
    const uint64_t begin = *offset, end = *offset + length;
    const uint64_t lastSector = (end + ss - 1) / ss;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint64_t at = begin; at < end;) {
        uint64_t start = 0, target = 0, runLength = 0;
        const bool parked = m_map.FindFrom(at / ss, lastSector - 1, &start, &target, &runLength);
        // With 512-byte sectors 3 and 4 parked, a read of bytes 1000 to 3000 takes 1000 to 1536
        // from the inner device, 1536 to 2560 from the swap device and the rest from the inner
        // device again.
        const uint64_t plainEnd = parked ? std::min(end, std::max(at, start * ss)) : end;
        if (plainEnd > at) {
            const api::status_t st = m_inner->ReadBytes(&at, hint ? nullptr : out + (at - begin), plainEnd - at, flags);
            if (st != api::OK && !hint) return st;
            at = plainEnd;
            continue;
        }
        const uint64_t to = std::min(end, (start + runLength) * ss);
        if (!hint) {
            // The position may lie inside the run, even inside a sector, so its distance from the
            // run's start is added to the swap position.
            const uint64_t swapAt = target * ss + (at - start * ss);
            const api::status_t st = m_swap->ReadBytes(&swapAt, out + (at - begin), to - at, 0);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        at = to;
    }
    return api::OK;
}

// ---- free-cluster device ----

CFreeRWBlock::CFreeRWBlock(api::IDeviceRWBlock* inner, api::IMemoryManager* mm, uint64_t cluster0Sector,
                           uint64_t clusterSize, api::CSpBitmap* bitmap, api::ILog* log)
    : CRWBlockA(inner), m_log(log), m_cluster0(cluster0Sector), m_bitmap(bitmap) {
    const uint32_t ss = inner ? inner->GetSectorSize() : 0;
    m_sectorSize = ss ? ss : 512;
    m_sectorsPerCluster = std::max<uint64_t>(1, clusterSize / m_sectorSize);
    m_clusterCount = bitmap ? bitmap->GetBitCount() : 0;
    if (bitmap && m_clusterCount) {
        uint64_t f = 0;
        const uint64_t limit = m_clusterCount;
        // The search starts at the first free cluster; m_clusterCount stands for none left, and
        // Grow then reports ERR_NOSPACE.
        m_search = bitmap->FindFree(1, 0, &limit, 0, &f) ? f : m_clusterCount;
    }
    m_extents.Init(mm, api::RunList64::NO_LIMIT);
}

CFreeRWBlock::~CFreeRWBlock() {
    if (m_log) m_log->Print(api::LOG_T, 6, "~CFreeRWBlock used=0x%llx", static_cast<unsigned long long>(m_allocated));
    m_extents.Release();
}

uint64_t CFreeRWBlock::InnerSectorOf(uint64_t sector) const {
    uint64_t target = 0, left = 0;
    if (!m_extents.Lookup(sector, &target, &left, nullptr, nullptr)) return NONE;
    // Extents hold sectors relative to cluster 0, so the inner device's number needs m_cluster0
    // added.
    return m_cluster0 + target;
}

// Extends the device to at least endSector by taking free runs from the bitmap, in whole clusters.
// With 8 sectors a cluster, 16 allocated and endSector 30, 14 sectors are missing, 2 clusters are
// taken and m_allocated becomes 32. Several short runs may be joined.
api::status_t CFreeRWBlock::Grow(uint64_t endSector) {
    while (m_allocated < endSector) {
        const uint64_t needSectors = endSector - m_allocated;
        const uint64_t wanted = (needSectors + m_sectorsPerCluster - 1) / m_sectorsPerCluster;
        uint64_t first = 0, len = 0;
        if (m_bitmap && m_search < m_clusterCount) {
            // The next free run at or after the search position; never back.
            const uint64_t limit = m_clusterCount;
            const uint64_t freeLen = m_bitmap->GetFreeRunLength(m_search, limit - m_search);
            if (freeLen) {
                first = m_search;
                len = std::min(freeLen, wanted);
            } else if (m_bitmap->FindFree(1, m_search, &limit, 0, &first) && first > m_search) {
                len = std::min(m_bitmap->GetFreeRunLength(first, limit - first), wanted);
            }
        }
        if (!len) return API_ERR(m_log, api::ERR_NOSPACE);
        if (!m_extents.Add(m_allocated, first * m_sectorsPerCluster, len * m_sectorsPerCluster))
            return API_ERR(m_log, api::ERR_NOMEMORY);
        // The bitmap is not marked; moving the search past the run is what keeps a cluster from
        // being handed out twice.
        m_search = first + len;
        m_allocated += len * m_sectorsPerCluster;
    }
    return api::OK;
}

// Offset and length must be whole sectors. A write past the allocated end grows the device first,
// while a read past it is an error, since nothing was stored there.
api::status_t CFreeRWBlock::Transfer(uint64_t offset, uint8_t* buffer, uint64_t length, bool write) {
    const uint64_t ss = m_sectorSize;
    if (offset % ss || length % ss || (!buffer && length)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t first = offset / ss, end = first + length / ss;
    if (end > m_allocated) {
        if (!write) return API_ERR(m_log, api::ERR_INVALIDARG);
        const api::status_t st = Grow(end);
        if (st != api::OK) return st;
    }
    for (uint64_t s = first; s < end;) {
        uint64_t target = 0, left = 0;
        if (!m_extents.Lookup(s, &target, &left, nullptr, nullptr)) return API_ERR(m_log, api::ERR_INVALIDARG);
        const uint64_t n = std::min(left, end - s);
        const uint64_t at = (m_cluster0 + target) * ss;
        uint8_t* p = buffer + (s - first) * ss;
        const api::status_t st = write ? m_inner->WriteBytes(&at, p, n * ss, 0) : m_inner->ReadBytes(&at, p, n * ss, 0);
        if (st != api::OK) return API_ERR(m_log, st);
        s += n;
    }
    return api::OK;
}

api::status_t CFreeRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (flags & NO_BUFFER) return api::OK;
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    return Transfer(*offset, static_cast<uint8_t*>(buffer), length, false);
}

api::status_t CFreeRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) {
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    return Transfer(*offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), length, true);
}

// ---- the walk ----

namespace {
enum class Walk { Park, Count, CountAndClear };

// Finds the source clusters that hold data under the target sectors [s, s + n) and parks or counts
// them by mode. Clusters touched only in part are taken whole, and ranges outside the cluster area
// are clipped or ignored. Count and Park leave the bitmap as it is.
api::status_t WalkSourceData(ParkContext& ctx, uint64_t s, uint64_t n, Walk mode) {
    if (!n || !ctx.bitmap || !ctx.sectorsPerCluster) return api::OK;
    // The shift is split by sign so that both sides stay unsigned: a positive one moves cluster 0
    // up, a negative one moves s up. With cluster 0 at sector 64, shift 1000 and 8 sectors a
    // cluster, base is 1064, and 20 sectors from 1080 touch clusters 2 to 4.
    const uint64_t base = ctx.cluster0Sector + static_cast<uint64_t>(std::max<int64_t>(ctx.shift, 0));
    s += static_cast<uint64_t>(-std::min<int64_t>(ctx.shift, 0));
    if (s + n <= base) return api::OK;
    const uint64_t spc = ctx.sectorsPerCluster;
    const uint64_t first = (std::max(s, base) - base) / spc;
    const uint64_t end = std::min(ctx.clusterCount, (s + n - base + spc - 1) / spc);
    if (first >= ctx.clusterCount || first >= end) return api::OK;
    for (uint64_t c = first; c < end;) {
        const uint64_t used = ctx.bitmap->GetUsedRunLength(c, end - c);
        if (!used) {
            c += std::max<uint64_t>(1, ctx.bitmap->GetFreeRunLength(c, end - c));
            continue;
        }
        if (mode != Walk::Park) {
            ctx.counter += used;
            // Counted once: a parked cluster is never parked again.
            if (mode == Walk::CountAndClear) ctx.bitmap->ClearRange(c, used);
        } else if (ctx.swap) {
            // Park takes sectors of the source device, so the shift stays out: cluster 2 with 8
            // sectors a cluster and cluster 0 at 64 is sector 80. A cluster met again is not
            // copied again, as Park skips what it already holds.
            const api::status_t st = ctx.swap->Park(c * spc + ctx.cluster0Sector, used * spc);
            if (st != api::OK) return st;
        }
        c += used;
    }
    return api::OK;
}
} // namespace

api::status_t ParkSourceData(ParkContext& ctx, uint64_t s, uint64_t n, bool countOnly) {
    return WalkSourceData(ctx, s, n, countOnly ? Walk::Count : Walk::Park);
}

namespace {
// Gives the bits of [first, end) (clipped to the bitmap) the value `set`
// where they differ: the bitmap counts a range it sets or clears as wholly
// of the other value.
void FlipParts(api::CSpBitmap* bitmap, uint64_t first, uint64_t end, bool set) {
    end = std::min<uint64_t>(end, bitmap->GetBitCount());
    auto run = [&](uint64_t c, bool ofSet) {
        return ofSet ? bitmap->GetUsedRunLength(c, end - c) : bitmap->GetFreeRunLength(c, end - c);
    };
    for (uint64_t c = first; c < end;) {
        const uint64_t differ = run(c, !set);
        if (differ) {
            if (set) bitmap->SetRange(c, differ);
            else bitmap->ClearRange(c, differ);
            c += differ;
        } else {
            c += std::max<uint64_t>(1, run(c, set));
        }
    }
}
} // namespace

void SetClearParts(api::CSpBitmap* bitmap, uint64_t first, uint64_t end) { FlipParts(bitmap, first, end, true); }

// Clears the bits of source clusters that the copy has read and no other run needs, so the walk no
// longer parks them. The sectors are source-device numbers, without shift. It does nothing until
// ctx.shared exists, which is when CheckSwapSpace has counted in copy order.
void ReleaseSourceData(ParkContext& ctx, uint64_t s, uint64_t n) {
    if (!ctx.shared || !ctx.bitmap || !ctx.sectorsPerCluster || s + n <= ctx.cluster0Sector) return;
    const uint64_t spc = ctx.sectorsPerCluster;
    // Only whole clusters: the rest of a cluster cut by the range may still
    // be read by the next piece of the same run.
    const uint64_t from = std::max(s, ctx.cluster0Sector) - ctx.cluster0Sector;
    // Rounded inwards: with 8 sectors a cluster, sectors 4 up to 24 past cluster 0 release
    // clusters 1 and 2, and cluster 0 stays marked.
    const uint64_t first = (from + spc - 1) / spc;
    const uint64_t end = std::min(ctx.clusterCount, (s + n - ctx.cluster0Sector) / spc);
    for (uint64_t c = first; c < end;) {
        // A free bit in shared means at most one run reads the cluster. Clusters of several
        // readers stay marked for the whole copy.
        const uint64_t lone = ctx.shared->GetFreeRunLength(c, end - c);
        if (lone) {
            FlipParts(ctx.bitmap, c, c + lone, false);
            c += lone;
        } else {
            c += std::max<uint64_t>(1, ctx.shared->GetUsedRunLength(c, end - c));
        }
    }
}

api::status_t ParkForCopy(void* context, uint64_t firstSector, uint64_t sectors) {
    ParkContext& ctx = *static_cast<ParkContext*>(context);
    // The end of a buffer: what it parked is on its medium before the buffer
    // overwrites the clusters it came from.
    if (!sectors) return ctx.swap ? ctx.swap->FlushParked() : api::OK;
    return ParkSourceData(ctx, firstSector, sectors, false);
}

void ReleaseForCopy(void* context, uint64_t firstSector, uint64_t sectors) {
    ReleaseSourceData(*static_cast<ParkContext*>(context), firstSector, sectors);
}

namespace {
// The list holds many neighbouring runs of one block: they are parked as one
// range, so that the copies are read and written in large pieces.
struct SavedWalk {
    ParkContext* ctx;
    uint64_t blockSize, sectorSize;
    bool countOnly;
    uint64_t first = 0, end = 0;
    api::status_t Flush() {
        const api::status_t st = end > first ? ParkSourceData(*ctx, first, end - first, countOnly) : api::OK;
        first = end = 0;
        return st;
    }
};
uint32_t ParkSavedRun(uint64_t start, uint32_t count, void* p) {
    SavedWalk* w = static_cast<SavedWalk*>(p);
    const uint64_t first = start * w->blockSize / w->sectorSize;
    const uint64_t end = ((start + count) * w->blockSize + w->sectorSize - 1) / w->sectorSize;
    // With 8 sectors a block, blocks 10 and 11, then 12 and 13, give 80 to 96 and 96 to 112 and
    // become one range 80 to 112. The test looks only at the end of the pending range, so it
    // relies on ascending runs.
    if (w->end > w->first && first <= w->end) {
        w->end = std::max(w->end, end);
        return 0;
    }
    const api::status_t st = w->Flush();
    w->first = first;
    w->end = end;
    return static_cast<uint32_t>(st);
}
} // namespace

api::status_t ParkSavedRuns(ParkContext& ctx, SaveBList* saved, uint32_t blockSize, uint32_t sectorSize,
                            bool countOnly) {
    if (!saved) return api::OK;
    SavedWalk w{&ctx, blockSize ? blockSize : 512, sectorSize ? sectorSize : 512, countOnly};
    const api::status_t st = static_cast<api::status_t>(saved->EnumBuffers(&ParkSavedRun, &w));
    // The last range is still pending when the enumeration ends.
    return st != api::OK ? st : w.Flush();
}

namespace {
// Counts one copy list and flags the first reader of every source range.
api::status_t CountCopyListParking(ParkContext& ctx, SwapCheck& check, SCopyList* list, api::CSpBitmap* claimed) {
    const uint64_t ss = check.sectorSize ? check.sectorSize : 512;
    const uint64_t tcs = list->targetClusterSize ? list->targetClusterSize : ss;
    const uint64_t tspc = std::max<uint64_t>(1, tcs / ss);
    const uint64_t scs = list->sourceClusterSize ? list->sourceClusterSize : 512;
    for (CopyRun* r = list->First(); r; r = list->Next(r)) {
        // An upper estimate that adds a target cluster less one byte. length holds 512-byte units
        // above its lowest bit, which is a flag: with 4096-byte clusters, 512-byte sectors, offset
        // 0 and 16 units, (4096 + 8192 - 1) / 512 gives 23 sectors for 16 written.
        const uint64_t sectors = (tcs + (uint64_t(r->targetOffset) + (r->length >> 1)) * 512 - 1) / ss;
        const api::status_t st =
            ParkSourceData(ctx, uint64_t(r->targetCluster) * tspc + list->targetCluster0, sectors, true);
        if (st != api::OK) return st;
        if (r->sourceCluster == ZERO_FILL || !claimed) continue;
        const uint64_t bytes = uint64_t(r->sourceOffset) * 512 + r->Bytes();
        const uint64_t c0 = r->sourceCluster;
        uint64_t cn = (bytes + scs - 1) / scs;
        if (c0 >= claimed->GetBitCount()) continue;
        cn = std::min(cn, claimed->GetBitCount() - c0);
        if (!cn) continue;
        // The flag goes to a run whose whole source range is unclaimed; if part of it is claimed,
        // just the gaps are filled and the flag is not set.
        if (claimed->IsRangeFree(c0, cn)) {
            r->length |= 1;
            claimed->SetRange(c0, cn);
        } else {
            for (uint64_t c = c0; c < c0 + cn;) {
                const uint64_t f = claimed->GetFreeRunLength(c, c0 + cn - c);
                if (f) {
                    claimed->SetRange(c, f);
                    c += f;
                } else {
                    c += std::max<uint64_t>(1, claimed->GetUsedRunLength(c, c0 + cn - c));
                }
            }
        }
    }
    return api::OK;
}
api::CSpBitmap* NewClusterBitmap(ParkContext& ctx, api::IMemoryManager* mm) {
    api::CSpBitmap* b = mm ? api::CSpBitmap::New(mm, ctx.log) : nullptr;
    if (b && b->Init(ctx.clusterCount, 4096, nullptr, nullptr) != api::OK) {
        b->Destroy();
        b = nullptr;
    }
    return b;
}

// The target sectors a run may write (the count's view: up to a whole target
// cluster past its end) and the source sectors it reads.
struct RunSectors {
    uint64_t target, targetCount, source, sourceCount;
};
RunSectors SectorsOf(const ParkContext& ctx, const SwapCheck& check, const SCopyList* list, const CopyRun* r) {
    const uint64_t ss = check.sectorSize ? check.sectorSize : 512;
    const uint64_t tcs = list->targetClusterSize ? list->targetClusterSize : ss;
    const uint64_t scs = list->sourceClusterSize ? list->sourceClusterSize : 512;
    RunSectors s{};
    s.target = uint64_t(r->targetCluster) * std::max<uint64_t>(1, tcs / ss) + list->targetCluster0;
    s.targetCount = (tcs + (uint64_t(r->targetOffset) + (r->length >> 1)) * 512 - 1) / ss;
    if (r->sourceCluster != ZERO_FILL) {
        // Whole sectors inside the read.
        const uint64_t begin = uint64_t(r->sourceCluster) * scs + uint64_t(r->sourceOffset) * 512;
        // Rounded inwards, so a sector read in part is not released: with 4096-byte sectors, begin
        // 512 and 8192 bytes give first 1 and end 2, one sector.
        const uint64_t first = (begin + ss - 1) / ss, end = (begin + r->Bytes()) / ss;
        s.source = ctx.cluster0Sector + first;
        s.sourceCount = end > first ? end - first : 0;
    }
    return s;
}

// Flags the first reader of every source range, as CountCopyListParking
// does, and marks in shared the clusters more than one run reads.
void MarkSharedReads(SCopyList* list, api::CSpBitmap* claimed, api::CSpBitmap* shared) {
    const uint64_t scs = list->sourceClusterSize ? list->sourceClusterSize : 512;
    for (CopyRun* r = list->First(); r; r = list->Next(r)) {
        if (r->sourceCluster == ZERO_FILL) continue;
        const uint64_t c0 = r->sourceCluster;
        if (c0 >= claimed->GetBitCount()) continue;
        const uint64_t cn = std::min((uint64_t(r->sourceOffset) * 512 + r->Bytes() + scs - 1) / scs,
                                     claimed->GetBitCount() - c0);
        if (!cn) continue;
        if (claimed->IsRangeFree(c0, cn)) r->length |= 1;
        // Clusters claimed at this point belong to an earlier run. If one run reads clusters 10 to
        // 13 and the next 12 to 17, 12 and 13 become shared. Claiming before this loop would make
        // each run clash with itself.
        for (uint64_t c = c0; c < c0 + cn;) {
            const uint64_t f = claimed->GetFreeRunLength(c, c0 + cn - c);
            if (f) {
                c += f;
                continue;
            }
            const uint64_t u = std::max<uint64_t>(1, claimed->GetUsedRunLength(c, c0 + cn - c));
            SetClearParts(shared, c, c + u);
            c += u;
        }
        SetClearParts(claimed, c0, c0 + cn);
    }
}

// What the copy of list parks in one direction when each run's reads are
// released after its target is counted (the copy releases a buffer's reads
// before it parks for the buffer, so it parks at most this much).
api::status_t CountInOrder(ParkContext& ctx, SwapCheck& check, SCopyList* list, bool descending, uint64_t* count) {
    api::CSpBitmap* live = check.mm ? api::CSpBitmap::New(check.mm, ctx.log) : nullptr;
    if (!live || !live->CopyFrom(*ctx.bitmap)) {
        if (live) live->Destroy();
        return API_ERR(ctx.log, api::ERR_NOMEMORY);
    }
    ParkContext sim = ctx;
    sim.bitmap = live;
    sim.counter = 0;
    sim.swap = nullptr;
    api::status_t st = api::OK;
    for (CopyRun* r = descending ? list->Last() : list->First(); r && st == api::OK;
         r = descending ? list->Prev(r) : list->Next(r)) {
        const RunSectors s = SectorsOf(ctx, check, list, r);
        st = WalkSourceData(sim, s.target, s.targetCount, Walk::CountAndClear);
        if (s.sourceCount) ReleaseSourceData(sim, s.source, s.sourceCount);
    }
    live->Destroy();
    *count = sim.counter;
    return st;
}

// The order-aware count of one list (SwapCheck::releaseReads).
api::status_t CountReleasingList(ParkContext& ctx, SwapCheck& check) {
    api::CSpBitmap* claimed = NewClusterBitmap(ctx, check.mm);
    ctx.shared = claimed ? NewClusterBitmap(ctx, check.mm) : nullptr;
    if (!ctx.shared) {
        if (claimed) claimed->Destroy();
        return API_ERR(ctx.log, api::ERR_NOMEMORY);
    }
    MarkSharedReads(check.list, claimed, ctx.shared);
    claimed->Destroy();
    uint64_t ascending = 0, descending = 0;
    api::status_t st = CountInOrder(ctx, check, check.list, false, &ascending);
    if (st == api::OK) st = CountInOrder(ctx, check, check.list, true, &descending);
    if (st != api::OK) return st;
    check.descending = descending < ascending;
    ctx.counter += std::min(ascending, descending);
    if (ctx.log)
        ctx.log->Print(api::LOG_I, 4, "CopyList parks 0x%llx ascending, 0x%llx descending",
                       static_cast<unsigned long long>(ascending), static_cast<unsigned long long>(descending));
    return api::OK;
}
} // namespace

// Counts what has to be parked, compares it with the two places it could go and returns
// ERR_NOSPACE if neither is large enough. Nothing is parked, but the call sets need and descending
// in check, the flags in the copy list's runs and, for the order-aware count, ctx.shared.
api::status_t CheckSwapSpace(ParkContext& ctx, SwapCheck& check, bool* useTmp) {
    if (useTmp) *useTmp = false;
    const uint64_t tmp = check.tmpCapacity;
    const uint64_t bmp = check.targetBitmap ? check.targetBitmap->GetFreeCount() * check.targetClusterSize : 0;
    ctx.counter = 0;
    check.descending = false;
    // Plain counting does not clear bits, so a cluster under both a saved block and a copied run
    // is counted twice; the sum errs on the high side.
    api::status_t st = ParkSavedRuns(ctx, check.saved, check.savedBlockSize, check.sectorSize, true);
    if (st != api::OK) return API_ERR(ctx.log, st);
    if (check.releaseReads && check.list && !check.second && ctx.bitmap) {
        st = CountReleasingList(ctx, check);
        if (st != api::OK) return API_ERR(ctx.log, st);
    }
    for (SCopyList* list : {check.list, check.second}) {
        // After the order-aware count the list is already in ctx.counter and must not be added
        // again.
        if (!list || (check.releaseReads && ctx.shared)) continue;
        api::CSpBitmap* claimed = NewClusterBitmap(ctx, check.mm);
        if (!claimed) return API_ERR(ctx.log, api::ERR_NOMEMORY);
        const int64_t shift = ctx.shift;
        // Each list may lie at its own shift; the caller's is put back before the status is
        // tested, so an error leaves ctx.shift as it was.
        if (check.ownShifts) ctx.shift = list == check.list ? check.listShift : check.secondShift;
        st = CountCopyListParking(ctx, check, list, claimed);
        ctx.shift = shift;
        claimed->Destroy();
        if (st != api::OK) return API_ERR(ctx.log, st);
    }
    const uint64_t need = ctx.counter * check.sourceClusterSize;
    check.need = need;
    if (ctx.log)
        ctx.log->Print(api::LOG_I, 4, "CheckSwapSpace need=0x%llx tmp=0x%llx bmp=0x%llx",
                       static_cast<unsigned long long>(need), static_cast<unsigned long long>(tmp),
                       static_cast<unsigned long long>(bmp));
    if (need <= bmp || need <= tmp) {
        // One place must hold everything; the two are not added up. The tmp device is taken
        // whenever it suffices, even if the target's free clusters would do too.
        if (useTmp) *useTmp = need <= tmp;
        return api::OK;
    }
    if (check.msg)
        check.msg->Print(1,
                         "Operation can't be continued. Current amount of free space isn't enough.\n"
                         "Free up to %dMB on any volume in your system\nand start operation once again.",
                         static_cast<int>(need >> 20));
    return API_ERR(ctx.log, api::ERR_NOSPACE);
}

// Rounds the spill up to a whole sector of at least 512 bytes: 5000 bytes give 8192 with 4096-byte
// sectors and 5120 with 512-byte ones.
uint64_t BackstoreOffset(uint64_t spillBytes, uint32_t viewSectorSize) {
    const uint64_t ss = std::max<uint32_t>(viewSectorSize, 512);
    return (spillBytes + ss - 1) / ss * ss;
}

} // namespace ite
