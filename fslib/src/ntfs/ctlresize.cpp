// Control codes that change the size of a volume: how large it may grow,
// growing it, how small it may become, and shrinking it (every cluster past
// the new end moved below it first). Sizes are device sizes: the volume
// plus the 512-byte backup boot sector at its end.
//
// Codes 30 and 34 carry the caller's message sink as an address inside the
// input. Control requests come only from code linked with this library in
// the same process (the engine, the volume front end); an input built from
// file contents or peer data must never reach these codes.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsjournal.h"
#include "fslib/spbitmap.h"

namespace VORN {

namespace {

using ull = unsigned long long;

// The queries compute a size from the cluster bitmap or from the file records; the two changing
// requests check their input, prepare the volume and leave the change of size itself to
// ResizeVolume. Shrinking has a fast path, for a tail that is already free, and a slow one that
// first moves clusters in a fixed order: the log file, the MFT, then the other files. The boot
// sector is updated only after the resize has succeeded. The cluster bitmap, its MFT zone,
// m_totalClusters and the journal are shared state, altered for a while and then put back.
api::IMessage* SinkAt(const uint8_t* at) {
    uint64_t address = 0;
    std::memcpy(&address, at, 8);
    return reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(address));
}

// One buffer serves all moves of a shrink; with 4 KiB clusters it holds 8192 of them.
constexpr uint32_t kCopyBuffer = 32u << 20;

} // namespace

// Returns the number of the last used cluster plus one, or 0 when none is used. The bitmap is read
// backwards in chunks, so a volume with data near its end is answered after few reads. The zone is
// lifted during the scan and restored on every way out, which is why a read failure breaks instead
// of returning.
uint32_t CFileSystemNtfs::FindClustersEnd() {
    const uint64_t zoneStart = m_clusterBitmap->GetZoneStart(), zoneLength = m_clusterBitmap->GetZoneLength();
    m_clusterBitmap->SetZone(0, 0);
    uint8_t chunk[4096];
    uint32_t end = 0;
    uint64_t bytes = (uint64_t{m_totalClusters} + 7) / 8;
    while (bytes && !end) {
        // Chunks are cut from the end, so the short one, if there is one, is the first chunk of
        // the bitmap and is read last.
        const uint64_t take = bytes < sizeof(chunk) ? bytes : sizeof(chunk);
        bytes -= take;
        if (m_clusterBitmap->GetBits(chunk, bytes, take) != api::OK) {
            // Unreadable: nothing below the end can be promised free.
            end = m_totalClusters;
            break;
        }
        for (uint64_t i = take; i-- > 0 && !end;) {
            uint8_t b = chunk[i];
            // Number of the first cluster in this byte. For 20 clusters the last byte is 2 with
            // base 16, and the mask below is (1 << 4) - 1 = 0x0F.
            const uint64_t base = (bytes + i) * 8;
            // Bits past the last cluster are padding.
            if (base + 8 > m_totalClusters) b &= static_cast<uint8_t>((1u << (m_totalClusters - base)) - 1);
            for (int bit = 7; bit >= 0 && b; --bit)
                if (b & (1u << bit)) {
                    // One past the highest set bit: byte 1 holding 0x24 has base 8 and top bit 5,
                    // so the end is 14.
                    end = static_cast<uint32_t>(base + bit + 1);
                    break;
                }
        }
    }
    m_clusterBitmap->SetZone(zoneStart, zoneLength);
    return end;
}

