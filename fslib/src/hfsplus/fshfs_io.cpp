// The HFS+ volume's block level: block I/O through the journal, the header
// writes, the bitmap over the allocation file, transactions and the fork
// operations the trees and files go through.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"

namespace VORN {

// --- block I/O ------------------------------------------------------------------------------------

api::status_t CFileSystemHfs::BlockIo(const uint64_t* offset, uint32_t length, void* buffer, uint32_t op) {
    if ((*offset | length) & 511) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (op != HFS_IO_READ && op != HFS_IO_WRITE) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_badRuns.GetCount() && length) {
        const uint32_t shift = m_geometry.blockShift;
        const uint64_t first = *offset >> shift, last = (*offset + length - 1) >> shift;
        for (uint64_t b = first; b <= last; b++) {
            uint32_t lcn = 0, left = 0;
            if (b <= 0xFFFFFFFFu && m_badRuns.Lookup(uint32_t(b), &lcn, &left, nullptr, nullptr) &&
                lcn != CRunList::SPARSE_LCN)
                return API_ERR(m_log, api::ERR_READ);
        }
    }
    if (op == HFS_IO_READ) {
        if (JournalActive()) {
            const uint64_t sector = *offset >> 9;
            return m_jnl->ReadBlock(&sector, buffer, length >> 9);
        }
        return m_device->ReadBytes(offset, buffer, length, 0);
    }
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    m_written = true;
    if (JournalActive() && (m_depth > 0 || m_jnl->currentCount() > 0)) {
        const uint64_t sector = *offset >> 9;
        return m_jnl->AddBlock(&sector, buffer, length >> 9);
    }
    m_vh.writeCount++;
    return m_device->WriteBytes(offset, buffer, length, 0);
}

api::status_t CFileSystemHfs::MetadataIo(void* context, uint64_t offset, void* buffer, uint64_t length, bool write) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    const bool journaled =
        fs->JournalActive() && (!write || fs->m_depth > 0 || fs->m_jnl->currentCount() > 0);
    if (!journaled)
        return write ? fs->m_device->WriteBytes(&offset, buffer, length, 0)
                     : fs->m_device->ReadBytes(&offset, buffer, length, 0);
    // The journal holds whole blocks: a part of one is read through it,
    // patched and added back.
    const uint32_t bs = fs->m_vh.blockSize;
    auto* p = static_cast<uint8_t*>(buffer);
    uint8_t* part = nullptr;
    api::status_t st = api::OK;
    while (length && !st) {
        const uint32_t in = uint32_t(offset % bs);
        const uint64_t n = length < bs - in ? length : bs - in;
        const uint64_t sector = (offset - in) >> 9;
        if (in == 0 && n == bs) {
            st = write ? fs->m_jnl->AddBlock(&sector, p, bs >> 9) : fs->m_jnl->ReadBlock(&sector, p, bs >> 9);
        } else {
            if (!part) part = static_cast<uint8_t*>(fs->m_memMgr->Alloc(bs, 0));
            st = part ? fs->m_jnl->ReadBlock(&sector, part, bs >> 9) : api::ERR_NOMEMORY;
            if (!st && write) {
                std::memcpy(part + in, p, size_t(n));
                st = fs->m_jnl->AddBlock(&sector, part, bs >> 9);
            } else if (!st) {
                std::memcpy(p, part + in, size_t(n));
            }
        }
        offset += n;
        p += n;
        length -= n;
    }
    if (part) fs->m_memMgr->Free(part);
    return st ? API_ERR(fs->m_log, st) : api::OK;
}

api::status_t CFileSystemHfs::AltHeaderIo(void* buffer, bool write) {
    const uint64_t size = m_volumeSize ? m_volumeSize : m_device->GetSize();
    if (size < 2048) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = size - 1024;
    const api::status_t st = write ? m_device->WriteBytes(&at, buffer, 512, 0) : m_device->ReadBytes(&at, buffer, 512, 0);
    if (st && m_log)
        m_log->Print(api::LOG_W, 0, "Can't %s alternative volume header at 0x%llx", write ? "write" : "read",
                     static_cast<unsigned long long>(at));
    return st;
}

