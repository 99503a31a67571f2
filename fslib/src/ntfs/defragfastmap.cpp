// The fast defragmenter's cluster maps and the hooks that route the NTFS
// core's allocation and I/O through them. The direct map says where the data
// of a logical cluster physically lies while its file waits for its turn; the
// inverse map says whose data a physical cluster holds. Any lookup that does
// not find what the maps promise is an internal error (ERR_INVALIDARG) and
// stops the pass before the next write.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsdefragfast.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"

namespace VORN {

namespace {

// CopyBitmap reads the source bitmap in pieces of this many bytes, and the copy's Init is given
// the same number.
constexpr uint32_t kFragmentBytes = 4096;
// Kinds passed to ReportMove. A read names its source and leaves the destination 0, a write names
// its destination and leaves the source 0, and a relocation names both because one step covers
// both ends.
constexpr uint32_t kMoveRead = 1;
constexpr uint32_t kMoveWrite = 2;
constexpr uint32_t kMoveRelocate = 3;

// The notification record of a move.
struct MoveRecord {
    uint32_t source;
    uint32_t destination;
    uint32_t count;
    uint32_t kind;
    uint64_t zero;
};
// The record reaches the callback as a bare pointer, so its layout is a contract: four 32-bit
// fields and one 64-bit field make 16 + 8 = 24 bytes without padding.
static_assert(sizeof(MoveRecord) == 24);

} // namespace

// A macro rather than a function, so that __LINE__ is the line of the failing call.
#define MFAIL(st) Fail((st), __LINE__)

// Raised where the maps, the target bitmap or the arguments contradict each other. Callers hand in
// their own __LINE__, since the line of this function would tell nothing.
api::status_t CNtfsDefrag::MapError(uint64_t line) { return Fail(api::ERR_INVALIDARG, line); }

// STATE_TRIAL alone does not make a pass; it has to come with one of these three states.
bool CNtfsDefrag::InPass() const { return (m_passState & (STATE_IN_MEMORY | STATE_ON_DISK | STATE_STOPPING)) != 0; }

// Swaps the target bitmaps in as the volume's own and back again. A non-null m_volumeClusters
// means "swapped", so a repeated call does nothing. Pass relies on this: FinishOnDisk has already
// switched back and installed the written bitmaps, and the second switch at the end of Pass must
// not overwrite them.
void CNtfsDefrag::UseTargetBitmaps(bool on) {
    if (on && !m_volumeClusters) {
        m_volumeClusters = m_clusterBitmap;
        m_volumeRecords = m_mftBitmap;
        m_clusterBitmap = m_targetClusters;
        m_mftBitmap = m_targetRecords;
    } else if (!on && m_volumeClusters) {
        m_clusterBitmap = m_volumeClusters;
        m_mftBitmap = m_volumeRecords;
        m_volumeClusters = m_volumeRecords = nullptr;
    }
}

// Replaces *to with a fresh copy of the first "bits" bits of "from". Used bits are gathered into
// runs, so MarkUsed is called once per run and not once per bit.
api::status_t CNtfsDefrag::CopyBitmap(IBitmap* from, CSpBitmap** to, uint64_t bits) {
    if (*to) (*to)->Destroy();
    *to = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!*to) return MFAIL(api::ERR_NOMEMORY);
    if (api::status_t st = (*to)->Init(bits, kFragmentBytes, nullptr, nullptr)) return MFAIL(st);
    auto* chunk = static_cast<uint8_t*>(m_memMgr->Alloc(kFragmentBytes, 0));
    if (!chunk) return MFAIL(api::ERR_NOMEMORY);
    // Rounded up to whole bytes. With 40001 bits this gives 5001 bytes, read as 4096 and 905; the
    // second piece covers bits 32768 to 40007, and the check against "bits" stops the scan at
    // 40001.
    const uint64_t bytes = (bits + 7) / 8;
    // Both variables live outside the chunk loop because a used run may cross from one chunk into
    // the next.
    uint64_t runStart = 0;
    bool inRun = false;
    api::status_t st = api::OK;
    for (uint64_t off = 0; off < bytes && st == api::OK; off += kFragmentBytes) {
        const uint64_t n = bytes - off < kFragmentBytes ? bytes - off : kFragmentBytes;
        if ((st = from->GetBits(chunk, off, n))) {
            st = MFAIL(st);
            break;
        }
        for (uint64_t i = 0; i < n * 8; ++i) {
            const uint64_t bit = off * 8 + i;
            if (bit >= bits) break;
            const bool used = (chunk[i / 8] >> (i % 8)) & 1;
            if (used && !inRun) {
                runStart = bit;
                inRun = true;
            } else if (!used && inRun) {
                (*to)->MarkUsed(runStart, bit - runStart);
                inRun = false;
            }
        }
    }
    // A run that reaches the last bit meets no free bit to close it, so it is closed here.
    if (st == api::OK && inRun) (*to)->MarkUsed(runStart, bits - runStart);
    m_memMgr->Free(chunk);
    return st;
}

