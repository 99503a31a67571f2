// The NTFS checker's entry and driver: loading the volume by itself, the
// journal step, the version gate, the work tables and the phases in their
// order, the write guard and the event hook that the record checks report to.
#include "checktrace.h"
#include <cstring>
#include "checkmemwatch.h"
#include <new>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsmaint.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Checks an NTFS volume and, when asked, repairs it. CheckNtfs builds a checker over a memory
// manager that remembers failed allocations, runs CheckFs and destroys the checker. CheckSteps
// loads geometry, MFT and journal, replaces both allocation maps with empty ones and runs the
// phases in a fixed order, collecting the verdict in m_result. OnBadRecord takes events and feeds
// the counters, maps and totals, and ReadWrite gates the writes. Trusted is asked between phases,
// so no later step builds on a map that lost marks.
constexpr uint32_t kBucketFragment = 4096;
// Past this LSN a fresh $LogFile could not follow the blocks' own.
constexpr uint64_t kLsnResetAbove = 0x1000000000000ull;


} // namespace

api::status_t CheckNtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                        api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                        FsCheckResult* result) {
    // The log, the options and the result may be null; the other arguments are required.
    if (!mm || !device || !sm || !time || !sink) return api::ERR_INVALIDARG;
    FsCheckOptions none{};
    if (!options) options = &none;
    uint64_t bits = 0, limit = 0;
    // The reserved area carries two 64-bit values, the option bits and the memory limit. They are
    // copied bytewise, so their alignment does not matter.
    std::memcpy(&bits, options->reserved, 8);
    std::memcpy(&limit, options->reserved + 8, 8);
    if (log)
        log->Print(16, 6, "Check NTFS: %s, %sOpts=%zx, max=%zx.", options->repair ? "fix" : "check",
                   options->badBlocks ? "bad, " : "", static_cast<size_t>(bits), static_cast<size_t>(limit));
    if (options->badBlocks) sink->Print(1, "Bad blocks recovery is not implemented.");
    // The checker allocates through this local object and keeps a pointer to it, so the checker
    // has to be destroyed before the function returns.
    NtfsCheckMemory memory(mm);
    CCheckNtfs* checker = CFileSystem::New<CCheckNtfs>(&memory, sm, time, log);
    if (!checker) return api::ERR_NOMEMORY;
    checker->WatchMemory(&memory);
    const api::status_t st = checker->CheckFs(sink, device, options);
    // Copied whatever the status says, so a failed check still hands over what it had collected,
    // and before Destroy ends the object's life.
    if (result) *result = checker->GetResult();
    if (log) log->Print(16, 6, "Check NTFS => %x, %x", st, checker->GetResult().status);
    checker->Destroy();
    return st;
}

CCheckNtfs::CCheckNtfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CNtfsFormat(mm, sm, time, log), m_eaSet(mm), m_noDataSet(mm), m_unlinkedSet(mm), m_objIdSet(mm),
      m_extensionSet(mm), m_rootParents(mm), m_linkMap(mm), m_reparseSet(mm) {}

// A completed check has already freed the two counter arrays, while one that stopped early has
// not, hence the null tests. The mounted bit is cleared before the base class destructor runs.
CCheckNtfs::~CCheckNtfs() {
    m_state &= ~NTFS_STATE_MOUNTED;
    if (m_nameCounters) m_memMgr->Free(m_nameCounters);
    if (m_linkCounters) m_memMgr->Free(m_linkCounters);
    m_nameCounters = m_linkCounters = nullptr;
    if (m_indexRecords) m_indexRecords->Destroy();
    m_indexRecords = nullptr;
    if (m_readAhead) m_memMgr->Free(m_readAhead);
    m_readAhead = nullptr;
}

void CCheckNtfs::Destroy() { Delete(this); }

// Writes a 64-bit value at a byte offset in m_result, for values addressed by offset. The offset
// is not checked: all 8 bytes have to lie inside the structure. GetResult64 is the counterpart.
void CCheckNtfs::SetResult64(uint32_t offset, uint64_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(&m_result) + offset, &value, 8);
}

uint64_t CCheckNtfs::GetResult64(uint32_t offset) const {
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&m_result) + offset, 8);
    return value;
}

