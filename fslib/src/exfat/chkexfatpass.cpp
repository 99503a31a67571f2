// exFAT checker, the passes after the tree walk: the allocation bitmap
// against the clusters the tree owns, cross links of allocations outside
// file sets, lost clusters recovered as files, and a missing upcase table.
#include <cstdio>
#include <cstring>
#include "fslib/chkexfat.h"
#include "fslib/exfatdir.h"
#include "fslib/exfatentry.h"
#include "fslib/exfatformat.h"

namespace VORN {

namespace {

// One 2 MB piece of bitmap covers 16777216 clusters.
constexpr uint64_t kPiece = 2u << 20;
constexpr uint32_t kListed = 21;       // ranges listed one by one per kind
constexpr uint32_t kListedBoth = 41;   // and in both kinds together
constexpr uint32_t kMaxLost = 65536;   // lost ranges kept and files made

// Ranges of one kind of difference: the first few listed, all counted.
struct DiffRanges {
    // The arrays are not initialised; entries below listed are the valid ones.
    uint32_t first[kListed];
    uint32_t length[kListed];
    uint32_t listed = 0;
    uint64_t ranges = 0;
    uint64_t clusters = 0;
    // Clusters must arrive in ascending order, because a cluster can extend just the last listed
    // range. Adding 5, 6 and 9 gives the ranges 5 (length 2) and 9 (length 1).
    void Add(uint32_t cluster) {
        ++clusters;
        if (listed && first[listed - 1] + length[listed - 1] == cluster) {
            ++length[listed - 1];
            return;
        }
        ++ranges;
        if (listed < kListed) {
            first[listed] = cluster;
            length[listed++] = 1;
        }
    }
};

} // namespace

// Gives the caller a zeroed 32-byte entry in the root directory. The caller must set its type byte
// before the root is flushed, since type 0 marks the end of an exFAT directory.
api::status_t CCheckExFat::ReserveRootSlot(uint8_t** entry, uint64_t* offset) {
    CDirExFat* root = GetRootDir();
    if (api::status_t st = root->CreateEntry(nullptr, 0, 0, nullptr, 0, 0, nullptr, offset)) return st;
    if (api::status_t st = root->GetEntry(*offset, true, entry)) return st;
    std::memset(*entry, 0, 32);
    return api::OK;
}

// --- pass 2 -------------------------------------------------------------------------------------

api::status_t CCheckExFat::CreateBitmap() {
    // Sets up the clusters, root entry and FAT chain of a new bitmap, but not its contents. Those
    // are written by CompareBitmap, which Pass2 calls next and which replaces the pieces that
    // differ from m_computed. Without repair, the missing bitmap is just reported.
    Say("Creating volume bitmap.");
    Error();
    if (!m_repair) return api::OK;
    // One bit per cluster, rounded up to whole bytes: 100 clusters take 13 bytes.
    const uint64_t bytes = (uint64_t(m_clusterCount) + 7) / 8;
    const uint32_t clusters = uint32_t((bytes + m_clusterSize - 1) >> m_clusterShift);
    uint32_t first = 0, count = 0;
    if (api::status_t st = AllocateRun(0, clusters, &first, &count, 1)) return st;
    uint8_t* e = nullptr;
    uint64_t off = 0;
    if (api::status_t st = ReserveRootSlot(&e, &off)) return st;
    e[0] = EXFAT_ENTRY_BITMAP;
    ExPut32(e + 20, first);
    ExPut64(e + 24, bytes);
    if (api::status_t st = GetRootDir()->Flush(0)) return st;
    // CompareBitmap reads and writes through m_bitmapRuns, so any old runs must give way to the
    // new place.
    m_bitmapRuns.Truncate(0);
    if (!m_bitmapRuns.Add(0, first, count)) return api::ERR_NOMEMORY;
    m_wrote = true;
    if (api::status_t st = WriteChain(0, count, m_bitmapRuns)) return st;
    m_bitmapFound[m_bitmapIndex] = 1;
    m_bitmapFirst[m_bitmapIndex] = first;
    m_bitmapLength[m_bitmapIndex] = bytes;
    m_bitmapEntryFound = 1;
    return api::OK;
}

// Compares the on-disk bitmap with the computed one piece by piece; in repair
// mode the differing pieces are written from the computed one.
api::status_t CCheckExFat::CompareBitmap(bool report) {
    if (api::status_t st = Trusted()) return st;
    const uint64_t bytes = (uint64_t(m_clusterCount) + 7) / 8;
    // One block serves both halves, disk first and computed after it, so a single Free releases
    // them.
    uint8_t* disk = static_cast<uint8_t*>(m_memMgr->Alloc(2 * kPiece, 0));
    if (!disk) return api::ERR_NOMEMORY;
    uint8_t* computed = disk + kPiece;
    DiffRanges usedFree;
    bool stopped = false, differs = false;
    api::status_t st = api::OK;
    for (uint64_t at = 0; at < bytes && !stopped; at += kPiece) {
        const uint64_t n = bytes - at < kPiece ? bytes - at : kPiece;
        if ((st = ReadWriteRuns(m_bitmapRuns, at, n, disk, false, nullptr))) break;
        std::memset(computed, 0, n);
        if ((st = m_computed->GetBits(computed, at, n))) break;
        bool pieceDiffers = false;
        for (uint64_t i = 0; i < n && !stopped; ++i) {
            uint8_t diff = uint8_t(disk[i] ^ computed[i]);
            if (!diff) continue;
            // Shifting diff walks the differing bits from the lowest up. Bit 1 of byte 3 is bitmap
            // bit 25, which is cluster 27.
            for (uint32_t b = 0; b < 8 && diff; ++b, diff >>= 1) {
                if (!(diff & 1)) continue;
                const uint64_t bit = (at + i) * 8 + b;
                // The last byte may have padding bits beyond the last cluster; differences there
                // do not matter.
                if (bit >= m_clusterCount) break;
                const uint32_t cluster = uint32_t(bit + EXFAT_FIRST_CLUSTER);
                uint32_t fat = 0;
                if (!((computed[i] >> b) & 1) && GetFat(cluster, &fat, nullptr) == api::OK &&
                    fat == EXFAT_BAD_CLUSTER) {
                    // A bad cluster: used on disk and owned by no object, as it should be.
                    if ((st = Own(cluster))) {
                        stopped = true;
                        break;
                    }
                    // Own updates m_computed, but this buffer was taken from it earlier. The bit
                    // is set here too, or a write of this piece would mark the bad cluster free on
                    // disk.
                    computed[i] = uint8_t(computed[i] | 1u << b);
                    continue;
                }
                pieceDiffers = true;
                // Owned but free on disk goes to usedFree, for the messages. Used on disk without
                // an owner goes to m_lost, from which Pass4 makes files. A full or failing list
                // stops the scan without an error, and what was found so far is still reported.
                if ((computed[i] >> b) & 1) {
                    usedFree.Add(cluster);
                } else if (m_lost.GetRangeCount() > kMaxLost - 1 || !m_lost.Add(cluster, 1)) {
                    stopped = true;
                    break;
                }
            }
        }
        // A failed Own also ends up here, so a piece that was not fully examined because of it is
        // not written.
        if (st) break;
        if (pieceDiffers) {
            differs = true;
            if (m_repair) {
                m_wrote = true;
                if ((st = ReadWriteRuns(m_bitmapRuns, at, n, computed, true, nullptr))) break;
            }
        }
        if (report && m_sink->IsBreak(0)) {
            st = api::ERR_USERBREAK;
            break;
        }
    }
    m_memMgr->Free(disk);
    if (st) return st;
    if (!differs || !report) return api::OK;
    Error();
    const uint64_t lostRanges = m_lost.GetRangeCount();
    // A kind is summed up in one line if it has at least 21 ranges and both kinds together have at
    // least 41. With 21 lost and 20 wrongly free ranges, the lost ones are summed up and the
    // others listed.
    const bool collapse = lostRanges >= kListed && lostRanges + usedFree.ranges >= kListedBoth;
    if (lostRanges && collapse) {
        Say("Free 0x%x clusters marked as used.", m_lost.Count());
    } else {
        uint32_t first = 0, length = 0;
        for (bool more = m_lost.First(&first, &length); more; more = m_lost.Next(&first, &length)) {
            if (length == 1) Say("Free cluster 0x%x marked as used.", first);
            else Say("Free clusters 0x%x - 0x%x marked as used.", first, first + length - 1);
        }
    }
    if (usedFree.ranges >= kListed && lostRanges + usedFree.ranges >= kListedBoth) {
        Say("Used 0x%x clusters marked as free.", uint32_t(usedFree.clusters));
    } else {
        for (uint32_t i = 0; i < usedFree.listed; ++i) {
            if (usedFree.length[i] == 1) Say("Used cluster 0x%x marked as free.", usedFree.first[i]);
            else Say("Used clusters 0x%x - 0x%x marked as free.", usedFree.first[i],
                     usedFree.first[i] + usedFree.length[i] - 1);
        }
    }
    Say("Correcting volume bitmap.");
    return api::OK;
}

// Must run after the objects have claimed their clusters, because a cluster without an owner is
// taken as lost. It also fills m_lost, which Pass4 works from.
api::status_t CCheckExFat::Pass2() {
    const uint64_t bytes = (uint64_t(m_clusterCount) + 7) / 8;
    Say("Verifying volume bitmap (%u kBytes).", uint32_t((bytes + 1023) / 1024));
    if (!m_bitmapEntryFound || !m_bitmapRuns.GetCount()) {
        if (api::status_t st = CreateBitmap()) return st;
        // Without repair no bitmap was created, so there is nothing to compare.
        if (!m_repair) return api::OK;
    }
    return CompareBitmap(true);
}

// --- pass 3 -------------------------------------------------------------------------------------

// The clusters of an allocation from the shared one on are copied into new
// clusters chained in the FAT, so that neither owner loses data.
api::status_t CCheckExFat::CopyShared(uint8_t* e, const ExFatCrossLink& link, bool* changed) {
    // Changes the entry in the caller's buffer and sets *changed if that buffer must be written
    // back. Everything is copied if the allocation is contiguous or crossCluster is 0; otherwise
    // the copy starts after crossCluster.
    uint8_t& flags = e[4];
    const uint32_t first = ExGet32(e + EXFAT_SE_FIRST);
    const uint64_t length = ExGet64(e + EXFAT_SE_LENGTH);
    const bool contiguous = flags & EXFAT_SF_NOFATCHAIN;
    // The clusters to copy, in order.
    CRunList source(m_memMgr, CRunList::NO_LIMIT);
    const uint64_t total = (length + m_clusterSize - 1) >> m_clusterShift;
    uint32_t from = 0; // index of the first shared cluster
    if (contiguous || !link.crossCluster) {
        if (!total) {
            ExPut32(e + EXFAT_SE_FIRST, 0);
            flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
            *changed = true;
            return api::OK;
        }
        if (contiguous) {
            // A contiguous allocation is described by its first cluster and length, so its FAT
            // entries are not consulted.
            if (!source.Add(0, first, uint32_t(total))) return api::ERR_NOMEMORY;
        } else if (api::status_t st = LoadChain(first, uint32_t(total), &source, nullptr)) {
            return st;
        }
    } else {
        if (api::status_t st = LoadChain(first, uint32_t(total), &source, nullptr)) return st;
        for (uint32_t c = 0; c < total; ++c) {
            uint32_t lcn = 0, left = 0;
            source.Lookup(c, &lcn, &left, nullptr, nullptr);
            if (lcn == link.crossCluster) {
                // The first shared cluster follows crossCluster. In the chain 5, 6, 9, 10 with
                // crossCluster 6, from is 2, so 9 and 10 are copied.
                from = c + 1;
                break;
            }
        }
        // The recorded length ends before the shared part, so there is nothing to copy.
        if (from >= total) return api::OK;
    }
    const uint32_t count = uint32_t(total - from);
    CRunList copy(m_memMgr, CRunList::NO_LIMIT);
    api::status_t st = AllocateClusters(0, 0, count, &copy, nullptr);
    if (st == api::ERR_FS_NOCLUSTERS) {
        Say("Insufficient disk space to copy cross-linked portion.File being truncated.");
        // With no room for a copy, the shared part is given up. If it starts at the first cluster
        // the entry is emptied; otherwise the chain ends at crossCluster and the length covers the
        // from clusters before the shared part.
        if (!from) {
            ExPut32(e + EXFAT_SE_FIRST, 0);
            ExPut64(e + EXFAT_SE_LENGTH, 0);
            flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
        } else {
            if ((st = SetFat(link.crossCluster, EXFAT_END_MARK, nullptr))) return st;
            ExPut64(e + EXFAT_SE_LENGTH, uint64_t(from) << m_clusterShift);
        }
        *changed = true;
        return api::OK;
    }
    if (st) return st;
    // Copies one cluster at a time, because neither the source nor the new clusters need be
    // adjacent. Lookup turns the index in the allocation into a cluster number.
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t src = 0, dst = 0, left = 0;
        source.Lookup(from + k, &src, &left, nullptr, nullptr);
        copy.Lookup(k, &dst, &left, nullptr, nullptr);
        if ((st = ReadWriteClusters(src, 1, m_clusterBuffer, false))) return st;
        m_wrote = true;
        if ((st = ReadWriteClusters(dst, 1, m_clusterBuffer, true))) return st;
    }
    // The copy's data and its own links are written before anything points to it, so a failure up
    // to here leaves the old chain and entry as they were.
    if ((st = WriteChain(0, count, copy))) return st;
    uint32_t copyFirst = 0, left = 0;
    copy.Lookup(0, &copyFirst, &left, nullptr, nullptr);
    if (from) {
        // The unshared front part stays in place and its last cluster now leads to the copy. The
        // entry keeps its first cluster and length.
        if ((st = SetFat(link.crossCluster, copyFirst, nullptr))) return st;
    } else {
        ExPut32(e + EXFAT_SE_FIRST, copyFirst);
        // The copy is linked through the FAT and may be scattered, so the entry can no longer
        // count as contiguous.
        flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
    }
    Say("Cross link resolved by copying.");
    *changed = true;
    return api::OK;
}