// Both maps start as one sparse run over the whole volume. Sparse in the direct map means the data
// still lies at its own cluster number; sparse in the inverse map means the cluster holds no data
// moved there from elsewhere.
api::status_t CNtfsDefrag::ResetMaps() {
    m_direct.Truncate(0);
    m_inverse.Truncate(0);
    if (!m_direct.Add(0, CRunList::SPARSE_LCN, m_totalClusters) || !m_inverse.Add(0, CRunList::SPARSE_LCN, m_totalClusters))
        return MFAIL(api::ERR_NOMEMORY);
    return api::OK;
}

// Counts the clusters whose data currently lies somewhere other than at their own number. The sum
// is kept in 64 bits and capped at 0xFFFFFFFF for the 32-bit result.
uint32_t CNtfsDefrag::MovedClusters() const {
    uint64_t moved = 0;
    for (uint64_t i = 0; i < m_direct.GetCount(); ++i) {
        uint32_t start = 0, target = 0, length = 0;
        m_direct.GetRun(i, &start, &target, &length);
        if (target != CRunList::SPARSE_LCN) moved += length;
    }
    return moved > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(moved);
}

// True when the direct map is back to the single sparse run ResetMaps made, that is, when no data
// is still waiting away from its place. The inverse map is not consulted.
bool CNtfsDefrag::MapsClosed() const {
    uint32_t start = 0, target = 0, length = 0;
    return m_direct.GetCount() == 1 && m_direct.GetRun(0, &start, &target, &length) && start == 0 &&
           target == CRunList::SPARSE_LCN && length == m_totalClusters;
}

void CNtfsDefrag::DumpMaps() {
    if (!m_log) return;
    m_log->Print(8, 4, "Direct Map");
    m_direct.Dump(m_log);
    m_log->Print(8, 4, "%s", "");
    m_log->Print(8, 4, "Inverse Map");
    m_inverse.Dump(m_log);
}

void CNtfsDefrag::ReportMove(uint32_t source, uint32_t destination, uint32_t count, uint32_t kind) {
    if (!m_reportMoves || !m_options) return;
    // The record lives on the stack, so its address is good only until Notify returns.
    MoveRecord record{source, destination, count, kind, 0};
    (void)Notify(m_options->moveReportCode, &record);
}

api::status_t CNtfsDefrag::DeviceIo(uint32_t lcn, uint32_t count, uint8_t* buffer, bool write) {
    // Only the on-disk pass touches the device: the rehearsal must not.
    if (!(m_passState & (STATE_ON_DISK | STATE_STOPPING)) || (m_passState & STATE_TRIAL))
        return MFAIL(api::ERR_WRITEPROTECTED);
    // Widened before the shift, because byte offsets outgrow 32 bits: cluster 0x200000 with a
    // shift of 12 lies at 0x200000000.
    const uint64_t offset = uint64_t{lcn} << m_clusterShift, bytes = uint64_t{count} << m_clusterShift;
    const api::status_t st =
        write ? m_realDevice->WriteBytes(&offset, buffer, bytes, 0) : m_realDevice->ReadBytes(&offset, buffer, bytes, 0);
    return st ? MFAIL(st) : api::OK;
}

// Decides whether a move also transfers data. The maps and the target bitmap are updated either
// way, which is how the rehearsal comes to the same placement without touching the device.
bool CNtfsDefrag::OnDisk() const { return (m_passState & (STATE_ON_DISK | STATE_STOPPING)) && !(m_passState & STATE_TRIAL) && !(m_passState & STATE_IN_MEMORY); }

