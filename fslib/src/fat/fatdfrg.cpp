// The FAT defragmenter's entry, start-up and run: the first analysis, the
// plan, the paging files emptied, the moves, the paging files re-created and
// the final analysis. The volume is marked dirty (and its FAT32 free count
// unknown) before the first change and clean again once every move is home.
#include "fslib/fatdefrag.h"
#include <algorithm>
#include <cstring>
#include <new>
#include "api/status_fs.h"
#include "fslib/fatdir.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// Carries one FAT volume from opening to closing around a single FatDefragmenter: DefragFat calls
// Init, then Run, and copies the results out before the object is destroyed. Init puts a gate
// between volume and device, and Run opens it only after Prepare has analysed, sorted and planned
// and left something to move. Run then brackets the moves with SetVolumeClean and
// HandlePagingFiles, each called once to prepare the volume and once to put it back. The fragment
// list, the occupied ranges and the counters m_toMove and m_usedClusters are shared, so the order
// of these calls matters.
const char* const kPagingShort[DEFRAG_SPECIAL_COUNT] = {"pagefile", "hiberfil", "swapfile"};

} // namespace

// Object indexes stay below m_endMarks, which Init caps at 0xFFFFFFFF, so this index value matches
// no fragment's owner.
FatDefragmenter::FatDefragmenter(api::IMemoryManager* mm) : m_mm(mm), m_occupied(mm) {
    for (PagingFile& p : m_paging) p.index = 0xFFFFFFFF;
}

FatDefragmenter::~FatDefragmenter() {
    if (m_objects) m_mm->Free(m_objects);
    // Only the array of pointers goes here; the files and directories it points to stay open until
    // the volume is destroyed below.
    if (m_table) m_mm->Free(m_table);
    if (m_frags) m_mm->Free(m_frags);
    if (m_path) m_mm->Free(m_path);
    if (m_walk) m_walk->Destroy();
    // The volume closes (and writes) every object it still has open.
    if (m_volume) m_volume->Destroy();
    m_occupied.Clear();
    CNameList::Free(m_report, m_mm);
}

// Must succeed before Run. A failure part way needs no clean-up by the caller beyond the
// destructor, which tests each pointer before releasing it.
api::status_t FatDefragmenter::Init(uint64_t typeBit, api::IStringManager* sm, api::ITime* time,
                                    api::IMessage* sink, api::IDeviceRWBlock* device, const DefragOptions* options) {
    m_sink = sink;
    m_options = options;
    m_sm = sm;
    m_time = time;
    m_reportMoves = sink && options && options->moveReportCode;
    CFileSystem* fs = nullptr;
    // typeBit must be exactly one of the three type bits; a combination of them ends as an invalid
    // argument.
    switch (typeBit) {
    case FS_TYPE_FAT16: fs = CreateFat16FileSystem(m_mm, sm, time, nullptr); break;
    case FS_TYPE_FAT32: fs = CreateFat32FileSystem(m_mm, sm, time, nullptr); break;
    case FS_TYPE_FAT12: fs = CreateFat12FileSystem(m_mm, sm, time, nullptr); break;
    default: return api::ERR_INVALIDARG;
    }
    if (!fs) return api::ERR_NOMEMORY;
    m_volume = static_cast<CFileSystemFat*>(fs);
    // Nothing reaches the device until the first analysis accepted the volume.
    m_deviceReadOnly = device->IsReadOnly();
    m_gate.Attach(device);
    api::IDeviceRWBlock* devices[1] = {&m_gate};
    if (api::status_t st = m_volume->Init(devices, 1, 0, nullptr)) return st;
    // Kept because SetVolumeClean must not later clear a dirty mark that this run did not set.
    m_foundDirty = (m_volume->GetVolumeFlags() & FAT_VOL_FOUND_DIRTY) != 0;

    const uint32_t end = m_volume->GetClusterEnd();
    for (uint32_t c = FAT_FIRST_CLUSTER; c < end; ++c) {
        uint32_t v = 0;
        if (api::status_t st = m_volume->GetFatEntry(c, &v)) return st;
        if (v == FAT_BAD_CLUSTER) {
            if (!m_occupied.Add(c, 1)) return api::ERR_NOMEMORY;
        } else if (v > FAT_BAD_CLUSTER && m_endMarks < 0xFFFFFFFF) {
            // Each chain has one end mark, so this count bounds how many objects can own clusters;
            // Analyze sizes its tables by it. A FAT with 40 end marks gives room for 40 objects.
            ++m_endMarks;
        }
    }
    // Counted before clusters 0 and 1 join the list below, so the figures shown and reported cover
    // bad clusters alone.
    m_badClusters = m_occupied.Count();
    m_badRanges = uint32_t(m_occupied.GetRangeCount());
    if (m_badClusters && sink) {
        // Without options the bad clusters are only announced. With options the user is asked, and
        // every answer but yes ends the run before anything is analysed.
        if (!options) {
            sink->Print(api::MSG_PRINT_RESULT,
                        "There are %u bad clusters in %u fragments of bad clusters that can prevent full "
                        "defragmentation",
                        m_badClusters, m_badRanges);
        } else if (sink->Ask(api::MSG_ASK_YESNO,
                             "There are %u bad clusters in %u fragments of bad clusters that can prevent full "
                             "defragmentation\nDo you want to continue?",
                             m_badClusters, m_badRanges) != api::MSG_ANSWER_YES) {
            return api::ERR_USERBREAK;
        }
    }
    // Clusters 0 and 1 hold no data, so they are entered as occupied like the bad ones.
    if (!m_occupied.Add(0, 2)) return api::ERR_NOMEMORY;
    // The copy buffer, made by the first move, stays for the whole run.
    m_volume->SetVolumeFlags(FAT_VOL_KEEP_COPY_BUFFER | FAT_VOL_DUMP, 0);
    return api::OK;
}

