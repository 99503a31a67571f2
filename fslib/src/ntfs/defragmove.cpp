// The safe defragmenter's move of one stretch and the upkeep of its extent
// table. A move is complete on disk before the next one starts, in an order
// that a crash or a reordering cache cannot turn into a file pointing at
// clusters that were never written: the new clusters are marked used and the
// data copied and flushed; then the record that points to them is written and
// flushed (and the boot sector rewritten when the $MFT or $MFTMirr start
// moved); only then are the old clusters freed.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

// Carries out one planned move and keeps the table of stretches in step with it. The table is two
// parallel arrays, m_places and m_plans, and the lookups here need them sorted by first cluster.
// MoveExtent finds the attribute behind each part of a stretch and hands it run by run to
// MovePiece, which lets CopyClusters copy the data and update the table before the record is
// written. Clusters freed during that write come back through BitmapChanged and leave the table as
// well. The caller must have marked the new clusters used beforehand.
#define SFAIL(st) Fail((st), __LINE__)


// Binary search for the index of the first stretch that starts after lcn, or m_extentCount if
// there is none. With stretches at 100, 200 and 300 it gives 2 for 200 and 0 for 50.
uint32_t CNtfsDfrg::UpperPlace(uint32_t lcn) const {
    uint32_t lo = 0, hi = m_extentCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_places[mid].lcn <= lcn) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Stretches do not overlap, so the last one starting at or before lcn is the one candidate to hold
// it. A result of m_extentCount means that no stretch covers the cluster.
uint32_t CNtfsDfrg::FindPlace(uint32_t lcn) const {
    const uint32_t upper = UpperPlace(lcn);
    if (upper == 0) return m_extentCount;
    const Place& p = m_places[upper - 1];
    return uint64_t{p.lcn} + p.length > lcn ? upper - 1 : m_extentCount;
}

// Takes clusters out of a single stretch; a range that reaches beyond it is refused with the table
// unchanged. Position and target of what remains move along with its first cluster. Cutting 4
// clusters at 103 out of {100, 10} with position 0 and target 500 leaves {100, 3} and {107, 3},
// the second with position 7 and target 507.
api::status_t CNtfsDfrg::RemoveExtent(uint32_t first, uint32_t count) {
    const uint32_t i = FindPlace(first);
    if (i == m_extentCount) return SFAIL(api::ERR_INVALIDARG);
    Place& p = m_places[i];
    Plan& q = m_plans[i];
    const uint32_t offset = first - p.lcn;
    if (uint64_t{offset} + count > p.length) return SFAIL(api::ERR_INVALIDARG);
    const uint32_t after = p.length - offset - count;
    if (offset == 0 && after == 0) {
        std::memmove(m_places + i, m_places + i + 1, uint64_t{m_extentCount - i - 1} * sizeof(Place));
        std::memmove(m_plans + i, m_plans + i + 1, uint64_t{m_extentCount - i - 1} * sizeof(Plan));
        --m_extentCount;
    } else if (offset == 0) {
        p.lcn += count;
        p.length -= count;
        q.position += count;
        if (q.target != NOT_PLANNED) q.target += count;
    } else if (after == 0) {
        p.length -= count;
    } else {
        if (!ReserveExtents(m_extentCount + 1)) return SFAIL(api::ERR_NOMEMORY);
        // ReserveExtents may have moved both arrays to new memory, so p and q must not be used
        // from here on.
        Place& head = m_places[i];
        Plan& plan = m_plans[i];
        std::memmove(m_places + i + 2, m_places + i + 1, uint64_t{m_extentCount - i - 1} * sizeof(Place));
        std::memmove(m_plans + i + 2, m_plans + i + 1, uint64_t{m_extentCount - i - 1} * sizeof(Plan));
        const uint32_t skip = offset + count;
        m_places[i + 1] = Place{head.lcn + skip, after};
        m_plans[i + 1] = Plan{plan.owner, plan.position + skip, plan.target == NOT_PLANNED ? NOT_PLANNED : plan.target + skip};
        head.length = offset;
        ++m_extentCount;
    }
    // Entries from i on may have shifted, so the walk in MovePass steps back by one rather than
    // pass over an entry. An entry seen twice is simply judged again.
    if (i <= m_walk && m_walk) --m_walk;
    return api::OK;
}

