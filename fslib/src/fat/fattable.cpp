// The FAT of a mounted volume: the fragment cache, entry access, sector and
// cluster I/O, chain walks, file data by offset and the mount scan.
#include <cstdint>
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"

namespace VORN {

namespace {

// The comparison is strict, so the bad-cluster marker itself does not count as an end; chain
// walkers pass it on to their validity check instead.
inline bool IsEndOfChain(uint32_t value) { return value > FAT_BAD_CLUSTER; }

// Bytes of a fragment buffer an entry index reaches into.
uint64_t EntryBytesEnd(uint32_t nibbles, uint32_t index) {
    switch (nibbles) {
    // A 12-bit entry takes one and a half bytes but is reached through two whole ones: entry 341
    // starts at byte 511 and ends at 341 + 170 + 2 = 513, so it straddles a 512-byte sector
    // boundary.
    case 3: return uint64_t(index) + index / 2 + 2;
    case 4: return uint64_t(index) * 2 + 2;
    default: return uint64_t(index) * 4 + 4;
    }
}

} // namespace

// --- fragment cache ---------------------------------------------------------------------------

void CFileSystemFat::FreeFragment(FatFragment* f) {
    // Releases memory only. It neither unlinks f nor writes its changes, so the caller must have
    // taken f off the list, or be dropping the whole list. Null is accepted.
    if (!f) return;
    if (f->buffer) m_memMgr->Free(f->buffer);
    m_memMgr->Free(f);
    if (m_fragCached) --m_fragCached;
}

// Unwritten changes are discarded here; a caller that wants to keep them must run
// WriteDirtyFragments first.
void CFileSystemFat::FreeFragments() {
    FatFragment* f = m_fragHead;
    while (f) {
        // The link has to be read before FreeFragment releases the node that holds it.
        FatFragment* next = f->next;
        FreeFragment(f);
        f = next;
    }
    m_fragHead = m_fragTail = nullptr;
    m_fragCached = 0;
}

namespace {

// A missing neighbour means f sits at that end of the list, so head or tail moves instead. f must
// really be on this list, or head and tail would be overwritten.
void Unlink(FatFragment*& head, FatFragment*& tail, FatFragment* f) {
    if (f->prev) f->prev->next = f->next; else head = f->next;
    if (f->next) f->next->prev = f->prev; else tail = f->prev;
    f->next = f->prev = nullptr;
}

// f must not be linked anywhere when it comes in. On an empty list it becomes the tail as well.
void LinkFirst(FatFragment*& head, FatFragment*& tail, FatFragment* f) {
    f->prev = nullptr;
    f->next = head;
    if (head) head->prev = f; else tail = f;
    head = f;
}

} // namespace

// Finds a fragment in the cache or reads it from the first FAT copy, keeping the list in order of
// use with the latest at the head. The pointer stays owned by the cache, and a later load may
// recycle it for another fragment, so use it before loading again.
api::status_t CFileSystemFat::LoadFragment(uint32_t number, FatFragment** out) {
    for (FatFragment* f = m_fragHead; f; f = f->next) {
        if (f->number != number) continue;
        if (f != m_fragHead) {
            Unlink(m_fragHead, m_fragTail, f);
            LinkFirst(m_fragHead, m_fragTail, f);
        }
        *out = f;
        return api::OK;
    }
    const uint64_t firstSector = uint64_t(number) * m_sectorsPerFragment;
    const uint32_t fatSectors = GetFatSectors();
    if (firstSector >= fatSectors) return API_ERR(m_log, api::ERR_INVALIDARG);

    FatFragment* f = nullptr;
    // Below the limit the cache grows. If the allocation fails, f stays null and an existing
    // fragment is recycled, so low memory costs speed before it causes an error.
    if (m_fragCached < m_fragMax) {
        f = static_cast<FatFragment*>(m_memMgr->Alloc(sizeof(FatFragment), api::MEM_ZERO));
        if (f) ++m_fragCached;
    }
    if (!f) {
        if (!m_fragTail) return API_ERR(m_log, api::ERR_INVALIDARG);
        // The tail is the fragment unused for longest. It leaves the list first, so on a failure
        // below FreeFragment can release it without leaving a dangling link.
        f = m_fragTail;
        Unlink(m_fragHead, m_fragTail, f);
        // Changes exist only in this buffer until they are written, so they must reach the disk
        // before the buffer is refilled.
        if (f->dirty) {
            if (api::status_t st = WriteFragment(f)) {
                FreeFragment(f);
                return API_ERR(m_log, st);
            }
        }
    }
    // The last fragment may be short: with 20 FAT sectors and 8 per fragment, fragment 2 starts at
    // sector 16 and holds 4.
    const uint32_t sectors = uint32_t(fatSectors - firstSector < m_sectorsPerFragment ? fatSectors - firstSector
                                                                                          : m_sectorsPerFragment);
    // A recycled buffer fits only if both fragments have the same sector count; moving to or from
    // the short last fragment needs a new one.
    if (f->buffer && f->sectors != sectors) {
        m_memMgr->Free(f->buffer);
        f->buffer = nullptr;
    }
    if (!f->buffer) {
        f->buffer = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t(sectors) << m_sectorShift, 0));
        if (!f->buffer) {
            FreeFragment(f);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
    }
    f->sectors = sectors;
    f->number = number;
    f->dirty = 0;
    f->dirtyFirst = f->dirtyEnd = 0;
    if (api::status_t st = ReadWriteSectors(GetReservedSectors() + firstSector, sectors, f->buffer, false)) {
        FreeFragment(f);
        return API_ERR(m_log, st);
    }
    // Linking waits until the read has succeeded, so a search cannot find a fragment with a
    // half-filled buffer.
    LinkFirst(m_fragHead, m_fragTail, f);
    *out = f;
    return api::OK;
}