// Carries the bound through the record of each entry listed in $Extend. These files have no fixed
// record numbers, so they must be found through the directory. The first failure ends the walk,
// and the directory, enumerator and buffer are released on that path as well.
api::status_t CFileSystemNtfs::AddExtendEntryClusters(uint32_t* bound) {
    CDir* extend = nullptr;
    if (!m_root) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = m_root->OpenDir(api::ENC_UTF8, "$Extend", 7, &extend);
    if (st != api::OK) return API_ERR(m_log, st);
    CEntryNumerator* e = nullptr;
    st = extend->OpenEnumerator(&e, 0);
    auto* info = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), api::MEM_ZERO));
    if (st == api::OK && !info) st = API_ERR(m_log, api::ERR_NOMEMORY);
    while (st == api::OK && extend->FindNext(e, info) == api::OK) {
        // The low 48 bits of the id are the record number; the sequence number above them is cut
        // off.
        const uint64_t number = info->id & 0xFFFFFFFFFFFFull;
        if (number > 0xFFFFFFFFull) {
            st = API_ERR(m_log, api::ERR_INVALIDARG);
            break;
        }
        // A record that was taken must be released, also when reading its clusters fails; that
        // error ends the loop at its next test.
        CFileRecord* r = TakeRecord(static_cast<uint32_t>(number), &st);
        if (!r) break;
        st = r->GetClustersEnd(bound);
        r->Release();
        std::memset(info, 0, sizeof(FSObjectInfo));
    }
    if (info) m_memMgr->Free(info);
    if (e) e->Destroy();
    (void)m_root->CloseDir(extend);
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CFileSystemNtfs::OnQueryNtfsExtend() {
    // Cluster counts are kept in 32 bits. With 4 KiB clusters this gives 0xFFFFFFFF000 bytes, one
    // cluster short of 16 TiB.
    const uint64_t largest = uint64_t{0xFFFFFFFFu} << m_clusterShift;
    NtfsPut64(static_cast<uint8_t*>(m_ctl.output), largest);
    *m_ctl.returned = 8;
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnQueryNtfsExtend => %llx bytes", ull{largest});
    return api::OK;
}

