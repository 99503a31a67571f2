// Where the system files of a new NTFS volume go: the $LogFile size and the
// allocation hints the formatter allocates each system file from.
#include <algorithm>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsformat.h"

namespace VORN {

namespace {

// Rehearses the allocations of a format on a temporary cluster bitmap to learn where the system
// files land, without writing to the volume. NtfsPlanLayout starts from a bitmap with the bad
// areas marked, then takes extents one after another through an allocator whose hint moves to the
// end of each one, so the order of the steps decides the positions. The hint is set afresh only
// for the mirror and the root's index block. The output is filled only after all steps have
// succeeded.
constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kLogStep = 4 * kMiB;
constexpr uint32_t kLogMin = 8 * kMiB;
constexpr uint32_t kLogMax = 512 * kMiB;
constexpr uint32_t kInitialRecords = 256;
constexpr uint32_t kMftZoneMaxBytes = 0x20000000;

constexpr uint32_t kSdsBytes = 0x40000;
constexpr uint32_t kTopsBytes = 0x100000;
constexpr uint32_t kTxfLogBlfBytes = 0x10000;
constexpr uint32_t kTxfContainerBytes = 0x300000;

// The step a must be a power of two, as the mask relies on it: 13 with step 8 gives 16.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// Allocation as the volume does it for a new attribute: the whole count from
// the hint on, wrapping to the start; the hint follows the allocation.
class Allocator {
public:
    Allocator(IBitmap* bitmap, const NtfsFormatGeometry& g) : m_bitmap(bitmap), m_g(g) {}

    uint32_t ClustersFor(uint64_t bytes) const {
        return static_cast<uint32_t>((bytes + m_g.clusterSize - 1) >> m_g.clusterShift);
    }
    void SetHint(uint32_t hint) { m_hint = hint; }
    void AlignHint(uint32_t to) { m_hint = AlignUp(m_hint, to); }

    api::status_t Take(uint64_t bytes, NtfsExtent* out) {
        const uint32_t count = ClustersFor(bytes);
        *out = {0, 0};
        // Zero bytes need no cluster: the extent stays empty and the hint does not move.
        if (!count) return api::OK;
        uint64_t first = 0;
        if (m_bitmap->FindFree(count, m_hint, nullptr, nullptr, BITMAP_FIND_MARK | BITMAP_FIND_WHOLE, &first) != count)
            return api::ERR_FS_NOCLUSTERS;
        *out = {static_cast<uint32_t>(first), count};
        m_hint = static_cast<uint32_t>(first) + count;
        return api::OK;
    }

private:
    IBitmap* m_bitmap;
    const NtfsFormatGeometry& m_g;
    uint32_t m_hint = 0;
};

} // namespace

uint32_t NtfsDefaultLogSize(uint64_t fsBytes, uint32_t option) {
    if (option) return option;
    // One 256th of the volume, rounded down to 4 MiB steps and held between 8 and 512 MiB: 5 GiB
    // gives 20 MiB, 1 GiB gives 8 MiB. A size from the caller is returned above without these
    // limits.
    const uint64_t v = (fsBytes / 256) & ~uint64_t{kLogStep - 1};
    if (v <= kLogMin) return kLogMin;
    return static_cast<uint32_t>(std::min<uint64_t>(v, kLogMax));
}

uint32_t NtfsInitialMftRecords(const NtfsFormatGeometry& g) {
    const uint32_t perCluster = g.clusterSize > g.recordSize ? g.clusterSize / g.recordSize : 1;
    return AlignUp(kInitialRecords, perCluster);
}

api::status_t NtfsPlanLayout(api::IMemoryManager* mm, const NtfsFormatGeometry& g, const NtfsTarget& target,
                             uint32_t logBytes, const FsBadArea* badAreas, api::ILog* log, NtfsFormatLayout* out) {
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    NtfsFormatLayout l{};
    l.mftRecords = NtfsInitialMftRecords(g);
    l.bootBytes = CNtfsFormat::MakeBootFile(nullptr, nullptr, g.clusterShift, target.bootCode);
    l.logBytes = logBytes;
    IBitmap* bitmap = nullptr;
    if (api::status_t st = NtfsBuildFormatBitmap(mm, g, l.bootBytes, badAreas, log, &bitmap)) return st;
    // Read before the first Take, whose allocations would be counted as well.
    l.badClusters = static_cast<uint32_t>(bitmap->GetUsedCount());

    Allocator a(bitmap, g);
    // The hint starts at 0 and the builder refused bad areas among the boot clusters, so this
    // extent begins at cluster 0.
    api::status_t st = a.Take(l.bootBytes, &l.boot);
    // Once a step fails, the remaining ones are skipped and st keeps the first error.
    auto next = [&st](auto step) {
        if (st == api::OK) st = step();
    };
    next([&] {
        a.AlignHint(8);
        return a.Take(BitmapImageBytes(l.mftRecords), &l.mftBitmap);
    });
    next([&] {
        a.AlignHint(128);
        return a.Take(uint64_t{l.mftRecords} * g.recordSize, &l.mft);
    });
    next([&] {
        // The middle of the volume, rounded up to a multiple of 8: 1000003 clusters give 500008.
        // The steps that follow continue from here.
        a.SetHint((g.totalClusters / 2 + 7) & ~7u);
        return a.Take(uint64_t{4} * g.recordSize, &l.mftMirr);
    });
    next([&] {
        a.AlignHint(8);
        return a.Take(logBytes, &l.logFile);
    });
    next([&] { return a.Take(NTFS_ATTRDEF_BYTES, &l.attrDef); });
    next([&] {
        a.AlignHint(8);
        return a.Take(BitmapImageBytes(g.totalClusters), &l.bitmap);
    });
    next([&] {
        a.AlignHint(8);
        return a.Take(kSdsBytes, &l.secure);
    });
    next([&] {
        a.AlignHint(8);
        return a.Take(NTFS_UPCASE_BYTES, &l.upcase);
    });
    if (target.generation >= 6) {
        next([&] { return a.Take(kTopsBytes, &l.tops); });
        next([&] { return a.Take(kTxfLogBlfBytes, &l.txfLogBlf); });
        next([&] { return a.Take(kTxfContainerBytes, &l.txfContainer[0]); });
        next([&] { return a.Take(kTxfContainerBytes, &l.txfContainer[1]); });
    }
    next([&] {
        // Dividing before multiplying keeps the product within 32 bits.
        a.SetHint(((g.totalClusters / 4) * 3 + 7) & ~7u);
        return a.Take(g.indexBlockSize, &l.rootIndex);
    });
    if (st == api::OK) {
        // The zone a mount keeps behind the $MFT for its growth.
        const uint64_t wanted = std::min<uint64_t>(g.totalClusters / 8, kMftZoneMaxBytes >> g.clusterShift);
        uint64_t first = 0;
        // Flags of 0 leave the zone unmarked, so its clusters still count as free below, and a run
        // shorter than wanted is accepted.
        const uint64_t found =
            wanted ? bitmap->FindFree(wanted, uint64_t{l.mft.lcn} + l.mft.clusters, nullptr, nullptr, 0, &first) : 0;
        l.mftZone = {found ? static_cast<uint32_t>(first) : 0, static_cast<uint32_t>(found)};
        l.freeClusters = bitmap->GetFreeCount();
    }
    // The bitmap served only the plan and is released on success and failure alike.
    bitmap->Destroy();
    if (st) return API_ERR(log, st);
    *out = l;
    return api::OK;
}

} // namespace VORN
