// The fast NTFS defragmenter: its entry, start-up, run and teardown. The
// passes live in defragfastpass.cpp, the maps in defragfastmap.cpp.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdefragfast.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsmaint.h"
#include "fslib/ntfsrecord.h"
#include "fslib/spbitmap.h"

namespace VORN {

namespace {

// Drives a defragmentation that first works out the result and then writes it. Init must succeed
// before Run. Run calls Rehearse, which analyses the volume, sorts the files, collects the special
// files' runs and makes a first pass while the gate is still closed. If that pass reports a
// change, writes are allowed and a second pass is made, followed by the boot sector update, a
// flush and, unless switched off, a final analysis. The analysis results of the base class feed
// the sort and the run collection, so that order must be kept.
constexpr uint32_t kFragmentBytes = 4096;
constexpr uint32_t kSortedLimit = 0x20000000; // more records: the walk goes unsorted

// Context for the two sort callbacks, which receive element indexes and nothing else.
struct OrderSort {
    DefragElement* elements;
    uint64_t flags;
};

int32_t ByFileOrder(void* context, uint64_t a, uint64_t b) {
    const auto* s = static_cast<OrderSort*>(context);
    return CompareDefragElements(s->elements[a], s->elements[b], s->flags, true);
}

// Swaps whole elements, so that each record number stays with its cluster count and access key.
void SwapOrder(void* context, uint64_t a, uint64_t b) {
    auto* s = static_cast<OrderSort*>(context);
    const DefragElement e = s->elements[a];
    s->elements[a] = s->elements[b];
    s->elements[b] = e;
}

} // namespace

CNtfsDefrag::CNtfsDefrag(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CNtfsDefragBase(mm, sm, time, log), m_direct(mm, CRunList::NO_LIMIT), m_inverse(mm, CRunList::NO_LIMIT),
      m_work(mm, CRunList::NO_LIMIT), m_savedDirect(mm, CRunList::NO_LIMIT) {
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
        // Array members cannot be given constructor arguments in a loop-free initialiser list as
        // easily as single ones, so these lists get their memory manager and limit through Init.
        m_specialOld[s].Init(mm, CRunList::NO_LIMIT);
        m_specialNew[s].Init(mm, CRunList::NO_LIMIT);
        m_savedSpecialNew[s].Init(mm, CRunList::NO_LIMIT);
    }
}

CNtfsDefrag::~CNtfsDefrag() {
    // Comes first because the target bitmaps are destroyed further down.
    UseTargetBitmaps(false);
    m_passState = 0;
    // Members of this class, m_mapped among them, are gone before the base destructor runs, so the
    // base gets back the device that Init recorded.
    if (m_realDevice) m_device = m_realDevice;
    if (m_bufferB) m_memMgr->Free(m_bufferB);
    if (m_order) m_memMgr->Free(m_order);
    m_bufferB = nullptr;
    m_order = nullptr;
    if (m_reads && m_log) {
        m_log->Print(8, 4, "Fast defrag NTFS statistic:");
        m_log->Print(8, 4, " Reads :  %llx bytes in %llx requests", static_cast<unsigned long long>(m_readBytes),
                     static_cast<unsigned long long>(m_reads));
        m_log->Print(8, 4, " Writes:  %llx bytes in %llx requests", static_cast<unsigned long long>(m_writeBytes),
                     static_cast<unsigned long long>(m_writes));
    }
    DropSavedState();
    if (m_targetClusters) m_targetClusters->Destroy();
    if (m_targetRecords) m_targetRecords->Destroy();
    m_targetClusters = m_targetRecords = nullptr;
}

void CNtfsDefrag::Destroy() { Delete(this); }

#define FFAIL(st) Fail((st), __LINE__)

// Builds on StartUp, which mounts the volume and sets the sizes used below. After a failure the
// object can just be destroyed, as the destructor tests each pointer.
api::status_t CNtfsDefrag::Init(api::IDeviceRWBlock* device, api::IMessage* sink, const DefragOptions* options) {
    if (api::status_t st = StartUp(device, sink, options)) return st;
    m_printNames = options && (options->flags & DEFRAG_PRINT_NAMES);
    m_targetClusters = api::CMemBased<CSpBitmap>::New(m_memMgr);
    m_targetRecords = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!m_targetClusters || !m_targetRecords) return FFAIL(api::ERR_NOMEMORY);
    if (api::status_t st = m_targetClusters->Init(m_totalClusters, kFragmentBytes, nullptr, nullptr)) return FFAIL(st);
    if (api::status_t st = m_targetRecords->Init(m_mftRecordsAllocated, kFragmentBytes, nullptr, nullptr))
        return FFAIL(st);
    // Buffer A is the start-up's move buffer; B carries occupants.
    m_bufferB = static_cast<uint8_t*>(m_memMgr->Alloc(DEFRAG_BUFFER_BYTES, 0));
    if (!m_bufferB) return FFAIL(api::ERR_NOMEMORY);
    // Recorded after the mount has set m_device. The mapped device works on this one and keeps a
    // pointer to m_direct, so both must live as long as it is used.
    m_realDevice = m_device;
    m_mapped.Init(m_realDevice, &m_direct, m_clusterShift);
    return api::OK;
}

