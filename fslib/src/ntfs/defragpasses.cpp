// The safe defragmenter's move passes over the extent table (sorted by
// current place), the special files emptied before and restored after
// them, and the work after the moves ($MFT trimmed and its record rebuilt,
// final state).
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsfile.h"

namespace VORN {

// Brings the stretches to their targets by walking the table again and again under three sets of
// rules. Pass 1 moves a stretch when its whole target is free, pass 2 also clears occupants out of
// the way, and pass 3 accepts partial moves as well. MovePasses repeats a pass until it moves
// nothing and then goes to the next, unless MovePass names another one. m_passMoved and m_walk are
// shared with the table upkeep, which changes the table under the walk. FinishMoves runs after the
// last pass, while MoveStopped is the early way out.
#define SFAIL(st) Fail((st), __LINE__)

namespace {

// A number of clusters used in two places: the widest gap for which an overlapping stretch is
// first put aside, and the amount that may reach its target in pass 3 before pass 1 gets another
// turn.
constexpr uint64_t kPassBudget = 4095;
// Indexed like m_special, so the order must match the records stored there.
const char* const kSpecialText[DEFRAG_SPECIAL_COUNT] = {"pagefile", "hiberfil", "swapfile"};

} // namespace

// Ends the run between two moves, on a break from the user or when table and bitmap disagree about
// a target. Emptied special files get their space back first, and the volume is then closed to
// further writes. Results are ignored because the caller gets ERR_USERBREAK in any case.
api::status_t CNtfsDfrg::MoveStopped() {
    m_pass = 4;
    (void)HandleSpecialFiles(true, true);
    (void)Flush(false);
    (void)FlushDevice();
    // Every move so far is complete on disk: the volume is consistent.
    if (SetVolumeInfo(nullptr, 0, 0, nullptr, 2) == api::OK) (void)FlushDevice();
    m_state |= NTFS_STATE_READONLY | NTFS_STATE_BITMAP_LOADED;
    return api::ERR_USERBREAK;
}

// Clears the occupant away from cluster at onwards; what lies before it stays. For an occupant
// {1000, 20} and at 1005, the last 15 clusters go, with position and target raised by 5. They go
// to their own target if its first cluster is free, otherwise to some other free place. *leave
// tells the walk to pass on, *next asks for another pass.
api::status_t CNtfsDfrg::Evacuate(uint32_t occupant, uint32_t at, bool* leave, uint32_t* next, uint64_t* reached) {
    // Copies, not references, because MoveExtent changes the table.
    const Place place = m_places[occupant];
    const Plan plan = m_plans[occupant];
    const uint32_t offset = at - place.lcn, part = place.length - offset;
    const uint32_t position = plan.position + offset;
    if (plan.target == NOT_PLANNED) {
        *leave = true;
        return api::OK;
    }
    const uint32_t target = plan.target + offset;
    if (FindPlace(target) == m_extentCount) {
        // Its own target is free: the part goes there as far as it can.
        const uint32_t upper = UpperPlace(target);
        const uint64_t gap = (upper < m_extentCount ? uint64_t{m_places[upper].lcn} : m_totalClusters) - target;
        // Pass 2 wants the whole part to fit, while pass 3 takes whatever the gap offers.
        if (!gap || (m_pass == 2 && gap < part)) {
            *leave = true;
            return api::OK;
        }
        const uint32_t n = gap < part ? static_cast<uint32_t>(gap) : part;
        if (!m_clusterBitmap->IsFree(target, n)) return MoveStopped();
        m_clusterBitmap->MarkUsed(target, n);
        if (api::status_t st = MoveExtent(plan.owner, position, target, n, 0)) return st;
        Progress(n);
        m_passMoved += n;
        *reached += n;
        return api::OK;
    }
    const uint64_t saved = m_moveState;
    // Restricts the allocation in pass 2, and in pass 3 once something has moved. A pass 3 that
    // has moved nothing yet allocates without the restriction, as its last means of getting on.
    if (m_pass == 2 || m_passMoved) m_moveState |= kOutsidePlan;
    uint32_t first = 0, n = 0;
    api::status_t st = AllocateClusters(0, part, &first, &n, m_pass == 2 ? -1 : 1);
    m_moveState = saved;
    // Without space, pass 2 hands over to pass 3, and pass 3 goes back to pass 1 if it has moved
    // something. If it has not, no pass can get further and the run fails.
    if (st == api::ERR_FS_NOCLUSTERS) {
        if (m_pass == 3 && m_passMoved) {
            *next = 1;
        } else if (m_pass == 2) {
            *next = 3;
        } else {
            (void)Flush(false);
            return SFAIL(st);
        }
        return api::OK;
    }
    if (st) return SFAIL(st);
    // The part keeps its target for a later move, so it counts as moved but neither as progress
    // nor as reached.
    if ((st = MoveExtent(plan.owner, position, first, n, target))) return st;
    m_passMoved += n;
    return api::OK;
}

// Most branches that move something go on without advancing m_walk, because the table has changed
// and the entry now at that index must be judged afresh.
api::status_t CNtfsDfrg::MovePass(uint32_t* next) {
    *next = 0;
    m_passMoved = 0;
    uint64_t reached = 0; // clusters that reached their targets in this pass
    uint64_t floor = 0;   // the walk never goes back before a stretch it left
    auto leave = [&] { floor = ++m_walk; };
    for (m_walk = 0; m_walk < m_extentCount;) {
        const uint32_t i = static_cast<uint32_t>(m_walk);
        const Place place = m_places[i];
        const Plan plan = m_plans[i];
        if (plan.target == NOT_PLANNED || plan.target == place.lcn) {
            ++m_walk;
            continue;
        }
        if (m_pass == 3) {
            // Out-of-place stretches of the same file just before this one go
            // first, so that the file's pieces reach their targets in order.
            uint32_t j = i;
            while (j > floor && m_plans[j - 1].owner == plan.owner && m_plans[j - 1].target != NOT_PLANNED &&
                   m_plans[j - 1].target != m_places[j - 1].lcn)
                --j;
            if (j != i) {
                // The same scan stops at once when it starts from j, so this jump back cannot
                // repeat itself.
                m_walk = j;
                continue;
            }
        }
        if (m_sink && m_sink->IsBreak(0)) return MoveStopped();
        const uint32_t e = plan.target, d = place.length;
        const uint64_t before = m_passMoved;
        // The occupant can be the stretch itself: {100, 50} with target 120 covers its own target,
        // and Evacuate then moves its clusters from 120 on out of the way.
        const uint32_t occupant = FindPlace(e);
        if (occupant != m_extentCount) {
            if (m_pass == 1) {
                leave();
                continue;
            }
            bool left = false;
            if (api::status_t st = Evacuate(occupant, e, &left, next, &reached)) return st;
            if (*next) return api::OK;
            if (left || m_passMoved == before) {
                leave();
                continue;
            }
            if (FindPlace(e) != m_extentCount || (m_sink && m_sink->IsBreak(0))) return MoveStopped();
            continue;
        }
        const uint32_t upper = UpperPlace(e);
        const uint64_t g = (upper < m_extentCount ? uint64_t{m_places[upper].lcn} : m_totalClusters) - e;
        // For a stretch {1010, 100} with target 1000 the gap is 10, and sliding it down would take
        // ten moves of 10 clusters. Put aside first, it can go in whole. If there is no room for
        // that, the code below slides it.
        if (upper == i && g < d && g <= kPassBudget) {
            // The target lies just before the stretch and overlaps it: out of
            // the way first, then into the target from there.
            const uint64_t saved = m_moveState;
            m_moveState |= kOutsidePlan;
            uint32_t first = 0, n = 0;
            api::status_t st = AllocateClusters(0, d, &first, &n, -1);
            m_moveState = saved;
            if (st == api::OK) {
                if ((st = MoveExtent(plan.owner, plan.position, first, n, e))) return st;
                m_passMoved += n;
                continue;
            }
            if (st != api::ERR_FS_NOCLUSTERS) return SFAIL(st);
        }
        if (!g || (m_pass == 1 && g < d)) {
            leave();
            continue;
        }
        const uint32_t n = g < d ? static_cast<uint32_t>(g) : d;
        // The table knows the stretches of files, the bitmap every used cluster; both must agree
        // before anything is overwritten.
        if (!m_clusterBitmap->IsFree(e, n) || (m_sink && m_sink->IsBreak(0))) return MoveStopped();
        m_clusterBitmap->MarkUsed(e, n);
        if (api::status_t st = MoveExtent(plan.owner, plan.position, e, n, 0)) return st;
        Progress(n);
        m_passMoved += n;
        reached += n;
        // The clusters just vacated may now let whole stretches move, which pass 1 does without
        // evacuating anything.
        if (m_pass == 3 && reached > kPassBudget) {
            *next = 1;
            return api::OK;
        }
    }
    return api::OK;
}

api::status_t CNtfsDfrg::MovePasses() {
    m_pass = 1;
    for (;;) {
        uint32_t next = 0;
        api::status_t st = MovePass(&next);
        if (st) {
            // MoveStopped has already set these flags for a break; for other errors they are set
            // here, so that nothing more is written.
            if (st != api::ERR_USERBREAK) m_state |= NTFS_STATE_READONLY | NTFS_STATE_BITMAP_LOADED;
            return st;
        }
        if (next) {
            m_pass = next;
            continue;
        }
        if (m_passMoved) continue;
        if (m_pass == 3) return api::OK;
        ++m_pass;
    }
}

// Empties the special files before the moves or gives them their size back afterwards. A nonzero
// m_specialBytes marks a file as emptied, and restoring clears it, so a second restore passes over
// files already done.
api::status_t CNtfsDfrg::HandleSpecialFiles(bool restore, bool message) {
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
        const uint32_t record = m_special[s].record;
        if (!record) continue;
        if (restore ? !m_specialBytes[s] : !m_special[s].clusters) continue;
        api::status_t st = api::OK;
        CFileRecord* file = TakeRecord(record, &st);
        if (!file) return SFAIL(st);
        CAttribute* data = nullptr;
        if ((st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) == api::OK && data->IsResident())
            st = api::ERR_INVALIDARG;
        if (st == api::OK && !restore) {
            // Its stretches leave the plan: the file is emptied.
            uint32_t hintPosition = 0xFFFFFFFF;
            // The index stays put after a removal, since the next entry slides into it.
            for (uint32_t i = 0; i < m_extentCount;) {
                if (m_plans[i].owner != record) {
                    ++i;
                    continue;
                }
                const Place p = m_places[i];
                const Plan q = m_plans[i];
                // The target of the file's lowest position is remembered and later serves as the
                // hint for allocating its clusters again.
                if (q.position < hintPosition) {
                    hintPosition = q.position;
                    m_restoreHint[s] = q.target;
                }
                m_usedClusters -= p.length;
                if (q.target != NOT_PLANNED) (void)m_planned.Remove(q.target, p.length);
                if (q.target != p.lcn) m_toMove -= p.length < m_toMove ? p.length : m_toMove;
                if ((st = RemoveExtent(p.lcn, p.length))) break;
            }
            if (m_sink)
                m_sink->Print(1, "\"%s.sys\" is emptied for the moves: its content is not kept (the system writes it anew).",
                              kSpecialText[s]);
            if (st == api::OK) {
                m_specialBytes[s] = NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE);
                // The value also serves as the mark for restoring, so it must not stay zero. A
                // file of 256 clusters of 4096 bytes would be noted as 1,048,576 bytes.
                if (!m_specialBytes[s]) m_specialBytes[s] = uint64_t{m_special[s].clusters} << m_clusterShift;
                st = data->SetAllocatedSize(0, 0, false);
            }
        } else if (st == api::OK) {
            if (message && m_sink) m_sink->Print(1, "Restoring %s.", kSpecialText[s]);
            m_planned.Clear();
            m_clusterHint = m_restoreHint[s];
            st = data->SetAllocatedSize(m_specialBytes[s], 0, false);
            if (st == api::OK) m_specialBytes[s] = 0;
        }
        if (st == api::OK) st = data->Save(nullptr);
        if (st == api::OK) st = file->Flush(nullptr, 0);
        if (st == api::OK) st = Flush(false);
        if (st == api::OK) st = FlushDevice();
        file->Release();
        if (st) return SFAIL(st);
    }
    return api::OK;
}