// Input: new device size at 0, message sink at 8, and at 16 a value that asks for a test of the
// added area when it is not zero.
api::status_t CFileSystemNtfs::OnFsExtend() {
    if (!m_device || !m_bitmapData) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* in = static_cast<const uint8_t*>(m_ctl.input);
    uint64_t size = NtfsGet64(in);
    api::IMessage* sink = SinkAt(in + 8);
    const bool verify = NtfsGet64(in + 16) != 0;
    const uint64_t oldSize = m_volumeSize + NTFS_BOOT_SIZE;
    // The test keeps the subtraction from wrapping for tiny sizes. A rest smaller than a cluster
    // is dropped: with 4 KiB clusters, 1049088 bytes less 512 make 256 clusters.
    const uint64_t clusters = size >= NTFS_BOOT_SIZE ? (size - NTFS_BOOT_SIZE) >> m_clusterShift : 0;
    uint32_t oldHundredths = 0, newHundredths = 0;
    const uint32_t oldGb = SizeToGb(&oldSize, &oldHundredths), newGb = SizeToGb(&size, &newHundredths);
    if (m_log)
        m_log->Print(api::LOG_T, 6,
                     "ioctl:Extend NTFS volume 0x%llx byte, 0x%llx clst, %u.%02u GB -> 0x%llx bytes, 0x%llx clst, %u.%02u GB",
                     ull{oldSize}, ull{m_totalClusters}, oldGb, oldHundredths, ull{size}, ull{clusters}, newGb,
                     newHundredths);
    // Growing only: a smaller size is refused, and so is a count that does not fit in 32 bits.
    if (clusters >> 32 || size < oldSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The device must hold the new size: the added clusters are written.
    if (size > m_device->GetSize()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_state & NTFS_STATE_READONLY) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (size == oldSize) {
        // Same cluster count: the boot sector is brought up to date only.
        m_deviceSize = size;
    } else {
        // Pending changes are written out while the volume still has its old layout.
        if (api::status_t st = Flush(false)) return API_ERR(m_log, st);
        FsBadArea* bad = nullptr;
        if (verify) {
            const uint64_t length = size - oldSize;
            // Only the added range is tested; the bad areas found are handed to the resize. A
            // break by the user is returned as it is, without being traced as an error.
            if (api::status_t st = VerifyArea(&oldSize, &length, m_device, m_memMgr, sink, "NTFS", &bad))
                return st == api::ERR_USERBREAK ? st : API_ERR(m_log, st);
        }
        if (sink) sink->Print(1, "Extending NTFS %u.%02u GB -> %u.%02u GB.", oldGb, oldHundredths, newGb, newHundredths);
        const uint32_t oldCount = m_totalClusters;
        const api::status_t st = ResizeVolume(&size, bad);
        if (bad) m_memMgr->Free(bad);
        if (st != api::OK) {
            // The mounted volume goes on with its old size, so the count and the bitmap must agree
            // on it again.
            m_totalClusters = oldCount;
            (void)m_clusterBitmap->Resize(oldCount);
            return API_ERR(m_log, st);
        }
    }
    if (api::status_t st = UpdateBootSector()) return API_ERR(m_log, st);
    if (api::status_t st = Flush(false)) return API_ERR(m_log, st);
    return api::OK;
}

// Without input, or with bit 0, the answer is the end of the last used cluster, which needs no
// moves. Bit 1 asks for a lower bound drawn from the system files; with neither bit the answer is
// the used space plus a reserve.
api::status_t CFileSystemNtfs::OnQueryNtfsShrink() {
    uint64_t bits = 0;
    if (m_ctl.input && m_ctl.inputSize >= 8) bits = NtfsGet64(static_cast<const uint8_t*>(m_ctl.input));
    uint64_t result = 0;
    if (!m_ctl.input || (bits & 1)) {
        result = FindClustersEnd();
    } else {
        const uint64_t used = m_totalClusters - m_clusterBitmap->GetFreeCount();
        if (bits & 2) {
            uint32_t bound = 0;
            // The first 16 records are the system files; the highest cluster end among them limits
            // how small the volume may get.
            for (uint32_t i = 0; i < 16; ++i) {
                if (!m_mftBitmap->IsUsed(i, 1)) continue;
                api::status_t st = api::OK;
                CFileRecord* r = TakeRecord(i, &st);
                if (!r) return API_ERR(m_log, st);
                st = r->GetClustersEnd(&bound);
                r->Release();
                if (st) return API_ERR(m_log, st);
            }
            if (m_ntfsVersion >= 0x300)
                if (api::status_t st = AddExtendEntryClusters(&bound)) return st;
            // The bound may lie below the amount of data, which has to fit in any case: with bound
            // 500 and 800 clusters used the result is 801.
            result = bound < used ? used + 1 : bound;
        } else {
            // The reserve is 1/128 of the used clusters but at least 1024: 262144 used gives 2048
            // more, 100000 used gives 1024 because 781 is too few.
            result = used + (used >> 7 > 1024 ? used >> 7 : 1024);
        }
    }
    // One sector is added for the backup boot sector: 1000 clusters of 4 KiB and 512-byte sectors
    // give 4096512 bytes.
    const uint64_t bytes =
        result < m_totalClusters ? (result << m_clusterShift) + m_bytesPerSector : uint64_t{m_totalClusters} << m_clusterShift;
    NtfsPut64(static_cast<uint8_t*>(m_ctl.output), bytes);
    *m_ctl.returned = 8;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "ioctl:OnQueryNtfsShrink => %llx bytes, %llx clusters, %llx sectors", ull{bytes},
                     ull{bytes >> m_clusterShift}, ull{bytes >> m_sectorShift});
    return api::OK;
}

// The outcome is not returned; callers ask IsJournalActive afterwards.
void CFileSystemNtfs::OpenJournal() {
    // Never over a native log that still holds work.
    if (m_state & (NTFS_STATE_LOG_PENDING | NTFS_STATE_READONLY)) return;
    uint8_t clean = 1, replayed = 0;
    (void)LoadOwnJournal(true, &clean, &replayed);
}