// The checker's override of the volume's input and output. Writes are refused when memory ran
// short or repair was not asked for; reads during the record walk may be answered from the
// read-ahead buffer; the rest goes to the base class.
api::status_t CCheckNtfs::ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) {
    if (mode == NTFS_IO_WRITE) {
        // A repair never rests on a check that lost an allocation.
        if (ShortOfMemory()) return api::ERR_NOMEMORY;
        if (!m_fix) {
            if (m_sink) m_sink->Print(1, "Can't write 'cause \"fix\" is not supplied.");
            if (m_log) m_log->Print(16, 6, "Can't write 'cause \"fix\" is not supplied");
            return api::ERR_WRITEPROTECTED;
        }
        // Set before the write is tried, so a failed attempt counts too. AskStop and CheckFs use
        // it to tell whether the volume may have been changed.
        m_written = 1;
    }
    // Dropped before the base class acts, since a later read from the buffer could otherwise
    // return the bytes from before the write.
    if (mode != NTFS_IO_READ) DropReadAhead();
    else if (m_recordWalk && offset && ReadAhead(*offset, length, buffer)) return api::OK;
    return CFileSystemNtfs::ReadWrite(offset, length, buffer, mode);
}

// The meaning of a1 to a5 depends on the operation. Returning OK lets the reporting code go on,
// and operations not listed here are accepted the same way.
api::status_t CCheckNtfs::OnBadRecord(uint32_t operation, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                      uint64_t a5) {
    switch (operation) {
    case NTFS_HOOK_INDEX_ENTRY:
        // An entry lowers the link counter of record a2; a non-zero a3 also lowers its name
        // counter and notes the pair a1, a2 in the link map. The range tests protect the arrays,
        // which have m_recordCount slots. Once CheckSteps has freed the counters, this part is
        // skipped.
        if (a1 < m_recordCount && a2 < m_recordCount && m_linkCounters) {
            --m_linkCounters[a2];
            if (a3 && m_nameCounters) --m_nameCounters[a2];
            if (a3 && !m_linkMap.Add(static_cast<uint32_t>(a1), static_cast<uint32_t>(a2))) return api::ERR_NOMEMORY;
        }
        if (a4) m_result.status = m_fix ? FS_CHECK_REPAIRED : FS_CHECK_MINOR;
        return api::OK;
    case NTFS_HOOK_LINK_ADDED:
        if (a1 < m_recordCount && a2 < m_recordCount &&
            !m_linkMap.Add(static_cast<uint32_t>(a1), static_cast<uint32_t>(a2)))
            return api::ERR_NOMEMORY;
        return api::OK;
    case NTFS_HOOK_STATISTICS:
        // A re-marking pass must not add the same records to the totals again.
        if (m_remarking) return api::OK;
        AddResult64(NTFS_RESULT_RECORDS_SEEN, 1);
        if (a2) ++m_result.files;
        m_result.fileBytes += a3;
        m_result.systemBytes += a4;
        return api::OK;
    case NTFS_BAD_UNUSABLE_HEADER:
    case NTFS_BAD_TORN:
        // Before the journal step the log may still mend the record.
        if (m_journalLoaded) return api::ERR_INCONSISTENT;
        if (m_log) m_log->Print(8, 4, "!Fixup r=%x", static_cast<uint32_t>(a1));
        return api::OK;
    case NTFS_HOOK_FINDING:
        return ShortOfMemory() ? api::ERR_NOMEMORY : api::OK;
    case NTFS_HOOK_CROSS_LINK:
        // Packs both numbers into one value: a1 = 0x12 and a2 = 0x80 give 0x120080. Only the low
        // 16 bits of a2 are kept, and links beyond the array's size are dropped without an error.
        if (m_crossLinkCount < kMaxCrossLinks) m_crossLinks[m_crossLinkCount++] = a1 << 16 | (a2 & 0xFFFF);
        return api::OK;
    case NTFS_HOOK_MARK_RUNS:
        // The run list and the counter travel as integers through the general event arguments, so
        // the sender must pass valid pointers, or zero.
        return MarkRuns(reinterpret_cast<const CRunList*>(a1), static_cast<uint32_t>(a2), static_cast<uint32_t>(a3),
                        a4 != 0, reinterpret_cast<uint32_t*>(a5));
    default:
        return api::OK;
    }
}