api::status_t FatDefragmenter::SetVolumeClean(bool clean) {
    // A volume found dirty stays so; FAT12 has no mark.
    if (m_foundDirty) return api::OK;
    // Repeated calls to mark the volume dirty cost nothing; a call to mark it clean goes through
    // to the writes.
    if (!clean && m_markedDirty) return api::OK;
    if (m_volume->SetFatState(clean ? FAT_STATE_CLEAN : FAT_STATE_DIRTY))
        if (api::status_t st = m_volume->WriteStateFragment()) return st;
    m_markedDirty = !clean;
    if (m_volume->GetTypeBit() == FS_TYPE_FAT32) {
        // The free count is unknown while clusters change hands, then true again.
        const uint8_t* boot = m_volume->GetBoot();
        const uint32_t fsInfo = FatGet16(boot + FAT32_BS_FSINFO);
        const uint32_t reserved = m_volume->GetReservedSectors();
        const uint32_t size = m_volume->GetBytesPerSector();
        // A zero sector number, or one outside the reserved area, means there is no sector to
        // update, and the call still succeeds.
        if (fsInfo && fsInfo < reserved) {
            auto* sector = static_cast<uint8_t*>(m_mm->Alloc(size, api::MEM_ZERO));
            if (!sector) return api::ERR_NOMEMORY;
            api::status_t st = m_volume->ReadWriteSectors(fsInfo, 1, sector, false);
            // A sector that does not start with this value is left unwritten, without an error.
            if (st == api::OK && FatGet32(sector) == 0x41615252) {
                const uint64_t freeCount = m_volume->GetFreeClusters();
                FatPut32(sector + FAT_FSINFO_FREE, clean ? uint32_t(freeCount) : 0xFFFFFFFF);
                st = m_volume->ReadWriteSectors(fsInfo, 1, sector, true);
                // The backup sits at the same offset from the backup boot sector. With the sector
                // at 1 and the backup at 6, the copy is sector 7. A backup field of 0 gives the
                // same sector again and is skipped.
                const uint32_t copy = fsInfo + FatGet16(boot + FAT32_BS_BACKUP);
                if (st == api::OK && copy != fsInfo && copy < reserved)
                    st = m_volume->ReadWriteSectors(copy, 1, sector, true);
            }
            m_mm->Free(sector);
            if (st) return st;
        }
    }
    // The flush pushes the mark out before the caller goes on, so the dirty mark precedes the
    // first change.
    return m_gate.Flush();
}

