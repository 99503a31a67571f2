// The check before a shrink moves anything: every extent of the special
// files, of both forks of every file and of every attribute fork is owned
// once, is used in the allocation bitmap, and no used block is owned by
// nothing (bad blocks included: their volume is refused).
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/hfshrink_internal.h"

namespace VORN {

// Proves that block ownership and the allocation bitmap agree, by building a second bitmap of the
// blocks that have an owner. CheckVolume marks the fixed header areas, then walks the system
// forks, the catalog and the attributes, and hands their extents to CheckRecord, directly or
// through CheckFork. CheckRecord refuses a block already owned or not marked used, and the closing
// comparison finds used blocks without an owner. m_limit must be set before, as the count of
// blocks beyond it is the result.
api::status_t CHfsShrink::CheckRecord(const HfsExtentDescriptor* x, CSpBitmap* owned) {
    const uint64_t total = m_fs->m_vh.totalBlocks;
    for (uint32_t i = 0; i < 8 && x[i].blockCount; i++) {
        const uint64_t start = x[i].startBlock, count = x[i].blockCount;
        // The sum is taken in 64 bits and cannot wrap. The range is tested first, so the owned
        // bitmap is not asked about blocks past the volume's end.
        if (start + count > total || !owned->IsFree(start, count)) {
            if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Crosslinked blocks! Run fsck for this volume.");
            if (m_fs->m_log) m_fs->m_log->Print(api::LOG_E, 2, "Crosslinked blocks!");
            return api::ERR_INCONSISTENT;
        }
        if (!m_fs->m_bitmap->IsUsed(start, count)) {
            if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Incorrect bitmap! Run fsck for this volume.");
            if (m_fs->m_log) m_fs->m_log->Print(api::LOG_E, 2, "Incorrect bitmap!");
            return api::ERR_INCONSISTENT;
        }
        // Marked at once, so an overlap shows even within one record: after blocks 100 to 109, an
        // extent starting at 105 is refused.
        owned->MarkUsed(start, count);
        if (m_sink) m_sink->AddPos(&count);
    }
    return api::OK;
}

api::status_t CHfsShrink::CheckFork(const HfsForkData& fork, uint32_t fileId, uint8_t forkType, CSpBitmap* owned) {
    return HfsForEachExtentRecord(m_fs, fork, fileId, forkType,
                                  [&](const HfsExtentDescriptor* x, uint32_t) { return CheckRecord(x, owned); });
}

// On success, beyond receives the used blocks from m_limit on, without the alternate header's
// reserve.
api::status_t CHfsShrink::CheckVolume(uint64_t* beyond) {
    CFileSystemHfs* fs = m_fs;
    const HfsVolumeHeader& vh = fs->m_vh;
    CSpBitmap* owned = api::CMemBased<CSpBitmap>::New(fs->m_memMgr);
    if (!owned) return api::ERR_NOMEMORY;
    // Destroys the bitmap on every return below, early ones included.
    struct Drop {
        CSpBitmap* b;
        ~Drop() { b->Destroy(); }
    } drop{owned};
    owned->SetMsbFirst(true); // compared byte for byte with the allocation file's order
    if (api::status_t st = owned->Init(vh.totalBlocks, 4096, nullptr, nullptr)) return st;
    owned->MarkFree(0, vh.totalBlocks);
    // The boot area and the primary header end at byte 1536: three blocks of 512 bytes, two of
    // 1024, one of 4096. No fork owns them, so they are marked here.
    owned->MarkUsed(0, (1536 + uint64_t(vh.blockSize) - 1) / vh.blockSize);
    owned->MarkUsed(vh.totalBlocks - Reserve(), Reserve());
    if (m_sink) {
        const uint64_t used = fs->m_bitmap->GetUsedCount();
        m_sink->SetTotal(api::MSG_PRINT_PROGRESS, &used, "Checking filesystem...");
    }
    HfsSystemFork systems[5];
    HfsSystemForks(&fs->m_vh, systems);
    for (const auto& s : systems) {
        if (api::status_t st = CheckFork(*s.fork, s.id, HFS_FORK_DATA, owned)) return st;
    }
    m_files = m_folders = 0;
    api::status_t st = HfsForEachLeafRecord(fs->m_catalog, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.dataSize < 2) return api::OK;
        const uint16_t type = api::GetBe16(ref.data);
        if (type == HFS_REC_FOLDER) {
            // The folder's ID is the four bytes at offset 8, hence the minimum of 12.
            if (ref.dataSize >= 12 && api::GetBe32(ref.data + 8) != HFS_ID_ROOT_FOLDER) m_folders++; // the root is no count
            return api::OK;
        }
        if (type != HFS_REC_FILE || ref.dataSize < sizeof(HfsCatalogFile)) return api::OK;
        m_files++;
        HfsCatalogFile file;
        SwapCatalogRecordFromDisk(&file, ref.data, sizeof(file));
        // HFS+ reserves the IDs below 16, so an ordinary file cannot carry one.
        if (file.fileID < 16) return api::ERR_INCONSISTENT;
        api::status_t r = CheckFork(file.dataFork, file.fileID, HFS_FORK_DATA, owned);
        if (!r) r = CheckFork(file.resourceFork, file.fileID, HFS_FORK_RESOURCE, owned);
        return r;
    });
    // Attribute forks belong to their owners like file forks do.
    if (!st) st = HfsForEachLeafRecord(fs->m_attributes, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        HfsExtentDescriptor x[8];
        // Records that yield no extents own no blocks here and are passed over.
        if (!HfsAttributeExtents(ref, x)) return api::OK;
        return CheckRecord(x, owned);
    });
    if (st) return st;
    // Both bitmaps, 512 bytes at a time; the bits past the last block do not count.
    uint8_t a[512], b[512];
    const uint64_t bytes = (uint64_t(vh.totalBlocks) + 7) / 8;
    for (uint64_t at = 0; at < bytes; at += sizeof(a)) {
        const uint64_t n = bytes - at < sizeof(a) ? bytes - at : sizeof(a);
        if ((st = owned->GetBits(a, at, n)) || (st = fs->m_bitmap->GetBits(b, at, n))) return st;
        if (at + n == bytes && (vh.totalBlocks & 7)) {
            // The first block of a byte is its highest bit. With 1001 blocks the last byte holds
            // one valid bit and the mask is 0x80.
            const uint8_t keep = uint8_t(0xFF << (8 - (vh.totalBlocks & 7)));
            a[n - 1] &= keep;
            b[n - 1] &= keep;
        }
        // Owned extents were already found used, so a difference is a used block without an owner,
        // or a header block not marked used.
        if (std::memcmp(a, b, n) != 0) {
            if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Lost blocks! Run fsck for this volume.");
            return api::ERR_INCONSISTENT;
        }
    }
    uint64_t used = 0;
    // The count runs into the reserve at the volume's end, which is taken off: 50 used with a
    // reserve of 1 gives 49.
    if ((st = fs->m_bitmap->GetUsedCountFrom(m_limit, &used))) return st;
    *beyond = used > Reserve() ? used - Reserve() : 0;
    // Reached only after every check passed; the header takes the counts found in the catalog.
    fs->m_vh.fileCount = m_files;
    fs->m_vh.folderCount = m_folders;
    fs->m_headerDirty |= HFS_DIRTY_COUNTS;
    return api::OK;
}

} // namespace VORN