// Sorts m_elements in place and then copies the record numbers into m_order. An order count of 0
// means that the walk goes unsorted, which is valid and not an error.
void CNtfsDefrag::SortOrder() {
    if (m_order) m_memMgr->Free(m_order);
    m_order = nullptr;
    m_orderCount = 0;
    // Without options, or with very many records, the walk goes by record number.
    if (!m_options || m_mftRecordsAllocated >= kSortedLimit || !m_elementCount) return;
    OrderSort s{m_elements, m_options->sortFlags};
    SortDefragElements(m_elementCount, &ByFileOrder, &SwapOrder, &s);
    m_order = static_cast<uint32_t*>(m_memMgr->Alloc(uint64_t{m_elementCount} * sizeof(uint32_t), 0));
    if (!m_order) return; // the walk goes unsorted
    for (uint32_t i = 0; i < m_elementCount; ++i) m_order[i] = m_elements[i].record;
    // Set last, so a nonzero count implies a filled array.
    m_orderCount = m_elementCount;
}

// Copies the allocated runs of each special file found by the analysis into m_specialOld and adds
// up their clusters. It needs the records that Analyze left in m_special.
api::status_t CNtfsDefrag::CollectSpecialRuns() {
    m_specialClusters = 0;
    CFileRecord file(m_memMgr, this);
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
        // Emptied before the record test, so a file that is absent leaves no runs from an earlier
        // call.
        m_specialOld[s].Truncate(0);
        m_specialRecord[s] = m_special[s].record;
        if (!m_specialRecord[s]) continue;
        file.Close();
        if (api::status_t st = file.GetBase()->Load(m_specialRecord[s])) return FFAIL(st);
        if (api::status_t st = file.LoadAttrList()) return FFAIL(st);
        // Asks for the piece of the data attribute that starts at VCN 0, since a large file's
        // attribute may be split over several records.
        const uint64_t vcn0 = 0;
        const uint8_t* h = file.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &vcn0, nullptr);
        // Missing or resident data has no clusters; the record number stays set while the run list
        // stays empty.
        if (!h || !h[NTFS_AH_NONRESIDENT]) continue;
        CAttribute data(m_memMgr, this);
        if (api::status_t st = data.Init(h, &file, 0)) return FFAIL(st);
        struct Collect {
            CRunList* runs;
            uint32_t clusters;
        } collect{&m_specialOld[s], 0};
        auto onRun = [](uint32_t vcn, uint32_t lcn, uint32_t length, void* context) -> api::status_t {
            auto* c = static_cast<Collect*>(context);
            // Holes take no disk space, so they are neither listed nor counted.
            if (lcn == CRunList::SPARSE_LCN) return api::OK;
            c->clusters += length;
            return c->runs->Add(vcn, lcn, length) ? api::OK : api::ERR_NOMEMORY;
        };
        if (api::status_t st = data.EnumRuns(onRun, &collect)) return FFAIL(st);
        m_specialClusters += collect.clusters;
    }
    file.Close();
    return api::OK;
}

