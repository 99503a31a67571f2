// The byte and record I/O path of the volume: bad-cluster refusal, dropped
// writes while loading, record placement through the $MFT runs, and the
// update-sequence protection of multi-sector structures.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsjournal.h"
#include "fslib/ntfslog.h"

namespace VORN {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBaadSignature = 0x44414142; // "BAAD"

} // namespace

// Moves bytes between the buffer and the volume, through the journal when one is active. A request
// that touches a cluster mapped in the bad-cluster data is refused with ERR_READ, writes included.
api::status_t CFileSystemNtfs::ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) {
    if (!m_device || !offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A length of 0 skips the check, as length - 1 would wrap. With a cluster shift of 12, offset
    // 8000 and length 5000 touch clusters 1 to 3, so count is 3.
    if (m_badClusters && m_badData && m_badData->GetRunList() && length && m_clusterSize) {
        const uint64_t first = *offset >> m_clusterShift, last = (*offset + length - 1) >> m_clusterShift;
        const uint64_t count = last - first + 1;
        if (first <= 0xFFFFFFFFull &&
            m_badData->VcnToLcn(static_cast<uint32_t>(first),
                                static_cast<uint32_t>(count > 0xFFFFFFFFull - first ? 0xFFFFFFFFull - first : count),
                                nullptr))
            return API_ERR(m_log, api::ERR_READ);
    }
    api::status_t st;
    if (mode != NTFS_IO_READ) {
        // A dropped write still reports success, and this comes before the mode check, so the
        // caller cannot tell that nothing was written.
        if (m_state & NTFS_STATE_DROP_WRITES) return api::OK;
        if (mode != NTFS_IO_WRITE) return API_ERR(m_log, api::ERR_INVALIDARG);
        // The journal call takes a 32-bit length, so a write of 4 GB or more is refused here
        // rather than cut.
        if (IsJournalActive() && m_ownJournal)
            st = length >> 32 ? api::ERR_NOTRECOGNIZED
                              : m_ownJournal->WriteBlock(*offset, buffer, static_cast<uint32_t>(length));
        else st = m_device->WriteBytes(offset, buffer, length, buffer ? 0 : 0x80000000u);
    } else {
        if (!buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (IsJournalActive() && m_ownJournal && !(length >> 32))
            st = m_ownJournal->Read(*offset, buffer, static_cast<uint32_t>(length));
        else st = m_device->ReadBytes(offset, buffer, length, 0);
    }
    return st ? API_ERR(m_log, st) : api::OK;
}

// Finds the record's pieces on the volume, then writes or reads them in order. A write protects
// the buffer for the transfer; a read checks the protection and removes it. OK from a read does
// not prove a usable header, since several cases at the end return it for an unusable one.
api::status_t CFileSystemNtfs::ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) {
    const uint32_t size = m_recordSize;
    if (!buffer || size < kSector) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t recordOffset = uint64_t{number} << m_recordShift;
    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    CRunList* runs = data && !data->IsResident() ? data->GetRunList() : nullptr;
    if (runs && runs->GetCount() == 0) runs = nullptr;

    // Where the record lies: one piece at the boot's $MFT cluster, or the
    // pieces of the runs it spans (each ending at its run's end).
    struct Piece {
        uint64_t at;
        uint32_t length;
    };
    Piece one{};
    Piece* pieces = &one;
    uint32_t pieceCount = 0;
    bool direct = !runs;
    if (runs && number < 4) {
        // The first records sit at the boot's cluster when the first run holds them.
        uint32_t lcn = 0, left = 0;
        direct = runs->Lookup(0, &lcn, &left, nullptr, nullptr) &&
                 (uint64_t{left} << m_clusterShift) >= recordOffset + size;
    }
    // While $MFT is being moved the boot's cluster is not used, so the runs must give the place.
    if (direct && (m_state & NTFS_STATE_MOVING_MFT)) {
        if (!runs) return API_ERR(m_log, api::ERR_INCONSISTENT);
        direct = false;
    }
    if (direct) {
        one.at = (uint64_t{m_mftLcn} << m_clusterShift) + recordOffset;
        one.length = size;
        pieceCount = 1;
    } else {
        // A record of 4096 bytes on 1024-byte clusters has at most 4 pieces; with clusters as
        // large as the record or larger it has 1.
        const uint32_t capacity = size / m_clusterSize > 1 ? size / m_clusterSize : 1;
        for (uint32_t done = 0; done < size;) {
            const uint64_t pos = recordOffset + done;
            const uint64_t vcn64 = pos >> m_clusterShift;
            uint32_t lcn = 0, left = 0;
            if (vcn64 > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INCONSISTENT);
            const uint32_t vcn = static_cast<uint32_t>(vcn64);
            if (!runs->Lookup(vcn, &lcn, &left, nullptr, nullptr) || left == 0) {
                const api::status_t st = data->LoadRuns(runs, vcn, &lcn, &left, nullptr);
                if (st || left == 0) {
                    if (pieces != &one) m_memMgr->Free(pieces);
                    return API_ERR(m_log, st ? st : api::ERR_INCONSISTENT);
                }
            }
            // A hole has no cluster to hold a record, and the capacity test keeps the array from
            // overflowing.
            if (lcn == CRunList::SPARSE_LCN || pieceCount >= capacity) {
                if (pieces != &one) m_memMgr->Free(pieces);
                return API_ERR(m_log, api::ERR_INCONSISTENT);
            }
            const uint32_t inCluster = static_cast<uint32_t>(pos & m_clusterMask);
            uint64_t length = (uint64_t{left} << m_clusterShift) - inCluster;
            if (length > size - done) length = size - done;
            // The array is allocated at the second piece, so a record within one run needs no
            // memory. Pieces differs from &one exactly when there is something to free.
            if (pieceCount == 1 && pieces == &one) {
                pieces = static_cast<Piece*>(m_memMgr->Alloc(sizeof(Piece) * capacity, 0));
                if (!pieces) return API_ERR(m_log, api::ERR_NOMEMORY);
                pieces[0] = one;
            }
            pieces[pieceCount++] = {(uint64_t{lcn} << m_clusterShift) + inCluster, static_cast<uint32_t>(length)};
            done += static_cast<uint32_t>(length);
        }
    }
    auto freePieces = [&] {
        if (pieces != &one) m_memMgr->Free(pieces);
    };

    const uint32_t sectors = size / kSector;
    // The array at the offset stored in byte 4 needs a 2-byte entry per sector plus the sequence
    // number itself: 6 bytes for a 1024-byte record.
    const bool usable = !(NtfsGet16(buffer + 4) & 1) && NtfsGet16(buffer + 4) + 2ull * sectors + 2 <= size;
    if (mode == NTFS_IO_WRITE) {
        if (number < m_mirrorRecords) m_state |= NTFS_STATE_MIRROR_STALE;
        // Writing past the records in use can first grow the $MFT sizes. With a record shift of
        // 10, record 40 needs 41984 bytes and makes 41 records in use. If 32 were in use before,
        // InitFreeRecords gets 32 and 40, because the records in between now fall inside the valid
        // size too.
        if (number >= m_mftRecordsInUse && !(m_state & NTFS_STATE_LOGFILE_RECOVERY) && data && !data->IsResident()) {
            uint8_t* h = data->GetHeader();
            const uint64_t need = uint64_t{number + 1} << m_recordShift;
            const uint64_t dataSize = NtfsGet64(h + NTFS_AH_DATA_SIZE);
            if (dataSize < NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) && dataSize < need) {
                NtfsPut64(h + NTFS_AH_DATA_SIZE, need);
                NtfsPut64(h + NTFS_AH_INIT_SIZE, need);
                const uint32_t old = m_mftRecordsInUse;
                m_mftRecordsInUse = static_cast<uint32_t>(need >> m_recordShift);
                if (old < number) {
                    if (api::status_t st = InitFreeRecords(old, number)) {
                        freePieces();
                        return API_ERR(m_log, st);
                    }
                }
                data->MarkDirty();
                m_mftFile->MarkDirty();
                m_changesPending = 1;
            }
        }
        // Only what was protected is put back afterwards.
        const bool fixed = PreWriteFixup(buffer, size);
        uint32_t done = 0;
        for (uint32_t i = 0; i < pieceCount; ++i) {
            if (api::status_t st = ReadWrite(&pieces[i].at, pieces[i].length, buffer + done, NTFS_IO_WRITE)) {
                freePieces();
                return API_ERR(m_log, st);
            }
            done += pieces[i].length;
        }
        freePieces();
        if (fixed && usable) (void)PostReadFixup(buffer, size, false);
        return api::OK;
    }

    uint32_t done = 0;
    for (uint32_t i = 0; i < pieceCount; ++i) {
        if (api::status_t st = ReadWrite(&pieces[i].at, pieces[i].length, buffer + done, NTFS_IO_READ)) {
            freePieces();
            return API_ERR(m_log, st);
        }
        done += pieces[i].length;
    }
    freePieces();
    if (torn) *torn = 0;
    // The sector count comes from the record size, not from the header.
    const uint32_t verdict = PostReadFixup(buffer, size, true);
    if (verdict == NTFS_FIXUP_OK) return api::OK;
    if (verdict == NTFS_FIXUP_TORN) {
        // The flag is raised only on a volume that is not read-only; the error is returned in both
        // cases.
        if (torn) *torn = (m_state & NTFS_STATE_READONLY) ? 0 : 1;
        if (m_log) m_log->Print(api::LOG_W, 0, "Torn record r=%x", number);
        return OnBadRecord(NTFS_BAD_TORN, number, 0, 0, 0, 0);
    }
    // A record already marked as bad is handed over as it is, and the caller must look at the
    // signature.
    if (NtfsGet32(buffer) == kBaadSignature) return api::OK;
    // Past the initialised size no valid record is expected yet, so an unusable header there is no
    // error.
    if (data && number >= (NtfsGet64(data->GetHeader() + NTFS_AH_INIT_SIZE) >> m_recordShift)) return api::OK;
    return OnBadRecord(NTFS_BAD_UNUSABLE_HEADER, number, 0, 0, 0, 0);
}

// A torn record becomes an error; other operations are answered with OK, so an unusable header
// reaches the caller without one.
api::status_t CFileSystemNtfs::OnBadRecord(uint32_t operation, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return operation == NTFS_BAD_TORN ? API_ERR(m_log, api::ERR_INCONSISTENT) : api::OK;
}

} // namespace VORN