// Moves "count" logical clusters to "destination" in three steps: gather the data into
// m_moveBuffer from wherever the direct map says it lies, clear the destination, write it in one
// go. The count must fit the buffer, so PlaceRun cuts longer runs into pieces.
api::status_t CNtfsDefrag::MoveClusters(uint32_t source, uint32_t destination, uint32_t count) {
    if (!count || count > m_bufferClusters) return MapError(__LINE__);
    const bool onDisk = OnDisk();
    for (uint32_t done = 0; done < count;) {
        const uint32_t v = source + done;
        uint32_t at = 0, physical = 0, length = 0;
        // One lookup covers only a stretch with a single mapping. If 10 clusters are wanted and
        // the first 4 were relocated, the loop reads 4 from their temporary place and then 6 from
        // their own.
        if (!m_direct.LookupEx(v, v, &at, &physical, &length) || at != v || !length) return MapError(__LINE__);
        const uint32_t n = length < count - done ? length : count - done;
        const bool moved = physical != CRunList::SPARSE_LCN;
        const uint32_t place = moved ? physical : v;
        if (onDisk) {
            ReportMove(place, 0, n, kMoveRead);
            if (api::status_t st = DeviceIo(place, n, m_moveBuffer + (uint64_t{done} << m_clusterShift), false))
                return st;
        }
        // The two maps mirror each other: direct[v] = p goes with inverse[p] = v. Data picked up
        // from a temporary place therefore has both entries reset together.
        if (moved && (!m_direct.Add(v, CRunList::SPARSE_LCN, n) || !m_inverse.Add(place, CRunList::SPARSE_LCN, n)))
            return MFAIL(api::ERR_NOMEMORY);
        // A source that is not marked used means the bitmap and the maps disagree; the check stops
        // the move before the destination is written.
        if (!m_targetClusters->IsUsed(place, n)) return MapError(__LINE__);
        m_targetClusters->MarkFree(place, n);
        done += n;
    }
    // Comes after the sources were read and freed, so a destination overlapping the source is
    // handled: moving 100..109 to 95..104 finds 100..104 free and has to evict only what lies in
    // 95..99.
    if (api::status_t st = ClearTarget(destination, count)) return st;
    if (onDisk) {
        ReportMove(0, destination, count, kMoveWrite);
        if (api::status_t st = DeviceIo(destination, count, m_moveBuffer, true)) return st;
    }
    m_targetClusters->MarkUsed(destination, count);
    return api::OK;
}

// Empties a range for data about to be laid there. On success the range is left free, and the
// caller marks it used.
api::status_t CNtfsDefrag::ClearTarget(uint32_t start, uint32_t count) {
    const uint64_t end = uint64_t{start} + count;
    if (end > m_totalClusters) return MapError(__LINE__);
    // Free stretches are held first, so that no occupant is relocated into
    // the range being cleared.
    CRunList occupied(m_memMgr, CRunList::NO_LIMIT);
    for (uint64_t v = start; v < end;) {
        if (const uint64_t f = m_targetClusters->GetFreeRunLength(v, end - v)) {
            m_targetClusters->MarkUsed(v, f);
            v += f;
            continue;
        }
        const uint64_t u = m_targetClusters->GetUsedRunLength(v, end - v);
        if (!u) return MapError(__LINE__);
        // The list serves as a plain list of ranges here; start and target are the same number and
        // only start and length are read back.
        if (!occupied.Add(static_cast<uint32_t>(v), static_cast<uint32_t>(v), static_cast<uint32_t>(u)))
            return MFAIL(api::ERR_NOMEMORY);
        v += u;
    }
    for (uint64_t i = 0; i < occupied.GetCount(); ++i) {
        uint32_t first = 0, length = 0;
        occupied.GetRun(i, &first, nullptr, &length);
        if (api::status_t st = Relocate(first, length)) return st;
    }
    // Releases the free stretches held above together with the places the occupants left, as
    // Relocate does not free its source.
    m_targetClusters->MarkFree(start, count);
    return api::OK;
}