api::status_t CNtfsDfrg::TrimMft() {
    // The highest record in use above the reserved ones, plus one, rounded up
    // to 8 records; never below the size at the start.
    uint32_t highest = NTFS_FIRST_HINT_RECORD;
    for (uint32_t r = m_mftRecordsAllocated; r-- > NTFS_FIRST_HINT_RECORD + 1;)
        if (m_mftBitmap->IsUsed(r, 1)) {
            highest = r;
            break;
        }
    // For highest 1000 this gives 1008, and for 1007 also 1008.
    uint64_t records = (uint64_t{highest} + 1 + 7) & ~uint64_t{7};
    const uint64_t atStart = m_mftBytesAtStart >> m_recordShift;
    if (records < atStart) records = atStart;
    if (records >= m_mftRecordsAllocated) return api::OK;
    if (m_log)
        m_log->Print(8, 4, "Truncate MFT: %llx => %llx", static_cast<unsigned long long>(uint64_t{m_mftRecordsAllocated} << m_recordShift),
                     static_cast<unsigned long long>(records << m_recordShift));
    if (api::status_t st = TruncateMft(static_cast<uint32_t>(records))) return SFAIL(st);
    m_state |= NTFS_STATE_MIRROR_STALE;
    return api::OK;
}

// The plan and the table are dropped first, as no stretch is moved after this point. $MFT is
// trimmed and its record rebuilt before the special files take clusters again.
api::status_t CNtfsDfrg::FinishMoves() {
    m_pass = 4;
    m_planned.Clear();
    m_extentCount = 0;
    if (api::status_t st = TrimMft()) return st;
    if (api::status_t st = RebuildMftRecord()) return st;
    if (api::status_t st = HandleSpecialFiles(true, false)) return st;
    if (api::status_t st = Flush(false)) return SFAIL(st);
    return FlushDevice();
}

} // namespace VORN
