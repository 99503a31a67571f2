// exFAT checker: cluster chains (loops, links out of the heap, cross links,
// oversized directories) and the allocation an entry describes.
#include "fslib/chkexfat.h"
#include "fslib/exfatentry.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

// The FAT entry of a valid cluster; an entry pointing at its own cluster reads as itself.
api::status_t NextOf(CFileSystemExFat* v, uint32_t cluster, uint32_t* next) {
    // GetFat reports a cluster that links to itself as ERR_INCONSISTENT. Mapping that to the
    // cluster's own number lets the callers see such a loop as next == cur and handle it like
    // other bad links.
    const api::status_t st = v->GetFat(cluster, next, nullptr);
    if (st == api::ERR_INCONSISTENT) {
        *next = cluster;
        return api::OK;
    }
    return st;
}

} // namespace

// Walks the FAT from first, claims each cluster with Own and stops at the end mark, a bad link or
// a cluster that is already owned. verdict->length counts the clusters kept, and crossCluster is
// the last cluster before the shared one. With 5 -> 6 -> 9 and 9 owned elsewhere, length is 2 and
// crossCluster is 6.
api::status_t CCheckExFat::CheckChain(uint32_t first, bool earlyStop, bool isDir, const char* path, uint64_t off,
                                      const char* kind, ExFatChainVerdict* verdict) {
    *verdict = {};
    const uint32_t at = uint32_t(off);
    if (IsOwned(first)) {
        Say("\"%s\" at off %x (%s): Cross link detected at cluster 0[0x%x].", path, at, kind, first);
        verdict->crossLinked = true;
        verdict->crossCluster = 0;
        if (earlyStop) return api::OK;
    }
    // IsOwned is true both for clusters claimed by other objects and for those claimed in this
    // walk. This list holds the latter, so a loop can be told from a cross link.
    CRangeList own(m_memMgr);
    uint32_t cur = first;
    char hex[24];
    for (;;) {
        uint32_t next = 0;
        if (api::status_t st = NextOf(this, cur, &next)) return st;
        if (api::status_t st = Own(cur)) return st;
        if (!own.Add(cur, 1)) return api::ERR_NOMEMORY;
        ++verdict->length;
        const uint64_t bytes = uint64_t(verdict->length) << m_clusterShift;
        bool cut = false;
        // The test runs after the cluster is counted. With 32 KB clusters, 8192 clusters make
        // exactly 256 MB and pass; the 8193rd is the first to be refused.
        if (earlyStop && isDir && bytes > EXFAT_MAX_DIR_BYTES) {
            Say("\"%s\" at off %x (%s): Truncate directory size 0x%s at 256 MB.", path, at, kind,
                U64ToHex(bytes, hex));
            // The cluster that went past the limit is not kept.
            --verdict->length;
            // Own has already claimed this cluster, so the claim is taken back. Bit 0 of
            // m_computed stands for cluster EXFAT_FIRST_CLUSTER, hence the subtraction.
            m_computed->MarkFree(cur - EXFAT_FIRST_CLUSTER, 1);
            if (api::status_t st = Trusted()) return st;
            cut = true;
        } else if (next == EXFAT_END_MARK) {
            // This must come before the range check, which would otherwise report a proper end of
            // chain as a bad link.
            return api::OK;
        } else if (!IsValidCluster(next)) {
            Say("\"%s\" at off %x (%s): Cluster %x points to %x. Truncate at 0x%s.", path, at, kind, cur, next,
                U64ToHex(bytes, hex));
            cut = true;
        } else if (IsOwned(next)) {
            // cur is already in own, so a self link has to be tested before own.Contains to get
            // its own message.
            if (next == cur) {
                Say("\"%s\" at off %x (%s): Cluster %x points to itself. Truncate at 0x%s.", path, at, kind, cur,
                    U64ToHex(bytes, hex));
                cut = true;
            } else if (own.Contains(next)) {
                Say("\"%s\" at off %x (%s): Cluster %x points to previous. Truncate at 0x%s.", path, at, kind, cur,
                    U64ToHex(bytes, hex));
                cut = true;
            } else {
                Say("\"%s\" at off %x (%s): Cross link detected at cluster 0x%x[0x%x].", path, at, kind, cur,
                    verdict->length);
                // The FAT is left alone here. The caller either cuts the entry with Truncate or
                // records the link for Pass3.
                verdict->crossLinked = true;
                verdict->crossCluster = cur;
                return api::OK;
            }
        }
        if (cut) {
            verdict->truncated = true;
            uint32_t keep = cur;
            if (bytes > EXFAT_MAX_DIR_BYTES && earlyStop && isDir) {
                // The previous cluster ends the chain: walk to it.
                keep = first;
                // length has already been reduced, so length - 1 steps from first reach the last
                // kept cluster. With 10 -> 11 -> 12 -> 13 cut to length 3, two steps end at 12,
                // which gets the end mark.
                for (uint32_t k = 1; k < verdict->length; ++k)
                    if (api::status_t st = NextOf(this, keep, &keep)) return st;
            }
            Error();
            return SetFat(keep, EXFAT_END_MARK, nullptr);
        }
        cur = next;
    }
}

