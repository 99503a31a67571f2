// The sieve: in every stretch of free clusters each n-th one is taken
// (marked used), optionally collected in a file "$Sieve" in the root
// directory whose runs are written out as they accumulate.
//
// The input may carry a message sink as a raw address, as the control
// interface defines: control requests come only from code in the same
// process, never from file or peer data (the fuzz target leaves that field
// at zero).
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"

namespace VORN {

namespace {

constexpr uint32_t kSieveFile = 1;
// Runs appended to $Sieve between two write-outs (more with a long zone).
constexpr uint32_t kRunsPerWrite = 256;
constexpr uint32_t kRunsPerWriteLongZone = 4096;
constexpr uint64_t kLongZone = 16;
// Halving ends well before this; a zone that $MFT's growth keeps renewing does not loop forever.
constexpr uint32_t kMaxPasses = 64;

struct SieveFile {
    CFSObject* object = nullptr;
    CFileRecord* record = nullptr;
    CAttribute* data = nullptr;
};

// $Sieve's sizes follow its runs (AppendRun keeps them); the file, $MFT and
// the volume go out so that the run list in memory stays bounded.
api::status_t WriteSieve(CFileSystemNtfs* volume, SieveFile* file) {
    if (api::status_t st = file->data->Save(file->record)) return st;
    if (api::status_t st = file->object->Flush(0)) return st;
    if (api::status_t st = volume->GetMftFile()->Flush(nullptr, 0)) return st;
    return volume->Flush(false);
}

} // namespace

api::status_t CFileSystemNtfs::OnFsSieve() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnFsSieve");
    const auto* in = static_cast<const uint8_t*>(m_ctl.input);
    api::IMessage* sink = nullptr;
    uint32_t step = 2, options = 0;
    if (in && m_ctl.inputSize >= 16) {
        uint64_t address = 0;
        std::memcpy(&address, in, 8);
        // An in-process address (see the head of this file).
        sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(address));
        step = NtfsGet32(in + 8);
        options = NtfsGet32(in + 12);
    } else if (in && m_ctl.inputSize >= 8) {
        step = NtfsGet32(in);
    }
    if (step < 2) step = 2;

    // The own journal is off while the sieve writes. What it holds goes
    // home first: with the journal off, reads and writes pass it by, and a
    // block it kept would later overwrite the sieve's.
    const bool journal = IsJournalActive();
    if (journal) {
        if (api::status_t st = Flush(0u)) return API_ERR(m_log, st);
        SetJournalActive(false);
    }
    const bool zoneWasOff = (m_state & NTFS_STATE_NO_MFT_ZONE) != 0;
    if (sink) {
        const uint64_t total = m_totalClusters;
        sink->Begin("Sieving NTFS volume...");
        sink->SetTotal(api::MSG_PRINT_PROGRESS, &total, "Sieving NTFS volume...");
    }
    SieveFile file;
    api::status_t st = api::OK;
    if (options & kSieveFile) {
        // The MFT zone stays, kept out of the walk: $Sieve's records may need it.
        static const uint16_t kName[] = {'$', 'S', 'i', 'e', 'v', 'e'};
        st = m_root ? m_root->CreateSpecial(api::ENC_UTF16, kName, 6, 0, 0, nullptr, &file.object)
                    : api::ERR_INVALIDARG;
        if (st == api::OK && file.object && file.object->GetKind() == FS_KIND_FILE)
            file.record = static_cast<CFileNtfs*>(file.object)->GetRecord();
        if (st == api::OK && !file.record) st = api::ERR_INVALIDARG;
        if (st == api::OK) st = file.record->OpenAttribute(&file.data, 0x80, nullptr, 0, nullptr, false);
        if (st == api::OK) st = file.data->MakeNonResident(false);
        if (st == api::OK) st = file.object->Flush(0);
        if (st != api::OK) st = API_ERR(m_log, st);
    } else {
        m_state |= NTFS_STATE_NO_MFT_ZONE;
        m_clusterBitmap->SetZone(0, 0);
    }

    uint64_t taken = 0;
    bool stopped = false;
    uint32_t passes = 0;
    uint8_t chunk[4096];
    while (st == api::OK && !stopped) {
        uint64_t zoneStart = m_clusterBitmap->GetZoneStart(), zoneLength = m_clusterBitmap->GetZoneLength();
        const uint32_t perWrite = zoneLength > kLongZone ? kRunsPerWriteLongZone : kRunsPerWrite;
        uint32_t run = 0, appended = 0;
        for (uint64_t base = 0; base < m_totalClusters && st == api::OK && !stopped; base += 8 * sizeof(chunk)) {
            const uint64_t bytes = std::min<uint64_t>(sizeof(chunk), (m_totalClusters - base + 7) / 8);
            if ((st = m_clusterBitmap->GetBits(chunk, base / 8, bytes)) != api::OK) {
                st = API_ERR(m_log, st);
                break;
            }
            const uint64_t end = std::min<uint64_t>(m_totalClusters, base + 8 * bytes);
            for (uint64_t c = base; c < end; ++c) {
                const uint64_t i = c - base;
                const bool inZone = c >= zoneStart && c - zoneStart < zoneLength;
                // The chunk may be stale once $Sieve's records took clusters.
                if (inZone || (chunk[i / 8] >> (i % 8) & 1) || (file.data && !m_clusterBitmap->IsFree(c, 1))) {
                    run = 0;
                    continue;
                }
                if (++run < step) continue;
                run = 0;
                if (sink && sink->IsBreak(0)) {
                    stopped = true;
                    break;
                }
                if (sink) sink->SetPos(&c);
                m_clusterBitmap->MarkUsed(c, 1);
                ++taken;
                if (!file.data) continue;
                if (!file.data->AppendRun(static_cast<uint32_t>(c), 1)) {
                    // Not in the file: the cluster is not taken either.
                    m_clusterBitmap->MarkFree(c, 1);
                    --taken;
                    st = API_ERR(m_log, api::ERR_NOMEMORY);
                    break;
                }
                if (++appended == perWrite) {
                    appended = 0;
                    if ((st = WriteSieve(this, &file)) != api::OK) {
                        st = API_ERR(m_log, st);
                        break;
                    }
                    // Growing $MFT may have used part of the zone.
                    zoneStart = m_clusterBitmap->GetZoneStart();
                    zoneLength = m_clusterBitmap->GetZoneLength();
                }
            }
        }
        if (!file.data) break;
        if (st == api::OK && (st = WriteSieve(this, &file)) != api::OK) st = API_ERR(m_log, st);
        // The zone is sieved too, its upper half on each further pass.
        zoneStart = m_clusterBitmap->GetZoneStart();
        zoneLength = m_clusterBitmap->GetZoneLength();
        if (zoneLength <= 1 || ++passes == kMaxPasses) break;
        m_clusterBitmap->SetZone(zoneStart, zoneLength / 2);
    }

    if (st == api::OK && (st = Flush(false)) != api::OK) st = API_ERR(m_log, st);
    if (st == api::OK && stopped) st = api::ERR_USERBREAK;
    if (m_ctl.output && m_ctl.outputSize >= 8) {
        NtfsPut64(static_cast<uint8_t*>(m_ctl.output), taken);
        *m_ctl.returned = 8;
    }
    if (file.object) {
        const api::status_t closed = file.object->Flush(1);
        if (st == api::OK && closed != api::OK) st = API_ERR(m_log, closed);
    }
    if (!zoneWasOff) m_state &= ~NTFS_STATE_NO_MFT_ZONE;
    m_clusterBitmap->SetZone(0, 0);
    (void)UpdateMftZone();
    if (journal) SetJournalActive(true);
    if (sink) sink->End();
    if (m_log) m_log->Print(api::LOG_I, 4, "Sieved %x clusters", static_cast<uint32_t>(taken));
    return st;
}

} // namespace VORN
