// Code 32: wiping what the volume does not use. In this order: DOS names
// (on request), the free clusters with the free part of the MFT zone, and
// the tails: record slack, spare index-block tails, clusters beyond the
// valid data, and free MFT records rewritten empty.
//
// The input carries a message sink and a fill callback as raw addresses:
// control requests come only from code linked with this library in the
// same process, never from file or peer data (the fuzz target leaves both
// fields at zero).
//
// The wipe writes every free cluster: with the own journal active those
// writes would go through it, so it is flushed empty and switched off for
// the whole wipe (as the sieve does). A write that fails is reported and
// the wipe goes on; the first failure is the result.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint32_t kBufferExtra = 8u << 20;

void Keep(api::status_t* first, api::status_t st) {
    if (st != api::OK && *first == api::OK) *first = st;
}

// Steps of one record walk: the sink advances by one; a break request stops it.
bool Advance(api::IMessage* sink) {
    if (!sink) return false;
    const uint64_t one = 1;
    sink->AddPos(&one);
    return sink->IsBreak(0);
}

} // namespace

api::status_t CFileSystemNtfs::OnFsWipe() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnFsWipe");
    const uint64_t freeCount = m_clusterBitmap->GetFreeCount();
    api::IMessage* sink = nullptr;
    uint8_t options = NTFS_WIPE_TAILS | NTFS_WIPE_FREE;
    NtfsWipeFill fillFn = nullptr;
    if (m_ctl.input && m_ctl.inputSize >= 24) {
        const auto* in = static_cast<const uint8_t*>(m_ctl.input);
        // In-process addresses (see the head of this file).
        sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(NtfsGet64(in)));
        options = in[8];
        fillFn = reinterpret_cast<NtfsWipeFill>(static_cast<uintptr_t>(NtfsGet64(in + 16)));
    }
    NtfsWipeFill* fill = fillFn ? &fillFn : nullptr;
    FsWipeStats stats{};
    const bool report = m_ctl.output && m_ctl.outputSize >= sizeof(FsWipeStats);
    auto put = [&]() {
        if (report) std::memcpy(m_ctl.output, &stats, sizeof(stats));
    };
    put();
    if (CheckNothingOpen(sink) != api::OK) return api::ERR_USERBREAK;
    if (m_state & NTFS_STATE_READONLY) return API_ERR(m_log, api::ERR_INVALIDARG);

    const uint32_t bufferClusters = (m_clusterSize + kBufferExtra) >> m_clusterShift;
    auto* buffer =
        static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{bufferClusters} << m_clusterShift, api::MEM_ZERO));
    if (!buffer) return API_ERR(m_log, api::ERR_NOMEMORY);

    const bool journal = IsJournalActive();
    if (journal) {
        // Everything the journal holds reaches its home first: reads bypass it from here on.
        if (api::status_t st = Flush(0u)) {
            m_memMgr->Free(buffer);
            return API_ERR(m_log, st);
        }
        SetJournalActive(false);
    }
    api::status_t first = api::OK;
    auto step = [&](api::status_t st) {
        if (st == api::ERR_USERBREAK) first = st;
        else Keep(&first, st);
    };
    if (options & NTFS_WIPE_DOS_NAMES) step(WipeDosNames(sink, &stats));
    if (first != api::ERR_USERBREAK && (options & NTFS_WIPE_FREE) && freeCount) {
        if (sink) sink->SetTotal(1, &freeCount, "Clearing free clusters ...");
        step(WipeFreeClusters(sink, buffer, bufferClusters, fill));
        stats.freeClusters = freeCount;
    }
    if (first != api::ERR_USERBREAK && (options & NTFS_WIPE_TAILS)) step(WipeRecordTails(sink, fill, &stats));
    m_memMgr->Free(buffer);
    Keep(&first, Flush(0u));
    if (journal) SetJournalActive(true);
    put();
    return first;
}

api::status_t CFileSystemNtfs::WipeDosNames(api::IMessage* sink, FsWipeStats* stats) {
    const uint64_t records = m_mftBitmap->GetUsedCount() + m_mftBitmap->GetFreeCount();
    if (sink && records > NTFS_FIRST_USER_RECORD) {
        const uint64_t total = records - NTFS_FIRST_USER_RECORD;
        sink->SetTotal(1, &total, "Removing short names...");
    }
    api::status_t first = api::OK;
    char hex[17];
    for (uint64_t i = NTFS_FIRST_USER_RECORD; i < records; ++i) {
        if (Advance(sink)) return api::ERR_USERBREAK;
        const auto number = static_cast<uint32_t>(i);
        if (!m_mftBitmap->IsUsed(i, 1)) continue;
        CFileRecord* r = GetFileRecord(number);
        if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
        api::status_t st = r->GetBase()->GetBuffer() ? api::OK : r->Load(number);
        if (st == api::OK) {
            st = r->RemoveShortName(sink, stats);
            if (st != api::OK) {
                if (sink) sink->Print(1, "Short name of file 0x%s is not removed.", U64ToHex(i, hex));
                // Names that do not pair up are left as they are; anything else failed to write.
                if (st != api::ERR_INCONSISTENT) Keep(&first, st);
            }
            Keep(&first, r->Flush(nullptr, 0));
        }
        r->Release();
    }
    return first;
}

