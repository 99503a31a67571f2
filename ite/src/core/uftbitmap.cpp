// The cluster bitmap of a file tree: one bit per cluster, set when the
// cluster's data is to be copied. It is the tree's own copy and never goes
// back to the volume.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "ite/fileinfoview.h"
#include "ite/filetree.h"

namespace ite {

// Finds the next run of set bits at or after first. A caller walks the bitmap by passing *start
// plus the returned length; a result of 0, with *start at the cluster count, means there are no
// more.
uint64_t UFileTree::GetNextRun(uint64_t first, uint64_t* start) {
    const uint64_t count = m_bitmap ? m_bitmap->GetBitCount() : 0;
    for (uint64_t at = first; at < count;) {
        const uint64_t used = m_bitmap->GetUsedRunLength(at, count - at);
        if (used) {
            *start = at;
            return used;
        }
        // The minimum of 1 keeps the loop moving even if both lengths come back as 0.
        at += std::max<uint64_t>(1, m_bitmap->GetFreeRunLength(at, count - at));
    }
    *start = m_clusterCount;
    return 0;
}

api::status_t UFileTree::GetBitmap(uint64_t offset, uint64_t count, void* buffer) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "GetBitmap offset=0x%lx size=0x%lx", static_cast<unsigned long>(offset),
                     static_cast<unsigned long>(count));
    if (!m_bitmap || !buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    return m_bitmap->ReadBits(buffer, offset, count);
}

// Only the pieces whose state changes are reported to the change callback,
// then changed: pieces already in the wanted state are passed over.
void UFileTree::MarkClusters(uint64_t first, uint64_t count, bool used) {
    if (!m_bitmap || !m_bitmap->GetBitCount()) return;
    // Clusters past the end of the bitmap are ignored.
    const uint64_t end = std::min(first + count, m_bitmap->GetBitCount());
    for (uint64_t at = first; at < end;) {
        // Marking 10 to 19 as used when 12 to 14 already are reports (10, 2), skips 3 clusters and
        // reports (15, 5).
        const uint64_t same = used ? m_bitmap->GetUsedRunLength(at, end - at) : m_bitmap->GetFreeRunLength(at, end - at);
        if (same) {
            at += same;
            continue;
        }
        const uint64_t other =
            std::max<uint64_t>(1, used ? m_bitmap->GetFreeRunLength(at, end - at) : m_bitmap->GetUsedRunLength(at, end - at));
        // Called before the bits change, so the callback still finds the old state in the bitmap.
        if (m_changeFn) m_changeFn(at, other, used ? 1 : 0, m_changeContext);
        (void)m_bitmap->ForEachPage(at, other, used ? &api::CSpBitmap::SetInPage : &api::CSpBitmap::ClearInPage, nullptr);
        at += other;
    }
}

namespace {
// Calls fn for the allocated runs of a file, across its attribute records. The first word of a run
// list is the number of entries, which follow directly. Sparse runs have no clusters on the volume
// and are left out.
template <class F> void ForEachRun(FileInfo* fi, F&& fn) {
    for (AttrRecord* r = fi->attrs; r; r = r->next) {
        const RunWord* rl = RunListOf(r);
        if (!rl) continue;
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0]; ++i)
            if (runs[i].first != SPARSE_RUN) fn(runs[i]);
    }
}
} // namespace

// Directories and files without a name are passed over, here and in ClearFileClusters, so neither
// function touches their clusters.
void UFileTree::MarkFileClusters(FileLink* link) {
    if (!link || !link->info || link->info->IsDir() || link->info->nameCount == 0) return;
    ForEachRun(link->info, [&](const RunEntry& r) { MarkClustersUsed(r.first, r.length); });
}

// There is one bit per cluster and no count of users, so a cluster shared by two files is cleared
// for both. The order of marking and clearing therefore decides the outcome.
void UFileTree::ClearFileClusters(FileLink* link) {
    if (!link || !link->info || link->info->IsDir() || link->info->nameCount == 0) return;
    ForEachRun(link->info, [&](const RunEntry& r) { MarkClustersFree(r.first, r.length); });
}