// Resolves the links that CheckAllocation recorded for entries without a file context. A record
// holds the place of the directory and the entry's offset in it, so the directory is read again,
// corrected and written back. Without repair, each link is just counted as an error.
api::status_t CCheckExFat::Pass3() {
    for (uint32_t i = 0; i < m_crossed.Count(); ++i) {
        const ExFatCrossLink& link = m_crossed[i];
        Error();
        if (!m_repair) continue;
        CRunList runs(m_memMgr, CRunList::NO_LIMIT);
        const uint64_t clusters = (link.dirSize + m_clusterSize - 1) >> m_clusterShift;
        api::status_t st = link.dirNoFatChain ? (runs.Add(0, link.dirFirst, uint32_t(clusters)) ? api::OK
                                                                                                : api::ERR_NOMEMORY)
                                              : LoadChain(link.dirFirst, uint32_t(clusters), &runs, nullptr);
        if (st) return st;
        uint8_t* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(link.dirSize, 0));
        if (!buffer) return api::ERR_NOMEMORY;
        st = ReadWriteRuns(runs, 0, link.dirSize, buffer, false, nullptr);
        ExFatCheckScope scope = {buffer, link.dirSize, "", false, false, 0, 0};
        bool changed = false;
        if (st == api::OK) st = CopyShared(buffer + link.offset, link, &changed);
        if (st == api::OK && changed) {
            // CopyShared changed bytes of the entry, so the checksum is stored again before the
            // directory goes to disk.
            StoreChecksum(&scope, link.offset);
            m_wrote = true;
            st = ReadWriteRuns(runs, 0, link.dirSize, buffer, true, nullptr);
        }
        m_memMgr->Free(buffer);
        if (st) return st;
    }
    return api::OK;
}