// Moves occupants out to free clusters, which may come in several pieces, and records the new
// places in both maps. Source clusters stay marked used until ClearTarget frees the whole range.
api::status_t CNtfsDefrag::Relocate(uint32_t start, uint32_t count) {
    const bool onDisk = OnDisk();
    for (uint32_t done = 0; done < count;) {
        uint32_t place = 0, got = 0;
        if (api::status_t st = AllocateFree(0, count - done, &place, &got, 1)) return st;
        if (!got || got > count - done) return MapError(__LINE__);
        for (uint32_t k = 0; k < got;) {
            const uint32_t s = start + done + k, to = place + k;
            uint32_t at = 0, owner = 0, length = 0;
            if (!m_inverse.LookupEx(s, s, &at, &owner, &length) || at != s || !length) return MapError(__LINE__);
            const uint32_t n = length < got - k ? length : got - k;
            if (onDisk) {
                ReportMove(s, to, n, kMoveRelocate);
                if (api::status_t st = DeviceIo(s, n, m_bufferB, false)) return st;
                if (api::status_t st = DeviceIo(to, n, m_bufferB, true)) return st;
            }
            bool ok;
            // The occupant may itself be data relocated earlier. Its entry is then redirected from
            // the owner straight to the new place, with no chain: if 50 was moved to 200 and 200
            // is now cleared to 900, direct[50] becomes 900, inverse[200] sparse and inverse[900]
            // = 50.
            if (owner != CRunList::SPARSE_LCN) {
                ok = m_direct.Add(owner, to, n) && m_inverse.Add(s, CRunList::SPARSE_LCN, n) && m_inverse.Add(to, owner, n);
            } else {
                // Data still at home: its own number is the owner, and the inverse entry at "s" is
                // sparse already.
                ok = m_direct.Add(s, to, n) && m_inverse.Add(to, s, n);
            }
            if (!ok) return MFAIL(api::ERR_NOMEMORY);
            k += n;
        }
        done += got;
    }
    return api::OK;
}

api::status_t CNtfsDefrag::AllocateFree(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                        int32_t mode) {
    *first = *obtained = 0;
    if (!wanted) return MapError(__LINE__);
    // A piece of an occupant fits in buffer B.
    if (mode > 0 && wanted > m_bufferClusters) wanted = m_bufferClusters;
    // Data moved out of the way goes behind the packed stretch (it ends at
    // the used-cluster count) whenever there is room there: in front of it
    // the data would be in the way again, and each cluster is to be read and
    // written at most twice.
    if (hint == 0 && mode > 0 && m_usedClusters < m_totalClusters) {
        const uint64_t behind = m_usedClusters;
        // The search goes on from where the last allocation ended and then wraps. With 1000 used
        // of 5000 clusters and a hint of 1200 it tries 1200..4999, then 1000..1199.
        const uint64_t from = m_clusterHint > behind && m_clusterHint < m_totalClusters ? m_clusterHint : behind;
        const uint64_t spans[2][2] = {{from, m_totalClusters}, {behind, from}};
        for (const auto& span : spans) {
            for (uint64_t v = span[0]; v < span[1];) {
                const uint64_t limit = span[1] - v < wanted ? span[1] - v : wanted;
                // Takes the first free stretch even if it is shorter than wanted; Relocate loops
                // until it has enough.
                if (const uint64_t f = m_targetClusters->GetFreeRunLength(v, limit)) {
                    m_targetClusters->MarkUsed(v, f);
                    *first = static_cast<uint32_t>(v);
                    *obtained = static_cast<uint32_t>(f);
                    m_clusterHint = static_cast<uint32_t>(v + f);
                    return api::OK;
                }
                const uint64_t u = m_targetClusters->GetUsedRunLength(v, span[1] - v);
                v += u ? u : 1;
            }
        }
    }
    if (hint == 0) hint = m_clusterHint;
    if (hint >= m_totalClusters) hint = 0;
    // With a positive mode a shorter piece will do; otherwise the whole amount is asked for in one
    // stretch. The found clusters are marked in the same call.
    const uint32_t flags = mode > 0 ? BITMAP_FIND_MARK : BITMAP_FIND_MARK | BITMAP_FIND_WHOLE;
    uint64_t start = 0;
    const uint64_t n = m_targetClusters->FindFree(wanted, hint, nullptr, nullptr, flags, &start);
    if (!n) {
        if (m_log) m_log->Print(16, 6, "Can not allocate %x cluster(s).", wanted);
        return MFAIL(api::ERR_FS_NOCLUSTERS);
    }
    *first = static_cast<uint32_t>(start);
    *obtained = static_cast<uint32_t>(n);
    m_clusterHint = static_cast<uint32_t>(start + n);
    return api::OK;
}

// --- the hooks ---