// Writes the changed sectors to each FAT copy. A failure on one copy does not stop the others from
// being written, and the last failing status is returned.
api::status_t CFileSystemFat::WriteFragment(FatFragment* f) {
    if (!f->dirty) return api::OK;
    api::status_t result = api::OK;
    // Only the sectors SetFatEntry changed, when that is all that changed.
    uint32_t from = 0, count = f->sectors;
    // Without a usable range, such as a dirtyEnd of zero, the whole buffer is written.
    if (f->dirtyEnd && f->dirtyEnd <= f->sectors && f->dirtyFirst < f->dirtyEnd) {
        from = f->dirtyFirst;
        count = f->dirtyEnd - f->dirtyFirst;
    }
    // With 32 reserved sectors, 100 per FAT and 8 per fragment, a change at sector 3 of fragment 2
    // gives 2 * 8 + 3 = 19, so the copies are written at sectors 51 and 151.
    const uint64_t within = uint64_t(f->number) * m_sectorsPerFragment + from;
    for (uint32_t i = 0; i < GetFatCount(); ++i) {
        const uint64_t sector = GetReservedSectors() + uint64_t(i) * GetFatSectors() + within;
        if (api::status_t st = ReadWriteSectors(sector, count, f->buffer + (uint64_t(from) << m_sectorShift), true))
            result = API_ERR(m_log, st);
    }
    f->dirty = 0;
    f->dirtyFirst = f->dirtyEnd = 0;
    return result;
}

// Goes on after a failure so that one bad fragment does not hold back the rest, and returns the
// first error. Clean fragments cost nothing, and the order of use is unchanged.
api::status_t CFileSystemFat::WriteDirtyFragments() {
    api::status_t first = api::OK;
    for (FatFragment* f = m_fragHead; f; f = f->next) {
        api::status_t st = WriteFragment(f);
        if (st && !first) first = st;
    }
    return first;
}

// Fragment 0 holds the first FAT entries. It is marked dirty even if no entry changed, because
// WriteFragment returns at once for a clean one.
api::status_t CFileSystemFat::WriteStateFragment() {
    FatFragment* f = nullptr;
    if (api::status_t st = LoadFragment(0, &f)) return API_ERR(m_log, st);
    MarkFragmentDirty(f);
    return WriteFragment(f);
}

// --- entries --------------------------------------------------------------------------------------