// --- pass 4 -------------------------------------------------------------------------------------

api::status_t CCheckExFat::Pass4() {
    // Makes a directory found.NNN in the root and in it one file for each lost range, up to
    // kMaxLost of them. It depends on m_lost as filled by CompareBitmap.
    const uint64_t ranges = m_lost.GetRangeCount();
    if (!ranges) return api::OK;
    Say("Recovering lost files.");
    uint32_t first = 0, length = 0;
    uint64_t index = 0;
    for (bool more = m_lost.First(&first, &length); more && index < kMaxLost;
         more = m_lost.Next(&first, &length), ++index)
        m_computed->MarkUsed(first - EXFAT_FIRST_CLUSTER, length);
    if (api::status_t st = Trusted()) return st;
    if (ranges >= kMaxLost) Say("To many orphans: %u (more than %u).", uint32_t(ranges), kMaxLost);
    CDirExFat* root = GetRootDir();
    CFSObject* made = nullptr;
    api::status_t st = api::ERR_ALREADYEXISTS;
    uint16_t name[16];
    char text[16];
    // Tries found.000 to found.FFF and goes on only while the name is taken; success or another
    // error ends the loop.
    for (uint32_t k = 0; k <= 0xFFF && st == api::ERR_ALREADYEXISTS; ++k) {
        std::snprintf(text, sizeof text, "found.%03X", k);
        for (uint32_t i = 0; i < 9; ++i) name[i] = uint16_t(text[i]);
        uint64_t off = 0;
        st = root->CreateEntry(name, 9, 0x16, nullptr, 0, 0, &made, &off);
    }
    uint32_t recovered = 0;
    if (st == api::ERR_ALREADYEXISTS) {
        Say("13ae.");
        Say("Recovered %u orphans.", 0u);
        return api::OK;
    }
    // Gives back the claims on the ranges from index `from` on. Ranges before it already belong to
    // files that were made and must stay claimed.
    auto unclaim = [&](uint64_t from) {
        uint64_t i = 0;
        uint32_t f = 0, l = 0;
        for (bool more = m_lost.First(&f, &l); more && i < kMaxLost; more = m_lost.Next(&f, &l), ++i)
            if (i >= from) m_computed->MarkFree(f - EXFAT_FIRST_CLUSTER, l);
    };
    if (st == api::ERR_FS_NOCLUSTERS) {
        Say("Insufficient disk space to recover lost data.");
        unclaim(0);
        Say("Recovered %u orphans.", 0u);
        return api::OK;
    }
    if (st) {
        Say("An error %x occurred while recovering lost files.", st);
        return st;
    }
    m_wrote = true;
    CDirExFat* dir = static_cast<CDirExFat*>(made);
    index = 0;
    for (bool more = m_lost.First(&first, &length); more && index < kMaxLost;
         more = m_lost.Next(&first, &length), ++index) {
        // The cap of kMaxLost keeps the index at FFFF or below, so the name is exactly 12
        // characters long.
        std::snprintf(text, sizeof text, "file%04X.chk", uint32_t(index));
        for (uint32_t i = 0; i < 12; ++i) name[i] = uint16_t(text[i]);
        uint64_t off = 0;
        st = dir->CreateEntry(name, 12, 0x20, nullptr, 0, 0, nullptr, &off);
        if (st == api::ERR_FS_NOCLUSTERS) {
            Say("Insufficient disk space to recover lost data.");
            // If space runs out at index 3, files 0 to 2 stay and the ranges from 3 on are freed.
            // Status goes back to OK so that the files made so far are still reported and flushed.
            unclaim(index);
            st = api::OK;
            break;
        }
        uint8_t* s = nullptr;
        // The stream entry comes right after the 32-byte file entry.
        if (st == api::OK) st = dir->GetEntry(off + 32, true, &s);
        if (st) {
            Say("An error %x occurred while recovering lost files.", st);
            break;
        }
        // A lost range is a run of adjacent clusters, so it can be described as contiguous and
        // needs no FAT links.
        s[EXFAT_SE_FLAGS] = EXFAT_SF_ALLOC | EXFAT_SF_NOFATCHAIN;
        ExPut32(s + EXFAT_SE_FIRST, first);
        // The true size of the data is unknown, so the file covers its clusters in full. The valid
        // length must match, since exFAT treats data beyond it as undefined.
        ExPut64(s + EXFAT_SE_LENGTH, uint64_t(length) << m_clusterShift);
        ExPut64(s + EXFAT_SE_VALID, uint64_t(length) << m_clusterShift);
        // The set checksum covers the stream entry, so it has to follow the changes above.
        if ((st = dir->StoreChecksum(off))) break;
        ++recovered;
    }
    if (st == api::OK) Say("Recovered %u orphans.", recovered);
    m_result.directories++;
    // The size is read and the directory flushed while dir is still open. This also happens after
    // an error in the loop, so files already made are kept, and the earlier error takes precedence
    // over one from Flush.
    m_result.directoryBytes += dir->GetSize();
    const api::status_t flushed = dir->Flush(0);
    (void)root->CloseDir(dir);
    if (st == api::OK) st = flushed;
    if (st == api::OK) st = root->Flush(0);
    return st;
}