// Adds clusters at their sorted place, after checking that neither their start nor their end runs
// into a known stretch. Joining them to a neighbour where possible keeps a file that is moved in
// parts from filling the table with small entries.
api::status_t CNtfsDfrg::InsertExtent(uint32_t first, uint32_t position, uint32_t count, uint32_t owner,
                                      uint32_t target) {
    if (!count) return api::OK;
    if (FindPlace(first) != m_extentCount) return SFAIL(api::ERR_INVALIDARG);
    const uint32_t at = UpperPlace(first);
    if (at < m_extentCount && uint64_t{first} + count > m_places[at].lcn) return SFAIL(api::ERR_INVALIDARG);
    // Targets must run on too, since an entry stores just its first one. {100, 10} with position 0
    // and target 500 takes in 5 clusters at 110 with position 10 and target 510 and becomes {100,
    // 15}; with target 900 they would get an entry of their own.
    auto continues = [&](uint32_t i, uint32_t lcn, uint32_t pos, uint32_t tgt) {
        return m_plans[i].owner == owner && m_places[i].lcn + m_places[i].length == lcn &&
               m_plans[i].position + m_places[i].length == pos && m_plans[i].target + m_places[i].length == tgt;
    };
    const bool withPrevious = at > 0 && continues(at - 1, first, position, target);
    const bool withNext = at < m_extentCount && m_plans[at].owner == owner && first + count == m_places[at].lcn &&
                          position + count == m_plans[at].position && target + count == m_plans[at].target;
    // The new clusters fill the hole between two entries, so three parts become one and the table
    // shrinks.
    if (withPrevious && withNext) {
        m_places[at - 1].length += count + m_places[at].length;
        std::memmove(m_places + at, m_places + at + 1, uint64_t{m_extentCount - at - 1} * sizeof(Place));
        std::memmove(m_plans + at, m_plans + at + 1, uint64_t{m_extentCount - at - 1} * sizeof(Plan));
        --m_extentCount;
    } else if (withPrevious) {
        m_places[at - 1].length += count;
    } else if (withNext) {
        m_places[at] = Place{first, count + m_places[at].length};
        m_plans[at].position = position;
        m_plans[at].target = target;
    } else {
        if (!ReserveExtents(m_extentCount + 1)) return SFAIL(api::ERR_NOMEMORY);
        std::memmove(m_places + at + 1, m_places + at, uint64_t{m_extentCount - at} * sizeof(Place));
        std::memmove(m_plans + at + 1, m_plans + at, uint64_t{m_extentCount - at} * sizeof(Plan));
        m_places[at] = Place{first, count};
        m_plans[at] = Plan{owner, position, target};
        ++m_extentCount;
    }
    if (at <= m_walk && m_walk) --m_walk;
    return api::OK;
}

void CNtfsDfrg::BitmapChanged(uint64_t first, uint64_t count, uint32_t kind, void* context) {
    static_cast<CNtfsDfrg*>(context)->OnBitmapChange(static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                                                     kind != 0);
}

// Walks the freed range stretch by stretch, since it may cover parts of several entries and gaps
// between them. MovePiece changes the bitmap for its own old clusters outside the kWritingMove
// window, so those changes are not taken for clusters the file has lost.
void CNtfsDfrg::OnBitmapChange(uint32_t first, uint32_t count, bool used) {
    // Only clusters the NTFS core gives back while a moved record is written:
    // they no longer belong to the file, so the walk must not move them.
    if (used || !(m_moveState & kWritingMove) || !m_places) return;
    const uint64_t end = uint64_t{first} + count;
    for (uint64_t c = first; c < end;) {
        uint32_t i = FindPlace(static_cast<uint32_t>(c));
        if (i == m_extentCount) {
            const uint32_t next = UpperPlace(static_cast<uint32_t>(c));
            if (next == m_extentCount || m_places[next].lcn >= end) break;
            c = m_places[next].lcn;
            continue;
        }
        const uint64_t entryEnd = uint64_t{m_places[i].lcn} + m_places[i].length;
        const uint32_t n = static_cast<uint32_t>((entryEnd < end ? entryEnd : end) - c);
        // Worked out before RemoveExtent, which shifts or changes the entry at i.
        const bool outOfPlace = m_plans[i].target != m_places[i].lcn;
        if (RemoveExtent(static_cast<uint32_t>(c), n) != api::OK) break;
        m_usedClusters -= n < m_usedClusters ? n : m_usedClusters;
        // The total given to the sink counted these clusters as still to move, so they are
        // reported as done.
        if (outOfPlace) Progress(n);
        c += n;
    }
}

void CNtfsDfrg::Progress(uint64_t clusters) {
    if (m_sink && clusters) m_sink->AddPos(&clusters);
}

api::status_t CNtfsDfrg::FlushDevice() {
    api::IDeviceRWBlock* device = GetDevice();
    if (!device) return api::OK;
    if (api::status_t st = device->Flush()) return SFAIL(st);
    return api::OK;
}