api::status_t CFileSystemFat::GetFatEntry(uint32_t cluster, uint32_t* value) {
    // This only logs. The request is refused further down, when the entry lies outside the
    // fragments or the loaded buffer.
    if (cluster >= m_clusterEnd && m_log)
        m_log->Print(api::LOG_W, 0, "GetFAT out of range (%x of %x)", cluster, m_clusterEnd);
    if (m_entriesPerFragment == 0) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // With 1024 entries per fragment, cluster 2500 is entry 452 of fragment 2.
    const uint32_t number = cluster / m_entriesPerFragment;
    const uint32_t index = cluster % m_entriesPerFragment;
    if (number >= m_fragmentCount) return API_ERR(m_log, api::ERR_INCONSISTENT);
    FatFragment* f = nullptr;
    if (api::status_t st = LoadFragment(number, &f)) return st;
    // The last fragment can be shorter than the others, so a valid fragment number alone does not
    // prove that the entry is inside the buffer.
    if (EntryBytesEnd(GetEntryNibbles(), index) > (uint64_t(f->sectors) << m_sectorShift))
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint32_t v = ReadFatEntry(f->buffer, index);
    // An entry that points to itself would keep a chain walk on the same cluster, so it is
    // reported as damage and *value is left untouched.
    if (v == cluster) return API_ERR(m_log, api::ERR_INCONSISTENT);
    *value = v;
    return api::OK;
}

// Changes the cached fragment only; the disk follows when the fragment is evicted or written out.
// A link from a cluster to itself is refused, matching the check in GetFatEntry.
api::status_t CFileSystemFat::SetFatEntry(uint32_t cluster, uint32_t value, uint32_t* oldValue) {
    if (value == cluster) return API_ERR(m_log, api::ERR_INCONSISTENT);
    if (m_entriesPerFragment == 0) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint32_t number = cluster / m_entriesPerFragment;
    const uint32_t index = cluster % m_entriesPerFragment;
    if (number >= m_fragmentCount) return API_ERR(m_log, api::ERR_INCONSISTENT);
    FatFragment* f = nullptr;
    if (api::status_t st = LoadFragment(number, &f)) return st;
    if (EntryBytesEnd(GetEntryNibbles(), index) > (uint64_t(f->sectors) << m_sectorShift))
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The old value must be read before the entry is overwritten.
    if (oldValue) *oldValue = ReadFatEntry(f->buffer, index);
    WriteFatEntry(f->buffer, index, value);
    const uint64_t end = EntryBytesEnd(GetEntryNibbles(), index);
    // Works out the touched sectors as a half-open range. For 12-bit entry 341 and 512-byte
    // sectors, end is 513, so first is 511 >> 9 = 0 and last is (512 >> 9) + 1 = 2: both sectors
    // are written.
    const uint32_t first = uint32_t((end - (GetEntryNibbles() == 8 ? 4 : 2)) >> m_sectorShift);
    const uint32_t last = uint32_t((end - 1) >> m_sectorShift) + 1;
    if (!f->dirty) {
        f->dirtyFirst = first;
        f->dirtyEnd = last;
    } else if (f->dirtyEnd) {
        // The range only widens. A dirty fragment whose dirtyEnd is zero is to be written whole,
        // so it skips this branch; giving it a range would lose its other changes.
        if (first < f->dirtyFirst) f->dirtyFirst = first;
        if (last > f->dirtyEnd) f->dirtyEnd = last;
    }
    f->dirty = 1;
    return api::OK;
}

// Frees the data clusters and leaves the entries below FAT_FIRST_CLUSTER alone. Going upwards
// finishes one fragment before the next is loaded. The last ones stay dirty in the cache until
// they are written out.
api::status_t CFileSystemFat::ClearFat() {
    for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd; ++c)
        if (api::status_t st = SetFatEntry(c, 0)) return st;
    return api::OK;
}

// --- sector and cluster I/O -------------------------------------------------------------------------