// Clears the clusters that lie wholly behind the first bytes of an attribute, starting at record r
// and going on through the FATR_EXT_NEXT records that follow it directly.
void UFileTree::ClearRunsBeyond(AttrRecord* r, uint64_t bytes) {
    if (!m_bitmap || !m_bitmap->GetBitCount() || !m_clusterSize) return;
    // The clusters still to be kept, rounded up and carried from run to run. With 4096-byte
    // clusters, 10000 bytes keep 3: of runs with 2 and 5 clusters the first stays whole, and the
    // second keeps 1 and loses 4.
    uint64_t skip = (bytes + m_clusterSize - 1) / m_clusterSize;
    for (bool first = true; r && (first || r->tag == FATR_EXT_NEXT); r = r->next, first = false) {
        const RunWord* rl = RunListOf(r);
        if (!rl) break;
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0]; ++i) {
            // Sparse runs use up part of skip as well, since they take up room in the file.
            const uint64_t keep = std::min<uint64_t>(skip, runs[i].length);
            skip -= keep;
            if (runs[i].first != SPARSE_RUN && keep < runs[i].length)
                MarkClustersFree(uint64_t(runs[i].first) + keep, runs[i].length - keep);
        }
    }
}

// Works in two passes: named system files in the root first, then the whole tree for files marked
// as having no data and for the space behind a file's valid size. It only clears bits, so it has
// to run after the marking or loading, which would set them again.
void UFileTree::ExcludeSpecialFiles() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ExcludeSpecialFiles");
    const char* special[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
    for (const char* name : special) {
        if (!std::strcmp(name, "HIBERFIL.SYS") && (m_scanFlags & SCAN_KEEP_HIBERFIL)) continue;
        FileLink* l = m_rootLink ? FindChild(m_rootLink, api::ENC_UTF8, name, false, false, true) : nullptr;
        // Files with FST_NODATA are left to the pass below, which clears them anyway.
        if (l && l->info && !(l->info->state & FST_NODATA)) ClearFileClusters(l);
    }
    uint32_t notValid = 0;
    uint64_t beyond = 0;
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (fi->IsDir()) return;
        if (fi->state & FST_NODATA) {
            ClearFileClusters(link);
            return;
        }
        // Compressed files keep all their clusters, as do all files with data when
        // SCAN_KEEP_INVALID_DATA is set.
        if ((m_scanFlags & SCAN_KEEP_INVALID_DATA) || (fi->state & FST_COMPRESSED)) return;
        AttrRecord* ext = nullptr;
        AttrRecord* valid = nullptr;
        for (AttrRecord* r = fi->attrs; r; r = r->next) {
            if (r->tag == FATR_DATA_EXT && !ext) ext = r;
            if (r->tag == FATR_VALID_SIZE && !valid) valid = r;
        }
        // Both records are needed: one gives the runs, the other the valid size. The first of each
        // kind counts.
        if (!ext || !valid) return;
        uint64_t vsize;
        std::memcpy(&vsize, valid->Payload(), 8);
        if (vsize == fi->size) return;
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "Call ExcludeNotValidData id=0x%llx size=0x%llx vsize=0x%llx",
                         static_cast<unsigned long long>(fi->id), static_cast<unsigned long long>(fi->size),
                         static_cast<unsigned long long>(vsize));
        (void)BuildLinkPath(link, true, "");
        ClearRunsBeyond(ext, vsize);
        ++notValid;
        // Summed for the log only; a valid size above the file size adds nothing.
        if (fi->size > vsize) beyond += fi->size - vsize;
    });
    if (m_log)
        m_log->Print(api::LOG_T, 6, "NotvalidSize %d 0x%llx", notValid, static_cast<unsigned long long>(beyond));
}