bool CCheckNtfs::ShortOfMemory() const { return m_memory && m_memory->Failed(); }

// Answers whether the maps can still be relied on: a failed allocation or a lost mark gives
// ERR_NOMEMORY. A work map is asked only while it is still the map in use, so a pointer to a
// replaced one is not followed.
api::status_t CCheckNtfs::Trusted() const {
    if (ShortOfMemory()) return api::ERR_NOMEMORY;
    const bool lost = (m_workClusters && m_clusterBitmap == m_workClusters && m_workClusters->MarkLost()) ||
                      (m_workRecords && m_mftBitmap == m_workRecords && m_workRecords->MarkLost()) ||
                      (m_indexRecords && m_indexRecords->MarkLost());
    return lost ? api::ERR_NOMEMORY : api::OK;
}

// Marks the clusters of a run list as used or, with release, as free, for the VCNs firstVcn to
// lastVcn inclusive. OK means all was marked, 1 means a conflict whose earlier marks were taken
// back, and other values are errors. The count stays 0 unless the call succeeds.
api::status_t CCheckNtfs::MarkRuns(const CRunList* runs, uint32_t firstVcn, uint32_t lastVcn, bool release,
                                   uint32_t* count) {
    if (count) *count = 0;
    if (!runs || !m_clusterBitmap) return api::OK;
    if (api::status_t st = Trusted()) return CHK(st);
    // The clusters of run i between the VCNs, cut to the window when there
    // is one; false for a sparse run or one outside both.
    auto piece = [&](uint64_t i, uint64_t* first, uint64_t* clusters, uint64_t* full) {
        uint32_t start = 0, lcn = 0, length = 0;
        if (!runs->GetRun(i, &start, &lcn, &length)) return false;
        // A run at VCN 10, LCN 500, 8 clusters long, asked for VCNs 12 to 14, gives from = 12 and
        // end = 15, so the piece is 3 clusters at LCN 502.
        const uint64_t from = start < firstVcn ? firstVcn : start;
        uint64_t end = uint64_t{start} + length;
        if (end > uint64_t{lastVcn} + 1) end = uint64_t{lastVcn} + 1;
        if (from >= end || lcn == CRunList::SPARSE_LCN) return false;
        *first = lcn + (from - start);
        *clusters = *full = end - from;
        // With a window set, only the part inside it is marked. For a window from 1000 to 2000 and
        // a piece from 1900 to 2100, clusters is 100 while full stays 200. A piece wholly outside
        // gets 0 clusters but still returns true, so its full length is counted.
        if (m_windowEnd) {
            const uint64_t a = *first > m_windowStart ? *first : m_windowStart;
            const uint64_t b = *first + *clusters < m_windowEnd ? *first + *clusters : m_windowEnd;
            *first = a;
            *clusters = a < b ? b - a : 0;
        }
        return true;
    };
    uint32_t marked = 0;
    const uint64_t n = runs->GetCount();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t first = 0, clusters = 0, full = 0;
        if (!piece(i, &first, &clusters, &full)) continue;
        bool ok = first + clusters <= m_totalClusters;
        // Marking needs the whole piece free and releasing needs it wholly used. As runs are
        // marked one after another, this finds clusters owned by another file and also runs that
        // overlap within the same list.
        if (ok && clusters)
            ok = release ? m_clusterBitmap->IsUsed(first, clusters) : m_clusterBitmap->IsFree(first, clusters);
        if (!ok) {
            if (m_log && !m_windowEnd)
                m_log->Print(2, 0, "[%x %x) is %s", static_cast<uint32_t>(first), static_cast<uint32_t>(first + clusters),
                             release ? "used" : "free");
            // What this call marked is marked back.
            for (uint64_t k = 0; k < i; ++k) {
                if (!piece(k, &first, &clusters, &full) || !clusters) continue;
                if (release) m_clusterBitmap->MarkUsed(first, clusters);
                else m_clusterBitmap->MarkFree(first, clusters);
            }
            if (api::status_t st = Trusted()) return CHK(st);
            return api::status_t(1);
        }
        // Adds the uncut length, so the count does not depend on where the window lies.
        marked += static_cast<uint32_t>(full);
        if (!clusters) continue;
        if (release) m_clusterBitmap->MarkFree(first, clusters);
        else m_clusterBitmap->MarkUsed(first, clusters);
        if (m_windowEnd) KeepWindowWithinLimit();
    }
    if (api::status_t st = Trusted()) return CHK(st);
    if (count) *count = marked;
    return api::OK;
}