api::status_t CFileSystemHfs::SettleDirectData(bool frees) {
    if (JournalActive() || !m_device) return api::OK;
    const bool waiting = frees && m_alloc && m_alloc->HasFreesAfterFlush();
    if (!m_directUnflushed && !waiting) return api::OK;
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    m_directUnflushed = false;
    if (m_alloc) m_alloc->ReleaseAfterFlush();
    return api::OK;
}

api::status_t CFileSystemHfs::WriteHeaders() {
    if (!m_block || !(m_headerDirty & (HFS_DIRTY_PRIMARY | HFS_DIRTY_ALTERNATE))) return api::OK;
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    // The header names the special files' forks, which a move may have copied.
    if (api::status_t st = SettleDirectData(false)) return st;
    if (m_headerDirty & HFS_DIRTY_PRIMARY) {
        if (m_time) m_vh.modifyDate = HfsTimeToDate(m_time->GetTime());
    }
    // The alternate first: a torn write then still leaves the primary whole.
    bool altFailed = false;
    if (m_headerDirty & HFS_DIRTY_ALTERNATE) {
        uint8_t raw[512];
        SwapVolumeHeader(raw, &m_vh);
        const uint64_t size = m_volumeSize ? m_volumeSize : m_device->GetSize();
        const uint64_t sector = size >= 2048 ? (size - 1024) >> 9 : 0;
        if (JournalActive() && (m_depth > 0 || m_jnl->currentCount() > 0) && sector &&
            sector == m_jnl->alternateSector()) {
            // Inside a transaction it goes with the primary: alone it would
            // describe trees that a power cut leaves uncommitted.
            if (api::status_t st = m_jnl->AddBlock(&sector, raw, 1)) return API_ERR(m_log, st);
        } else {
            // A failure here only logs; the next flush tries again, so the
            // copy does not keep a state the primary has left.
            if (AltHeaderIo(raw, true) != api::OK) altFailed = true;
        }
        if (!altFailed) m_headerDirty &= ~HFS_DIRTY_ALTERNATE;
    }
    if (m_headerDirty & HFS_DIRTY_PRIMARY) {
        // The whole block goes: the header at its offset, zeros around it.
        std::memset(m_block, 0, m_vh.blockSize);
        SwapVolumeHeader(m_block + m_geometry.headerOffset, &m_vh);
        const uint64_t at = uint64_t(m_geometry.headerBlock) << m_geometry.blockShift;
        if (api::status_t st = BlockIo(&at, m_vh.blockSize, m_block, HFS_IO_WRITE)) return st;
        m_headerDirty &= ~HFS_DIRTY_PRIMARY;
    }
    return api::OK;
}

// --- bitmap ---------------------------------------------------------------------------------------

api::status_t CFileSystemHfs::ReadBitmapBytes(void* context, uint64_t* offset, uint32_t length, void* buffer) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    uint32_t done = 0;
    const api::status_t st = fs->m_forks->ForkIo(&fs->m_allocRuns, &fs->m_vh.allocationFile, HFS_FORK_DATA,
                                                 HFS_ID_ALLOCATION, *offset, buffer, length, &done, false);
    if (st) {
        if (!fs->m_bitmapReadStatus) fs->m_bitmapReadStatus = st;
        return st;
    }
    // Past the allocation file's end every block counts as used.
    if (done < length) std::memset(static_cast<uint8_t*>(buffer) + done, 0xFF, length - done);
    return api::OK;
}

