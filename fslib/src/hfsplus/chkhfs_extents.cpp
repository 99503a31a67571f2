// Fork extents under check: every extent's blocks marked in the computed
// bitmap, extents outside the volume or malformed reported, blocks claimed
// twice collected as crosslinks, and forks whose overflow records disagree
// with their size fields noted.
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// Follows the forks of files and system files through their extents and marks the blocks in the
// volume bitmap. For each fork the eight extents of the record come first, then the overflow
// records found in the extents tree, with one running block count carried through both. That count
// is the key of the next overflow record and is finally compared with the fork's size fields. The
// first walk reports malformed extents and collects their fixes; later walks stay quiet about
// them, and marking is limited to the block range currently counted. Overlaps go to a crosslink
// list sorted by start block.
constexpr uint32_t kCacheLimit = 100;

const char* ForkSuffix(uint8_t kind) {
    switch (kind) {
    case HFS_FORK_DATA: return "";
    case HFS_FORK_RESOURCE: return ":res";
    case 1: return ":ea";
    default: return "unknown";
    }
}

const char* SystemFileName(uint32_t id) {
    switch (id) {
    case HFS_ID_EXTENTS: return "ExtentsFile";
    case HFS_ID_CATALOG: return "CatalogFile";
    case HFS_ID_ALLOCATION: return "AllocationFile";
    case HFS_ID_STARTUP: return "StartupFile";
    case HFS_ID_ATTRIBUTES: return "AttributesFile";
    default: return "Unknown";
    }
}

} // namespace

// A null key means a system file, which is named by its id. The terminator is set by hand because
// strncpy leaves it out when the name fills the buffer.
void CCheckHfs::NameOf(uint32_t fileId, const HfsCatalogKey* key, char* out, uint32_t size) {
    out[0] = 0;
    if (!key) {
        std::strncpy(out, SystemFileName(fileId), size - 1);
        out[size - 1] = 0;
        return;
    }
    HfsUnitsToText(key->name, key->nameLength, out, size);
}

// Adds a run to the sorted crosslink list; an overlapping run is widened.
bool CCheckHfs::AddCrosslink(uint32_t start, uint32_t count) {
    const uint64_t end = uint64_t(start) + count;
    uint32_t at = 0;
    while (at < m_crosslinks.Count() && m_crosslinks[at].start < start) at++;
    // Two entries are examined, the one before the insertion point and the one at it. With [10,15)
    // in the list, adding [12,18) widens it to [10,18); adding [15,18) merely touches it and
    // becomes an entry of its own.
    for (uint32_t i = at > 0 ? at - 1 : 0; i < m_crosslinks.Count() && i <= at; i++) {
        HfsBlockRun& r = m_crosslinks[i];
        const uint64_t rEnd = uint64_t(r.start) + r.count;
        if (r.start < end && start < rEnd) {
            const uint64_t first = r.start < start ? r.start : start;
            const uint64_t last = rEnd > end ? rEnd : end;
            r.start = uint32_t(first);
            r.count = uint32_t(last - first);
            return true;
        }
    }
    return m_crosslinks.Insert(at, HfsBlockRun{start, count});
}

api::status_t CCheckHfs::MarkExtents(const HfsExtentDescriptor* extents, uint32_t* counted, uint32_t fileId,
                                     uint8_t forkKind, const HfsCatalogKey* key, uint32_t recordStart) {
    // Starting at 1 keeps the first extent from looking like a hole. Used extents must be packed
    // at the front: counts of 4, 0, 3 make the third one a hole.
    uint32_t previous = 1;
    for (uint32_t i = 0; i < 8; i++) {
        const uint32_t start = extents[i].startBlock, count = extents[i].blockCount;
        const uint64_t end = uint64_t(start) + count;
        const char* finding = nullptr;
        // A later walk does not raise this again; the clamping below keeps its marks inside the
        // volume.
        if (m_firstWalk && count && (start >= m_vh.totalBlocks || end > m_vh.totalBlocks)) finding = "out of volume";
        if (!finding && count) {
            m_extentsMarked++;
            if (!m_firstWalk && m_memoryLimit) HfsCheckAdvance(m_sink, 1);
            // Block 0 lies in the reserved start of an HFS+ volume, so no fork may own it.
            if (start == 0) {
                finding = "zero";
            } else {
                // Only the part inside the volume and the counted range is marked.
                uint64_t first = start, last = end < m_vh.totalBlocks ? end : m_vh.totalBlocks;
                // With a counted range of [1000,2000), an extent [900,1100) marks just
                // [1000,1100); one wholly outside leaves first at or past last and marks nothing.
                if (first < m_rangeFirst) first = m_rangeFirst;
                if (last > m_rangeEnd) last = m_rangeEnd;
                if (first < last && m_volBitmap->IsFree(first, last - first)) {
                    m_volBitmap->MarkUsed(first, last - first);
                } else if (first < last) {
                    // A mark lost for want of memory reads as used: it is no crosslink.
                    if (api::status_t st = Trusted()) return st;
                    char name[520];
                    NameOf(fileId, key, name, sizeof name);
                    HFS_CHECK_MSG(m_sink, "File i=0x%x%s \"%s\". Crosslinked blocks [0x%x,0x%x)!", fileId,
                                  ForkSuffix(forkKind), name, start, unsigned(end));
                    // The list gets the whole extent, while the bitmap below gets only the clamped
                    // part.
                    if (!AddCrosslink(start, count)) return api::ERR_NOMEMORY;
                    MarkRunUsed(uint32_t(first), uint32_t(last - first));
                }
                if (m_memoryLimit) KeepWithinLimit();
            }
            if (!finding && previous == 0) finding = "hole";
        }
        if (!finding && !count && start != 0) finding = "empty";
        if (finding) {
            if (m_firstWalk) {
                char name[520];
                NameOf(fileId, key, name, sizeof name);
                HFS_CHECK_MSG(m_sink, "File i=0x%x%s \"%s\". Block [0x%x,0x%x) is %s.", fileId, ForkSuffix(forkKind),
                              name, start, unsigned(end), finding);
                // A fix needs a catalog key and an id above 15, so system files are reported
                // without one. The record's start block and the index together locate the extent;
                // a start of 0 stands for the extents in the catalog record itself.
                if (key && fileId > 15) {
                    HfsBadExtentFix fix{};
                    fix.recordStart = recordStart;
                    fix.index = i;
                    fix.fileId = fileId;
                    fix.forkKind = forkKind;
                    fix.key = *key;
                    if (!AddFix(&m_badExtents, fix)) return api::ERR_NOMEMORY;
                }
                NoteError();
            }
            // The first bad extent ends the record with OK, and neither it nor those behind it
            // enter the count.
            return api::OK;
        }
        *counted += count;
        previous = count;
    }
    return api::OK;
}