// A break ends the check at once while nothing has been written. After a write the user is asked
// first, because stopping halfway may leave repairs unfinished; the answer 6 is taken as Yes.
api::status_t CCheckNtfs::AskStop() {
    if (!m_sink->IsBreak(1)) return api::OK;
    if (!m_fix || !m_written) return api::ERR_USERBREAK;
    const uint32_t answer =
        m_sink->Ask(4, "NTFS was changed\nSelect \"Yes\" to stop chkntfs\nSelect \"No\" to continue fixing NTFS");
    return answer == 6 ? api::ERR_USERBREAK : api::OK;
}

api::status_t CCheckNtfs::CheckFs(api::IMessage* sink, api::IDeviceRWBlock* device, const FsCheckOptions* options) {
    const api::status_t st = CheckSteps(sink, device, options);
    // A user break is passed on unchanged even when memory ran short as well.
    if (!ShortOfMemory() || st == api::ERR_USERBREAK) return st;
    // Whatever the steps answered may rest on the refused allocation: no
    // verdict but "repaired" when something was written before it.
    if (!m_written) m_result.status = FS_CHECK_STARTED;
    if (m_log) m_log->Print(2, 0, "Check NTFS ran short of memory (%x)", st);
    return api::ERR_NOMEMORY;
}

// Error codes mean that the check could not be carried through. Findings, an unsupported version
// and unreadable records return OK and are told by m_result.status. It expects a fresh checker,
// since the work tables are stored without releasing earlier ones.
api::status_t CCheckNtfs::CheckSteps(api::IMessage* sink, api::IDeviceRWBlock* device,
                                     const FsCheckOptions* options) {
    m_sink = sink;
    std::memcpy(&m_optionBits, options->reserved, 8);
    std::memcpy(&m_memoryLimit, options->reserved + 8, 8);
    // Zero means no limit; another value is raised to at least 8192, so 100 becomes 8192.
    if (m_memoryLimit && m_memoryLimit < 8192) m_memoryLimit = 8192;
    // The read-only option bit wins over a request for repair.
    m_fix = options->repair && !(m_optionBits & NTFS_CHECK_READ_ONLY) ? 1 : 0;
    m_badBlocks = options->badBlocks;
    m_result.status = FS_CHECK_STARTED;

    api::IDeviceRWBlock* devices[] = {device};
    if (api::status_t st = StoreDevices(devices, 1, 0)) return CHK(st);
    uint8_t backup = 0;
    if (CheckVolumeSize(&backup, nullptr) != api::OK) {
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        sink->Print(1, "This is not an NTFS volume.");
        return CHK(api::ERR_NOTRECOGNIZED);
    }
    {
        // A sector count past the device's end is lowered when the boot
        // sector is updated; the bitmaps are measured by that size already.
        const uint64_t deviceSectors = m_deviceSize >> m_sectorShift;
        // On a device of 1000 sectors, a volume of 1200 is taken as 999, leaving one for the
        // backup boot sector. The cluster count must follow, because the work map is sized from
        // it: at 8 sectors per cluster, 999 sectors make 124 clusters.
        if (deviceSectors && (m_volumeSize >> m_sectorShift) > deviceSectors) {
            m_volumeSize = (deviceSectors - 1) << m_sectorShift;
            m_totalClusters = static_cast<uint32_t>(m_volumeSize >> m_clusterShift);
        }
    }
    // Set before the MFT and the journal are loaded, so a check-only run has these states during
    // those steps too.
    if (!m_fix) m_state |= NTFS_STATE_DROP_WRITES | NTFS_STATE_READONLY;
    sink->Print(1, "Type of the filesystem is NTFS.");
    if (backup)
        sink->Print(1, "The first NTFS boot sector is unreadable or corrupt. Reading second NTFS boot sector instead.");
    sink->Print(1, "Serial number %08X-%08X.", static_cast<uint32_t>(m_serial >> 32), static_cast<uint32_t>(m_serial));

    uint16_t volumeFlags = 0;
    if (!ParseMftAndVolume(false, &volumeFlags)) {
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        sink->Print(1, "This is not an NTFS volume.");
        return CHK(api::ERR_NOTRECOGNIZED);
    }

    // The journal step.
    uint8_t clean = 0, replayed = 0;
    // An unusable journal does not end the check: it goes on as if there were nothing to replay.
    // Only a shortage of memory is passed up.
    if (LoadLogFile(false, &clean, &replayed) != api::OK) {
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        sink->Print(1, "Failed to load NTFS journal.");
        clean = 1;
        replayed = 0;
    }
    // From here on OnBadRecord answers a torn record with an error, as no replay can mend it any
    // more.
    m_journalLoaded = 1;
    if (m_logFileVersion >= 0x20000)
        sink->Print(1, "NTFS journal version %d.%d.", static_cast<int>(m_logFileVersion >> 16),
                    static_cast<int>(m_logFileVersion & 0xFFFF));
    if (!clean) sink->Print(1, "NTFS journal is not empty.");
    if (replayed) sink->Print(1, "Journal is replayed.");
    else if (m_state & NTFS_STATE_LOG_PENDING)
        sink->Print(1, m_fix ? "Can not replay NTFS journal." : "Journal is not replayed 'cause read-only.");

    // Parsed a second time because a replay may have changed the MFT and the volume record. The
    // dirty flag and the version used below come from this pass.
    if (!ParseMftAndVolume(true, &volumeFlags)) {
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        sink->Print(1, "This is not an NTFS volume.");
        return CHK(api::ERR_NOTRECOGNIZED);
    }
    // Orphan recovery of a mount belongs to the folder phases.

    if (m_recordCount < 16) m_recordCount = 16;
    if (volumeFlags & 1) sink->Print(1, "Volume is marked as dirty.");
    m_result.totalClusters = m_totalClusters;
    m_result.clusterSize = m_clusterSize;
    reinterpret_cast<uint8_t*>(&m_result)[NTFS_RESULT_WAS_DIRTY] = volumeFlags & 1;

    const uint16_t version = m_ntfsVersion;
    // The high byte is the major version, so 0x301 is 3.1. For other versions the status stays
    // FS_CHECK_STARTED.
    if (version != 0x100 && version != 0x101 && version != 0x102 && version != 0x300 && version != 0x301) {
        sink->Print(1, "This volume cannot be checked with this version of VORN.");
        return api::OK;
    }
    SetResult64(NTFS_RESULT_MFT_RECORDS, m_recordCount);

    // Work tables: both allocation maps are rebuilt from scratch.
    CSpBitmap* clusters = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!clusters) return CHK(api::ERR_NOMEMORY);
    if (m_clusterBitmap) m_clusterBitmap->Destroy();
    m_clusterBitmap = clusters;
    // Only remembers which map the check made, for the comparison in Trusted; the map is destroyed
    // through m_clusterBitmap.
    m_workClusters = clusters;
    if (api::status_t st = clusters->Init(m_totalClusters, kBucketFragment, nullptr, nullptr)) return CHK(st);
    CSpBitmap* records = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!records) return CHK(api::ERR_NOMEMORY);
    if (m_mftBitmap) m_mftBitmap->Destroy();
    m_mftBitmap = records;
    m_workRecords = records;
    // The larger of the two numbers, so the map also covers records beyond those in use, up to the
    // capacity.
    const uint32_t recordBits = m_recordCount > m_recordCapacity ? m_recordCount : m_recordCapacity;
    if (api::status_t st = records->Init(recordBits, kBucketFragment, nullptr, nullptr)) return CHK(st);
    records->MarkUsed(0, 16);
    m_indexRecords = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!m_indexRecords) return CHK(api::ERR_NOMEMORY);
    if (api::status_t st = m_indexRecords->Init(m_recordCount, kBucketFragment, nullptr, nullptr)) return CHK(st);
    m_nameCounters = static_cast<uint16_t*>(m_memMgr->Alloc(2ull * m_recordCount, api::MEM_ZERO));
    m_linkCounters = static_cast<uint16_t*>(m_memMgr->Alloc(2ull * m_recordCount, api::MEM_ZERO));
    if (!m_nameCounters || !m_linkCounters || !m_linkMap.Init()) return CHK(api::ERR_NOMEMORY);

    // The tables the header checks and the name order need: the volume's, or
    // the defaults a new volume gets.
    // The built-in tables stand in for unusable ones, not for ones that
    // found no memory.
    if (LoadAttrDef() != api::OK) {
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        const bool ntfs3 = version >= 0x300;
        // The first call, with a null table, only returns the size; the second fills the buffer.
        const uint32_t size = MakeAttrDef(nullptr, ntfs3);
        auto* table = static_cast<uint8_t*>(m_memMgr->Alloc(size, api::MEM_ZERO));
        if (!table) return CHK(api::ERR_NOMEMORY);
        MakeAttrDef(table, ntfs3);
        if (m_attrDef) m_memMgr->Free(m_attrDef);
        m_attrDef = table;
        m_attrDefCount = 0;
        // Counts definitions up to the first one with a zero type, or to the end of the buffer if
        // none has it.
        while (uint64_t{m_attrDefCount + 1} * NTFS_ATTRDEF_SIZE <= size &&
               NtfsGet32(table + uint64_t{m_attrDefCount} * NTFS_ATTRDEF_SIZE + NTFS_ATTRDEF_TYPE))
            ++m_attrDefCount;
    }
    if (LoadUpCase() != api::OK) {
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        auto* flat = static_cast<uint16_t*>(m_memMgr->Alloc(2ull * kUpcaseFlatSize, 0));
        if (!flat) return CHK(api::ERR_NOMEMORY);
        NtfsMakeUpcaseFile(UPCASE_WIN7, flat);
        const uint16_t* pages[32];
        // The table is made in on-disk byte order and turned in place into the processor's order.
        for (uint32_t i = 0; i < kUpcaseFlatSize; ++i) flat[i] = NtfsGet16(reinterpret_cast<uint8_t*>(flat + i));
        // The compressor takes the table as pages of 1 << 12 bytes, which is 2048 characters; 32
        // of them cover 65536.
        for (uint32_t i = 0; i < 32; ++i) pages[i] = flat + i * 2048;
        uint16_t* table = nullptr;
        uint32_t entries = 0, flavour = 0;
        const bool ok = CompressUpcaseTable(m_memMgr, pages, 12, &table, &entries, &flavour);
        // The flat copy is freed on both outcomes; on success only the compressed table is kept.
        m_memMgr->Free(flat);
        if (!ok) return CHK(api::ERR_NOMEMORY);
        if (m_upcase) m_memMgr->Free(m_upcase);
        m_upcase = table;
        m_upcaseFlavour = flavour;
    }
    (void)LoadMftMirr();

    // Phases; rule C after each: stop without fix, go on repairing with it.
    // A map that lost a mark ends the check before anything rests on it.
    auto ruleC = [&](bool changed) -> bool {
        if (Trusted()) return true;
        if (!changed) return false;
        if (!m_fix) {
            m_result.status = FS_CHECK_ERRORS;
            return true;
        }
        m_result.status = FS_CHECK_REPAIRED;
        return false;
    };
    bool changed = false;
    if (api::status_t st = CheckRecords(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (m_log) m_log->Print(8, 4, "Largest USN: %llx", static_cast<unsigned long long>(m_largestUsn));
    // Unreadable records end the check even when repair was asked for, before the later phases
    // could act on an incomplete picture of the files.
    if (const uint64_t bad = GetResult64(NTFS_RESULT_UNREADABLE)) {
        char hex[17];
        sink->Print(1, "There are 0x%s bad records. Can't fix.", U64ToHex(bad, hex));
        m_result.status = 5;
        return api::OK;
    }
    if (!(m_optionBits & NTFS_CHECK_SKIP_EA)) {
        if (api::status_t st = CheckEaFiles(&changed)) return CHK(st);
        if (ruleC(changed)) return CHK(Trusted());
    }
    if (api::status_t st = CheckSystemRecords(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckFolders(&changed)) return CHK(st);
    // Runs before ruleC is asked, so a check-only run still examines the link counts after the
    // folders showed errors.
    if (api::status_t st = CheckLinkCounts()) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    {
        // Opening the root lifts the dropping of writes; a check-only run keeps it.
        const uint32_t kept = m_state & NTFS_STATE_DROP_WRITES;
        const api::status_t st = OpenRoot();
        m_state |= kept;
        if (st) return CHK(st);
    }
    if (api::status_t st = RecoverLostFiles(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    // No later phase needs the counters. The null pointers make OnBadRecord skip them and keep the
    // destructor from freeing them twice.
    m_memMgr->Free(m_linkCounters);
    m_memMgr->Free(m_nameCounters);
    m_linkCounters = m_nameCounters = nullptr;
    m_linkMap.Free();
    if (m_ntfsVersion >= 0x300) {
        if (api::status_t st = CheckExtend(&changed)) return CHK(st);
        if (ruleC(changed)) return CHK(Trusted());
    }
    if (api::status_t st = AddMissingData(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    // The same option bit that skips the extended attribute phase also skips the security check
    // here and the LSN reset further down.
    if (!(m_optionBits & NTFS_CHECK_SKIP_EA)) {
        if (api::status_t st = CheckSecurity(&changed)) return CHK(st);
        if (ruleC(changed)) return CHK(Trusted());
    }

    if (api::status_t st = CheckMftBitmap(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckMftMirr(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckAttrDef(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckBoot(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckUpCase(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckLogFile(VolumeInfoFlags(), &changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (api::status_t st = CheckBadClus(&changed)) return CHK(st);
    if (ruleC(changed)) return CHK(Trusted());
    if (m_log) m_log->Print(8, 4, "Largest LSN: %llx", static_cast<unsigned long long>(m_largestLsn));
    // Done only in a repair run. The largest LSN is cleared after both resets have succeeded,
    // since the old maximum no longer describes the volume.
    if (m_fix && m_largestLsn > kLsnResetAbove && !(m_optionBits & NTFS_CHECK_SKIP_EA)) {
        if (api::status_t st = ResetLsns()) return CHK(st);
        if (api::status_t st = ResetRootLsns()) return CHK(st);
        m_largestLsn = 0;
    }
    // Placed after the phases because it takes the volume size and the first clusters of the MFT
    // and its mirror from the state they leave behind.
    if (m_fix)
        if (api::status_t st = UpdateBootSector()) return CHK(st);
    if (api::status_t st = Trusted()) return CHK(st);
    // Without a memory limit the finished cluster map is compared as a whole. This comes late
    // because repairs in earlier phases may still allocate or release clusters.
    if (!m_memoryLimit) {
        if (api::status_t st = CheckVolumeBitmap(&changed)) return CHK(st);
        if (ruleC(changed)) return CHK(Trusted());
    } else if (m_fix && m_clusterBitmap->IsDirty()) {
        // Verified during the record pass; what later phases allocated goes to $Bitmap.
        if (api::status_t st = m_clusterBitmap->Flush(nullptr, nullptr)) return CHK(st);
    }
    if (api::status_t st = Trusted()) return CHK(st);
    if (api::status_t st = FinishVolume()) return CHK(st);
    if (m_fix) {
        if (api::status_t st = FlushFileRecords()) return CHK(st);
        // The mirror repeats the first MFT records, so it is updated after the changed records
        // have been flushed.
        if (api::status_t st = UpdateMftMirror()) return CHK(st);
    }

    // A status still at its starting value means that no phase reported a finding. A journal left
    // unreplayed in a check-only run gets its own verdict, as the volume was judged without its
    // changes.
    if (m_result.status == FS_CHECK_STARTED)
        m_result.status = (m_state & NTFS_STATE_LOG_PENDING) && !m_fix ? FS_CHECK_JOURNAL_PENDING : FS_CHECK_CLEAN;
    m_result.freeClusters = m_clusterBitmap->GetFreeCount();
    // A failure to load the bad cluster list is not an error here; the two result fields are then
    // left as they were.
    if (LoadBadClus() == api::OK) {
        m_result.badClusters = m_badClusters;
        m_result.badFragments = m_badRuns;
    }
    return api::OK;
}

} // namespace VORN
