// Moving the journal below the allocation search limit: its info block is
// copied, its area is taken anew (the contents are not copied) and marked
// for initialisation, so that the next open starts an empty journal there.
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "hfsplus/hfshrink_internal.h"

namespace VORN {

// Reads the whole info block into fs->m_block and decodes the big-endian flags at 0, offset at 36
// and size at 44, both in bytes. The raw block stays in that buffer, which RelocateJournal patches
// and writes back.
api::status_t CHfsShrink::ReadJournalInfo(uint64_t* offset, uint64_t* size, uint32_t* flags) {
    CFileSystemHfs* fs = m_fs;
    const uint64_t at = uint64_t(fs->m_vh.journalInfoBlock) * fs->m_vh.blockSize;
    if (api::status_t st = fs->BlockIo(&at, fs->m_vh.blockSize, fs->m_block, HFS_IO_READ)) return st;
    *flags = api::GetBe32(fs->m_block);
    *offset = api::GetBe64(fs->m_block + 36);
    *size = api::GetBe64(fs->m_block + 44);
    return api::OK;
}

// Two independent steps in one transaction: the info block moves if it lies at or above the limit,
// then the journal area if it ends beyond it. A volume without the journaled attribute is left
// alone.
api::status_t CHfsShrink::RelocateJournal() {
    CFileSystemHfs* fs = m_fs;
    HfsVolumeHeader& vh = fs->m_vh;
    if (!(vh.attributes & HFS_ATTR_JOURNALED)) return api::OK;
    const bool active = fs->JournalActive();
    if (active) {
        if (api::status_t st = fs->m_jnl->Flush()) return st;
    }
    // The info block and the journal are written around the journal itself.
    auto writeBlock = [&](uint32_t block) {
        // Writes whatever fs->m_block holds, so callers fill that buffer first. The journal is
        // switched on again even when the write fails.
        const uint64_t at = uint64_t(block) * vh.blockSize;
        if (active) fs->m_jnl->SetActive(false);
        const api::status_t st = fs->BlockIo(&at, vh.blockSize, fs->m_block, HFS_IO_WRITE);
        if (active) fs->m_jnl->SetActive(true);
        return st;
    };
    // UTF-16 units without a terminator, hence the explicit lengths 19 and 8 in the lookups.
    static const uint16_t kInfoName[] = {'.', 'j', 'o', 'u', 'r', 'n', 'a', 'l', '_', 'i', 'n', 'f', 'o',
                                         '_', 'b', 'l', 'o', 'c', 'k'};
    static const uint16_t kJournalName[] = {'.', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
    fs->BeginTransaction();
    api::status_t st = api::OK;
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    if (vh.journalInfoBlock >= m_limit) {
        st = fs->LookupName(HFS_ID_ROOT_FOLDER, api::ENC_UTF16, kInfoName, 19, &rec, &key);
        // The code below rewrites rec.file, which is meaningful only for a file record.
        if (!st && rec.recordType != HFS_REC_FILE) st = api::ERR_INCONSISTENT;
        uint32_t ns = 0, nl = 0;
        if (!st) st = fs->m_alloc->AllocateRun(0, 1, &ns, &nl, HFS_ALLOC_CONTIGUOUS);
        const uint32_t old = vh.journalInfoBlock;
        if (!st) {
            const uint64_t at = uint64_t(old) * vh.blockSize;
            st = fs->BlockIo(&at, vh.blockSize, fs->m_block, HFS_IO_READ);
            if (!st) st = writeBlock(ns);
            if (st) fs->m_bitmap->MarkFree(ns, 1);
        }
        if (!st) {
            std::memset(rec.file.dataFork.extents, 0, sizeof(rec.file.dataFork.extents));
            rec.file.dataFork.extents[0] = {ns, 1};
            st = fs->WriteCatalogRecord(&key, &rec);
        }
        if (!st) {
            vh.journalInfoBlock = ns;
            fs->m_headerDirty |= 0xFFFE;
            // The old block is at or above the limit, so with an active journal GiveUp marks it
            // free at once instead of holding it.
            st = GiveUp(old, 1);
        }
    }
    uint64_t offset = 0, size = 0;
    uint32_t flags = 0;
    if (!st) st = ReadJournalInfo(&offset, &size, &flags);
    // The start rounds down and the length up: with 4096-byte blocks, a size of 10000 gives 3
    // blocks. After an error both are 0 and the move is skipped.
    const uint64_t start = offset / vh.blockSize, blocks = (size + vh.blockSize - 1) / vh.blockSize;
    // A journal ending exactly at the limit stays: start 990 with 10 blocks fits a limit of 1000.
    if (!st && (flags & 3) == HFS_JNL_INFO_IN_FS && blocks && start + blocks > m_limit) {
        if (blocks > 0xFFFFFFFFu || start + blocks > vh.totalBlocks) st = api::ERR_INCONSISTENT;
        if (!st) st = fs->LookupName(HFS_ID_ROOT_FOLDER, api::ENC_UTF16, kJournalName, 8, &rec, &key);
        if (!st && rec.recordType != HFS_REC_FILE) st = api::ERR_INCONSISTENT;
        uint32_t ns = 0, nl = 0;
        // The info block holds a single offset and size, so the area must be one run.
        if (!st) st = fs->m_alloc->AllocateRun(0, uint32_t(blocks), &ns, &nl, HFS_ALLOC_CONTIGUOUS);
        if (!st) {
            // Relies on fs->m_block still holding the info block; only offset and flags change,
            // the size is kept.
            api::PutBe64(fs->m_block + 36, uint64_t(ns) * vh.blockSize);
            api::PutBe32(fs->m_block, flags | HFS_JNL_INFO_NEEDS_INIT);
            st = writeBlock(vh.journalInfoBlock);
            // This write bypassed the journal, so both fields are restored by hand; the second
            // write's status is dropped to keep the first error.
            if (st) {
                // The old info block goes back as it was.
                api::PutBe64(fs->m_block + 36, offset);
                api::PutBe32(fs->m_block, flags);
                (void)writeBlock(vh.journalInfoBlock);
                fs->m_bitmap->MarkFree(ns, nl);
            }
        }
        if (!st) {
            std::memset(rec.file.dataFork.extents, 0, sizeof(rec.file.dataFork.extents));
            rec.file.dataFork.extents[0] = {ns, uint32_t(blocks)};
            st = fs->WriteCatalogRecord(&key, &rec);
            // The info block names the new area already: the old goes once
            // the record names it too.
            if (!st) st = GiveUp(uint32_t(start), uint32_t(blocks));
        }
        // Counts the whole journal, even if only its tail was beyond the limit.
        const uint64_t step = blocks;
        m_moved += step;
        if (!st && m_sink) m_sink->AddPos(&step);
    }
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    // The transaction is flushed through the old journal before it closes; only then is the
    // journal reopened from the current info block. This happens even when nothing moved.
    if (!st && active) {
        st = fs->m_jnl->Flush();
        if (!st) {
            fs->m_jnl->Close();
            fs->m_jnl->SetGeometry(fs->m_volumeSize, vh.blockSize, vh.journalInfoBlock);
            st = fs->m_jnl->Open();
            if (!st) st = fs->m_jnl->Start();
            if (!st) fs->m_jnl->SetActive(true);
        }
    }
    return st;
}

} // namespace VORN