// Sets the bits of all files, or of the selected ones, on top of what the bitmap already holds. To
// start from nothing, the bitmap must be absent or have no bits when this is called.
api::status_t UFileTree::MarkAllFiles(bool all) {
    if (!m_bitmap || !m_bitmap->GetBitCount()) {
        if (!m_bitmap) m_bitmap = api::CSpBitmap::New(m_mm, m_log);
        if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
        // No page callbacks are passed, so this bitmap is built from the file list and not read
        // from the volume.
        const api::status_t st = m_bitmap->Init(m_clusterCount, 4096, nullptr, nullptr);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (!fi->IsDir() && (all || (fi->state & FST_SELECTED))) MarkFileClusters(link);
    });
    ExcludeSpecialFiles();
    m_bitmapMode = all ? 1 : 3;
    return api::OK;
}

// ---- loading from the volume ----

api::status_t UFileTree::LoadBitmapPage(void* ctx, const uint64_t* offset, uint32_t count, void* buffer) {
    auto* t = static_cast<UFileTree*>(ctx);
    auto* out = static_cast<uint8_t*>(buffer);
    // An image handed to SetBitmap takes precedence over the file system. Whatever it does not
    // cover reads as 0: a 10-byte image and a 4096-byte page give 10 copied bytes and 4086 zeros.
    if (t->m_bitmapImage) {
        const uint64_t have = *offset < t->m_bitmapImageBytes ? std::min<uint64_t>(count, t->m_bitmapImageBytes - *offset) : 0;
        if (have) std::memcpy(out, t->m_bitmapImage + *offset, have);
        std::memset(out + have, 0, count - have);
        return api::OK;
    }
    VORN::CFileSystem* fs = t->m_bitmapFs ? t->m_bitmapFs : t->m_fs;
    if (!fs) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    // The request carries the first cluster as 32 bits. The offset is in bytes with 8 clusters
    // each, so offset 0x10000 asks for cluster 0x80000.
    if (*offset * 8 > 0xFFFFFFFFull) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    const uint32_t first = static_cast<uint32_t>(*offset * 8);
    api::CMemBlock tmp(t->m_mm);
    if (!tmp.Alloc(uint64_t(count) + 8, api::MEM_ZERO)) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    uint64_t ret = 0;
    const api::status_t st = fs->IoControl(10, &first, sizeof first, tmp.Get(), uint64_t(count) + 8, &ret);
    // ERR_MOREDATA is normal, as the buffer has room for one page and the volume usually goes on
    // behind it.
    if (st != api::OK && st != api::ERR_MOREDATA) return API_ERR(t->m_log, st);
    // The answer starts with 8 bytes that are not part of the bits, hence the larger buffer and
    // the skip.
    std::memcpy(out, tmp.Get() + 8, count);
    return api::OK;
}

// The bitmap is the tree's own copy: nothing goes back to the volume.
api::status_t UFileTree::StoreBitmapPage(void* ctx, const uint64_t*, uint32_t, const void*) {
    return API_ERR(static_cast<UFileTree*>(ctx)->m_log, api::ERR_WRITEPROTECTED);
}

// LoadBitmapPage chooses its source from m_bitmapImage, m_bitmapFs and m_fs in that order, so
// callers set these before the call.
api::status_t UFileTree::InitBitmapFromVolume() {
    if (!m_bitmap) m_bitmap = api::CSpBitmap::New(m_mm, m_log);
    if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    static const api::BitmapIo io{&UFileTree::LoadBitmapPage, &UFileTree::StoreBitmapPage};
    const api::status_t st = m_bitmap->Init(m_clusterCount, 0x10000, &io, this);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::SetBitmap(const void* image, uint64_t type, uint64_t clusterCount, uint32_t clusterSize) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "SetBitmap fstype=0x%lx ClustersPerVolume=0x%x BytesPerCluster=0x%x",
                     static_cast<unsigned long>(type), static_cast<unsigned>(clusterCount), clusterSize);
    if (!image) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The geometry is stored before loading, as the bitmap is sized by m_clusterCount, and it
    // stays in place even if loading fails.
    m_fsType = type;
    m_clusterCount = clusterCount;
    m_clusterSize = clusterSize;
    m_sectorsPerCluster = m_sectorSize ? clusterSize / m_sectorSize : 0;
    m_bitmapImage = static_cast<const uint8_t*>(image);
    // One bit per cluster, rounded up to bytes: 1001 clusters take 126.
    m_bitmapImageBytes = (clusterCount + 7) / 8;
    const api::status_t st = InitBitmapFromVolume();
    // The image is borrowed for this call only. The pointer is dropped on failure too, so that a
    // later load does not read the caller's memory.
    m_bitmapImage = nullptr;
    m_bitmapImageBytes = 0;
    return st;
}