api::status_t CNtfsDefrag::AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                            int32_t mode) {
    *first = *obtained = 0;
    if (!InPass()) return MapError(__LINE__);
    if (!m_cursorAlloc) return AllocateFree(hint, wanted, first, obtained, mode);
    // While a record is written back its new clusters go at the cursor. The
    // core's hint (behind the attribute's last run) does not apply here.
    if (!wanted) return MapError(__LINE__);
    // At the cursor the full amount is given in one piece or the call fails, because occupants are
    // moved away to make room.
    if (api::status_t st = ClearTarget(m_cursorNext, wanted)) return st;
    m_targetClusters->MarkUsed(m_cursorNext, wanted);
    *first = m_cursorNext;
    *obtained = wanted;
    m_cursorNext += wanted;
    return api::OK;
}

api::status_t CNtfsDefrag::AllocateRecord(uint32_t* number, uint8_t, const uint32_t*) {
    *number = 0;
    if (!InPass()) return MapError(__LINE__);
    for (;;) {
        const uint64_t end = m_targetRecords->GetBitCount();
        uint64_t found = 0;
        // Marking while searching keeps the next call from getting the same record.
        if (m_targetRecords->FindFree(1, NTFS_FIRST_USER_RECORD, &end, nullptr, BITMAP_FIND_MARK, &found)) {
            *number = static_cast<uint32_t>(found);
            return api::OK;
        }
        // While a pass is being stopped, or in a trial, no later pass would create the missing
        // records, so $MFT is grown on the spot and the search repeated.
        if (!(m_passState & (STATE_STOPPING | STATE_TRIAL))) {
            // Beyond the MFT: the on-disk pass grows $MFT by the maximum first.
            *number = m_mftRecordsAllocated + m_extraRecords;
            if (++m_extraRecords > m_extraMax) m_extraMax = m_extraRecords;
            return api::OK;
        }
        const uint64_t before = m_targetRecords->GetBitCount();
        if (api::status_t st = GrowMft(1024)) return st;
        // Growth that adds no records would make this loop run forever.
        if (m_targetRecords->GetBitCount() <= before) return MapError(__LINE__);
    }
}

api::status_t CNtfsDefrag::GrowMft(uint32_t records) {
    if (!InPass()) return MapError(__LINE__);
    if (!records) return api::OK;
    // The volume's growth, with the target bitmaps as the volume's bitmaps:
    // new clusters and records land there.
    return CNtfsDefragBase::GrowMft(records);
}

api::status_t CNtfsDefrag::ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) {
    const bool write = mode != NTFS_IO_READ;
    if (write) {
        // Reports success although nothing is written, so that the code above runs the same path
        // as in the real pass.
        if (m_passState & (STATE_IN_MEMORY | STATE_TRIAL)) return api::OK;
        if (!(m_passState & (STATE_ON_DISK | STATE_STOPPING))) return MFAIL(api::ERR_WRITEPROTECTED);
    }
    if (m_device != &m_mapped) {
        const api::status_t st = CNtfsDefragBase::ReadWrite(offset, length, buffer, mode);
        return st ? MFAIL(st) : api::OK;
    }
    // Through the mapped device: counted; writes go to the real device.
    if (write) {
        ++m_writes;
        m_writeBytes += length;
        // Writes go to physical clusters already chosen by the pass, so they must not be
        // translated through the maps. Reads stay on the mapped device, since the data may still
        // be waiting elsewhere.
        m_device = m_realDevice;
    } else {
        ++m_reads;
        m_readBytes += length;
    }
    const api::status_t st = CNtfsDefragBase::ReadWrite(offset, length, buffer, mode);
    // Restored before the status is looked at, so a failed transfer leaves the mapped device in
    // force too.
    m_device = &m_mapped;
    return st ? MFAIL(st) : api::OK;
}

api::status_t CNtfsDefrag::ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) {
    // Rehearsal writes are dropped before the record is even placed: records
    // handed out beyond the MFT have no place yet.
    if (mode != NTFS_IO_READ && (m_passState & (STATE_IN_MEMORY | STATE_TRIAL))) return api::OK;
    // Once $MFT lies at its new place its cluster numbers are physical ones, and sending them
    // through the direct map could lead to other data that used to have those numbers.
    if ((m_passState & (STATE_ON_DISK | STATE_STOPPING)) && m_device == &m_mapped && m_mftPlaced) {
        m_device = m_realDevice;
        const api::status_t st = CNtfsDefragBase::ReadWriteRecord(number, buffer, mode, torn);
        m_device = &m_mapped;
        return st;
    }
    return CNtfsDefragBase::ReadWriteRecord(number, buffer, mode, torn);
}

} // namespace VORN