void FatDefragmenter::Progress(uint64_t amount) {
    if (m_sink) m_sink->AddPos(&amount);
}

// Without a sink nobody can stop the run.
bool FatDefragmenter::BreakRequested() { return m_sink && m_sink->IsBreak(0); }

api::status_t FatDefragmenter::Prepare() {
    CSpBitmap* bitmap = m_volume->GetBitmap();
    if (!bitmap) return api::ERR_INVALIDARG;
    const uint64_t used = bitmap->GetUsedCount();
    // The count still includes clusters 0 and 1; Run takes these 2 off after the paging files are
    // out.
    m_usedClusters = used > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(used);
    if (api::status_t st = Analyze(false, 0)) return st;
    SortObjects();
    return PlanPlacement();
}

api::status_t FatDefragmenter::Run() {
    if (api::status_t st = Prepare()) return st;
    // Returning here leaves the gate closed, and the report comes from the first analysis.
    if (m_toMove == 0) {
        if (m_sink) (void)m_sink->Ask(0, "Volume is already defragged!");
        return api::OK;
    }
    m_gate.Open();
    // Tested only after the plan, so a write-protected volume that needs no moves still returns
    // OK.
    if (m_deviceReadOnly) return api::ERR_WRITEPROTECTED;
    if (api::status_t st = SetVolumeClean(false)) return st;
    if (api::status_t st = HandlePagingFiles(false)) return st;

    // Ordered by present position on the volume. The sort comes after HandlePagingFiles, which has
    // already dropped the paging files' fragments from the list.
    std::sort(m_frags, m_frags + m_fragCount, [](const Fragment& a, const Fragment& b) { return a.first < b.first; });
    m_usedClusters = m_usedClusters >= 2 ? m_usedClusters - 2 : 0;
    if (m_sink) {
        const uint64_t total = m_toMove;
        m_sink->SetTotal(0, &total, "Defragging FAT...");
    }
    m_startTime = m_time ? m_time->GetTime() : 0;
    api::status_t st = MovePasses();
    if (st == api::ERR_USERBREAK) {
        // Every move before the stop is whole: the paging files come back and
        // the volume is consistent.
        m_mode = 4;
        m_occupied.Clear();
        api::status_t restored = HandlePagingFiles(true);
        if (restored == api::OK) restored = m_volume->Flush(0);
        if (restored == api::OK) restored = SetVolumeClean(true);
        // The caller sees the user's break unless putting the volume back failed, which then
        // matters more.
        return restored ? restored : st;
    }
    // Any other failure returns without setting the clean mark.
    if (st) return st;
    const uint64_t endTime = m_time ? m_time->GetTime() : 0;
    m_mode = 4;
    m_occupied.Clear();
    m_fragCount = 0;
    if ((st = HandlePagingFiles(true))) return st;
    if ((st = m_volume->Flush(0))) return st;
    // The clean mark comes last: if restoring or flushing fails, the volume is not declared clean.
    if ((st = SetVolumeClean(true))) return st;
    m_volume->SetVolumeFlags(FAT_VOL_STRUCTURAL, 0);
    // When the final analysis is skipped, the report keeps the figures of the first one.
    if (m_options && (m_options->flags & DEFRAG_SKIP_FINAL)) return api::OK;
    // Times are in 100 ns units, so a difference of 250000000 is 25 seconds. A negative difference
    // gets whole days added: -10 becomes 86390.
    int64_t seconds = (int64_t(endTime) - int64_t(m_startTime)) / 10000000;
    while (seconds < 0) seconds += 86400;
    return Analyze(true, seconds > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(seconds));
}