// A given fs replaces m_fs for this load only. Fresh bits from the volume know nothing of earlier
// exclusions, so these are applied again afterwards.
api::status_t UFileTree::ReloadBitmap(VORN::CFileSystem* fs, bool dedup) {
    if (!fs && !m_fs) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_bitmapFs = fs;
    const api::status_t st = InitBitmapFromVolume();
    m_bitmapFs = nullptr;
    if (st != api::OK) return st;
    ExcludeSpecialFiles();
    if (dedup)
        ForEachInfo([&](FileInfo* fi, FileLink* link) {
            if (fi->state & FST_DEDUPED) ClearFileClusters(link);
        });
    return api::OK;
}

// Clears the clusters behind a byte range of a file. A cluster that the range covers only in part
// stays set, except for the last one when the range reaches the end of the data to copy.
void UFileTree::ExcludeFromBmp(uint64_t offset, uint64_t length, FileInfoView& view) {
    if (m_log)
        m_log->Print(api::LOG_D1, 8, "ExcludeFromBmp Offset=0x%llx length=0x%llx", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length));
    if (!m_clusterSize || !m_bitmap) return;
    const uint64_t cs = m_clusterSize, end = offset + length;
    const uint64_t first = (offset + cs - 1) / cs;
    if (first * cs >= end) return; // ends inside the cluster it starts in
    const uint64_t copySize = view.GetCopySize();
    // With 4096-byte clusters, offset 1000 and length 20000 end at 21000. That clears file
    // clusters 1 to 4, and also 5 if the copy size is 21000 or less.
    uint64_t stop = end >= copySize ? (end + cs - 1) / cs : end / cs;
    if (view.validSize && view.info && copySize != view.info->size) stop = std::min(stop, (copySize + cs - 1) / cs);
    // The bound on v keeps the cluster number within the 32 bits that MapVcn takes.
    for (uint64_t v = first; v < stop && v < SPARSE_RUN;) {
        uint32_t left = 0;
        const uint32_t lcn = view.MapVcn(static_cast<uint32_t>(v), &left);
        if (left == SPARSE_RUN) break;
        const uint64_t n = std::min<uint64_t>(left, stop - v);
        // A hole has nothing to clear but still moves v forward.
        if (lcn != SPARSE_RUN) MarkClustersFree(lcn, n);
        v += n;
    }
}

// Clears all files, or only those not selected. The mode is updated even when there is no bitmap
// to change.
void UFileTree::ClearFilesFromBitmap(bool all) {
    if (m_bitmap && m_bitmap->GetBitCount())
        ForEachInfo([&](FileInfo* fi, FileLink* link) {
            if (!fi->IsDir() && (all || !(fi->state & FST_SELECTED))) ClearFileClusters(link);
        });
    m_bitmapMode = all ? 0 : 3;
}

// Clears the files that are not selected but spares those with a FATR_BLOCKID record. The returns
// leave the lambda, so they skip one file and not the rest of the walk.
void UFileTree::ExcludeFilesFromBitmapCold() {
    uint32_t n = 0;
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (fi->IsDir() || (fi->state & FST_SELECTED)) return;
        for (AttrRecord* r = fi->attrs; r; r = r->next)
            if (r->tag == FATR_BLOCKID) return;
        ClearFileClusters(link);
        ++n;
    });
    if (m_log) m_log->Print(api::LOG_T, 6, "ExcludeFilesFromBitmapCold %d", n);
    m_bitmapMode = 3;
}

} // namespace ite
