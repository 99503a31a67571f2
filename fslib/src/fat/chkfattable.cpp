// The FAT checker's passes over the FAT: the copies compared, the chains of
// the items walked into the cluster bitmap, the scan for bad, reserved and
// out-of-range values, and the clusters the FAT holds that no chain reaches.
#include <cstring>
#include "api/trace.h"
#include "chkfat_internal.h"

namespace VORN {

namespace {

// At 512 bytes a sector, one chunk covers 128 sectors. Each of the two buffers has this size.
constexpr uint64_t kCompareChunk = 0x10000;
// Limits the log lines only. Runs past this number are still counted for the finding.
constexpr uint32_t kMaxDifferenceRuns = 100;
// Entry 1 with its top usable bit cleared, the mark of a volume that was not cleanly unmounted:
// 0xFFFF without bit 15 here, 0x0FFFFFFF without bit 27 for FAT32 below.
constexpr uint32_t kFat16DirtyEntry = 0x7FFF;
constexpr uint32_t kFat32DirtyEntry = 0x07FFFFFF;
// Bit 7 of the FAT32 flags: only one FAT is active and writes are not mirrored to the others.
constexpr uint8_t kFat32NoMirroring = 0x80;

} // namespace

// Reads the first two FATs in parallel, chunk by chunk. The first differing chunk sets the status,
// which ends the loop, so one finding is reported at most. Its offset is the start of the chunk
// counted from the start of the FAT, not the exact sector that differs.
api::status_t FatCheck::CompareFatCopies() {
    const uint8_t* first = nullptr;
    // The first FAT starts right after the reserved sectors, and its first byte repeats the media
    // type of the boot sector. The sector must lie within the loaded bytes before it is read. A
    // mismatch is only printed and leaves the status alone.
    if (uint64_t(reservedSectors + 1) * sectorSize <= loaded && ReadCheckSector(reservedSectors, &first) == api::OK &&
        first[0] != boot[FAT_BS_MEDIA])
        Print("FAT media type 0x%x differ with BOOT 0x%x", first[0], boot[FAT_BS_MEDIA]);
    if (fatCount < 2) return api::OK;
    // Without mirroring the copies may rightly differ, so comparing them would give false
    // findings.
    if (fatType == FS_TYPE_FAT32 && (boot[FAT32_BS_EXT_FLAGS] & kFat32NoMirroring)) return api::OK;
    Print("Compare FAT tables");

    const uint32_t perChunk = uint32_t(kCompareChunk / sectorSize);
    auto* one = static_cast<uint8_t*>(mm->Alloc(kCompareChunk, 0));
    auto* two = static_cast<uint8_t*>(mm->Alloc(kCompareChunk, 0));
    api::status_t st = api::OK;
    if (!one || !two) st = API_ERR(log, api::ERR_NOMEMORY);
    for (uint32_t at = 0; !st && at < fatSectors; at += perChunk) {
        // The last chunk is cut to what is left: 300 sectors at 128 per chunk are read as 128, 128
        // and 44.
        const uint32_t count = fatSectors - at < perChunk ? fatSectors - at : perChunk;
        const uint64_t bytes = uint64_t(count) * sectorSize;
        const uint64_t from = (uint64_t(reservedSectors) + at) * sectorSize;
        // The second FAT directly follows the first. Further copies are not compared.
        const uint64_t copy = from + uint64_t(fatSectors) * sectorSize;
        if ((st = device->ReadBytes(&from, one, bytes, 0)) || (st = device->ReadBytes(&copy, two, bytes, 0))) {
            st = API_ERR(log, st);
            break;
        }
        if (std::memcmp(one, two, bytes) != 0) {
            ReportFinding(at, 0, "FAT tables are differ at offset=%d sectors", int(at));
            st = API_ERR(log, api::ERR_INCONSISTENT);
        }
    }
    if (one) mm->Free(one);
    if (two) mm->Free(two);
    return st;
}

void FatCheck::MarkReached(uint32_t first, uint32_t count) {
    // The bitmap counts a change without reading the bits: only free ones are marked.
    uint64_t at = first, left = count;
    // Alternates between free and used runs. For clusters 10 to 17 with 13 and 14 already used, it
    // marks 10 to 12, steps over two, then marks 15 to 17.
    while (left) {
        const uint64_t free = clusters->GetFreeRunLength(at, left);
        if (free) clusters->MarkUsed(at, free);
        at += free;
        left -= free;
        if (!left) break;
        const uint64_t used = clusters->GetUsedRunLength(at, left);
        // A used run of length zero would move nothing forward and the loop would never end.
        if (!used) break;
        at += used;
        left -= used;
    }
}

// The marking calls give no status that is tested where they are made, so a mark lost by either
// bitmap is asked for here, after the marking, and becomes an out of memory status.
api::status_t FatCheck::Trusted() const {
    for (const CSpBitmap* bitmap : {clusters, chain})
        if (bitmap && bitmap->MarkLost()) return API_ERR(log, api::ERR_NOMEMORY);
    return api::OK;
}

// Walks one item's chain run by run. The bitmap named chain holds only this item's clusters and
// must be all free on entry; the one named clusters gathers those of all items. For a file, the
// clusters counted must match the size.
api::status_t FatCheck::CheckChain(uint32_t first, uint64_t size, bool directory) {
    // An empty file owns no cluster, so there is nothing to walk.
    if (first == 0 && size == 0) return api::OK;
    // A chain that meets its own clusters loops: the walk ends there. The
    // runs taken are kept to clear the chain's bitmap afterwards.
    api::status_t st = api::OK;
    uint64_t counted = 0;
    chainRuns.Truncate(0);
    // An end mark lies above FAT_BAD_CLUSTER and ends the walk normally. Free, reserved and bad
    // values still enter the body and are reported there. A first cluster below 2 skips the loop,
    // so a file with a size then fails the size check with zero clusters counted.
    for (uint32_t cluster = first; first >= FAT_FIRST_CLUSTER && cluster <= FAT_BAD_CLUSTER;) {
        uint32_t length = 0, next = 0;
        if (cluster < FAT_FIRST_CLUSTER || cluster >= clusterEnd ||
            volume->GetContiguousRun(cluster, &length, &next) != api::OK) {
            ReportCheckError(FAT_CHECK_FAT_READ, cluster, counted);
            break;
        }
        if (length > clusterEnd - cluster) length = clusterEnd - cluster;
        // Tested before the shared bitmap: a run met again in the same chain is a loop and must
        // stop the walk. A run taken by another item is reported below, but the walk goes on so
        // that the length can still be checked.
        if (!chain->IsFree(cluster, length)) {
            ReportCheckError(FAT_CHECK_INTERSECT, cluster, length);
            break;
        }
        if (!clusters->IsFree(cluster, length)) {
            ReportCheckError(FAT_CHECK_INTERSECT, cluster, length);
        } else {
            // Progress advances only for runs not reached before, because its total is the number
            // of used clusters.
            const uint64_t step = length;
            sink->AddPos(&step);
        }
        MarkReached(cluster, length);
        // The run is recorded before it is marked, so every mark in the chain's bitmap has a
        // record by which it is cleared below.
        if (!chainRuns.Add(uint32_t(counted), cluster, length)) {
            st = API_ERR(log, api::ERR_NOMEMORY);
            break;
        }
        chain->MarkUsed(cluster, length);
        if ((st = Trusted())) break;
        counted += length;
        if (next == 0) break;
        cluster = next;
    }
    // Clearing only the runs taken leaves the bitmap free for the next item without wiping all of
    // it.
    for (uint64_t i = 0; i < chainRuns.GetCount(); ++i) {
        uint32_t lcn = 0, length = 0;
        if (chainRuns.GetRun(i, nullptr, &lcn, &length)) chain->MarkFree(lcn, length);
    }
    chainRuns.Truncate(0);
    if (!st) st = Trusted();
    if (st) return st;
    if (!directory) {
        // Rounds up to whole clusters: 10000 bytes at 4096 per cluster give 14095 >> 12 = 3.
        // Directories skip this, since their entries carry no usable size.
        const uint64_t expected = (size + bytesPerCluster - 1) >> clusterShift;
        if (counted != expected) {
            ReportCheckError(FAT_CHECK_FILE_SIZE, size, counted);
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
    }
    return api::OK;
}

api::status_t FatCheck::ScanFatTable() {
    Print("Scan FAT table");
    // Used as a divisor below, so zero is replaced by 1.
    const uint32_t perFragment = volume->GetEntriesPerFragment() ? volume->GetEntriesPerFragment() : 1;
    uint32_t findings = 0;
    uint32_t lastBadFragment = kNone;
    // A FAT too small for the volume holds no entry for the clusters past it.
    uint32_t end = clusterEnd;
    if (volume->GetClusterEnd() < end) {
        end = volume->GetClusterEnd();
        if (log) log->Print(api::LOG_W, 0, "Bad cluster 0x%x val=0x%x in FAT table", end, 0u);
        ++findings;
        badClusters += clusterEnd - end;
    }
    for (uint32_t cluster = 1; cluster < end; ++cluster) {
        uint32_t value = 0;
        if (volume->GetFatEntry(cluster, &value) != api::OK) {
            if (log) log->Print(api::LOG_W, 0, "Bad cluster 0x%x val=0x%x in FAT table", cluster, value);
            ++findings;
            ++badClusters;
            continue;
        }
        value &= FAT_ENTRY_MASK;
        // Entry 1 belongs to no cluster. It holds the end mark, or that mark with the dirty bit
        // cleared, which is no finding.
        if (cluster == 1) {
            if (value == FAT_END_OF_CHAIN) continue;
            if ((fatType == FS_TYPE_FAT16 && value == kFat16DirtyEntry) ||
                (fatType == FS_TYPE_FAT32 && value == kFat32DirtyEntry)) {
                Print("Volume dirty flag is set");
                continue;
            }
            if (log) log->Print(api::LOG_W, 0, "Bad cluster 1 val=0x%x in FAT table", value);
            ++findings;
            ++badClusters;
            continue;
        }
        // Zero means free and 2 up to clusterEnd - 1 are links. The value 1 and anything between
        // the last cluster and the reserved values point nowhere.
        if (value == 1 || (value >= clusterEnd && value < FAT_RESERVED_FIRST)) {
            if (log) log->Print(api::LOG_W, 0, "Bad cluster 0x%x val=0x%x in FAT table (out of range)", cluster, value);
            ++findings;
            ++badClusters;
            continue;
        }
        if (value < FAT_RESERVED_FIRST || value > FAT_BAD_CLUSTER) continue;
        // No chain should lead to a reserved or bad cluster, so it is marked here; otherwise
        // CheckLostClusters could take it for a lost one. Only bad ones are counted below.
        MarkReached(cluster, 1);
        if (value != FAT_BAD_CLUSTER) continue;
        ++badClusters;
        const uint32_t fragment = cluster / perFragment;
        // Clusters come in ascending order, so comparing with the last fragment is enough to count
        // each fragment once.
        if (fragment != lastBadFragment) ++badFragments;
        lastBadFragment = fragment;
    }
    if (api::status_t st = Trusted()) return st;
    if (!findings) return api::OK;
    ReportCheckError(FAT_CHECK_FAT_TABLE, findings, 0);
    return API_ERR(log, api::ERR_INCONSISTENT);
}

// Compares the clusters reached with the volume's own bitmap. It relies on ScanTree and
// ScanFatTable having filled the first one; before that, clusters in use would show up as lost.
api::status_t FatCheck::CheckLostClusters() {
    if (log) log->Print(api::LOG_I, 4, "CheckBitmap");
    Print("Look for lost clusters");
    CSpBitmap* held = volume->GetBitmap();
    if (api::status_t st = Trusted()) return st;
    if (held && held->MarkLost()) return API_ERR(log, api::ERR_NOMEMORY);
    if (!held || CompareBitmaps(clusters, held) == 0) return api::OK;

    // Runs where the two differ the same way: 1 reached but free in the
    // FAT, 2 used in the FAT but reached by no chain.
    const uint64_t bits = clusters->GetBitCount() < held->GetBitCount() ? clusters->GetBitCount() : held->GetBitCount();
    uint8_t reached[512], used[512];
    uint32_t runs = 0, kind = 0;
    uint64_t start = 0;
    // Ends the open run just before the given bit. Kind 0 means the bitmaps agree there, so
    // nothing is printed or counted.
    auto close = [&](uint64_t end) {
        if (kind && runs < kMaxDifferenceRuns && log)
            log->Print(api::LOG_W, 0,
                       kind == 1 ? "Clusters 0x%zx - 0x%zx are used but marked as free."
                                 : "Clusters 0x%zx - 0x%zx are free but marked as used.",
                       size_t(start), size_t(end - 1));
        if (kind) ++runs;
    };
    api::status_t st = api::OK;
    for (uint64_t byte = 0; byte * 8 < bits && !st; byte += sizeof(reached)) {
        // The last window is shorter: 10000 bits are 1250 bytes, read as 512, 512 and 226.
        const uint64_t n = (bits + 7) / 8 - byte < sizeof(reached) ? (bits + 7) / 8 - byte : sizeof(reached);
        if ((st = clusters->GetBits(reached, byte, n)) || (st = held->GetBits(used, byte, n))) break;
        for (uint64_t i = 0; i < n; ++i) {
            // Equal bytes can be skipped only while no run is open. With one open, the bits must
            // be visited so that the run is closed at the right place.
            if (reached[i] == used[i] && kind == 0) continue;
            for (uint32_t b = 0; b < 8; ++b) {
                const uint64_t bit = (byte + i) * 8 + b;
                if (bit >= bits) break;
                const bool r = (reached[i] >> b) & 1, u = (used[i] >> b) & 1;
                const uint32_t now = r == u ? 0 : r ? 1 : 2;
                if (now == kind) continue;
                close(bit);
                kind = now;
                start = bit;
            }
        }
    }
    if (st) return API_ERR(log, st);
    // A run that reaches the last bit has no later change to close it.
    close(bits);
    ReportCheckError(FAT_CHECK_FAT_TABLE, runs, 0);
    return API_ERR(log, api::ERR_INCONSISTENT);
}

} // namespace VORN
