// The memory-limited count of the allocation bitmap: the computed bitmap
// keeps only as many fragments as the limit allows, the range it can vouch
// for is compared, and every fork is walked again for the next range.
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

void CCheckHfs::KeepWithinLimit() {
    if (m_volBitmap != m_sparse) return;
    const uint64_t dropped = m_sparse->DropFragments(m_memoryLimit);
    if (dropped && dropped < m_rangeEnd) m_rangeEnd = uint32_t(dropped);
}

void CCheckHfs::MarkBadBlocks() {
    for (uint32_t i = 0; i < m_badRuns.GetCount(); i++) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        m_badRuns.GetRun(i, &vcn, &lcn, &length);
        if (lcn == CRunList::SPARSE_LCN || lcn >= m_vh.totalBlocks) continue;
        uint64_t first = lcn, last = uint64_t(lcn) + length;
        if (last > m_vh.totalBlocks) last = m_vh.totalBlocks;
        if (first < m_rangeFirst) first = m_rangeFirst;
        if (last > m_rangeEnd) last = m_rangeEnd;
        if (first < last) MarkRunUsed(uint32_t(first), uint32_t(last - first));
    }
}

// Marks the blocks of every fork of the range: system files, catalog files
// with their overflow records, attribute forks. Nothing else is checked.
api::status_t CCheckHfs::WalkForBlocks() {
    const struct {
        uint32_t id;
        const HfsForkData* fork;
    } systems[] = {{HFS_ID_EXTENTS, &m_vh.extentsFile},
                   {HFS_ID_CATALOG, &m_vh.catalogFile},
                   {HFS_ID_ATTRIBUTES, &m_vh.attributesFile},
                   {HFS_ID_ALLOCATION, &m_vh.allocationFile},
                   {HFS_ID_STARTUP, &m_vh.startupFile}};
    for (const auto& s : systems) {
        if (api::status_t st = CheckFork(s.fork, nullptr, s.id, nullptr)) return st;
    }
    MarkBadBlocks();
    for (CTreeHfs* tree : {m_catalog, m_attributes}) {
        const HfsLeafCallback callback = tree == m_catalog ? &OnCatalogRecord : &OnAttributeRecord;
        if (api::status_t st = HfsForEachLeafRecord(tree, m_sink, [this, callback](const HfsRecordRef& ref) {
                int32_t status = 0;
                return callback(this, ref.record, ref.keySize, ref.data, ref.dataSize, &status);
            }))
            return st;
    }
    return api::OK;
}

api::status_t CCheckHfs::BitmapCycles() {
    const uint32_t errors = m_errors;
    uint32_t differences = 0;
    m_firstWalkExtents = m_extentsMarked;
    for (;;) {
        m_errors = 0;
        if (api::status_t st = CheckBitmap(m_repair)) return st;
        if (m_errors) differences = m_errors;
        m_errors = errors;
        if (m_rangeEnd >= m_vh.totalBlocks) break;
        const uint64_t total = m_firstWalkExtents;
        if (m_sink) m_sink->SetTotal(1, &total, "Check range [%x %x)", m_rangeEnd, m_vh.totalBlocks);
        if (api::status_t st = m_sparse->Init(m_vh.totalBlocks, 4096, nullptr, nullptr)) return st;
        const uint32_t tail = m_geometry.altReserve ? m_geometry.altReserve : 1;
        m_rangeFirst = m_rangeEnd;
        m_rangeEnd = m_vh.totalBlocks;
        if (tail < m_vh.totalBlocks) MarkRunUsed(m_vh.totalBlocks - tail, tail);
        m_cycles++;
        m_extentsMarked = 0;
        if (api::status_t st = WalkForBlocks()) return st;
    }
    // The disk's bitmap, corrected range by range, serves the rest of the pass.
    if (!m_bitmapLoaded) {
        if (api::status_t st = LoadBitmap(true)) return st;
        m_bitmapLoaded = true;
    }
    m_volBitmap = m_bitmap;
    m_expected.freeBlocks = uint32_t(m_volBitmap->GetFreeCount());
    if (differences) SetErrors(differences);
    return api::OK;
}

} // namespace VORN