// --- upcase table -------------------------------------------------------------------------------

api::status_t CCheckExFat::CreateUpcase() {
    Say("Creating file upcase.");
    const uint32_t clusters = uint32_t((EXFAT_UPCASE_BYTES + m_clusterSize - 1) >> m_clusterShift);
    uint32_t first = 0, count = 0;
    uint8_t* e = nullptr;
    uint64_t off = 0;
    if (api::status_t st = ReserveRootSlot(&e, &off)) return st;
    if (api::status_t st = AllocateRun(0, clusters, &first, &count, 1)) return st;
    e[0] = EXFAT_ENTRY_UPCASE;
    // The checksum must belong to the very table that BuildExFatUpcaseTable produces, or readers
    // of the volume would reject it.
    ExPut32(e + 4, EXFAT_UPCASE_CHECKSUM);
    ExPut32(e + 20, first);
    ExPut64(e + 24, EXFAT_UPCASE_BYTES);
    m_wrote = true;
    if (api::status_t st = GetRootDir()->Flush(0)) return st;
    CRunList runs(m_memMgr, CRunList::NO_LIMIT);
    if (!runs.Add(0, first, count)) return api::ERR_NOMEMORY;
    // An upcase entry has no flag for contiguous storage, so its clusters need FAT links even
    // though they are adjacent.
    if (api::status_t st = WriteChain(0, count, runs)) return st;
    // The buffer spans whole clusters and is zeroed, so the space after the table in the last
    // cluster is written as zeros.
    uint8_t* table = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t(count) << m_clusterShift, api::MEM_ZERO));
    if (!table) return api::ERR_NOMEMORY;
    BuildExFatUpcaseTable(table);
    const api::status_t st = ReadWriteClusters(first, count, table, true);
    m_memMgr->Free(table);
    return st;
}

} // namespace VORN