api::status_t CFileSystemNtfs::WipeFreeClusters(api::IMessage* sink, uint8_t* buffer, uint32_t bufferClusters,
                                                NtfsWipeFill* fill) {
    const uint64_t zoneStart = m_clusterBitmap->GetZoneStart();
    const uint64_t zoneEnd = zoneStart + m_clusterBitmap->GetZoneLength();
    const auto fillBytes = fill ? NtfsCallWipeFill : nullptr;
    api::status_t first = api::OK;
    // The free stretches of [from, to); skip: the zone is left out.
    auto walk = [&](uint64_t from, uint64_t to, bool skipZone) -> api::status_t {
        uint8_t chunk[4096];
        uint64_t runStart = 0, runLength = 0;
        auto flush = [&]() -> api::status_t {
            if (!runLength) return api::OK;
            const api::status_t st = WipeRange(sink, static_cast<uint32_t>(runStart), static_cast<uint32_t>(runLength),
                                               buffer, bufferClusters, fillBytes, fill);
            runLength = 0;
            if (st == api::ERR_USERBREAK) return st;
            Keep(&first, st);
            return api::OK;
        };
        for (uint64_t c = from & ~uint64_t{7}; c < to;) {
            const uint64_t byte = c >> 3;
            uint64_t take = ((to + 7) >> 3) - byte;
            if (take > sizeof(chunk)) take = sizeof(chunk);
            if (api::status_t st = m_clusterBitmap->GetBits(chunk, byte, take)) {
                // Unreadable bits: nothing there is known to be free.
                if (api::status_t f = flush()) return f;
                Keep(&first, API_ERR(m_log, st));
                c += take * 8;
                continue;
            }
            for (uint64_t k = 0; k < take * 8; ++k, ++c) {
                const bool isFree = c >= from && c < to && !(chunk[k >> 3] >> (k & 7) & 1) &&
                                    !(skipZone && c >= zoneStart && c < zoneEnd);
                if (isFree && runLength && runStart + runLength == c && runLength < 0xFFFFFFFFu) {
                    ++runLength;
                } else if (isFree) {
                    if (api::status_t f = flush()) return f;
                    runStart = c;
                    runLength = 1;
                }
            }
        }
        return flush();
    };
    if (api::status_t st = walk(0, m_totalClusters, true)) return st;
    // The zone last, and only where it is free: MFT growth may already have taken part of it.
    if (zoneEnd > zoneStart)
        if (api::status_t st = walk(zoneStart, zoneEnd < m_totalClusters ? zoneEnd : m_totalClusters, false)) return st;
    return first;
}

api::status_t CFileSystemNtfs::WipeRecordTails(api::IMessage* sink, NtfsWipeFill* fill, FsWipeStats* stats) {
    const uint64_t records = m_mftBitmap->GetUsedCount() + m_mftBitmap->GetFreeCount();
    if (sink) sink->SetTotal(1, &records, "Wiping files and directories tails...");
    // The empty record written over every free record (its sequence number kept).
    CMftRecord empty(m_memMgr, this);
    if (!empty.Format(0, 0, nullptr)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* image = empty.GetBuffer();
    NtfsPut16(image + NTFS_REC_FLAGS, 0);
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(m_recordSize, 0));
    if (!copy) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t first = api::OK;
    char hex[17];
    for (uint64_t i = 0; i < records; ++i) {
        if (Advance(sink)) {
            first = api::ERR_USERBREAK;
            break;
        }
        const auto number = static_cast<uint32_t>(i);
        const bool used = m_mftBitmap->IsUsed(i, 1);
        if (!used && i >= NTFS_FIRST_USER_RECORD) {
            // Past the initialized records nothing was ever written; $MFT's own tail covers them.
            if (number >= m_mftRecordsInUse) continue;
            uint8_t torn = 0;
            uint16_t sequence = NtfsGet16(image + NTFS_REC_SEQUENCE);
            if (ReadWriteRecord(number, copy, NTFS_IO_READ, &torn) == api::OK && NtfsGet32(copy) == NTFS_FILE_SIGNATURE)
                sequence = NtfsGet16(copy + NTFS_REC_SEQUENCE);
            std::memcpy(copy, image, m_recordSize);
            NtfsPut16(copy + NTFS_REC_SEQUENCE, sequence);
            if (NtfsGet16(copy + NTFS_REC_USA_OFFSET) > 47) NtfsPut32(copy + 0x2C, number);
            Keep(&first, ReadWriteRecord(number, copy, NTFS_IO_WRITE, nullptr));
            continue;
        }
        if (!used) continue;
        CFileRecord* r = i == 0 ? m_mftFile : GetFileRecord(number);
        if (!r) {
            first = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        api::status_t st = r->GetBase()->GetBuffer() ? api::OK : r->Load(number);
        if (st != api::OK) {
            const uint8_t* b = r->GetBase()->GetBuffer();
            // A base record whose attribute list would not load; subrecords go with their files.
            if (b && NtfsGet32(b) == NTFS_FILE_SIGNATURE && NtfsGet64(b + NTFS_REC_BASE) == 0 && sink)
                sink->Print(1, "File 0x%s is not wiped due to initialization error.", U64ToHex(i, hex));
        } else {
            st = r->WipeTails(sink, fill, stats);
            if (st != api::OK && st != api::ERR_USERBREAK && sink)
                sink->Print(1, "Some of the tails of file 0x%s are not wiped.", U64ToHex(i, hex));
            // An attribute whose layout refuses the wipe is skipped; a failed write is not.
            if (st == api::ERR_USERBREAK) first = st;
            else if (st != api::ERR_INVALIDARG) Keep(&first, st);
            Keep(&first, r->Flush(nullptr, 0));
        }
        if (r != m_mftFile) r->Release();
        if (first == api::ERR_USERBREAK) break;
    }
    m_memMgr->Free(copy);
    return first;
}

} // namespace VORN