api::status_t CFileSystemFat::ReadWriteSectors(uint64_t firstSector, uint32_t count, void* buffer, bool write) {
    // Widened to 64 bits before shifting, since byte offsets on a large volume do not fit in 32.
    const uint64_t offset = firstSector << m_sectorShift;
    const uint64_t bytes = uint64_t(count) << m_sectorShift;
    CountIo(write, bytes);
    api::status_t st = write ? m_device->WriteBytes(&offset, buffer, bytes, 0)
                             : m_device->ReadBytes(&offset, buffer, bytes, 0);
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CFileSystemFat::ReadWriteClusters(uint32_t firstCluster, uint32_t count, void* buffer, bool write) {
    // Comparing against the remaining clusters avoids first + count, which could wrap for a huge
    // count. With m_clusterEnd at 100, cluster 98 allows a count of 2 but not 3.
    if (!IsValidCluster(firstCluster) || count > m_clusterEnd - firstCluster)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint64_t offset = ClusterOffset(firstCluster);
    const uint64_t bytes = uint64_t(count) << m_clusterShift;
    // One request counts as one operation, however many clusters it moves.
    m_ioStats[write ? FAT_IOSTAT_WRITES : FAT_IOSTAT_READS] += 1;
    api::status_t st = write ? m_device->WriteBytes(&offset, buffer, bytes, 0)
                             : m_device->ReadBytes(&offset, buffer, bytes, 0);
    return st ? API_ERR(m_log, st) : api::OK;
}

// --- chains -----------------------------------------------------------------------------------------

api::status_t CFileSystemFat::GetContiguousRun(uint32_t cluster, uint32_t* length, uint32_t* next) {
    if (cluster > FAT_BAD_CLUSTER) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The chain 5, 6, 7, 20 gives length 3 and next 20. The value in next is the raw entry that
    // ended the run, so it may be an end marker, zero or damaged, and the caller must check it.
    uint32_t n = 1, cur = cluster, v = 0;
    for (;;) {
        if (api::status_t st = GetFatEntry(cur, &v)) return st;
        // The validity check also stops a last cluster whose entry names the number just past the
        // volume. As cur only rises, the loop ends without a step limit.
        if (v != cur + 1 || !IsValidCluster(v)) break;
        ++n;
        cur = v;
    }
    *length = n;
    *next = v;
    return api::OK;
}

api::status_t CFileSystemFat::FindLastCluster(uint32_t first, uint32_t* last) {
    // A start below the first data cluster has no entry to follow, so it is handed back as it is
    // and is not an error.
    if (first < FAT_FIRST_CLUSTER) {
        *last = first;
        return api::OK;
    }
    // A chain longer than the volume loops.
    uint32_t cur = first;
    for (uint64_t steps = 0; steps <= m_clusterEnd; ++steps) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(cur, &v)) return st;
        if (IsEndOfChain(v)) {
            *last = cur;
            return api::OK;
        }
        // Free, bad or out-of-range links inside a chain are damage, not an end.
        if (!IsValidCluster(v)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        cur = v;
    }
    return API_ERR(m_log, api::ERR_INCONSISTENT);
}

// Here n counts from 1, and 0 acts like 1. A chain that ends early is no error: for 10, 11, 30,
// asking for n = 2 gives cluster 11 and count 2, while n = 5 gives cluster 30 and count 3. Callers
// must compare count with n.
api::status_t CFileSystemFat::ClusterAtIndex(uint32_t first, uint32_t n, uint32_t* count, uint32_t* cluster) {
    if (!IsValidCluster(first)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t cur = first, reached = 1;
    while (reached < n) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(cur, &v)) return st;
        if (IsEndOfChain(v)) break;
        // More steps than the volume has clusters means that the chain loops.
        if (!IsValidCluster(v) || reached >= m_clusterEnd) return API_ERR(m_log, api::ERR_INCONSISTENT);
        cur = v;
        ++reached;
    }
    *count = reached;
    *cluster = cur;
    return api::OK;
}

// Follows exactly count links. For the chain 10, 11, 30 and a count of 2, next is 30 and
// lastVisited is 11; with a count of 0 both are first. The count itself bounds the walk, so a
// looping chain cannot hang it.
api::status_t CFileSystemFat::WalkChain(uint32_t count, uint32_t first, uint32_t* next, uint32_t* lastVisited) {
    uint32_t cur = first, last = first;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(cur, &v)) return st;
        // End markers pass this check on purpose: after the last link, next receives the marker.
        if (v < FAT_FIRST_CLUSTER) return API_ERR(m_log, api::ERR_INCONSISTENT);
        last = cur;
        cur = v;
    }
    if (next) *next = cur;
    if (lastVisited) *lastVisited = last;
    return api::OK;
}