// Makes `after` the last cluster of the allocation in e; 0 means that nothing is kept. The entry
// changes in the caller's buffer, which the caller has to write, while a FAT chain is ended here
// through SetFat.
api::status_t CCheckExFat::Truncate(uint8_t* e, uint32_t after) {
    const uint32_t first = ExGet32(e + EXFAT_SE_FIRST);
    // The second test also protects the subtraction below: with first 20 and after 18, after -
    // first + 1 would wrap to a huge count. The contiguous flag goes too, because CheckAllocation
    // reports that flag on a first cluster of 0 as an error.
    if (!after || (after < first && (e[EXFAT_SE_FLAGS] & EXFAT_SF_NOFATCHAIN))) {
        ExPut32(e + EXFAT_SE_FIRST, 0);
        ExPut64(e + EXFAT_SE_LENGTH, 0);
        e[EXFAT_SE_FLAGS] &= uint8_t(~EXFAT_SF_NOFATCHAIN);
        return api::OK;
    }
    // The size never grows past what the entry gave: the bytes after it were never the file's.
    auto keep = [&](uint64_t clusters) {
        const uint64_t bytes = clusters << m_clusterShift;
        // With 4096-byte clusters and a length of 10000, keeping 3 clusters gives 12288 and leaves
        // the length alone; keeping 2 lowers it to 8192.
        if (bytes < ExGet64(e + EXFAT_SE_LENGTH)) ExPut64(e + EXFAT_SE_LENGTH, bytes);
    };
    if (e[EXFAT_SE_FLAGS] & EXFAT_SF_NOFATCHAIN) {
        // A contiguous allocation has no FAT links to end, so the length alone sets its extent:
        // first 20 and after 22 keep 3 clusters.
        keep(after - first + 1);
        return api::OK;
    }
    uint32_t c = first, kept = 1;
    // The bound on kept stops the walk in a circular chain. A chain that ends before `after` is
    // met gives ERR_INCONSISTENT, and the entry is then unchanged.
    while (c != after && kept <= m_clusterCount) {
        if (api::status_t st = NextOf(this, c, &c)) return st;
        if (!IsValidCluster(c)) return api::ERR_INCONSISTENT;
        ++kept;
    }
    keep(kept);
    return SetFat(after, EXFAT_END_MARK, nullptr);
}

api::status_t CCheckExFat::FreeWholeChain(uint32_t first) {
    // A failure does not end the walk: every link that can be read is freed,
    // and the first failure is the answer.
    api::status_t answer = api::OK;
    uint32_t c = first;
    for (uint32_t n = 0; IsValidCluster(c) && n < m_clusterCount; ++n) {
        uint32_t next = 0;
        // The link is read before SetFat clears it, otherwise the rest of the chain could not be
        // found. An unreadable link leaves nothing to follow, so the walk ends there.
        if (api::status_t st = NextOf(this, c, &next)) return answer ? answer : st;
        if (api::status_t st = SetFat(c, 0, nullptr); st && !answer) answer = st;
        m_computed->MarkFree(c - EXFAT_FIRST_CLUSTER, 1);
        if (api::status_t st = Trusted(); st && !answer) answer = st;
        if (next == c) break;
        c = next;
    }
    return answer;
}