// Counts requests and bytes for the statistics in passes 1 to 3, which leaves out the analysis
// before the moves and the finishing work in pass 4. A request is counted before its result is
// known.
api::status_t CNtfsDfrg::ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) {
    if (m_pass >= 1 && m_pass <= 3) {
        if (mode == NTFS_IO_WRITE) {
            ++m_writes;
            m_bytesWritten += length;
        } else {
            ++m_reads;
            m_bytesRead += length;
        }
    }
    return CFileSystemNtfs::ReadWrite(offset, length, buffer, mode);
}

// Copies through m_moveBuffer in pieces of at most m_bufferClusters: 100 clusters with a buffer of
// 64 go as 64 and 36. The table changes after the last piece, so a failed copy leaves it showing
// the old place.
api::status_t CNtfsDfrg::CopyClusters(uint32_t record, uint32_t position, uint32_t from, uint32_t count, uint32_t to,
                                      uint32_t keepTarget) {
    if (m_reportMoves && m_options) (void)Notify(m_options->moveReportCode, nullptr);
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = count - done < m_bufferClusters ? count - done : m_bufferClusters;
        const uint64_t bytes = uint64_t{piece} << m_clusterShift;
        const uint64_t source = uint64_t{from + done} << m_clusterShift, dest = uint64_t{to + done} << m_clusterShift;
        if (api::status_t st = ReadWrite(&source, bytes, m_moveBuffer, NTFS_IO_READ)) return SFAIL(st);
        if (api::status_t st = ReadWrite(&dest, bytes, m_moveBuffer, NTFS_IO_WRITE)) return SFAIL(st);
        done += piece;
    }
    if (api::status_t st = RemoveExtent(from, count)) return st;
    // A keepTarget of 0 means that the stretch has arrived and its target is where it now lies.
    // Otherwise it was merely put aside and keeps the target it still has to reach.
    return InsertExtent(to, position, count, record, keepTarget ? keepTarget : to);
}

api::status_t CNtfsDfrg::MovePiece(CFileRecord* file, CAttribute* attribute, uint32_t vcn, uint32_t position,
                                   uint32_t from, uint32_t to, uint32_t count, uint32_t keepTarget) {
    const uint32_t record = file->GetNumber();
    if (m_log) m_log->Print(32, 8, "Move r=%x p=%x: %x => %x, %x", record, position, from, to, count);
    // 1. The new clusters marked used on disk, and the volume's own files
    //    ($Bitmap, $MFT) current there before they are copied; then the data
    //    at its new place, on disk, before anything names it.
    if (api::status_t st = Flush(false)) return SFAIL(st);
    if (api::status_t st = CopyClusters(record, position, from, count, to, keepTarget)) return st;
    if (api::status_t st = FlushDevice()) return st;

    // 2. The run list and the record; the old clusters stay used meanwhile.
    const bool list = attribute->GetType() == 0x20;
    const uint8_t* h = attribute->GetHeader();
    // The boot sector holds the first clusters of $MFT (record 0) and $MFTMirr (record 1), so
    // moving VCN 0 of their unnamed data attribute (type 0x80) changes it as well.
    const bool startMoves = vcn == 0 && !list && NtfsGet32(h) == 0x80 && h[NTFS_AH_NAME_LENGTH] == 0 && record <= 1;
    if (record == 0) m_state |= NTFS_STATE_MOVING_MFT;
    api::status_t st = attribute->MoveClusters(vcn, to, count, nullptr, nullptr, 0, true);
    // Done whatever MoveClusters returned: until the new record is on disk, the record there still
    // points to the old clusters, and nothing else may be given them.
    m_clusterBitmap->MarkUsed(from, count);
    if (st == api::OK && startMoves) {
        if (m_log)
            m_log->Print(api::LOG_D1, 4, record ? "Update MFTCluster2: old: %x => new %x" : "Update MFTCluster: old: %x => new %x",
                         from, to);
        SetSystemLcn(record == 1, to);
    }
    if (st == api::OK) {
        if (list) file->MarkDirty();
        else st = attribute->Save(nullptr);
    }
    // From here until the flag is cleared, OnBitmapChange treats freed clusters as lost to the
    // file.
    m_moveState |= kWritingMove;
    m_moveFile = file;
    if (st == api::OK) st = file->Flush(nullptr, 0);
    if (st == api::OK) st = Flush(false);
    m_moveState &= ~kWritingMove;
    m_moveFile = nullptr;
    if (st == api::OK) st = FlushDevice();
    // The boot sector follows the record, with a device flush between them, so that it does not
    // name a start the record on disk does not have yet.
    if (st == api::OK && startMoves && (st = UpdateBootSector()) == api::OK) st = FlushDevice();
    m_state &= ~NTFS_STATE_MOVING_MFT;
    // Leaving here keeps the old clusters marked used.
    if (st != api::OK) return SFAIL(st);

    // 3. Only now the old place is free.
    m_clusterBitmap->MarkFree(from, count);
    if ((st = Flush(false))) return SFAIL(st);
    return FlushDevice();
}

