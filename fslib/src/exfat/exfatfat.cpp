// exFAT FAT entries, chains and run lists, object data I/O, and cluster
// allocation through the allocation bitmap.
#include <cstring>
#include "api/trace.h"
#include "fslib/exfat.h"

namespace VORN {

// Reads the 32-bit FAT entry of a cluster through the block cache. A chain walker passes current,
// which keeps the last block between calls so that neighbouring links in one block need no new
// lookup. The walker then has to release that block itself if it is clean, as LoadChain and
// CountChain do. With a null current the block is let go before returning. On failure *next stays
// 0.
api::status_t CFileSystemExFat::GetFat(uint32_t cluster, uint32_t* next, ExFatBlock** current) {
    *next = 0;
    // The heap's clusters are numbered from 2, so m_clusterCount + 2 is the first number past it.
    // Such a number is only logged while its entry still lies inside the FAT; the call fails once
    // the entry would end beyond the FAT's last byte.
    if (uint64_t(cluster) >= uint64_t(m_clusterCount) + 2) {
        if (m_log) m_log->Print(api::LOG_W, 0, "GetFAT out of range (%x of %x)", cluster, m_clusterCount + 2);
        // Entries past the FAT are never read.
        if ((uint64_t(cluster) + 1) * 4 > uint64_t(m_fatLength) << m_sectorShift) {
            (void)MarkDirty();
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        }
    }
    // Entries are four bytes wide. With 4096-byte blocks, cluster 5000 is at byte 20000, which is
    // block 4, offset 3616.
    const uint64_t byte = uint64_t(cluster) * 4;
    const uint64_t number = byte >> m_blockShift;
    ExFatBlock* b = current ? *current : nullptr;
    if (!b || b->number != number) {
        // Only a clean block may be dropped here. A dirty one holds changes from SetFat and has to
        // stay in the cache until it is written.
        if (b && !b->dirty) ReleaseBlock(&m_fatCache, b);
        if (current) *current = nullptr;
        if (api::status_t st = GetBlock(&m_fatCache, number, m_fatBytes + (number << m_blockShift), 0, &b))
            return st;
        if (current) *current = b;
    }
    const uint32_t value = ExGet32(b->data + (byte & (m_blockSize - 1)));
    if (!current && !b->dirty) ReleaseBlock(&m_fatCache, b);
    // A cluster that links to itself would keep a walker on the spot, so it is reported as damage
    // here and callers need not test for it.
    if (value == cluster) {
        (void)MarkDirty();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    *next = value;
    return api::OK;
}

// Changes one FAT entry in the cache only; the block is fetched as dirty and reaches the disk when
// the FAT cache is written. Self links are refused, which matches what GetFat rejects on reading.
// The former value is handed back through old if the caller wants it.
api::status_t CFileSystemExFat::SetFat(uint32_t cluster, uint32_t value, uint32_t* old) {
    if (value == cluster || !IsValidCluster(cluster)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t byte = uint64_t(cluster) * 4;
    const uint64_t number = byte >> m_blockShift;
    ExFatBlock* b = nullptr;
    if (api::status_t st = GetBlock(&m_fatCache, number, m_fatBytes + (number << m_blockShift), EXFAT_BLOCK_DIRTY, &b))
        return st;
    uint8_t* p = b->data + (byte & (m_blockSize - 1));
    if (old) *old = ExGet32(p);
    ExPut32(p, value);
    return api::OK;
}

// Follows the FAT from first and adds one cluster at a time to runs, starting at index 0. With
// count ~0u the chain is read to its end mark; otherwise exactly count clusters are expected, and
// an earlier end is an error. On failure the clusters gathered so far stay in runs and their
// number is in *loaded, which lets FreeChain still free them.
api::status_t CFileSystemExFat::LoadChain(uint32_t first, uint32_t count, CRunList* runs, uint32_t* loaded) {
    uint32_t n = 0;
    uint32_t cluster = first;
    ExFatBlock* current = nullptr;
    api::status_t st = api::OK;
    // A chain never holds more clusters than the heap: a longer one loops.
    const uint32_t bound = count == ~0u ? m_clusterCount : (count < m_clusterCount ? count : m_clusterCount);
    for (;;) {
        if (!IsValidCluster(cluster) || n >= m_clusterCount) {
            (void)MarkDirty();
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        if (!runs->Add(n, cluster, 1)) {
            st = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        ++n;
        // With a known count the walk stops before reading the last cluster's link, so whatever
        // that entry holds does not matter.
        if (n == bound && count != ~0u) break;
        uint32_t next = 0;
        if ((st = GetFat(cluster, &next, &current))) break;
        if (next >= EXFAT_CHAIN_END) {
            if (count == ~0u) break;
            (void)MarkDirty();
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        cluster = next;
    }
    if (current && !current->dirty) ReleaseBlock(&m_fatCache, current);
    if (loaded) *loaded = n;
    // Reached when count exceeds the heap: the walk stopped at the bound with fewer clusters than
    // asked for.
    if (st == api::OK && count != ~0u && n < count) {
        (void)MarkDirty();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    return st;
}

// Fills an empty run list from a stream entry. An empty stream has no clusters, and a list that
// already has runs is left as it is. The length at byte 24 gives the number of clusters, rounded
// up; the first cluster is at byte 20.
api::status_t CFileSystemExFat::LoadStreamRuns(const uint8_t* stream, CRunList* runs) {
    const uint64_t length = ExGet64(stream + 24);
    if (!length || runs->GetCount()) return api::OK;
    const uint64_t clusters = (length + m_clusterSize - 1) >> m_clusterShift;
    const uint32_t first = ExGet32(stream + 20);
    if (clusters > m_clusterCount) {
        (void)MarkDirty();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    // This flag marks a contiguous stream whose FAT entries are not maintained. One run is derived
    // from the first cluster and the length, and the FAT must not be consulted. The whole range
    // has to fit in the heap, since no later step would catch an end beyond it.
    if (stream[1] & 0x2) {
        if (!IsValidCluster(first) || uint64_t(first) + clusters > uint64_t(m_clusterCount) + 2) {
            (void)MarkDirty();
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        }
        if (!runs->Add(0, first, uint32_t(clusters))) return API_ERR(m_log, api::ERR_NOMEMORY);
        return api::OK;
    }
    return LoadChain(first, uint32_t(clusters), runs, nullptr);
}

// Counts the clusters of a chain without building runs, stopping at limit. The count includes the
// first cluster, so even a limit of 0 yields 1. After an error *count and *last still describe the
// part that was walked.
api::status_t CFileSystemExFat::CountChain(uint32_t first, uint32_t limit, uint32_t* count, uint32_t* last) {
    *count = 0;
    if (last) *last = 0;
    if (!IsValidCluster(first)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t cluster = first;
    ExFatBlock* current = nullptr;
    api::status_t st = api::OK;
    while (cluster < EXFAT_CHAIN_END) {
        // The count test ends a looping chain: one without a loop cannot have more clusters than
        // the heap.
        if (!IsValidCluster(cluster) || *count >= m_clusterCount) {
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        ++*count;
        if (last) *last = cluster;
        if (*count >= limit) break;
        if ((st = GetFat(cluster, &cluster, &current))) break;
    }
    if (current && !current->dirty) ReleaseBlock(&m_fatCache, current);
    return st;
}

// Writes the FAT links for indexes from to to - 1 and ends the chain at to - 1. The walk starts
// one index earlier, because the cluster before from still carries an old link or end mark. With
// indexes 0 to 2 on clusters 10 to 12 and 3 to 4 on 20 to 21, a call with from 3 and to 5 writes
// 12 -> 20, 20 -> 21 and an end mark in 21. When from equals to, only the new last cluster gets
// its end mark, which is how a shortened chain is cut.
api::status_t CFileSystemExFat::WriteChain(uint32_t from, uint32_t to, const CRunList& runs) {
    if (!runs.GetCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t start = 0;
    uint32_t lcn = 0, left = 0;
    if (from >= 1 && runs.Lookup(from - 1, &lcn, &left, nullptr, nullptr))
        start = from - 1;
    else
        runs.GetRun(0, &start, &lcn, &left);
    // Walk cluster by cluster from index start to to - 1.
    uint32_t index = start;
    api::status_t first = api::OK;
    while (index < to) {
        uint32_t cur = 0, curLeft = 0;
        if (!runs.Lookup(index, &cur, &curLeft, nullptr, nullptr)) break;
        uint32_t next = EXFAT_END_MARK;
        if (index + 1 < to) {
            if (curLeft > 1)
                next = cur + 1;
            else {
                // The current run ends here, so the link has to point to the first cluster of the
                // run that follows.
                uint32_t n = 0, nl = 0;
                if (runs.Lookup(index + 1, &n, &nl, nullptr, nullptr)) next = n;
            }
        }
        if (api::status_t st = SetFat(cur, next, nullptr)) {
            if (!first) first = st;
            break;
        }
        if (next == EXFAT_END_MARK) break;
        ++index;
    }
    if (!WriteThrough()) {
        // Written as the walk leaves them; a block that fails keeps its mark.
        if (api::status_t st = WriteCache(&m_fatCache, false); st && !first) first = st;
    }
    return first;
}

// Moves length bytes between buffer and the clusters in runs, one contiguous device range at a
// time. A null buffer means zeros and is valid for writing only. *done grows after each finished
// range, so after a failure it tells how many bytes from the start are good.
api::status_t CFileSystemExFat::ReadWriteRuns(const CRunList& runs, uint64_t offset, uint64_t length, void* buffer,
                                              bool write, uint64_t* done) {
    if (done) *done = 0;
    if (!length) return api::OK;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint64_t moved = 0;
    bool firstRun = true;
    while (moved < length) {
        uint64_t left = 0;
        const uint64_t at = MapOffset(runs, offset + moved, &left);
        if (at == ~0ull) {
            // A start outside the runs is the caller's mistake, while a gap met after some data
            // has moved means that the runs do not cover the object.
            if (firstRun) return API_ERR(m_log, api::ERR_INVALIDARG);
            (void)MarkDirty();
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        }
        firstRun = false;
        const uint64_t n = left < length - moved ? left : length - moved;
        api::status_t st;
        if (p)
            st = ReadWriteDevice(at, p + moved, n, write);
        else
            st = write ? ZeroDevice(at, n) : API_ERR(m_log, api::ERR_INVALIDARG);
        if (st) return st;
        moved += n;
        if (done) *done = moved;
    }
    return api::OK;
}

api::status_t CFileSystemExFat::ZeroRuns(const CRunList& runs, uint64_t offset) {
    const uint64_t end = uint64_t(runs.GetEndVcn()) << m_clusterShift;
    if (offset >= end) return api::OK;
    return ReadWriteRuns(runs, offset, end - offset, nullptr, true, nullptr);
}

// Takes one contiguous range of up to wanted clusters and marks it in the bitmap. The range may be
// shorter than wanted unless flag 1 asks for the whole, so callers loop as AllocateClusters does.
// Flag 2 also zeroes the clusters on the device.
api::status_t CFileSystemExFat::AllocateRun(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* count,
                                            uint32_t flags) {
    *first = 0;
    *count = 0;
    if (!m_bitmap || !wanted) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Bit 0 of the bitmap stands for cluster 2, hence the shift by 2 here and in the result.
    uint64_t start = hint >= 2 ? hint - 2 : 0;
    uint32_t align = 0;
    // Alignment to erase units is asked for only without a hint and for at least 1 MiB, for
    // example 32 clusters of 32 KiB. A hint has priority, since it continues existing data.
    if (!hint && m_eraseClusters >= 2 && wanted >= (0x100000u >> m_clusterShift)) align = m_eraseClusters;
    if (start >= m_clusterCount) start = 0;
    uint64_t bit = 0;
    const uint32_t findFlags = BITMAP_FIND_MARK | ((flags & 1) ? BITMAP_FIND_WHOLE : 0);
    const uint64_t got = m_bitmap->FindFree(wanted, start, nullptr, align ? &align : nullptr, findFlags, &bit);
    if (!got) {
        if (m_log)
            m_log->Print(api::LOG_T, 6, "Can not allocate %x cluster(s), free %zx, flags %x", wanted,
                         size_t(m_bitmap->GetFreeCount()), flags);
        return api::ERR_FS_NOCLUSTERS;
    }
    *first = uint32_t(bit + 2);
    *count = uint32_t(got);
    if (m_log) m_log->Print(api::LOG_D1, 8, "Allocated [%x,%x)", *first, *first + *count);
    if (flags & 2) {
        if (api::status_t st = ZeroDevice(ClusterOffset(*first), uint64_t(*count) << m_clusterShift)) {
            // The bits were set by the search itself, so they have to be cleared again or the
            // clusters would be lost.
            m_bitmap->MarkFree(bit, got);
            *first = *count = 0;
            return st;
        }
    }
    m_modified = 1;
    return api::OK;
}

// Adds count clusters to runs from index on, in as many pieces as the free space requires. It
// either delivers the full count or frees the pieces it took. FAT links are not written; the
// caller does that with WriteChain where a chain is needed.
api::status_t CFileSystemExFat::AllocateClusters(uint32_t index, uint32_t hint, uint32_t count, CRunList* runs,
                                                 uint32_t* first) {
    if (first) *first = 0;
    if (!m_bitmap || m_bitmap->GetFreeCount() < count) {
        if (m_log)
            m_log->Print(api::LOG_T, 6, "Failed to allocate %x, free %zx", count,
                         size_t(m_bitmap ? m_bitmap->GetFreeCount() : 0));
        return api::ERR_FS_NOCLUSTERS;
    }
    uint32_t at = index;
    uint32_t missing = count;
    bool firstRun = true;
    while (missing) {
        uint32_t runFirst = 0, runCount = 0;
        api::status_t st = AllocateRun(firstRun ? hint : 0, missing, &runFirst, &runCount, 0);
        if (st == api::OK && !runs->Add(at, runFirst, runCount)) {
            // This piece is not in runs yet, so FreeRuns below would miss it.
            m_bitmap->MarkFree(runFirst - 2, runCount);
            st = API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (st) {
            if (at > index) (void)FreeRuns(runs, index, false, nullptr);
            return st;
        }
        if (firstRun && first) *first = runFirst;
        firstRun = false;
        at += runCount;
        missing -= runCount;
    }
    return api::OK;
}

// Frees the clusters from index from on and cuts runs there. A caller that keeps cached directory
// blocks passes dirCache, so that blocks of freed clusters are dropped and not written later into
// space that may have a new owner.
api::status_t CFileSystemExFat::FreeRuns(CRunList* runs, uint32_t from, bool discard, ExFatBlockCache* dirCache) {
    uint64_t index = 0;
    if (!runs->FindIndex(from, &index)) {
        // From the first run after the index on.
        if (index >= runs->GetCount()) return api::OK;
    }
    for (uint64_t i = index; i < runs->GetCount(); ++i) {
        uint32_t vcn = 0, lcn = 0, len = 0;
        runs->GetRun(i, &vcn, &lcn, &len);
        // The first run may begin before from; its head is kept. A run of 10 clusters at index 4
        // on cluster 100, freed from index 7, gives back 7 clusters starting at 103.
        if (vcn < from) {
            len -= from - vcn;
            lcn += from - vcn;
            vcn = from;
        }
        // Holes own nothing, and a range outside the heap has no bits in the bitmap, so both are
        // passed over.
        if (lcn == CRunList::SPARSE_LCN || !IsValidCluster(lcn) || uint64_t(lcn) + len > uint64_t(m_clusterCount) + 2)
            continue;
        if (m_bitmap) m_bitmap->MarkFree(lcn - 2, len);
        if (dirCache) {
            const uint32_t perCluster = m_clusterShift - m_blockShift;
            // Blocks are numbered within the directory's data. With 32 KiB clusters and 4 KiB
            // blocks, index 2 covers blocks 16 to 23.
            for (uint64_t b = uint64_t(vcn) << perCluster; b < uint64_t(vcn + len) << perCluster; ++b) {
                RbNode* n = dirCache->tree.root;
                while (n) {
                    ExFatBlock* blk = reinterpret_cast<ExFatBlock*>(n);
                    if (blk->number == b) {
                        ReleaseBlock(dirCache, blk);
                        break;
                    }
                    n = b < blk->number ? n->left : n->right;
                }
            }
        }
        if (discard) DiscardClusters(lcn, len);
    }
    runs->Truncate(from);
    m_modified = 1;
    return api::OK;
}

// Frees what a stream entry describes when no run list is at hand. An entry that has a length but
// lacks the allocation flag is refused, because its first cluster means nothing then.
api::status_t CFileSystemExFat::FreeChain(const uint8_t* stream) {
    const uint64_t length = ExGet64(stream + 24);
    if (!length) return api::OK;
    if (!(stream[1] & 1)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    CRunList runs(m_memMgr, CRunList::NO_LIMIT);
    if (api::status_t st = LoadStreamRuns(stream, &runs)) {
        // Whatever was gathered before the damage is freed all the same.
        (void)FreeRuns(&runs, 0, true, nullptr);
        return st;
    }
    return FreeRuns(&runs, 0, true, nullptr);
}

void CFileSystemExFat::DiscardClusters(uint32_t first, uint32_t count) {
    if (m_flags & EXFAT_VF_NO_DISCARD) return;
    const uint64_t offset = ClusterOffset(first);
    const uint64_t length = uint64_t(count) << m_clusterShift;
    // A device without support is asked only once; the flag spares later calls.
    if (m_device->Discard(&offset, &length, 0) == api::ERR_NOTSUPPORTED) m_flags |= EXFAT_VF_NO_DISCARD;
}

// Writes the FAT first, flushes the device, and then writes the bitmap. A failure in the FAT does
// not keep the bitmap from being written; the first error is the one returned.
api::status_t CFileSystemExFat::FlushFatAndBitmap() {
    api::status_t first = api::OK;
    if (m_fatCache.count) {
        if (m_log) m_log->Print(api::LOG_M, 2, "Write FAT");
        first = WriteCache(&m_fatCache, false);
        if (!IsReadOnly()) (void)m_device->Flush();
    }
    if (m_bitmap && m_bitmap->IsDirty()) {
        if (api::status_t st = m_bitmap->Flush(nullptr, nullptr); st && !first) first = API_ERR(m_log, st);
    }
    return first;
}

} // namespace VORN