// Input: message sink at 0, options at 8, new device size at 16. Option 1 permits only a cut of
// free clusters, 4 sets the announce flag for the moves, and 8 does the work with the journal
// closed. No input at all means a cut right behind the last used cluster.
api::status_t CFileSystemNtfs::OnFsShrink() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnFsShrink");
    const uint64_t zoneStart = m_clusterBitmap->GetZoneStart(), zoneLength = m_clusterBitmap->GetZoneLength();
    const bool journalWasActive = IsJournalActive();
    if (!m_device || !m_bitmapData || (m_state & NTFS_STATE_READONLY)) return API_ERR(m_log, api::ERR_INVALIDARG);

    api::IMessage* sink = nullptr;
    uint8_t options = 0;
    uint64_t size = 0, clusters = 0;
    bool fast = false;
    const auto* in = static_cast<const uint8_t*>(m_ctl.input);
    if (in && m_ctl.inputSize >= 24) {
        sink = SinkAt(in);
        options = in[8];
        fast = (options & 1) != 0;
        size = NtfsGet64(in + 16);
        clusters = size >= NTFS_BOOT_SIZE ? (size - NTFS_BOOT_SIZE) >> m_clusterShift : 0;
        // This request never grows the volume; an equal count is allowed and only refreshes the
        // sizes and the boot sector.
        if (clusters >> 32 || clusters > m_totalClusters || size < NTFS_BOOT_SIZE) return API_ERR(m_log, api::ERR_INVALIDARG);
    } else if (!in) {
        clusters = FindClustersEnd();
        size = (clusters << m_clusterShift) + NTFS_BOOT_SIZE;
        fast = true;
    } else {
        fast = true; // a short input asks for nothing: N = 0 fails below
    }
    const auto n = static_cast<uint32_t>(clusters);
    // The last cluster is in use, so there is nothing to cut.
    if (!in && n == m_totalClusters) return api::OK;
    // The request is worked in the order: same size, tail test, open objects.
    bool sameSize = n == m_totalClusters && in && m_ctl.inputSize >= 24;
    if (!sameSize) {
        m_clusterBitmap->SetZone(0, 0);
        // The zone is lifted only for this test, so that the answer rests on the clusters
        // themselves.
        const bool tailFree = n > 0 && m_clusterBitmap->IsFree(n, m_totalClusters - n);
        m_clusterBitmap->SetZone(zoneStart, zoneLength);
        if (tailFree && !fast) {
            fast = true;
            // A fast request is refused rather than turned into a slow one, since moving data was
            // not asked for.
            if (m_log) m_log->Print(api::LOG_D1, 4, "Use fast shrink 'cause tail clusters are free");
        } else if (!tailFree && (fast || n == 0)) {
            if (sink) sink->Print(1, "Some tail clusters are used. Fast shrink is impossible.");
            if (m_log) m_log->Print(api::LOG_D1, 4, "Some tail clusters are used. Fast shrink is impossible");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        if (api::status_t st = CheckNothingOpen(sink)) return st;
        const uint64_t oldSize = m_volumeSize + NTFS_BOOT_SIZE;
        uint32_t oldHundredths = 0, newHundredths = 0;
        const uint32_t oldGb = SizeToGb(&oldSize, &oldHundredths), newGb = SizeToGb(&size, &newHundredths);
        if (m_log)
            m_log->Print(api::LOG_T, 6,
                         "ioctl:Shrink NTFS volume 0x%llx bytes, 0x%llx clst, %u.%02u GB -> 0x%llx bytes, 0x%llx clst, "
                         "%u.%02u GB",
                         ull{oldSize}, ull{m_totalClusters}, oldGb, oldHundredths, ull{size}, ull{n}, newGb,
                         newHundredths);
        if (options & 8) CloseOwnJournal(false);
    }

    api::status_t st = api::OK;
    uint8_t* buffer = nullptr;
    if (!sameSize && !fast) {
        if (m_log) m_log->Print(api::LOG_D1, 4, "Shrink to %x clusters", n);
        // The reclaim works on a bitmap held whole in memory: the bitmap's
        // own clusters move while it changes.
        st = Flush(false);
        CSpBitmap* paged = st == api::OK ? api::CMemBased<CSpBitmap>::New(m_memMgr) : nullptr;
        if (st == api::OK && !paged) st = API_ERR(m_log, api::ERR_NOMEMORY);
        if (paged) {
            paged->SetTailBitsUsed(true);
            // The new bitmap loads itself from the volume's bitmap attribute, so the flush above
            // must have written the old one's changes first. The old bitmap is given up only once
            // this has succeeded.
            st = paged->Init(m_totalClusters, m_clusterSize, &AttrBitmapStorage, m_bitmapData);
            if (st != api::OK) {
                paged->Destroy();
                return API_ERR(m_log, st);
            }
            m_clusterBitmap->Destroy();
            m_clusterBitmap = paged;
            // No zone while the log file and the MFT move; a new one is chosen after them.
            m_clusterBitmap->SetZone(0, 0);
        }
        if (st != api::OK) return st;
        uint64_t toMove = 0;
        // Used clusters at or past the new end. The count is the total for the progress display
        // and also ends the loop over the files early.
        if ((st = m_clusterBitmap->GetUsedCountFrom(n, &toMove))) return API_ERR(m_log, st);
        if (m_log) m_log->Print(api::LOG_D1, 4, "Need to reclaim %zx clusters", static_cast<size_t>(toMove));
        if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, &toMove, "Reclaiming free space ...");
        uint64_t zoneWanted = n >> 7 > 1024 ? n >> 7 : 1024;

        if ((st = m_mftFile->LoadSubrecords())) return API_ERR(m_log, st);
        buffer = static_cast<uint8_t*>(m_memMgr->Alloc(kCopyBuffer, 0));
        if (!buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
        auto* ctx = static_cast<NtfsShrinkContext*>(m_memMgr->Alloc(sizeof(NtfsShrinkContext), 0));
        if (!ctx) {
            m_memMgr->Free(buffer);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        // Alloc gives raw memory, so the context is constructed in place and its destructor is
        // called by hand before the free.
        new (ctx) NtfsShrinkContext();
        ctx->buffer = buffer;
        ctx->bufferClusters = kCopyBuffer >> m_clusterShift;
        ctx->limit = n;
        ctx->announce = (options & 4) != 0;
        m_state |= NTFS_STATE_QUIET_CLOSE;

        // Moves one file. Attributes may lie in further records when there is an attribute list,
        // so those are loaded before the clusters are reclaimed.
        auto reclaim = [&](uint32_t number) -> api::status_t {
            api::status_t s = api::OK;
            CFileRecord* r = TakeRecord(number, &s);
            if (!r) return s;
            if (r->GetAttrList()) s = r->LoadSubrecords();
            if (s == api::OK) s = r->ReclaimClusters(sink, ctx);
            r->Release();
            return s;
        };
        // $LogFile first: the journal lives in it.
        if (!(options & 8) && !IsJournalActive()) OpenJournal();
        const uint64_t before = ctx->moved;
        st = reclaim(2);
        if (st == api::OK) st = Flush(false);
        // If the log file itself moved, the open journal still refers to its old clusters; closing
        // and opening it again picks up the new place.
        if (st == api::OK && ctx->moved != before && !(options & 8) && IsJournalActive()) {
            CloseOwnJournal(false);
            OpenJournal();
        }
        if (sink) sink->Print(1, IsJournalActive() ? "Journal is ON." : "Journal is OFF.");

        // The MFT: its bitmap, then its data with record I/O told of the move.
        if (st == api::OK) {
            std::strcpy(ctx->nameBuffer, "$MFT");
            ctx->fileName = ctx->nameBuffer;
            CAttribute* mftBitmap = nullptr;
            st = m_mftFile->OpenAttribute(&mftBitmap, 0xB0, nullptr, 0, nullptr, false);
            if (st == api::OK) st = mftBitmap->Reclaim(sink, ctx);
            if (st == api::OK) {
                // The flag is set only while the MFT data moves, and it is cleared after a failure
                // too.
                m_state |= NTFS_STATE_MOVING_MFT;
                st = m_mftFile->ReclaimClusters(sink, ctx);
                m_state &= ~NTFS_STATE_MOVING_MFT;
            }
        }
        if (st == api::OK) {
            const uint32_t count = m_totalClusters;
            // The zone is chosen as if the volume already had its new size, so that it falls into
            // the part that stays. The real count comes back at once because the tail is still in
            // use until the resize.
            m_totalClusters = n;
            (void)UpdateMftZone();
            m_totalClusters = count;
            const uint64_t start = m_clusterBitmap->GetZoneStart();
            // A zone of the wanted size or more is cut to half of it, leaving room for the files
            // still to move. For n = 1048576, wanted is 8192 and the zone becomes 4096 clusters.
            if (m_clusterBitmap->GetZoneLength() >= zoneWanted) {
                zoneWanted /= 2;
                m_clusterBitmap->SetZone(start, zoneWanted);
            }
            if (m_log) m_log->Print(api::LOG_D1, 4, "MFT zone size %zx", static_cast<size_t>(m_clusterBitmap->GetZoneLength()));
        }
        // Every other file, until all clusters past the end have moved.
        for (uint32_t i = 1; st == api::OK && i < m_mftRecordsInUse && ctx->moved < toMove; ++i) {
            if (sink && sink->IsBreak(0)) {
                st = api::ERR_USERBREAK;
                break;
            }
            if (i == 2 || !m_mftBitmap->IsUsed(i, 1)) continue;
            if ((st = ReadWriteRecord(i, m_recordBuffer, NTFS_IO_READ, nullptr))) break;
            // A look at the raw record header sorts out free and extension records before a record
            // object is built; the latter are handled with their base.
            if (!(NtfsGet16(m_recordBuffer + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) || NtfsGet64(m_recordBuffer + NTFS_REC_BASE))
                continue;
            st = reclaim(i);
        }
        ctx->~NtfsShrinkContext();
        m_memMgr->Free(ctx);
        m_memMgr->Free(buffer);
        // A failed or broken-off shrink is flushed as well, so that the files already moved have
        // their new places on disk. The result of that flush is ignored to keep the first error.
        if (st == api::OK) {
            if (sink) sink->Print(1, "Shrink volume info...");
            st = Flush(false);
        } else {
            (void)Flush(false);
        }
    }
    if (st == api::OK && !sameSize) {
        const uint32_t oldCount = m_totalClusters;
        st = ResizeVolume(&size, nullptr);
        if (st != api::OK) {
            // Same way back as after a failed extend: count and bitmap return to the old size
            // together.
            m_totalClusters = oldCount;
            (void)m_clusterBitmap->Resize(oldCount);
        }
    } else if (sameSize) {
        // No cluster changes hands here; the sizes are noted for the boot sector update that
        // follows.
        m_volumeSize = size - NTFS_BOOT_SIZE;
        m_deviceSize = size;
    }
    if (st == api::OK) {
        m_state &= ~NTFS_STATE_QUIET_CLOSE;
        const bool journal = IsJournalActive();
        // The journal is switched off just for the boot sector update and is back on before the
        // flush.
        if (journal) SetJournalActive(false);
        st = UpdateBootSector();
        if (journal) SetJournalActive(true);
        if (st == api::OK) st = Flush(false);
        // The reset overwrites the journal's area: the journal closes first.
        if (st == api::OK) {
            CloseOwnJournal(false);
            st = ResetLogFile(nullptr);
        }
        if (st != api::OK) st = API_ERR(m_log, st);
    }
    // A journal that was open at the start is opened again, also when the work above failed.
    if (journalWasActive && !IsJournalActive()) OpenJournal();
    return st;
}

} // namespace VORN