api::status_t CFileSystemHfs::WriteBitmapBytes(void* context, uint64_t* offset, uint32_t length, void* buffer) {
    auto* fs = static_cast<CFileSystemHfs*>(context);
    if (fs->m_readOnly) return API_ERR(fs->m_log, api::ERR_WRITEPROTECTED);
    uint32_t done = 0;
    fs->m_written = true;
    return fs->m_forks->ForkIo(&fs->m_allocRuns, &fs->m_vh.allocationFile, HFS_FORK_DATA, HFS_ID_ALLOCATION,
                               *offset, buffer, length, &done, true);
}

api::status_t CFileSystemHfs::LoadBitmap(bool noZone) {
    if (!m_bitmap || !m_alloc) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_bitmap->SetMsbFirst(true);
    m_bitmap->SetChangeCallback(&CHfsAllocator::OnBitmapCountChange, m_alloc);
    m_alloc->SetTrustHeaderFree(m_trustHeaderFree);
    // A read-only mount reads the bits too: free counts and bit queries then
    // answer what is on the disk; the writer refuses.
    const BitmapIo io{&ReadBitmapBytes, &WriteBitmapBytes};
    m_bitmapReadStatus = api::OK;
    const api::status_t st = m_bitmap->Init(m_vh.totalBlocks, m_vh.blockSize, &io, this);
    if (st != api::OK && st != m_bitmapReadStatus) return st;
    m_alloc->SetZoneDisabled(noZone || (m_stateWord & HFS_SW_NO_ZONE));
    // The bitmap counts the windows it could not read as used: a checker
    // would take its free count for damage and a writer would store it.
    // (Only a read-only mount may go on: its files stay readable.)
    if (st != api::OK) return API_ERR_FMT(m_log, st, "allocation bitmap not read");
    if (noZone || (m_stateWord & HFS_SW_NO_ZONE)) return api::OK;
    return m_alloc->SetupZone();
}

void CFileSystemHfs::DiscardBlocks(uint32_t first, uint32_t count) {
    if ((m_stateWord & HFS_SW_NO_DISCARD) || !count) return;
    // Blocks freed under the journal: a power cut before the commit brings
    // their owner back, and with it their data.
    if (m_depth > 0 && JournalActive()) return;
    const uint64_t offset = uint64_t(first) << m_geometry.blockShift;
    const uint64_t length = uint64_t(count) << m_geometry.blockShift;
    if (m_device->Discard(&offset, &length, 0) == api::ERR_NOTSUPPORTED) m_stateWord |= HFS_SW_NO_DISCARD;
}

// --- transactions ---------------------------------------------------------------------------------

void CFileSystemHfs::BeginTransaction() {
    // The journal follows the outermost transaction only.
    if (m_depth == 0 && JournalActive()) {
        m_jnl->BeginTransaction();
        if (m_alloc) m_alloc->HoldFrees(true);
    }
    m_depth++;
}

api::status_t CFileSystemHfs::EndTransaction() {
    if (m_depth == 1) {
        api::status_t st = WriteMetadata();
        if (!st && JournalActive()) st = m_jnl->EndTransaction();
        if (st) {
            // Aborted here, as not every caller aborts on a failed end: a
            // transaction left open would take in every later one, and none
            // of them would be written or committed.
            AbortTransaction();
            return st;
        }
        if (m_alloc) m_alloc->HoldFrees(false);
    }
    if (m_depth > 0) m_depth--;
    return api::OK;
}

void CFileSystemHfs::AbortTransaction() {
    if (m_depth == 1 && JournalActive()) {
        if (m_log) m_log->Print(api::LOG_T, 0, "**** AbortTransaction");
        // What the transaction changed in memory stays there (records,
        // nodes, the bitmap, grown trees and counts; the header keeps its
        // marks) and the next transaction writes it. Blocks already in the
        // journal belong to that state too: their nodes and bitmap windows
        // count as written, so they are carried into the next transaction
        // rather than dropped.
        m_jnl->CarryTransaction();
    }
    // Blocks held so far stay held: the next commit frees them.
    if (m_depth == 1 && m_alloc) m_alloc->HoldFrees(false);
    if (m_depth > 0) m_depth--;
}

