// The volume scan: mounting, the volume-wide records, the name scan chosen
// by type, the exclude list, information collection, small-file data, bad
// clusters, journal, bitmap and the marks list.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/dedup.h"
#include "ite/filetree.h"

namespace ite {

namespace {
// Fields of FATR_TIMES.
constexpr uint32_t TIME_SCAN = 0, TIME_EXCLUDE = 1, TIME_INFO = 2;
constexpr uint32_t BAD_RUNS_PER_RECORD = 128;
// Room for a 4-byte count and 1024 runs of 8 bytes: 4 + 1024 * 8 = 8196.
constexpr uint64_t BAD_FIRST_BUFFER = 8196;
} // namespace

// Whole seconds since the given time, rounded down. A clock that was set back gives 0, where the
// unsigned subtraction would wrap to a huge value.
uint32_t UFileTree::Seconds(uint64_t since) const {
    if (!m_time) return 0;
    const uint64_t now = m_time->GetTime();
    return now > since ? static_cast<uint32_t>((now - since) / api::FILETIME_PER_SECOND) : 0;
}

// Adds the time since the previous phase ended to one counter and starts the next phase. A phase
// must be closed even when it did no work, or its time lands in the following counter. Counters
// are 4 bytes wide, so field 2 sits at byte 8 of the payload.
void UFileTree::AddPhaseTime(uint32_t field) {
    const uint32_t secs = Seconds(m_phaseStart);
    if (m_timesRec) {
        uint32_t v;
        std::memcpy(&v, m_timesRec->Payload() + 4 * field, 4);
        v += secs;
        std::memcpy(m_timesRec->Payload() + 4 * field, &v, 4);
    }
    if (m_time) m_phaseStart = m_time->GetTime();
}

// Tells whether the list can be served by walking its paths from the root. A relative entry, or
// one like /name with the recursive flag, gives false; /a/b with that flag does not. An empty list
// gives true.
bool UFileTree::ExcludesOnlyPossible() const {
    for (const PathEntry* e = m_excludes.First(); e; e = e->next) {
        if (!(e->flags & PE_ABSOLUTE)) return false;
        // "/name" with the any-depth bit: a name directly below the root.
        bool directlyBelowRoot = true;
        for (uint16_t i = 1; i < e->length; ++i)
            if (e->path[i] == '/') directlyBelowRoot = false;
        if (directlyBelowRoot && (e->flags & PE_RECURSIVE)) return false;
    }
    return true;
}

// Runs in a fixed order: mount, exclude list, volume records, names, then the steps that work on
// the finished tree. A failure up to the name scan returns at once and leaves m_state alone. After
// that the first failure is kept and later groups of steps are skipped, but the state and the
// running flag are still settled before it is returned.
api::status_t UFileTree::ScanFS(uint64_t flags, uint32_t encoding, const void* excludeList, const void* marksList) {
    if (m_log) m_log->Print(api::LOG_M, 2, "UFileTree::ScanFS fl=0x%lx", static_cast<unsigned long>(flags));
    const int32_t bias = m_time ? m_time->GetTimeZoneBias() : 0;
    if (m_log) m_log->Print(api::LOG_I, 4, "TimeBias %d", bias);
    // The bias is in minutes and the stored value in 100 ns units: 60 minutes become 36000000000.
    // A negative bias wraps to its unsigned form, which still adds and subtracts correctly modulo
    // 2^64.
    m_timeBias[0] = m_timeBias[1] = static_cast<uint64_t>(int64_t(bias) * 600000000);
    m_scanStart = m_phaseStart = m_time ? m_time->GetTime() : 0;
    if (m_msg) (void)m_msg->Print(api::MSG_PRINT_PROGRESS, "Scan volume...");

    api::status_t st = OpenVorn(nullptr, false);
    if (st != api::OK) return API_ERR(m_log, st);
    if (!IsEmptyName(encoding, excludeList)) {
        st = m_excludes.Parse(encoding, excludeList, ~0ull, false);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    const bool excludesOnly = ExcludesOnlyPossible();

    // Keeps the low 24 bits, less the ignored ones. From here on work holds what was asked for,
    // while m_scanFlags holds the flags in force at the moment.
    uint64_t work = flags & ~(SCAN_IGNORED | ~uint64_t(0xFFFFFF));
    switch (m_fsType) {
    case FS_FAT12:
    case FS_FAT16:
    case FS_FAT32:
    case FS_EXFAT:
    case FS_HFSPLUS:
    case FS_REFS1:
    case FS_REFS3: m_scanFlags = work | SCAN_OPEN_EACH; break;
    case FS_LSWAP: work &= SCAN_BITMAP; break;
    default: m_scanFlags = (work & SCAN_INFO_DURING) ? work : 0; break;
    }
    m_scanFlags |= SCAN_RUNNING;

    // Must come before ScanNames: it makes sure the root link and the times record exist and
    // clears the root's size, which the name scan builds on.
    st = CollectVolumeInfo();
    if (st != api::OK) return API_ERR(m_log, st);
    st = ScanNames(work, excludesOnly);
    if (st != api::OK) {
        m_scanFlags &= ~SCAN_RUNNING;
        return API_ERR(m_log, st);
    }

    api::status_t failure = api::OK;
    // Keeps the first failure and returns whether the scan is still good. The step has already run
    // by the time this is called, so it is the tests on failure that skip work.
    auto step = [&](api::status_t s) {
        if (s != api::OK && failure == api::OK) failure = API_ERR(m_log, s);
        return failure == api::OK;
    };
    if (work & SCAN_EXCLUDE) {
        m_excludeCounter = 0;
        step(ApplyExcludeList(false, work));
    }
    if (failure == api::OK) {
        if (work & SCAN_DELETE) step(DelExcludes(true));
        else if (work & SCAN_DROP_EXCLUDED) step(DelExcludes(false));
        AddPhaseTime(TIME_EXCLUDE);
    }
    if (failure == api::OK && (work & SCAN_INFO_MASK) && !(m_scanFlags & SCAN_INFO_MASK)) step(CollectInfo(work));
    if (failure == api::OK) {
        if (work & SCAN_SMALL_DATA) step(SaveAsResident());
        AddPhaseTime(TIME_INFO);
    }
    if (failure == api::OK && (work & SCAN_CLEAR_BAD)) {
        // Twelve bytes hold the count and one run. The count is enough here, so ERR_MOREDATA is as
        // good as OK; twelve zero bytes sent back mean a list with count 0.
        uint8_t bad[12] = {};
        uint64_t ret = 0;
        const api::status_t b = m_volume->IoControl(VORN::FSCTL_GET_BADBLOCKS, nullptr, 0, bad, sizeof bad, &ret);
        uint32_t count = 0;
        std::memcpy(&count, bad, 4);
        if ((b == api::OK || b == api::ERR_MOREDATA) && count) {
            const uint8_t none[12] = {};
            step(m_volume->IoControl(VORN::FSCTL_SET_BADBLOCKS, none, sizeof none, nullptr, 0, &ret));
        }
    }
    if (failure == api::OK && (work & SCAN_RESET_JOURNAL)) {
        uint64_t ret = 0;
        const api::status_t j = m_volume->IoControl(31, nullptr, 0, nullptr, 0, &ret);
        if (j != api::ERR_NOTSUPPORTED) step(j);
    }
    if (failure == api::OK && m_current && !m_current->IsReadOnly()) step(FlushVorn());
    if (failure == api::OK && (work & SCAN_BITMAP)) {
        // SCAN_RUNS is switched on just while these files are collected again, and the loop ends
        // at once if the scan already had it. A file that is absent from the tree, excluded or
        // cannot be opened is passed over.
        const uint64_t saved = m_scanFlags;
        m_scanFlags |= SCAN_RUNS;
        static const char* const special[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
        for (const char* name : special) {
            if (saved & SCAN_RUNS) break;
            FileLink* l = m_rootLink ? FindChild(m_rootLink, api::ENC_UTF8, name, false, false, true) : nullptr;
            if (!l || !l->info || (l->name->flags & NAME_EXCLUDED) || !m_fs || !m_fs->GetRoot()) continue;
            VORN::CFile* f = nullptr;
            if (m_fs->GetRoot()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &f) != api::OK || !f) continue;
            l->info->attrs = nullptr; // collected again with its runs
            (void)CollectFileInfo(f, l);
            (void)VORN::CloseObject(f);
        }
        m_scanFlags = saved;
        if (step(InitBitmapFromVolume())) {
            if (m_log)
                m_log->Print(api::LOG_I, 4, "Bitmap loaded 0x%x",
                             static_cast<unsigned>(m_bitmap->GetBitCount() - m_bitmap->GetFreeCount()));
            ExcludeSpecialFiles();
            if (m_log)
                m_log->Print(api::LOG_I, 4, "Bitmap used   0x%x",
                             static_cast<unsigned>(m_bitmap->GetBitCount() - m_bitmap->GetFreeCount()));
        }
    }
    if (failure == api::OK && (work & SCAN_DEDUP)) {
        m_dedupStore = m_provider ? m_provider->GetInterface(api::IID_ENGINE_0xFB0C) : nullptr;
        if (m_dedupStore) {
            step(ApplyMarksList(encoding, marksList, &work));
            step(CalcFilesHash(this, work & DEDUP_ONLY_LISTED));
        }
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "ScanFS Time: t_scan=%d t_exclude=%d t_info=%d total=%d",
                     m_timesRec ? static_cast<int>(reinterpret_cast<uint32_t*>(m_timesRec->Payload())[TIME_SCAN]) : 0,
                     m_timesRec ? static_cast<int>(reinterpret_cast<uint32_t*>(m_timesRec->Payload())[TIME_EXCLUDE]) : 0,
                     m_timesRec ? static_cast<int>(reinterpret_cast<uint32_t*>(m_timesRec->Payload())[TIME_INFO]) : 0,
                     static_cast<int>(Seconds(m_scanStart)));
    // Set even when a later step failed, so the returned status, not the state, tells whether the
    // scan is complete.
    m_state = (work & SCAN_EXCLUDES_ONLY) ? TREE_SCANNED_FLAT : TREE_SCANNED;
    m_scanFlags &= ~SCAN_RUNNING;
    return failure;
}

// Gives the root its child list, once. The root's size field holds the address of the list record,
// so clearing size, as CollectVolumeInfo does, also drops the list.
api::status_t UFileTree::RootDirList() {
    if (m_rootInfo.DirList()) return api::OK;
    AttrRecord* dl = AddAttr(FATR_DIRLIST, 0);
    if (!dl) return API_ERR(m_log, api::ERR_NOMEMORY);
    reinterpret_cast<DirList*>(dl->Payload())->own = m_rootLink ? m_rootLink->name : nullptr;
    m_rootInfo.size = reinterpret_cast<uint64_t>(dl);
    return api::OK;
}

// Stands in for a name scan that was not asked for: three entries with blank information under the
// root, the same names that the bitmap step in ScanFS looks up there.
api::status_t UFileTree::AddPlaceholders() {
    if (api::status_t st = RootDirList()) return st;
    static const char* const names[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
    for (const char* name : names) {
        const ObjectInfo oi{};
        // 12 is the length shared by the three names; a name of another length would need its own.
        const api::status_t st = AddObject(oi, api::ENC_UTF8, name, 12, m_rootLink, 0, nullptr);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t UFileTree::ScanNames(uint64_t w, bool excludesOnly) {
    // Flat scanning needs the source device and one of these two types, and is ruled out when
    // information is gathered along with the names. w is a local copy, so SCAN_FLAT does not reach
    // the caller's flags.
    const bool flat = !(w & SCAN_INFO_DURING) && m_current && (m_fsType == FS_APFS || m_fsType == FS_NTFS);
    if (flat) w |= SCAN_FLAT;
    if (w & SCAN_INFO_DURING) m_scanFlags = w | SCAN_RUNNING;
    SetCurPathRoot();
    auto flatScan = [&]() { return m_fsType == FS_NTFS ? ScanNtfsNames() : ScanUnixNames(); };
    VORN::CDir* rootDir = m_fs ? m_fs->GetRoot() : nullptr;
    api::status_t st = api::OK;
    // Only a list of absolute paths can be served by reading just those paths;
    // a name pattern may match anywhere, so it needs the whole tree.
    if ((w & SCAN_EXCLUDES_ONLY) && excludesOnly) {
        if (m_log) m_log->Print(api::LOG_I, 4, "Scan excludes only");
        if (flat) {
            if (m_excludes.First()) {
                m_scanFlags |= w;
                st = flatScan();
            }
        } else {
            st = ScanDir(nullptr, m_rootLink, rootDir, false);
            for (const PathEntry* e = m_excludes.First(); e && st == api::OK; e = e->next) {
                SetCurPathRoot();
                st = ScanPath(e->path, m_rootLink, rootDir);
            }
        }
        if (st == api::OK && (w & SCAN_KEEP_LIST)) {
            // The paths are selected between two MarkEntries passes; with an empty list only the
            // closing pass runs.
            if (m_excludes.First()) {
                st = MarkEntries(m_rootLink, 0, true);
                for (const PathEntry* e = m_excludes.First(); e && st == api::OK; e = e->next)
                    st = MatchPath(e, false, Action::SelectWithParents);
            }
            SetCurPathRoot();
            if (st == api::OK) st = MarkEntries(m_rootLink, 4, true);
        }
    } else if (w & SCAN_READS_NAMES) {
        if (flat) {
            m_scanFlags |= w;
            st = flatScan();
        } else {
            st = ScanDir(nullptr, m_rootLink, rootDir, true);
        }
    } else {
        st = AddPlaceholders();
    }
    if (st == api::OK && !flat) st = SetParentNames(nullptr, &m_rootInfo, false);
    AddPhaseTime(TIME_SCAN);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::CollectVolumeInfo() {
    // The record doubles as the done mark, which keeps a second call from resetting the root.
    if (m_volInfoRec) return api::OK;
    if (m_log) m_log->Print(api::LOG_I, 4, "CollectVolumeInfo");
    m_nameSerial = 0;
    m_rootInfo = FileInfo{};
    m_rootInfo.nameCount = 1;
    m_rootInfo.attributes = FA_DIRECTORY;
    api::status_t st = m_rootLink ? api::OK : CreateRoot(0, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    m_timesRec = AddAttr(FATR_TIMES, 0);
    m_volInfoRec = AddAttr(FATR_VOLINFO, 0);
    if (!m_timesRec || !m_volInfoRec) return API_ERR(m_log, api::ERR_NOMEMORY);

    VORN::CDir* root = m_fs ? m_fs->GetRoot() : nullptr;
    if (root) {
        const uint64_t saved = m_scanFlags;
        // The root is collected with SCAN_EXTRAS alone; the flags are restored before the status
        // check so that an error does not leave them changed.
        m_scanFlags = SCAN_EXTRAS;
        st = CollectFileInfo(root, m_rootLink);
        m_scanFlags = saved;
        if (st != api::OK) return API_ERR(m_log, st);
    }
    m_rootInfo.attributes |= FA_DIRECTORY;
    // The name scan gives the root its child list (a walk reads a directory
    // only once it has none).
    m_rootInfo.size = 0;
    // Bytes from 8 on later hold the pointer to the first bad-run record, so zero there means
    // there is none.
    std::memset(m_volInfoRec->Payload(), 0, 16);
    AppendAttr(&m_rootInfo, m_volInfoRec);
    AppendAttr(&m_rootInfo, m_timesRec);
    if (m_rootInfo.id) {
        st = InsertById(m_rootLink);
        if (st != api::OK) return st;
    }

    // Bad clusters: records of at most 128 runs under FATR_VOLINFO, each run
    // also handed to the device so that nothing is read from or written to it.
    uint64_t size = BAD_FIRST_BUFFER;
    api::CMemBlock buf(m_mm);
    if (!buf.Alloc(size, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t ret = 0;
    st = m_volume->IoControl(VORN::FSCTL_GET_BADBLOCKS, nullptr, 0, buf.Get(), size, &ret);
    // Grows to what the reported count needs or to double, whichever is larger: 3000 runs need
    // 24004 bytes, more than 16392. The round limit ends the loop if the volume keeps answering
    // that there is more.
    for (int rounds = 0; st == api::ERR_MOREDATA && rounds < 16; ++rounds) {
        uint32_t count = 0;
        std::memcpy(&count, buf.Get(), 4);
        const uint64_t want = uint64_t(count) * 8 + 4;
        size = want > size * 2 ? want : size * 2;
        if (!buf.Alloc(size, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);
        st = m_volume->IoControl(VORN::FSCTL_GET_BADBLOCKS, nullptr, 0, buf.Get(), size, &ret);
    }
    // A volume that gives no list can still be scanned; the tree then has no bad-run records.
    if (st != api::OK) return api::OK;
    uint32_t count = 0;
    std::memcpy(&count, buf.Get(), 4);
    // Takes the count no further than the buffer reaches: 8196 bytes hold at most 1024 runs.
    if (uint64_t(count) > (size - 4) / 8) count = static_cast<uint32_t>((size - 4) / 8);
    const auto* runs = reinterpret_cast<const RunEntry*>(buf.Get() + 4);
    uint32_t records = 0;
    uint64_t clusters = 0;
    AttrRecord* prev = nullptr;
    for (uint32_t at = 0; at < count; at += BAD_RUNS_PER_RECORD) {
        const uint32_t n = count - at < BAD_RUNS_PER_RECORD ? count - at : BAD_RUNS_PER_RECORD;
        // 300 runs become records of 128, 128 and 44. The first gets its own tag and the rest the
        // continuation tag, the form WalkRuns follows through next.
        AttrRecord* r = AddAttr(prev ? FATR_EXT_NEXT : FATR_DATA_EXT, 4 + uint64_t(n) * sizeof(RunEntry));
        if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
        std::memcpy(r->Payload(), &n, 4);
        std::memcpy(r->Payload() + 4, runs + at, uint64_t(n) * sizeof(RunEntry));
        if (prev) prev->next = r;
        else std::memcpy(m_volInfoRec->Payload() + 8, &r, sizeof r);
        prev = r;
        ++records;
        for (uint32_t i = 0; i < n; ++i) {
            const RunEntry& e = runs[at + i];
            clusters += e.length;
            if (!m_current) continue;
            // Clusters become device sectors: with 8 sectors per cluster and cluster 0 at sector
            // 2048, a run of 2 clusters from cluster 100 becomes 16 sectors from 2848. The result
            // of the call is dropped, so a device that refuses the entry does not stop the scan.
            struct {
                api::BadBlockList head;
                api::BadBlockEntry entry;
            } list{{0, 1}, {static_cast<uint32_t>(uint64_t(e.first) * m_sectorsPerCluster + m_cluster0Sector), 0,
                           static_cast<uint32_t>(uint64_t(e.length) * m_sectorsPerCluster)}};
            (void)m_current->IoControl(api::RWIOCTL_SET_BADBLOCKS, &list, sizeof list, nullptr, 0, nullptr);
        }
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "BadBlocks chains %d clusters %d attr %d", static_cast<int>(count),
                     static_cast<int>(clusters), static_cast<int>(records));
    return api::OK;
}

} // namespace ite