// Finds the cluster at position vcn of the chain that starts at first, then looks ahead for up to
// atMost adjacent clusters and stores them in runs. Later lookups can then skip the FAT.
api::status_t CFileSystemFat::LoadChainRuns(CRunList* runs, uint32_t first, uint32_t vcn, uint32_t atMost,
                                            uint32_t* cluster, uint32_t* runLength) {
    // Start from the cached run that holds vcn or the last one before it.
    uint32_t curVcn = 0, cur = first;
    uint64_t index = 0;
    uint32_t runVcn = 0, runLcn = 0, runLen = 0;
    if (runs->FindIndex(vcn, &index)) {
        if (runs->GetRun(index, &runVcn, &runLcn, &runLen) && runLcn != CRunList::SPARSE_LCN) {
            // A run at position 4 with cluster 100 and length 3 puts position 6 at cluster 102,
            // with no FAT read.
            curVcn = vcn;
            cur = runLcn + (vcn - runVcn);
        }
    } else if (index > 0 && runs->GetRun(index - 1, &runVcn, &runLcn, &runLen) && runLcn != CRunList::SPARSE_LCN &&
               runLen) {
        // Resumes at the last cluster of the earlier run. In the same example, position 9 takes
        // three links from cluster 102 instead of nine from the start of the file.
        curVcn = runVcn + runLen - 1;
        cur = runLcn + runLen - 1;
    }
    if (!IsValidCluster(cur)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    while (curVcn < vcn) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(cur, &v)) return st;
        // A chain that ends before vcn is an error here, unlike in ClusterAtIndex.
        if (!IsValidCluster(v)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        cur = v;
        ++curVcn;
    }
    uint32_t len = 1;
    // Each step reads the entry of the last cluster accepted so far, and the run grows only if
    // that entry names the very next cluster. The length is 1 even when atMost is 0.
    while (len < atMost && cur + len < m_clusterEnd) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(cur + len - 1, &v)) return st;
        if (v != cur + len) break;
        ++len;
    }
    if (!runs->Add(vcn, cur, len)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint32_t lcn = 0, left = 0;
    // The answer is read back from runs, not taken from cur and len. If the new run cannot be
    // found there, the one cluster needed now is added again by itself.
    if (!runs->Lookup(vcn, &lcn, &left, nullptr, nullptr)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "The head of FAT runs is lost. MaxToLoad %u. Load it again", atMost);
        if (!runs->Add(vcn, cur, 1)) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (!runs->Lookup(vcn, &lcn, &left, nullptr, nullptr)) return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    *cluster = lcn;
    *runLength = left;
    return api::OK;
}

// Caches count positions starting at vcn, all of which must exist in the chain. If it fails
// midway, the positions added so far stay in runs.
api::status_t CFileSystemFat::LoadRunsFrom(CRunList* runs, uint32_t first, uint32_t vcn, uint32_t count) {
    if (count == 0) return api::OK;
    uint32_t cur = 0, len = 0;
    if (api::status_t st = LoadChainRuns(runs, first, vcn, 1, &cur, &len)) return st;
    // The first position may need a walk from an earlier run; each later one is a single link from
    // the cluster before.
    for (uint32_t i = 1; i < count; ++i) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(cur, &v)) return st;
        if (!IsValidCluster(v)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        if (!runs->Add(vcn + i, v, 1)) return API_ERR(m_log, api::ERR_NOMEMORY);
        cur = v;
    }
    return api::OK;
}

// --- file data ------------------------------------------------------------------------------------

namespace {

// Carries the state that the unaligned first and last pieces of TransferFileData share; whole
// clusters do not pass through it.
struct Transfer {
    CFileSystemFat* volume;
    CRunList* runs;
    uint32_t first;
    api::IDeviceRWBlock* device;
    api::ILog* log;

    api::status_t Map(uint32_t vcn, uint32_t* cluster) {
        uint32_t lcn = 0, left = 0;
        // A sparse result is treated like a miss, because a chain gives each position a real
        // cluster.
        if (!runs->Lookup(vcn, &lcn, &left, nullptr, nullptr) || lcn == CRunList::SPARSE_LCN) {
            if (api::status_t st = volume->LoadChainRuns(runs, first, vcn, 1, &lcn, &left)) return st;
        }
        if (left == 0 || !volume->IsValidCluster(lcn)) return API_ERR(log, api::ERR_INCONSISTENT);
        *cluster = lcn;
        return api::OK;
    }