// Moves count clusters from the file's given position to first. One stretch can need several
// rounds: OnAnalysisRun joins runs that touch, even across two attributes, while MovePiece handles
// one run of one attribute.
api::status_t CNtfsDfrg::MoveExtent(uint32_t record, uint32_t position, uint32_t first, uint32_t count,
                                    uint32_t keepTarget) {
    api::status_t st = api::OK;
    CFileRecord* file = record == 0 ? m_mftFile : TakeRecord(record, &st);
    if (!file) return SFAIL(st ? st : api::ERR_NOMEMORY);
    if (file->GetAttrList()) st = file->LoadSubrecords();
    uint32_t done = 0;
    while (st == api::OK && done < count) {
        const uint64_t at = uint64_t{position} + done;
        // The non-resident attribute that holds the position (the analysis's numbering).
        uint64_t base = 0;
        const uint8_t* found = nullptr;
        const uint8_t* cursor = nullptr;
        for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor)) {
            // Positions number the clusters of the non-resident attributes one after another. The
            // header with lowest VCN 0 carries the allocated size of the whole attribute, so later
            // segments are passed over; the attribute list (0x20) is counted after the others,
            // below. With attributes of 10 and 5 clusters, position 12 is VCN 2 of the second.
            if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0 || NtfsGet32(h) == 0x20) continue;
            if (DefragIsBadMap(record, h)) continue;
            const uint64_t allocated = (NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) + m_clusterMask) >> m_clusterShift;
            if (at < base + allocated) {
                found = h;
                break;
            }
            base += allocated;
        }
        CAttribute* attribute = nullptr;
        bool detached = false;
        if (!found) {
            CAttrList* list = file->GetAttrList();
            CAttribute* la = list ? list->GetAttribute() : nullptr;
            if (!la || !la->GetHeader() || la->IsResident() || at >= base + la->GetAllocatedClusters()) {
                st = SFAIL(api::ERR_INVALIDARG);
                break;
            }
            attribute = la;
        } else {
            const uint32_t type = NtfsGet32(found);
            uint32_t units = 0;
            uint16_t name[255];
            NtfsHeaderName(found, &units, name);
            if (type == 0x80 && units == 0 && (record == 1 || record == 6)) {
                // The volume writes its bitmap and mirror through objects of
                // its own: they must see the new places at once.
                attribute = record == 6 ? GetBitmapData() : GetMirrorData();
                detached = attribute != nullptr;
                if (attribute) attribute->SetFileRecord(file);
            }
            if (!attribute && (st = file->OpenAttribute(&attribute, type, units ? name : nullptr, units, nullptr, false))) {
                st = SFAIL(st);
                break;
            }
        }
        const uint32_t vcn = static_cast<uint32_t>(at - base);
        uint32_t lcn = 0, left = 0;
        if ((st = attribute->LoadAllRuns()) == api::OK &&
            (!attribute->GetRunList()->Lookup(vcn, &lcn, &left, nullptr, nullptr) || !left ||
             lcn == CRunList::SPARSE_LCN))
            st = SFAIL(api::ERR_INVALIDARG);
        if (st == api::OK) {
            // A stretch of 10 clusters whose current run has 6 left is moved as 6 and then 4.
            const uint32_t piece = count - done < left ? count - done : left;
            st = MovePiece(file, attribute, vcn, static_cast<uint32_t>(at), lcn, first + done, piece,
                           keepTarget ? keepTarget + done : 0);
            if (st == api::OK) done += piece;
        }
        // The volume's shared object was tied to this file for the move alone, and the file may be
        // released below.
        if (detached) attribute->SetFileRecord(nullptr);
    }
    if (st != api::OK) {
        // The part of the new place not reached stays free.
        if (done < count) m_clusterBitmap->MarkFree(first + done, count - done);
        file->ClearDirty();
        (void)Flush(false);
        (void)FlushDevice();
    }
    // m_mftFile belongs to the volume and was not taken by TakeRecord, so it is not released here.
    if (record != 0) file->Release();
    return st;
}

} // namespace VORN
