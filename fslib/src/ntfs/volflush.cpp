// The volume flush: dirty records, the $MFT headers, both bitmaps and the
// $MFTMirr copy, in that order; and emptying $LogFile.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsjournal.h"

namespace VORN {

namespace {

constexpr uint32_t kLogFillPiece = 0x100000;

} // namespace

// Does nothing on an unmounted or read-only volume. The argument type picks the overload:
// Flush(false) below reaches the bool version, which does the volume's own work. A failing step
// does not stop the ones inside the bracket, and the first failure is the one returned.
api::status_t CFileSystemNtfs::Flush(uint32_t) {
    if (!(m_state & NTFS_STATE_MOUNTED) || (m_state & NTFS_STATE_READONLY)) return api::OK;
    (void)BeginUpdate();
    api::status_t st = CFileSystem::Flush(0);
    if (st) st = API_ERR(m_log, st);
    if (api::status_t own = Flush(false)) {
        own = API_ERR(m_log, own);
        if (st == api::OK) st = own;
    }
    // When the outermost EndUpdate fails it leaves the depth raised, so the closing is tried once
    // more. The second result is dropped and the first failure is kept. Inside a caller's open
    // update this only lowers the depth, and the commit waits for the outer end.
    if (api::status_t ended = EndUpdate()) {
        ended = API_ERR(m_log, ended);
        (void)EndUpdate();
        if (st == api::OK) st = ended;
    }
    if (st) return st;
    // The journal goes first so that the device flush after it also covers what the journal has
    // just written.
    if (IsJournalActive() && m_ownJournal)
        if (api::status_t jst = m_ownJournal->Flush()) return API_ERR(m_log, jst);
    if (api::status_t dev = m_device ? m_device->Flush() : api::OK) return API_ERR(m_log, dev);
    return api::OK;
}

// Writes the volume's own structures and returns the first failure after trying the remaining
// steps. EndUpdate passes true to keep the decompression buffers; the public flush passes false to
// free them. A nested call sees the flushing bit and returns at once.
api::status_t CFileSystemNtfs::Flush(bool final) {
    if (m_state & NTFS_STATE_FLUSHING) {
        if (m_log) m_log->Print(api::LOG_I, 0, "Recursive flush!");
        return api::OK;
    }
    m_state |= NTFS_STATE_FLUSHING;
    // Records whose write failed stay listed and the failure is returned.
    api::status_t first = FlushFileRecords();
    if (first) first = API_ERR(m_log, first);
    // These snapshots only feed the log messages. The steps below test the live state again, so
    // bits changed by the saves in between still go out in this flush.
    const bool clustersDirty = m_clusterBitmap && m_clusterBitmap->IsDirty();
    const bool recordsDirty = m_mftBitmap && m_mftBitmap->IsDirty();
    const bool mirrorStale = (m_state & NTFS_STATE_MIRROR_STALE) != 0;
    // Records the first failure and tells whether this step worked, which lets the $MFT saves
    // below depend on each other.
    auto keep = [&](api::status_t st) {
        if (st && first == api::OK) first = API_ERR(m_log, st);
        return st == api::OK;
    };
    if (m_rootFile && m_rootFile->IsDirty()) keep(m_rootFile->Flush(nullptr, 0));
    // The id and security indexes: their failures are the flush's too.
    keep(FlushExtend());

    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    CAttribute* bitmap = m_mftFile ? m_mftFile->GetOtherSlot() : nullptr;
    // 0xB0 is the $BITMAP attribute type. If the slot holds something else, the $MFT bitmap has no
    // storage here and its flush is skipped.
    if (bitmap && bitmap->GetType() != 0xB0) bitmap = nullptr;
    if ((data && data->IsDirty()) || (bitmap && bitmap->IsDirty())) {
        // The $MFT record is written only if both headers were saved; a missing attribute counts
        // as saved.
        bool ok = !data || keep(data->Save(m_mftFile));
        ok = ok && (!bitmap || keep(bitmap->Save(m_mftFile)));
        if (ok) keep(m_mftFile->Flush(nullptr, 0));
    }
    if (m_clusterBitmap && m_clusterBitmap->IsDirty() && m_bitmapData && m_bitmapData->GetHeader()) {
        if (!clustersDirty && m_log) m_log->Print(api::LOG_I, 0, "CFileSystemNtfs::Flush: UsedBitmap is changed while flushing");
        keep(m_clusterBitmap->Flush(&AttrBitmapStorage, m_bitmapData));
    }
    if (m_mftBitmap && m_mftBitmap->IsDirty() && bitmap) {
        if (!recordsDirty && m_log) m_log->Print(api::LOG_I, 0, "CFileSystemNtfs::Flush: MFTBitmap is changed while flushing");
        keep(m_mftBitmap->Flush(&AttrBitmapStorage, bitmap));
    }
    // The mirror comes last because it copies $MFT records from disk, so the writes above must
    // have happened already.
    if (m_state & NTFS_STATE_MIRROR_STALE) {
        if (!mirrorStale && m_log) m_log->Print(api::LOG_I, 0, "CFileSystemNtfs::Flush: flush causes MFTCopy updating");
        keep(UpdateMftMirror());
    }
    if (!final) {
        for (uint8_t** buffer : {&m_frameCache.compressedBuffer, &m_frameCache.frameBuffer}) {
            if (*buffer) m_memMgr->Free(*buffer);
            *buffer = nullptr;
        }
        m_frameCache.compressedSize = m_frameCache.frameSize = 0;
        // The frame number and key are reset along with the buffers, or the cache would still
        // describe a frame whose memory is gone.
        m_frameCache.frame = 0xFFFFFFFF;
        m_frameCache.key = 0;
        if (m_lznt1Workspace) m_memMgr->Free(m_lznt1Workspace);
        m_lznt1Workspace = nullptr;
        m_lznt1Engine = 0;
    }
    if (first == api::OK) m_changesPending = 0;
    // Cleared after a failure too; otherwise later flushes would be taken for recursive ones and
    // do nothing.
    m_state &= ~NTFS_STATE_FLUSHING;
    return first;
}

api::status_t CFileSystemNtfs::UpdateMftMirror() {
    if (!(m_state & NTFS_STATE_MIRROR_STALE)) return api::OK;
    // Cleared before the copy, so a mark set while it runs survives. The failure paths set it
    // again.
    m_state &= ~NTFS_STATE_MIRROR_STALE;
    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    if (!data || !data->GetHeader() || !m_mirrorData || !m_mirrorData->GetHeader()) {
        m_state |= NTFS_STATE_MIRROR_STALE;
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    const uint64_t size = uint64_t{m_mirrorRecords} * m_recordSize;
    if (size == 0) return api::OK;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(size, 0));
    if (!buffer) {
        m_state |= NTFS_STATE_MIRROR_STALE;
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // Raw bytes: the records as they lie on disk, protection included.
    const uint64_t at = 0;
    api::status_t st = data->ReadWriteClusters(&at, buffer, size, false);
    if (st == api::OK) st = m_mirrorData->ReadWriteClusters(&at, buffer, size, true);
    m_memMgr->Free(buffer);
    if (st) {
        // Still stale: the next flush tries again.
        m_state |= NTFS_STATE_MIRROR_STALE;
        return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t CFileSystemNtfs::ResetLogFile(CFileRecord* logFile) {
    if (m_log) m_log->Print(api::LOG_T, 0, "Reseting $LogFile");
    api::status_t st = api::OK;
    CFileRecord* r = logFile;
    // Without a record from the caller, $LogFile is taken as record 2, and only that own hold is
    // released at the end.
    if (!r && !(r = TakeRecord(2, &st))) return st;
    CAttribute* data = nullptr;
    st = r->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
    if (st == api::OK && (!data->GetHeader() || data->IsResident())) st = api::ERR_INCONSISTENT;
    if (st == api::OK) {
        // The first piece, where our journal's header lies, goes last: a stop
        // half-way leaves that header (its journal empty) or an emptied log,
        // never an emptied start before pages that still hold old records.
        const uint64_t size = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
        // For a 4 MiB log, bytes 1 MiB to 4 MiB are filled first and the first 1 MiB afterwards. A
        // log of 1 MiB or less needs just the second fill. If the first fill fails, the head is
        // left alone.
        const uint64_t head = size < kLogFillPiece ? size : kLogFillPiece;
        if (size > head) st = data->FillRange(head, size - head, 0xFF, kLogFillPiece);
        if (st == api::OK) st = data->FillRange(0, head, 0xFF, kLogFillPiece);
    }
    if (!logFile) r->Release();
    return st ? API_ERR(m_log, st) : api::OK;
}

} // namespace VORN