    // Part of one cluster: whole sectors directly when the caller's buffer
    // allows, else through the cluster buffer.
    api::status_t Partial(uint32_t cluster, uint32_t offset, uint32_t length, uint8_t* data, bool write) {
        const uint32_t bps = volume->GetBytesPerSector();
        const uint32_t shift = volume->GetSectorShift();
        // Rounds out to whole sectors. With 512-byte sectors, offset 700 and length 400 cover
        // sectors 1 and 2: 1024 bytes are moved, and the data begins 188 bytes into the buffer.
        // The bps - 1 masks need a power-of-two sector size.
        const uint32_t firstSector = offset >> shift;
        const uint32_t endSector = (offset + length + bps - 1) >> shift;
        const uint64_t bytes = uint64_t(endSector - firstSector) << shift;
        const uint64_t at = volume->ClusterOffset(cluster) + (uint64_t(firstSector) << shift);
        // With offset and length both on sector boundaries, bytes equals length, so the device
        // stays inside the caller's buffer. The pointer must also be 8-byte aligned.
        const bool direct = (offset & (bps - 1)) == 0 && (length & (bps - 1)) == 0 &&
                            (reinterpret_cast<uintptr_t>(data) & 7) == 0;
        if (direct) {
            volume->CountIo(write, bytes);
            api::status_t st = write ? device->WriteBytes(&at, data, bytes, 0) : device->ReadBytes(&at, data, bytes, 0);
            return st ? API_ERR(log, st) : api::OK;
        }
        uint8_t* buffer = volume->GetClusterBuffer();
        if (!buffer) return API_ERR(log, api::ERR_INVALIDARG);
        volume->CountIo(false, bytes);
        // Needed for writes too: the sectors hold neighbouring bytes that must go back unchanged.
        if (api::status_t st = device->ReadBytes(&at, buffer, bytes, 0)) return API_ERR(log, st);
        const uint32_t inBuffer = offset - (firstSector << shift);
        if (!write) {
            std::memcpy(data, buffer + inBuffer, length);
            return api::OK;
        }
        std::memcpy(buffer + inBuffer, data, length);
        volume->CountIo(true, bytes);
        if (api::status_t st = device->WriteBytes(&at, buffer, bytes, 0)) return API_ERR(log, st);
        return api::OK;
    }
};

} // namespace