// Checks the first cluster, length and flags of one entry, claims its clusters and corrects e in
// place. With a file context, a cross link truncates the entry at once. Without one, the link goes
// into m_crossed and Pass3 copies the shared part.
api::status_t CCheckExFat::CheckAllocation(ExFatCheckScope* scope, uint64_t off, uint8_t* e, bool secondary,
                                           ExFatFileContext* file, const char* name, bool* changed) {
    const char* path = scope->path;
    const uint32_t at = uint32_t(off);
    // exFAT keeps the allocation flags at byte 1 of a secondary entry and at byte 4 of a primary
    // one.
    uint8_t& flags = e[secondary ? 1 : 4];
    char hex[24], hex2[24];
    auto mark = [&] {
        Error();
        *changed = true;
        scope->changed = true;
    };
    if (!(flags & EXFAT_SF_ALLOC)) {
        if (!secondary) return api::OK;
        Say("\"%s\" at off %x (%s): Stream does not have allocation bit.", path, at, name);
        flags |= EXFAT_SF_ALLOC;
        ExPut32(e + EXFAT_SE_FIRST, 0);
        ExPut64(e + EXFAT_SE_LENGTH, 0);
        mark();
        return api::OK;
    }
    const uint32_t first = ExGet32(e + EXFAT_SE_FIRST);
    uint64_t length = ExGet64(e + EXFAT_SE_LENGTH);
    uint64_t kept = 0;
    bool truncated = false, crossed = false;
    if (first == 0) {
        // If a length is left beside a first cluster of 0, kept stays 0 and the size test at the
        // end cuts the length to 0.
        if (flags & EXFAT_SF_NOFATCHAIN) {
            Say("\"%s\" at off %x (%s): Stream marked as continues with StartLcn=0.", path, at, name);
            flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
            mark();
        }
    } else if (!IsValidCluster(first)) {
        Say("\"%s\" at off %x (%s): Cluster %x points out of volume. Truncate at 0.", path, at, name, first);
        ExPut32(e + EXFAT_SE_FIRST, 0);
        ExPut64(e + EXFAT_SE_LENGTH, 0);
        flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
        // The local copy is cleared as well, so the size test at the end does not report the same
        // entry twice.
        length = 0;
        mark();
    } else if (flags & EXFAT_SF_NOFATCHAIN) {
        if (!length) {
            Say("\"%s\" at off %x (%s): Stream marked as continues but has zero size. Truncate at 0.", path, at, name);
            ExPut32(e + EXFAT_SE_FIRST, 0);
            flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
            mark();
        } else {
            // Rounds up to whole clusters: 10000 bytes in 4096-byte clusters need (10000 + 4095)
            // >> 12 = 3.
            uint64_t n = (length + m_clusterSize - 1) >> m_clusterShift;
            if (file && file->isDir && length > EXFAT_MAX_DIR_BYTES) {
                Say("\"%s\" at off %x (%s): Truncate large directory at 256MB.", path, at, name);
                n = EXFAT_MAX_DIR_BYTES >> m_clusterShift;
                length = EXFAT_MAX_DIR_BYTES;
                ExPut64(e + EXFAT_SE_LENGTH, length);
                if (ExGet64(e + EXFAT_SE_VALID) > length) ExPut64(e + EXFAT_SE_VALID, length);
                mark();
            }
            for (uint64_t k = 0; k < n; ++k) {
                const uint64_t c = first + k;
                // Valid numbers run from 2 to m_clusterCount + 1, so 100 clusters end at 101. c is
                // 64 bits wide because first + k can pass the 32-bit range.
                if (c >= uint64_t(m_clusterCount) + 2) {
                    Say("\"%s\" at off %x (%s): Cluster %x in range [%x %x) is out of volume.", path, at, name,
                        uint32_t(c), first, uint32_t(first + n));
                    break;
                }
                if (IsOwned(uint32_t(c))) {
                    if (file) {
                        // The cluster before the shared one becomes the last. With first 20 and 23
                        // shared, Truncate gets 22 and three clusters stay; a shared first cluster
                        // passes 0 and empties the entry.
                        if (api::status_t st = Truncate(e, k ? uint32_t(c - 1) : 0)) return st;
                        length = ExGet64(e + EXFAT_SE_LENGTH);
                        truncated = true;
                        mark();
                        break;
                    }
                    Say("\"%s\" at off %x (%s): Cluster %x in range [%x %x) is cross linked.", path, at, name,
                        uint32_t(c), first, uint32_t(first + n));
                    // One record per allocation is enough, since CopyShared copies a contiguous
                    // allocation whole. Shared clusters still count in kept, so the size is not
                    // cut before Pass3 has run.
                    if (!crossed) {
                        crossed = true;
                        if (!m_crossed.Append({scope->first, scope->size, scope->noFatChain, off, 0}))
                            return api::ERR_NOMEMORY;
                    }
                    m_crossLinks = true;
                    ++kept;
                    continue;
                }
                if (api::status_t st = Own(uint32_t(c))) return st;
                ++kept;
            }
        }
    } else {
        ExFatChainVerdict v{};
        if (api::status_t st = CheckChain(first, file != nullptr, file && file->isDir, path, off, name, &v)) return st;
        if (v.truncated) mark();
        if (v.crossLinked && file) {
            if (api::status_t st = Truncate(e, v.crossCluster)) return st;
            length = ExGet64(e + EXFAT_SE_LENGTH);
            kept = v.crossCluster ? v.length : 0;
            truncated = true;
            mark();
        } else if (v.crossLinked) {
            m_crossLinks = true;
            if (!m_crossed.Append({scope->first, scope->size, scope->noFatChain, off, v.crossCluster}))
                return api::ERR_NOMEMORY;
            uint32_t count = 0;
            if (api::status_t st = CountChain(first, ~0u, &count, nullptr); st && st != api::ERR_INCONSISTENT)
                return st;
            // The whole chain is counted, shared part included, because Pass3 needs the full
            // length to know what to copy.
            kept = count;
        } else {
            kept = v.length;
            truncated = v.truncated;
        }
    }
    if (truncated && !kept) {
        ExPut32(e + EXFAT_SE_FIRST, 0);
        flags &= uint8_t(~EXFAT_SF_NOFATCHAIN);
    }
    if (file) file->clusters += kept;
    const uint64_t keptBytes = kept << m_clusterShift;
    // Brings the size down to what the clusters hold: 10000 bytes on two 4096-byte clusters become
    // 8192. A size below the clusters' capacity is accepted.
    if (length > keptBytes) {
        Say("\"%s\" at off %x (%s): Truncate stream size 0x%s at 0x%s.", path, at, name, U64ToHex(length, hex),
            U64ToHex(keptBytes, hex2));
        ExPut64(e + EXFAT_SE_LENGTH, keptBytes);
        mark();
    }
    return api::OK;
}

} // namespace VORN