// --- forks ----------------------------------------------------------------------------------------

api::status_t CFileSystemHfs::ResizeFork(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                                         uint64_t* newSize, uint32_t mode, uint32_t* kept) {
    if (!m_forks) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    BeginTransaction();
    const api::status_t st = m_forks->ResizeFork(runs, fork, forkType, fileId, newSize, mode, kept);
    if (st) {
        AbortTransaction();
        return st;
    }
    return EndTransaction();
}

api::status_t CFileSystemHfs::ReleaseForks(HfsCatalogFile* record) {
    if (!record) return API_ERR(m_log, api::ERR_INVALIDARG);
    const struct {
        HfsForkData* fork;
        uint8_t type;
    } forks[2] = {{&record->dataFork, HFS_FORK_DATA}, {&record->resourceFork, HFS_FORK_RESOURCE}};
    for (const auto& f : forks) {
        if (!f.fork->totalBlocks) continue;
        CRunList runs(m_memMgr, CRunList::NO_LIMIT);
        uint64_t size = uint64_t(f.fork->totalBlocks) * m_vh.blockSize;
        while (size) {
            uint64_t target = 0;
            if (JournalActive() && size > HFS_TRANSACTION_STEP)
                target = (size - HFS_TRANSACTION_STEP) & ~uint64_t(m_vh.blockSize - 1);
            uint64_t next = target;
            if (api::status_t st = ResizeFork(&runs, f.fork, f.type, record->fileID, &next, HFS_RESIZE_FREE, nullptr))
                return st;
            size = target;
        }
    }
    return api::OK;
}

// --- what the trees need --------------------------------------------------------------------------

const HfsForkData* CFileSystemHfs::GetTreeFork(uint32_t fileId) { return m_forks ? m_forks->SpecialFork(fileId) : nullptr; }

api::status_t CFileSystemHfs::TreeForkIo(uint32_t fileId, CRunList* runs, bool write, uint64_t offset,
                                         void* buffer, uint32_t length, uint32_t* done) {
    if (write && m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (write) {
        m_written = true;
        if (api::status_t st = SettleDirectData(false)) return st;
    }
    return m_forks->ForkIo(runs, nullptr, HFS_FORK_DATA, fileId, offset, buffer, length, done, write);
}

api::status_t CFileSystemHfs::TreeFillFork(uint32_t fileId, CRunList* runs, uint64_t offset, uint64_t length) {
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    return m_forks->FillFork(runs, nullptr, HFS_FORK_DATA, fileId, offset, length, 0, 0);
}

api::status_t CFileSystemHfs::TreeResizeFork(uint32_t fileId, CRunList* runs, uint64_t newSize, uint32_t clump) {
    HfsForkData* fork = m_forks->SpecialFork(fileId);
    if (!fork) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A refused growth leaves the clump as both headers have it.
    const uint32_t oldClump = fork->clumpSize;
    if (clump != HFS_TREE_NO_CLUMP) fork->clumpSize = clump;
    const api::status_t st = ResizeFork(runs, nullptr, HFS_FORK_DATA, fileId, &newSize, HFS_RESIZE_FREE, nullptr);
    if (st) fork->clumpSize = oldClump;
    return st;
}

bool CFileSystemHfs::SuspendTreeJournal() {
    if (!JournalActive()) return false;
    // A journal that cannot be written out stays in the way: the writes meant
    // to pass it are refused by it instead of landing under a header that
    // may still name a transaction to replay.
    if (m_jnl->Flush()) return false;
    m_jnl->SetActive(false);
    return true;
}

void CFileSystemHfs::ResumeTreeJournal(bool wasOn) {
    if (wasOn && m_jnl) m_jnl->SetActive(true);
}

} // namespace VORN