// Works in three steps: a piece up to the next cluster boundary, whole clusters, then the rest.
// With 4096-byte clusters, offset 1000 and length 10000 split into 3096, 4096 and 2808 bytes. The
// chain is not extended, so a write past its end fails. After an error, done still holds the bytes
// of the completed pieces.
api::status_t CFileSystemFat::TransferFileData(CRunList* runs, uint32_t first, uint64_t offset, uint64_t length,
                                               void* buffer, bool write, uint64_t* done) {
    if (done) *done = 0;
    if (length == 0) return api::OK;
    if (!runs || !buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    Transfer t{this, runs, first, m_device, m_log};
    auto* p = static_cast<uint8_t*>(buffer);
    uint64_t pos = offset, left = length;
    // Valid only for a power-of-two cluster size.
    const uint64_t mask = uint64_t(m_bytesPerCluster) - 1;
    auto advance = [&](uint64_t n) {
        p += n;
        pos += n;
        left -= n;
        if (done) *done += n;
    };
    // Positions in a chain are 32-bit, so a larger one must be refused before the casts below cut
    // it off.
    if ((pos >> m_clusterShift) > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);

    if (pos & mask) {
        // Limited by left as well, for a transfer that starts and ends inside one cluster.
        const uint64_t part = (m_bytesPerCluster - (pos & mask)) < left ? m_bytesPerCluster - (pos & mask) : left;
        uint32_t cluster = 0;
        if (api::status_t st = t.Map(uint32_t(pos >> m_clusterShift), &cluster)) return st;
        if (api::status_t st = t.Partial(cluster, uint32_t(pos & mask), uint32_t(part), p, write)) return st;
        advance(part);
    }
    while (left >= m_bytesPerCluster) {
        const uint64_t vcn64 = pos >> m_clusterShift;
        if (vcn64 > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);
        const uint32_t vcn = uint32_t(vcn64);
        const uint64_t wanted64 = left >> m_clusterShift;
        const uint32_t wanted = wanted64 > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(wanted64);
        uint32_t lcn = 0, run = 0;
        const bool found = runs->Lookup(vcn, &lcn, &run, nullptr, nullptr) && lcn != CRunList::SPARSE_LCN;
        // A single cluster cached at the start of the file may come from a lookup that asked for
        // just one. Loading again with the full count can find a longer run and save device
        // requests.
        if (!found || (vcn == 0 && wanted > 1 && run == 1)) {
            if (api::status_t st = LoadChainRuns(runs, first, vcn, wanted, &lcn, &run)) return st;
        }
        if (run == 0) return API_ERR(m_log, api::ERR_INCONSISTENT);
        // The run may reach beyond the request, and the request may span several runs, so the
        // smaller one is moved and the loop continues.
        const uint32_t n = run < wanted ? run : wanted;
        if (api::status_t st = ReadWriteClusters(lcn, n, p, write)) return st;
        advance(uint64_t(n) << m_clusterShift);
    }
    // By now pos is on a cluster boundary, so the last piece starts at offset 0.
    if (left) {
        uint32_t cluster = 0;
        if (api::status_t st = t.Map(uint32_t(pos >> m_clusterShift), &cluster)) return st;
        if (api::status_t st = t.Partial(cluster, 0, uint32_t(left), p, write)) return st;
        advance(left);
    }
    return api::OK;
}

// --- mount scan -------------------------------------------------------------------------------------

void CFileSystemFat::MarkClusters(uint32_t first, uint32_t count, bool used) {
    // Without a bitmap, the change callback is skipped too.
    if (!m_bitmap || count == 0) return;
    // The callback runs before the bitmap changes, so at that moment the bitmap still shows the
    // old state.
    if (m_changeFn) m_changeFn(first, count, used ? 1 : 0, m_changeContext);
    if (used)
        m_bitmap->MarkUsed(first, count);
    else
        m_bitmap->MarkFree(first, count);
}

// Rebuilds the bitmap from the FAT. Any entry other than zero marks its cluster used, including
// bad, reserved and out-of-range values, so damaged entries do not turn into free space. It marks
// the bitmap directly, so m_changeFn is not called.
api::status_t CFileSystemFat::ScanFat() {
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = m_bitmap->Init(m_clusterEnd, 4096, nullptr, nullptr)) return API_ERR(m_log, st);
    // Numbers 0 and 1 have no data cluster behind them and must not look free.
    m_bitmap->MarkUsed(0, m_clusterEnd < 2 ? m_clusterEnd : 2);

    uint32_t outOfDisk = 0, reserved = 0;
    uint32_t runStart = 0, runLength = 0;
    for (uint32_t c = FAT_FIRST_CLUSTER; c < m_clusterEnd; ++c) {
        uint32_t v = 0;
        if (api::status_t st = GetFatEntry(c, &v)) return API_ERR(m_log, st);
        if (v != 0) {
            // Neighbouring used clusters are gathered into one MarkUsed call. If clusters 2, 3 and
            // 5 are used and 4 and 6 are free, the calls are (2, 2) and (5, 1).
            if (runLength == 0) runStart = c;
            ++runLength;
            if (v < FAT_RESERVED_FIRST && v >= m_clusterEnd) {
                // Such entries do not fail the scan. The first ten are logged, while the counter
                // runs on for the summary at the end.
                if (outOfDisk++ < 10 && m_log)
                    m_log->Print(api::LOG_W, 0, "FAT is incorrect (out of disk): r=%x->%x, max=%x", c, v,
                                 m_clusterEnd);
            } else if (v >= FAT_RESERVED_FIRST && v < FAT_BAD_CLUSTER) {
                if (reserved++ < 10 && m_log) m_log->Print(api::LOG_T, 6, "FAT cluster is reserved: r=%x->%x", c, v);
            }
        } else if (runLength) {
            m_bitmap->MarkUsed(runStart, runLength);
            runLength = 0;
        }
    }
    // A run that reaches the last cluster has no free entry after it to close it inside the loop.
    if (runLength) m_bitmap->MarkUsed(runStart, runLength);
    if (m_log && reserved >= 10)
        m_log->Print(api::LOG_W, 0, "Too many errors (%u) of type \"FAT cluster is reserved\"", reserved);
    if (m_log && outOfDisk >= 10)
        m_log->Print(api::LOG_W, 0, "Too may errors (%u) of type \"FAT is incorrect (out of disk)\"", outOfDisk);
    m_allocHint = FAT_FIRST_CLUSTER;
    return api::OK;
}

} // namespace VORN