// Leaves in changed whether the first pass found work to do. Analyze must precede both helpers,
// because SortOrder reads its elements and CollectSpecialRuns its special files.
api::status_t CNtfsDefrag::Rehearse(bool* changed) {
    *changed = false;
    if (m_options) (void)Notify(m_options->volumeStateCode, reinterpret_cast<const void*>(1));
    m_usedClusters = static_cast<uint32_t>(m_clusterBitmap->GetUsedCount());
    if (api::status_t st = Analyze(false, 0)) return st;
    SortOrder();
    if (api::status_t st = CollectSpecialRuns()) return st;
    return Pass(true, changed);
}

api::status_t CNtfsDefrag::Run() {
    bool changed = false;
    if (api::status_t st = Rehearse(&changed)) return st;
    // Nothing has been written at this point, so neither the warning nor a final analysis is
    // needed.
    if (!changed) return api::OK;
    if (m_sink)
        m_sink->Print(1, "The fast method is not crash-safe: until it ends, an interruption can leave files naming "
                         "other data. The safe method is the default.");
    if (m_options) (void)Notify(m_options->volumeStateCode, nullptr);
    const uint64_t begin = m_time ? m_time->GetTime() : 0;
    // Follows the successful rehearsal, so a volume that failed the checks is refused with the
    // gate still closed.
    AllowWrites();
    if (api::status_t st = Pass(false, &changed)) return st == api::ERR_USERBREAK ? st : FFAIL(st);
    // The boot sector names where $MFT and $MFTMirr lie now.
    m_passState = STATE_ON_DISK;
    // The status is kept and tested after the pass state is reset, so that a failure does not
    // leave STATE_ON_DISK set.
    api::status_t st = UpdateBootSector();
    m_passState = 0;
    if (st) return FFAIL(st);
    if (api::status_t flushed = m_realDevice->Flush()) return FFAIL(flushed);
    // Taken before the final analysis, so the reported time covers the second pass, the boot
    // sector and the flush, but neither analysis.
    const uint64_t end = m_time ? m_time->GetTime() : 0;
    if (m_options) (void)Notify(m_options->volumeStateCode, reinterpret_cast<const void*>(1));
    if (m_options && (m_options->flags & DEFRAG_SKIP_FINAL)) return api::OK;
    // The clock counts 10000000 ticks a second, so 25000000 ticks give 2. A clock that is missing
    // or went backwards gives 0, which FillStatistics shows as 1.
    const uint64_t seconds = end > begin ? (end - begin) / 10000000 : 0;
    return Analyze(true, static_cast<uint32_t>(seconds > 0xFFFFFFFF ? 0xFFFFFFFF : seconds));
}

api::status_t DefragNtfsFastLogged(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                   api::ITime* time, api::IMessage* sink, const DefragOptions* options, void* report,
                                   uint64_t reportLength, uint64_t* written, api::ILog* log) {
    return RunNtfsDefragmenter<CNtfsDefrag>(mm, device, sm, time, sink, options, report, reportLength, written, log);
}

// Entry with untyped arguments: arg1 is the report buffer, arg2 its length and arg3 the address
// that receives the written length. It runs without a log.
api::status_t DefragNtfsFast(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                             api::ITime* time, api::IMessage* sink, const void* options, uint64_t arg1, uint64_t arg2,
                             uint64_t arg3, uint64_t) {
    return DefragNtfsFastLogged(mm, device, sm, time, sink, static_cast<const DefragOptions*>(options),
                                reinterpret_cast<void*>(arg1), arg2, reinterpret_cast<uint64_t*>(arg3), nullptr);
}

} // namespace VORN