// Either fork may be null and is then skipped. A null key marks a system file, which gets no
// allocation fix and has its data fork's block total compared at the end.
api::status_t CCheckHfs::CheckFork(const HfsForkData* data, const HfsForkData* resource, uint32_t fileId,
                                   const HfsCatalogKey* key) {
    uint32_t dataCounted = 0;
    for (uint32_t f = 0; f < 2; f++) {
        const HfsForkData* fork = f == 0 ? data : resource;
        if (!fork) continue;
        const uint8_t kind = f == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE;
        uint32_t counted = 0;
        if (api::status_t st = MarkExtents(fork->extents, &counted, fileId, kind, key, 0)) return st;
        if (fileId > 15 && m_firstWalk) m_result.fileBytes += fork->logicalSize;
        // The extents file cannot have its own overflow records in HFS+, and without an open
        // extents tree there is nothing to search. The count is still kept for the comparison at
        // the end.
        if (fileId == HFS_ID_EXTENTS || !m_extents) {
            if (f == 0) dataCounted = counted;
            continue;
        }
        // Overflow records: (file id, fork, start block) in order.
        if (m_extents->stats().cached > kCacheLimit) (void)m_extents->Flush();
        HfsExtentKey search{};
        search.keyLength = 10;
        search.forkType = kind;
        search.fileID = fileId;
        // An overflow record is keyed by the number of fork blocks before it. If the first eight
        // extents cover 40 blocks the search is for 40, and a record adding 25 raises the count to
        // 65.
        search.startBlock = counted;
        HfsTreePath path;
        alignas(8) HfsExtentDescriptor record[8];
        uint32_t length = 0;
        bool overflow = false;
        api::status_t st = m_extents->SearchRecord(&search, fileId, record, sizeof(record), &length, &path);
        while (st == api::OK) {
            overflow = true;
            if (api::status_t mt = MarkExtents(record, &counted, fileId, kind, key, search.startBlock)) {
                CTreeHfs::ReleasePath(&path);
                return mt;
            }
            HfsExtentKey next{};
            uint32_t keyLength = 0;
            st = m_extents->GetRecord(1, record, sizeof(record), &length, &next, sizeof(next), &keyLength, &path);
            if (st || next.fileID != fileId || next.forkType != kind) break;
            // The key just read becomes the current one, so its start block goes into any fix for
            // the next record.
            search = next;
        }
        CTreeHfs::ReleasePath(&path);
        // Not finding a record is the normal end. Another read error is passed over for a system
        // file whose blocks are already complete.
        if (st && st != api::ERR_NOFILEEXISTS && (key || counted != fork->totalBlocks)) return st;
        if (key && overflow &&
            (counted != fork->totalBlocks || uint64_t(counted) * m_vh.blockSize < fork->logicalSize)) {
            HfsForkAllocationFix fix{};
            // Both size fields are set from the blocks actually counted: 65 blocks of 4096 bytes
            // give a logical size of 266240. The product is formed in 64 bits, as 1048576 such
            // blocks already exceed 32.
            fix.logicalSize = uint64_t(counted) * m_vh.blockSize;
            fix.totalBlocks = counted;
            fix.forkKind = kind;
            fix.key = *key;
            if (!AddFix(&m_forkAllocations, fix)) return api::ERR_NOMEMORY;
            NoteError();
        }
        if (f == 0) dataCounted = counted;
    }
    if (data && (fileId == HFS_ID_EXTENTS || fileId == HFS_ID_CATALOG || fileId == HFS_ID_ALLOCATION ||
                 fileId == HFS_ID_ATTRIBUTES) &&
        dataCounted != data->totalBlocks && m_firstWalk) {
        HFS_CHECK_MSG(m_sink, "File \"%s\" contains invalid totalBlocks 0x%x instead of 0x%x!", SystemFileName(fileId),
                      data->totalBlocks, dataCounted);
        m_errors = HFS_CHECK_UNREPAIRABLE;
    }
    return api::OK;
}

} // namespace VORN