// With restore false, takes each paging file found by the analysis out of the plan and cuts it to
// zero; with restore true, gives it its old size back. The first call must come before the moves,
// since it fills the hint that the second one uses.
api::status_t FatDefragmenter::HandlePagingFiles(bool restore) {
    // The analysis accepts paging files in the root only, so flushing the root writes their
    // entries.
    CFatDir* root = m_volume->GetRootDir();
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
        PagingFile& p = m_paging[s];
        if (!p.file) continue;
        auto* file = static_cast<CFatFile*>(p.file);
        if (restore) {
            if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Restoring %s", kPagingShort[s]);
            m_occupied.Clear();
            m_volume->SetAllocHint(p.hint);
            // Its old size comes back at its place; its contents do not. The
            // chain is on the medium before the entry names it.
            if (api::status_t st = file->SetSize(&p.bytes, nullptr, nullptr)) return st;
            if (api::status_t st = m_volume->WriteFatThrough()) return st;
        } else {
            // Its fragments leave the plan; its place stays free for it.
            uint32_t kept = 0;
            for (uint32_t i = 0; i < m_fragCount; ++i) {
                const Fragment& f = m_frags[i];
                if (f.owner != p.index) {
                    // Fragments that stay are shifted down in place; kept never passes i, so none
                    // is overwritten before it is read.
                    m_frags[kept++] = f;
                    continue;
                }
                // The fragment with vcn 0 begins the file, so its target is where the restored
                // file should start.
                if (f.vcn == 0) p.hint = f.target;
                m_usedClusters -= f.length <= m_usedClusters ? f.length : m_usedClusters;
                // Only fragments due to move were counted in m_toMove. One of 8 clusters going
                // from 100 to 40 lowers m_usedClusters and m_toMove by 8 and releases 40 to 47;
                // one already in place leaves m_toMove alone.
                if (f.target != f.first) m_toMove -= f.length <= m_toMove ? f.length : m_toMove;
                if (!m_occupied.Remove(f.target, f.length)) return api::ERR_NOMEMORY;
            }
            m_fragCount = kept;
            // The entry lets go of the chain (written below) before the FAT frees it.
            const uint64_t zero = 0;
            if (api::status_t st = file->SetSize(&zero, nullptr, nullptr)) return st;
        }
        if (api::status_t st = root->Flush(0)) return st;
        if (api::status_t st = m_volume->Flush(0)) return st;
        if (api::status_t st = m_gate.Flush()) return st;
    }
    return api::OK;
}

uint64_t FatDefragmenter::WriteReport(void* buffer, uint64_t length) const {
    return WriteDefragReport(m_stats, m_report, m_mm, buffer, length);
}

api::status_t DefragFat(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                        api::IStringManager* sm, api::ITime* time, api::IMessage* sink, const DefragOptions* options,
                        void* report, uint64_t reportLength, uint64_t* written, void* statistics) {
    if (!device || !mm) return api::ERR_INVALIDARG;
    if (sink) (void)sink->IsBreak(1);
    auto* defrag = static_cast<FatDefragmenter*>(mm->Alloc(sizeof(FatDefragmenter), api::MEM_ZERO));
    if (!defrag) return api::ERR_NOMEMORY;
    new (defrag) FatDefragmenter(mm);
    api::status_t st = defrag->Init(typeBit, sm, time, sink, device, options);
    if (st == api::OK) st = defrag->Run();
    if (st == api::OK) {
        // A buffer too small for the fixed statistics gets nothing, and *written is then left
        // untouched.
        if (report && reportLength >= sizeof(DefragStatistics)) {
            const uint64_t n = defrag->WriteReport(report, reportLength);
            if (written) *written = n;
        }
        // The buffer must hold FAT_IOSTAT_WORDS * 8 bytes. The counters are asked of the volume
        // while it is still open, so this must precede the destructor.
        if (statistics) {
            uint64_t returned = 0;
            (void)defrag->Volume()->IoControl(19, nullptr, 0, statistics, FAT_IOSTAT_WORDS * 8, &returned);
        }
    }
    // The object was built by placement new in memory from mm, so the destructor is called by hand
    // before that memory is given back.
    defrag->~FatDefragmenter();
    mm->Free(defrag);
    return st;
}

} // namespace VORN
