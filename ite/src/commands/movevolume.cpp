// Moving a volume inside its device by a signed number of sectors, from the
// safe end, with a resume record in the host's save area so that an
// interrupted move can be finished by MoveRI.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "ite/copymove.h"
#include "ite/filetree.h"
#include "ite/views.h"

namespace ite {

namespace {
// Moves a volume over its own old place, so the order of copying decides whether data survives: a
// move towards the end normally works from the last sector down, a move towards the start from the
// first sector up. MoveVolume sets up the views and the buffer, scans if asked, starts the resume
// record and the writer thread, then copies. Progress goes through UpdateResumeRecord, and MoveRI
// rebuilds the same state from the record and copies what is left. After a failed copy neither
// calls StopSaving, so the record is not marked finished.
constexpr uint32_t ANSWER_YES = 6;
// The log line prints a literal 0 after the quotient: 2500000 units of 100 ns give 25 and are
// shown as 250 msec.
constexpr uint32_t TIME_UNITS_PER_10MS = 100000;

// Sectors of a device.
uint64_t DeviceSectors(api::IDeviceRWBlock* device) { return device->GetSize() / device->GetSectorSize(); }

// A shift the device can hold: a move towards the start needs the room
// before the volume inside the device as a move towards the end needs the
// room after it.
bool ShiftFits(api::IDeviceRWBlock* device, int64_t shift) {
    // The strict limits leave at least one sector for the volume: a device of 1000 sectors takes
    // shifts from -999 to 999 except 0. They also make it safe to negate the shift later, and to
    // divide by its byte length.
    const int64_t sectors = static_cast<int64_t>(DeviceSectors(device));
    return shift != 0 && shift < sectors && shift > -sectors;
}

// The volume and its new place as views of the device, which holds both:
// the volume begins at sector 0 of the device for a move towards the end,
// and |shift| sectors into it for a move towards the start (whose new place
// then begins at 0); the volume is the device less the shift. No view ever
// reaches outside the device.
struct MovePlaces {
    // On a device of 1000 sectors a shift of -100 gives base 100 and 900 sectors, with the source
    // at 100 and the new place at 0. A shift of 100 gives base 0, the source at 0 and the new
    // place at 100.
    MovePlaces(api::IDeviceRWBlock* device, int64_t shift)
        : base(shift < 0 ? -shift : 0),
          sectors(DeviceSectors(device) - static_cast<uint64_t>(shift < 0 ? -shift : shift)),
          sourceShift(device, base),
          source(&sourceShift, sectors),
          destShift(device, base + shift),
          dest(&destShift, sectors) {}
    // Members are initialised in the order of declaration, so base and sectors must stay ahead of
    // the views computed from them, and each shifted view ahead of the sized view that takes its
    // address.
    int64_t base;
    uint64_t sectors;
    CShiftRWBlock sourceShift;
    CSizedRWBlock source;
    CShiftRWBlock destShift;
    CSizedRWBlock dest;
};
} // namespace

api::status_t CCopyMoveContext::StartSaving(int64_t position) {
    // Without a save area, or with one too small for a record, the move goes on without a resume
    // record and OK is returned.
    if (!m_saveArea || m_saving) return api::OK;
    uint64_t capacity = 0;
    if (m_saveArea->GetCapacity(&capacity) != api::OK || capacity < MOVE_RECORD_BYTES) return api::OK;
    api::status_t st = m_saveArea->Open();
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t ss = m_sourceSectorSize;
    uint64_t length;
    // An area smaller than a sector holds the bare record; a shift above 0x3FFF bytes or a small
    // area gets one sector. Otherwise room for data chunks is added in whole sectors: with
    // 512-byte sectors and a capacity of 20000, the length is 39 * 512 = 19968.
    if (capacity < ss) length = MOVE_RECORD_BYTES;
    else if (m_shiftBytes > 0x3FFF || capacity <= ss + 0x4000) length = ss;
    else length = std::min<uint64_t>(ss + 0x10000, capacity / ss * ss);
    m_recordBytes = static_cast<uint32_t>(length);
    // The first sector belongs to the record, the others to the chunk: 19968 bytes leave 38
    // sectors.
    m_chunkSectors = length > ss ? static_cast<uint32_t>(length / ss - 1) : 0;
    st = m_saveArea->SetSize(length);
    if (st != api::OK) {
        (void)m_saveArea->Close();
        return API_ERR(m_log, st);
    }
    if (m_log)
        m_log->Print(api::LOG_M, 2, "StartSaving data size %llx alloc=%lx rwbuff=%lx",
                     static_cast<unsigned long long>(capacity), static_cast<unsigned long>(m_recordBytes),
                     static_cast<unsigned long>(m_chunkSectors));
    // Large enough for what WriteRecord sends, which is a whole sector unless the area is smaller
    // than one. The zeroed memory fills the sector behind the record.
    const uint64_t recordAlloc = std::max<uint64_t>(MOVE_RECORD_BYTES, std::min<uint64_t>(length, ss));
    m_record = static_cast<uint8_t*>(m_mm->Alloc(recordAlloc, api::MEM_ZERO));
    if (!m_record) {
        // StopSaving does nothing unless m_saving is set; setting it here gets the opened area
        // closed.
        m_saving = true;
        StopSaving();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    m_saving = true;
    // A position of -1 means a move from its beginning: 0 when copying upwards, the sector count
    // when copying down from the end. MoveRI passes the position it has reached instead.
    m_position = position == -1 ? (m_shift <= 0 ? 0 : static_cast<int64_t>(m_sourceSectors)) : position;
    m_pending = 0;
    return WriteRecord();
}

api::status_t CCopyMoveContext::WriteRecord() {
    MoveRecord r{};
    std::memcpy(r.magic, "MoveRI", 6);
    r.headerLength = MOVE_RECORD_BYTES;
    r.position = m_position;
    r.shift = m_shift;
    r.fsType = static_cast<uint32_t>(m_fsType);
    r.pending = m_pending;
    r.stepBytes = m_stepBytes;
    // The record has 16 bits for each ratio, so a larger value is stored as 65535.
    r.readRatio = static_cast<uint16_t>(std::min<uint32_t>(m_readRatio, 0xFFFF));
    r.writeRatio = static_cast<uint16_t>(std::min<uint32_t>(m_writeRatio, 0xFFFF));
    std::memcpy(m_record, &r, sizeof r);
    const uint64_t n = m_recordBytes < m_sourceSectorSize ? MOVE_RECORD_BYTES : m_sourceSectorSize;
    const api::status_t st = m_saveArea->Write(0, n, m_record);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

api::status_t CCopyMoveContext::UpdateResumeRecord(int64_t position, uint32_t pending) {
    if (!m_saving) return api::OK;
    // An unchanged state costs neither a flush nor a write.
    if (pending == m_pending && position == m_position) return api::OK;
    m_position = position;
    m_pending = pending;
    // What the record says is done must be on the disk first.
    const api::status_t st = m_dest->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    return WriteRecord();
}

void CCopyMoveContext::StopSaving(bool finished) {
    // Safe to call when nothing is being saved, for example after a move without a save area.
    if (!m_saving) return;
    if (m_log) m_log->Print(api::LOG_M, 2, "StopSaving");
    if (finished) (void)m_saveArea->Finish();
    (void)m_saveArea->Close();
    m_saving = false;
    m_recordBytes = 0;
    m_chunkSectors = 0;
    if (m_record) m_mm->Free(m_record);
    m_record = nullptr;
}

api::status_t CCopyMoveContext::MoveVolume(api::IDeviceRWBlock* device, int64_t shift, bool noScan) {
    if (!device || device->GetSectorSize() < 512) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!ShiftFits(device, shift)) return API_ERR(m_log, api::ERR_INVALIDARG);
    MovePlaces places(device, shift);
    api::IDeviceRWBlock* volume = &places.source;
    api::status_t st = SetDevices(volume, &places.dest);
    if (st != api::OK) return st;
    m_shift = shift;
    m_fromEnd = shift > 0;
    // Both views have the same length, so the source's count serves for the new place too.
    m_destSectors = m_sourceSectors;
    if (m_log) m_log->Print(api::LOG_M, 2, "Total sectors %llx", static_cast<unsigned long long>(m_sourceSectors));
    m_shiftBytes = static_cast<uint64_t>(shift < 0 ? -shift : shift) * m_sourceSectorSize;
    st = AllocBuffer();
    if (st != api::OK) return st;
    // With a save area and a shift shorter than the buffer, a step is the largest multiple of the
    // shift that fits: a shift of 1536 bytes and a buffer of 10000 would give 6 * 1536 = 9216. A
    // shift above COPY_BUFFER_BYTES is cut to that size.
    if (m_saveArea && m_shiftBytes < m_bufferBytes) {
        m_stepBytes = m_shiftBytes > COPY_BUFFER_BYTES
                          ? static_cast<uint32_t>(COPY_BUFFER_BYTES)
                          : static_cast<uint32_t>(std::max<uint64_t>(1, m_bufferBytes / m_shiftBytes) * m_shiftBytes);
    }
    // This variant copies upwards although the volume moves towards the end, which would overwrite
    // sectors not yet read. It therefore needs a second buffer and either a buffer that holds the
    // whole shift or a shift so long that the two places do not overlap. It keeps no resume record
    // and runs without the thread.
    if (!m_saveArea && !m_threads && shift > 0 &&
        (m_bufferBytes >= m_shiftBytes || static_cast<uint64_t>(shift) > m_sourceSectors)) {
        if (m_log) m_log->Print(api::LOG_M, 2, "Fast move algorithm");
        m_secondBuffer = static_cast<uint8_t*>(m_mm->Alloc(m_bufferBytes, 0));
        if (!m_secondBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_second.Prepare(m_secondBuffer, m_bufferBytes / m_sourceSectorSize);
        m_second.count = 0;
        m_fastMove = true;
        m_fromEnd = false;
    }
    // The thread is ended first, so that its error is final when read and nothing still uses the
    // second buffer when that is freed. An error already in hand takes precedence over the
    // writer's.
    auto finish = [&](api::status_t s) {
        DeleteThread();
        if (s == api::OK && m_writerError.load()) s = api::status_t(m_writerError.load());
        if (m_fastMove) {
            m_mm->Free(m_secondBuffer);
            m_secondBuffer = nullptr;
            m_fastMove = false;
        }
        return s;
    };
    if (!noScan) {
        st = ScanSourceVolume(volume, 0x400400, 0, nullptr, nullptr);
        if (st != api::OK) return finish(st);
        if (m_clusters) {
            if (m_log)
                m_log->Print(api::LOG_M, 2, "reserv sect=0x%llx rest sect=0x%llx",
                             static_cast<unsigned long long>(m_cluster0Sector),
                             static_cast<unsigned long long>(m_tailSectors));
            // The tree is closed before the copy begins to overwrite the volume it was read from.
            CloseSourceTree();
            uint64_t lastBad = 0;
            for (const auto& r : m_bad) lastBad = std::max(lastBad, r.first + r.second - 1);
            bool reaches = false;
            if (!m_bad.empty()) {
                if (shift >= 0) {
                    // Moved data begins at the shift, so only a bad cluster behind that point is
                    // hit. With cluster 0 at sector 64, 8 sectors per cluster and 100 as the last
                    // bad cluster, its sector is 864: a shift of 500 asks the user, one of 900
                    // does not.
                    reaches = static_cast<uint64_t>(shift) < m_cluster0Sector + m_sectorsPerCluster * lastBad;
                } else {
                    // The moved data covers the shifted volume: any bad cluster there is hit.
                    reaches = true;
                }
            }
            // Without a message service nobody can agree, so the move is refused.
            if (reaches && (!m_msg || m_msg->Ask(4, "Moved volume has bad blocks. Operation may be very dangerous\n"
                                                    "Do you really want to move volume?") != ANSWER_YES))
                return finish(API_ERR(m_log, api::ERR_USERBREAK));
        }
    }
    // A failed measurement does not stop the move; the ratios are just set to 0.
    if (PerfTest(volume, volume) != api::OK) m_readRatio = m_writeRatio = 0;
    // Comes after the scan and the question, so a move refused there has written no record.
    st = StartSaving(-1);
    if (st != api::OK) return finish(st);
    const uint64_t t0 = Now();
    st = CreateThread();
    const bool rest = KeepsRest();
    if (st == api::OK && m_clusters) {
        // Towards the end the rest goes first, then the clusters, then the sectors before cluster
        // 0; towards the start the order is reversed. Either way a part is read before another
        // part's new place can cover it.
        if (rest && shift > 0) st = CopyRest();
        if (st == api::OK && shift <= 0) st = CopyBySector(0, m_cluster0Sector, 0);
        if (st == api::OK) st = CopyByCluster(0, m_clusters, 0x80000000);
        if (st == api::OK && shift > 0) st = CopyBySector(0, m_cluster0Sector, 0);
        if (st == api::OK && rest && shift <= 0) st = CopyRest();
    } else if (st == api::OK) {
        // Without a cluster map, be it for want of a scan or of a result, every sector is moved.
        st = CopyBySector(0, m_sourceSectors, 0x80000000);
    }
    st = finish(st);
    if (m_log) m_log->Print(api::LOG_M, 2, "Move time %lld0 msec", static_cast<long long>((Now() - t0) / TIME_UNITS_PER_10MS));
    if (st == api::OK) StopSaving();
    return st;
}

api::status_t CCopyMoveContext::MoveRI(api::IDeviceRWBlock* device) {
    if (!device || device->GetSectorSize() < 512) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_saveArea) return API_ERR(m_log, ERR_NOTHINGSAVED);
    uint64_t size = 0;
    api::status_t st = m_saveArea->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    // An empty area means no move was recorded, while one shorter than a record is reported as
    // missing data.
    if (size == 0) return API_ERR(m_log, ERR_NOTHINGSAVED);
    if (size < MOVE_RECORD_BYTES) return API_ERR(m_log, api::ERR_FILENODATA);
    MoveRecord r{};
    st = m_saveArea->Read(0, sizeof r, &r);
    if (st != api::OK) return API_ERR(m_log, st);
    if (std::memcmp(r.magic, "MoveRI", 6) != 0 || r.headerLength < MOVE_RECORD_BYTES)
        return API_ERR(m_log, api::ERR_MALFORMED);
    // A shift beyond the device cannot come from a move of it.
    if (!ShiftFits(device, r.shift)) return API_ERR(m_log, api::ERR_MALFORMED);
    m_shift = r.shift;
    m_fromEnd = r.shift > 0;
    m_fsType = r.fsType;
    m_readRatio = r.readRatio;
    m_writeRatio = r.writeRatio;
    MovePlaces places(device, m_shift);
    st = SetDevices(&places.source, &places.dest);
    if (st != api::OK) return st;
    m_destSectors = m_sourceSectors;
    m_shiftBytes = static_cast<uint64_t>(m_shift < 0 ? -m_shift : m_shift) * m_sourceSectorSize;
    if (m_log) m_log->Print(api::LOG_M, 2, "Total sectors %llx", static_cast<unsigned long long>(m_sourceSectors));
    st = AllocBuffer();
    if (st != api::OK) return st;
    // The stored step is held between 1 and the buffer size, as this run's buffer may be smaller
    // than the one the step was made for.
    m_stepBytes = std::min<uint32_t>(std::max<uint32_t>(r.stepBytes, 1), m_bufferBytes);
    int64_t position = r.position;
    if (m_log) m_log->Print(api::LOG_M, 2, "CurPos %llx", static_cast<unsigned long long>(position));
    const int64_t total = static_cast<int64_t>(m_sourceSectors);
    // A move towards the end counts down to 0 and a move towards the start counts up to the total;
    // at that point nothing is left to do.
    if ((position == 0 && m_shift > 0) || (position == total && m_shift < 0)) return api::OK;
    if (position < 0 || position > total) return API_ERR(m_log, api::ERR_MALFORMED);
    if (r.pending) {
        // The chunk whose write was not confirmed goes back from the save area.
        const uint64_t n = r.pending;
        // The position is the edge between moved and unmoved sectors, and the pending chunk lies
        // on the unmoved side. With position 1000 and 8 pending, a move towards the end rewrites
        // 992 to 999 and goes on from 992; a move towards the start rewrites 1000 to 1007 and goes
        // on from 1008.
        const int64_t at = m_shift > 0 ? position - static_cast<int64_t>(n) : position;
        if (at < 0 || at + static_cast<int64_t>(n) > total || n * m_sourceSectorSize > m_bufferBytes)
            return API_ERR(m_log, api::ERR_MALFORMED);
        // The chunk starts at the second sector of the area, behind the record. It has to be back
        // on the device before the scan below reads the volume.
        st = m_saveArea->Read(m_sourceSectorSize, n * m_sourceSectorSize, m_buffer);
        if (st != api::OK) return API_ERR(m_log, st);
        const CopyBuffer::Extent e{static_cast<uint64_t>(at), n, m_buffer};
        st = WriteBuf(e);
        if (st != api::OK) return st;
        position = m_shift > 0 ? at : at + static_cast<int64_t>(n);
    }
    uint64_t lo = m_shift <= 0 ? static_cast<uint64_t>(position) : 0;
    uint64_t hi = m_shift <= 0 ? m_sourceSectors : static_cast<uint64_t>(position);
    m_clusters = 0;
    if (m_fsType) {
        // The half-moved volume seen whole tells which clusters are still to go.
        CSplitRWBlock split(device, m_log, m_shift, (position + places.base) * static_cast<int64_t>(m_sourceSectorSize));
        CShiftRWBlock splitShift(&split, places.base);
        CSizedRWBlock whole(&splitShift, places.sectors);
        st = ScanSourceVolume(&whole, 0x400400, 0, nullptr, nullptr);
        // The views are local to this block, so the tree that reads through them is closed and
        // released here, before the scan's status is even looked at.
        CloseSourceTree();
        if (m_tree) {
            m_tree->Release();
            m_tree = nullptr;
        }
        if (st != api::OK) return st;
        if (m_clusters) {
            if (m_log)
                m_log->Print(api::LOG_M, 2, "reserv sect=0x%llx rest sect=0x%llx",
                             static_cast<unsigned long long>(m_cluster0Sector),
                             static_cast<unsigned long long>(m_tailSectors));
            const auto [restFirst, restCount] = RestRange();
            // Nothing beyond the clusters and the rest range needs copying, so the upper end is
            // lowered to the farther of the two.
            hi = std::min<uint64_t>(hi, std::max(m_cluster0Sector + m_clusters * m_sectorsPerCluster,
                                                 restFirst + restCount));
        }
    }
    if (lo >= hi && !(m_clusters && m_shift > 0 && hi > 0)) return api::OK;
    // The new record starts with no pending chunk, which holds because that chunk was written back
    // above.
    st = StartSaving(position);
    if (st != api::OK) return st;
    st = CreateThread();
    // Sectors before cluster 0 also give 0, so callers compare with clusterStart to see whether a
    // cluster was really begun.
    auto clusterOf = [&](uint64_t sector) {
        return sector <= m_cluster0Sector ? 0 : (sector - m_cluster0Sector) / m_sectorsPerCluster;
    };
    auto clusterStart = [&](uint64_t cluster) { return m_cluster0Sector + cluster * m_sectorsPerCluster; };
    // A step of the size of a shift that is no multiple of the cluster can
    // stop inside a cluster: only that cluster's part still to go is copied,
    // by sector, as its other part may already be overwritten.
    if (st == api::OK && m_clusters && m_shift <= 0) {
        const uint64_t p = static_cast<uint64_t>(position);
        if (p < m_cluster0Sector) st = CopyBySector(p, m_cluster0Sector - p, 0);
        uint64_t c = clusterOf(p);
        // With cluster 0 at 64 and 8 sectors per cluster, position 77 lies in cluster 1, which
        // spans 72 to 79: sectors 77 to 79 are copied singly and whole clusters follow from 2.
        if (st == api::OK && c < m_clusters && p > clusterStart(c)) {
            st = CopyBySector(p, clusterStart(c + 1) - p, 0);
            ++c;
        }
        if (st == api::OK) st = CopyByCluster(c, m_clusters - c, 0x80000000);
        if (st == api::OK && KeepsRest()) st = CopyRest(p);
    } else if (st == api::OK && m_clusters) {
        const uint64_t p = static_cast<uint64_t>(position);
        // The rest was the first part to move, so it is taken up again only if the position is
        // still above its start, and only below the position.
        if (KeepsRest() && p > RestRange().first) st = CopyRest(0, p);
        const uint64_t top = std::min(p, hi), c = clusterOf(top);
        // Here the lower part is still to go: for position 77 sectors 72 to 76 are copied, then
        // the clusters below 1.
        if (st == api::OK && c < m_clusters && top > clusterStart(c))
            st = CopyBySector(clusterStart(c), top - clusterStart(c), 0);
        if (st == api::OK && p > m_cluster0Sector) st = CopyByCluster(0, c, 0x80000000);
        // These sectors come last, and only up to the position if the move had already stopped
        // among them.
        if (st == api::OK) st = CopyBySector(0, std::min<uint64_t>(p, m_cluster0Sector), 0);
    } else if (st == api::OK) {
        st = CopyBySector(lo, hi - lo, 0x80000000);
    }
    DeleteThread();
    // Read after DeleteThread, when the writer can no longer report a new error.
    if (st == api::OK && m_writerError.load()) st = api::status_t(m_writerError.load());
    if (st == api::OK) StopSaving();
    return st;
}

} // namespace ite
