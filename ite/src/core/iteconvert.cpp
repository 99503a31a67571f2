// The in-place conversion: scan, format into a fresh overlay, build the new
// tree and its copy list, park the source clusters the new volume would
// overwrite, commit the overlay and move the data into place.
#include <algorithm>
#include <cstring>

#include "api/trace.h"
#include "fslib/maintenance.h"
#include "ite/commands.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "ite/park.h"
#include "ite/protectedrwblock.h"
#include "ite/views.h"

namespace ite {

namespace {

constexpr uint64_t COMMIT_BUFFER_BYTES = 0x100000;
constexpr uint64_t TIME_UNITS_PER_SECOND = 10000000;

// Length in units of the encoding, without the terminator: 16-bit units for encodings 2 and 4,
// bytes for the others. A null label has length 0.
uint64_t LabelLength(uint8_t encoding, const void* label) {
    if (!label) return 0;
    if (encoding == 2 || encoding == 4) {
        const auto* p = static_cast<const uint16_t*>(label);
        uint64_t n = 0;
        while (p[n]) ++n;
        return n;
    }
    return std::strlen(static_cast<const char*>(label));
}

// A clock that went backwards gives 0 instead of a huge unsigned difference; 25000000 units give 2
// seconds.
uint32_t Seconds(uint64_t from, uint64_t to) {
    return static_cast<uint32_t>((to > from ? to - from : 0) / TIME_UNITS_PER_SECOND);
}

} // namespace

// Replaces the tree's cluster bitmap by a new one of m_clusterCount bits, which MarkSourceData
// then fills. It has to run first, or marks from before would be counted and parked as file data.
api::status_t UFileTree::ResetClusterBitmap() {
    if (m_bitmap) api::CSpBitmap::Delete(m_bitmap);
    m_bitmap = api::CSpBitmap::New(m_mm, m_log);
    if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = m_bitmap->Init(m_clusterCount, 0x10000, nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Prepares both bitmaps for parking. The tree's own bitmap gets the clusters of files that still
// have a name, which is what the park walk looks up. The target bitmap gets the target clusters
// that overlap the copy list's source ranges, so that the clusters it still shows free can take
// parked data without destroying a source.
void MarkSourceData(UFileTree* tree, api::CSpBitmap* targetBitmap, int64_t shift) {
    api::ILog* log = tree->GetLog();
    tree->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (fi->nameCount) tree->MarkFileClusters(link);
    });
    api::CSpBitmap* own = tree->GetBitmapObject();
    auto line = [&](uint32_t level, int32_t indent) {
        if (log)
            log->Print(level, indent, "DstFree space clst=0x%lx SrcData clst=0x%lx",
                       static_cast<unsigned long>(targetBitmap ? targetBitmap->GetFreeCount() : 0),
                       static_cast<unsigned long>(own ? own->GetUsedCount() : 0));
    };
    line(api::LOG_T, 6);
    SCopyList* list = tree->GetCopyList();
    if (list && targetBitmap) {
        const uint64_t ss = tree->GetSectorSize() ? tree->GetSectorSize() : 512;
        const uint64_t tspc = std::max<uint64_t>(1, list->targetClusterSize / ss);
        const uint64_t total = targetBitmap->GetBitCount();
        for (CopyRun* r = list->First(); r; r = list->Next(r)) {
            if (r->sourceCluster == ZERO_FILL) continue;
            // Target-device sectors of the run's source data; sourceOffset counts 512-byte units.
            // With 512-byte sectors, shift 0, cluster 0 at sector 100, 8 sectors a cluster, run
            // cluster 5 and offset 2, first is 100 + 40 + 2 = 142, and 4096 bytes end at 150.
            // Against a target cluster 0 at sector 64 and tspc 8 that is 78 to 86, so clusters 9
            // and 10 are marked.
            const int64_t first = shift + int64_t(list->sourceCluster0) +
                                  int64_t(r->sourceCluster) * int64_t(tree->GetSectorsPerCluster()) +
                                  int64_t(r->sourceOffset) * 512 / int64_t(ss);
            const int64_t end = first + int64_t((r->Bytes() + ss - 1) / ss);
            const int64_t rel0 = first - int64_t(list->targetCluster0), rel1 = end - int64_t(list->targetCluster0);
            // Data wholly before the target's cluster 0 has no bit in the bitmap; data that
            // straddles it is clipped to cluster 0 below.
            if (rel1 <= 0) continue;
            const uint64_t c0 = uint64_t(std::max<int64_t>(rel0, 0)) / tspc;
            const uint64_t c1 = std::min<uint64_t>(total, (uint64_t(rel1) + tspc - 1) / tspc);
            SetClearParts(targetBitmap, c0, c1);
        }
    }
    line(api::LOG_I, 4);
}

namespace {

// The clusters of several readers live as long as the walk's context.
struct SharedReads {
    ParkContext& ctx;
    ~SharedReads() {
        if (ctx.shared) ctx.shared->Destroy();
        ctx.shared = nullptr;
    }
};

} // namespace

// Saves what the new volume will overwrite, commits the overlay and copies the data. The order is
// binding: the space check comes before any write, the clusters under the overlay's saved blocks
// are parked and flushed before Commit overwrites them, and CopyData parks the rest through the
// hook as it goes.
api::status_t ParkCommitAndCopy(UFileTree* tree, CProtectedRWBlock* overlay, api::IDeviceRWBlock* target,
                                api::IDeviceRWBlock* sourceData, api::IDeviceRWBlock* tmp, int64_t shift) {
    api::ILog* log = tree->GetLog();
    api::IMemoryManager* mm = tree->GetMemoryManager();
    api::IMessage* msg = tree->GetMessage();
    UFileTree* targetTree = tree->GetTargetTree();
    SCopyList* list = tree->GetCopyList();
    api::CSpBitmap* targetBitmap = targetTree ? targetTree->GetBitmapObject() : nullptr;
    if (!overlay || !target || !sourceData || !list || !targetBitmap) return API_ERR(log, api::ERR_INVALIDARG);
    // The overlay spills from the backstore's start: the view begins past
    // everything it wrote there.
    SaveBListNew& saved = overlay->GetList();
    const uint64_t used = saved.GetUsedSize(true);
    // The larger of the used size and nextTmp blocks is taken, so that parked data does not land
    // on spilled blocks that either figure covers.
    const uint64_t spillEnd = std::max(used, saved.GetStats().nextTmp * saved.GetBlockSize());
    const uint32_t viewSs = tmp ? std::max<uint32_t>(tmp->GetSectorSize(), 512) : 512;
    const uint64_t viewOffset = BackstoreOffset(spillEnd, viewSs);
    CShiftRWBlock view(tmp, static_cast<int64_t>(viewOffset / viewSs));
    const uint64_t tmpSize = tmp ? tmp->GetSize() : 0;

    const uint32_t ss = target->GetSectorSize() ? target->GetSectorSize() : 512;
    // Parks into clusters that are free in the target bitmap, so MarkSourceData has to have run
    // before; otherwise parked copies could land on source data not yet read.
    CFreeRWBlock freeDevice(target, mm, list->targetCluster0, list->targetClusterSize, targetBitmap, log);

    ParkContext ctx;
    ctx.bitmap = tree->GetBitmapObject();
    ctx.cluster0Sector = tree->GetCluster0Sector();
    ctx.sectorsPerCluster = std::max<uint64_t>(1, tree->GetSectorsPerCluster());
    ctx.clusterCount = tree->GetClusterCount();
    ctx.shift = shift;
    ctx.log = log;
    const SharedReads shared{ctx};

    SwapCheck check;
    // Without a tmp device, or with one filled by the overlay's spill, the capacity is 0 rather
    // than a wrapped difference.
    check.tmpCapacity = tmpSize > viewOffset ? tmpSize - viewOffset : 0;
    check.targetBitmap = targetBitmap;
    check.targetClusterSize = list->targetClusterSize;
    check.sectorSize = ss;
    check.sourceClusterSize = tree->GetClusterSize();
    check.saved = &saved;
    check.savedBlockSize = saved.GetBlockSize();
    check.list = list;
    check.mm = mm;
    check.msg = msg;
    // The copy releases what it has read and runs in the direction that
    // parks less (source and target sectors counted alike).
    check.releaseReads = tree->GetSectorSize() == ss;
    bool useTmp = false;
    api::status_t st = CheckSwapSpace(ctx, check, &useTmp);
    if (st != api::OK) return st;

    // With nothing to park, CheckSwapSpace reports useTmp even for a capacity of 0, so tmp itself
    // is tested as well.
    api::IDeviceRWBlock* swapTarget = (useTmp && tmp) ? static_cast<api::IDeviceRWBlock*>(&view) : &freeDevice;
    CSwapRWBlock swap(sourceData, log, mm, swapTarget);
    ctx.swap = &swap;
    // The copy reads through swap, so clusters parked earlier come from their saved copy and the
    // rest from sourceData.
    tree->SetCopyDevices(&swap, target);
    // The hook holds a pointer to the local ctx, so each way out from here clears the hook and the
    // copy devices first.
    tree->SetParkHook(&ParkForCopy, &ctx, &ReleaseForCopy, check.descending);

    // From the first raw write on, a break could only leave a half-written
    // volume: the break query answers "no" from here.
    if (swapTarget == &freeDevice) tree->SetBreakDisabled(true);
    st = ParkSavedRuns(ctx, &saved, saved.GetBlockSize(), ss, false);
    // The parked copies are on their device before the commit overwrites
    // the clusters they came from.
    if (st == api::OK) st = swap.FlushParked(true);
    if (st != api::OK) {
        tree->SetParkHook(nullptr, nullptr);
        tree->SetCopyDevices(nullptr, nullptr);
        return API_ERR(log, st);
    }
    tree->SetBreakDisabled(true);
    st = overlay->Commit(COMMIT_BUFFER_BYTES, true);
    if (st == api::OK) {
        (void)saved.GetUsedSize(true);
        st = tree->CopyData(target, true);
    }
    tree->SetParkHook(nullptr, nullptr);
    tree->SetCopyDevices(nullptr, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// Runs the conversion in phases: scan the source, format into the overlay, build the target tree
// from the overlay, mark the source data, then ParkCommitAndCopy. Up to that last call the new
// metadata goes to the overlay, so a refusal before it leaves the source volume as it was.
api::status_t ConvertFS(UFileTree* tree, api::IDeviceRWBlock* raw, uint64_t reserved, uint64_t sectorCount,
                        uint64_t targetType, uint32_t clusterSize, uint8_t labelEncoding, const void* label,
                        const void* formatOptions, api::IDeviceRWBlock* tmp, uint64_t, uint8_t excludeEncoding,
                        const void* excludeList, CProtectedRWBlock** overlayOut) {
    if (overlayOut) *overlayOut = nullptr;
    if (!tree || !raw || !overlayOut) return api::ERR_INVALIDARG;
    api::ILog* log = tree->GetLog();
    // The tree keeps its thread factory: the data copy reads the next buffer
    // while its writer writes the last one (parking stays on the reading
    // thread, in the order it has without the writer).
    if (reserved || (sectorCount && sectorCount != tree->GetTotalSectors())) return API_ERR(log, api::ERR_NOTSUPPORTED);

    api::status_t st = tree->ScanFS(SCAN_CONVERSION, excludeEncoding, excludeList, nullptr);
    if (st != api::OK) return API_ERR(log, st);

    api::IMemoryManager* mm = tree->GetMemoryManager();
    api::IInterface* reg = tree->GetProvider();
    auto* sm = reg ? static_cast<api::IStringManager*>(reg->GetInterface(api::IID_STRING_MANAGER)) : nullptr;
    auto* time = reg ? static_cast<api::ITime*>(reg->GetInterface(api::IID_TIME)) : nullptr;
    api::IMessage* msg = tree->GetMessage();

    // The overlay is handed out before any later check, so the caller has it on the failure paths
    // too, and this function does not release it.
    CProtectedRWBlock* overlay = nullptr;
    (void)CProtectedRWBlock::Create(mm, log, raw, tmp, true, &overlay);
    *overlayOut = overlay;

    // Without a label the new volume keeps the source's (UTF-8).
    char sourceLabel[129] = {};
    if (!label) {
        // 128 bytes go into a zeroed array of 129, so the label ends in a zero even when it fills
        // its field.
        std::memcpy(sourceLabel, tree->GetVolumeInfo() + 16, 128);
        label = sourceLabel;
        labelEncoding = 1;
    }
    // Zero for the type or the cluster size keeps the source's.
    const uint64_t type = targetType ? targetType : tree->GetFsType();
    const uint32_t cs = clusterSize ? clusterSize : static_cast<uint32_t>(tree->GetClusterSize());
    const uint64_t start = time ? time->GetTime() : 0;
    if (log && !formatOptions) log->Print(api::LOG_I, 4, "FormatOptions NULL");

    if (!overlay) return API_ERR(log, api::ERR_INVALIDARG);
    st = VORN::FormatVolume(type, mm, sm, overlay, time, msg, log, 1, 0, cs, labelEncoding, label,
                            LabelLength(labelEncoding, label), formatOptions, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t formatted = time ? time->GetTime() : 0;

    tree->SetCreationFlags(tree->GetCreationFlags() | CF_IN_PLACE);
    st = tree->BuildTargetTree(overlay, CF_TARGET_BITMAP, 0, nullptr, nullptr, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    UFileTree* target = tree->GetTargetTree();
    SCopyList* list = tree->GetCopyList();
    api::CSpBitmap* targetBitmap = target ? target->GetBitmapObject() : nullptr;
    if (!target || !targetBitmap || !list) return API_ERR(log, api::ERR_INVALIDARG);
    // A new file that no source file was paired with would keep clusters the
    // copy never fills: refused while the source is still untouched.
    if (const uint32_t unpaired = tree->UnpairedTargetData())
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "ERROR %d files not paired", static_cast<int>(unpaired));
    st = tree->ResetClusterBitmap();
    if (st != api::OK) return st;
    MarkSourceData(tree, targetBitmap, static_cast<int64_t>(list->sectorShift));
    const uint64_t treeDone = time ? time->GetTime() : 0;

    st = ParkCommitAndCopy(tree, overlay, raw, raw, tmp, static_cast<int64_t>(list->sectorShift));
    if (st != api::OK) return st;
    const uint64_t end = time ? time->GetTime() : 0;
    if (log)
        log->Print(api::LOG_I, 4, "ConvertFS Time: format=%d tree=%d data=%d", static_cast<int>(Seconds(start, formatted)),
                   static_cast<int>(Seconds(formatted, treeDone)), static_cast<int>(Seconds(treeDone, end)));
    return api::OK;
}

bool IsWindowsFsType(uint64_t type) {
    return type == 2 || type == 4 || type == 8 || type == 16 || type == 512 || type == 0x4000;
}

// Compares the two pointers, not what they point to: the same object keeps the mask, different
// ones leave just the bits in 0x437, so 0x408 becomes 0x400.
uint64_t ReduceCapabilities(uint64_t mask, const void* a, const void* b) { return a == b ? mask : (mask & 0x437); }

// Refuses a target type that cannot hold the files, and asks about encrypted ones. A target of the
// tree's own type passes without a look at the files unless force is set.
api::status_t CheckTargetLimits(UFileTree* tree, uint64_t targetType, bool force) {
    if (!tree) return api::ERR_INVALIDARG;
    if (targetType == tree->GetFsType() && !force) return api::OK;
    uint32_t big = 0, encrypted = 0;
    tree->ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (!fi->nameCount || fi->IsDir()) return;
        // Exactly 4 GB already counts as too big: 0xFFFFFFFF passes, 0x100000000 does not.
        if (fi->size >= 0x100000000ull) ++big;
        if (fi->attributes & FA_ENCRYPTED) ++encrypted;
    });
    api::ILog* log = tree->GetLog();
    if ((targetType == 4 || targetType == 8 || targetType == 512) && big)
        return API_ERR_FMT(log, 0xA0001031u, "ERROR %d files >4G", static_cast<int>(big));
    api::IMessage* msg = tree->GetMessage();
    // Without a message interface nobody can be asked, and the operation goes on.
    if (tree->GetFsType() == 2 && encrypted && msg) {
        const uint32_t answer =
            force ? msg->Ask(4,
                             "NTFS volume contains %d encrypted file(s).\nPlease restore entire volume to avoid data "
                             "loss.\nDo you want to break operation?",
                             static_cast<int>(encrypted))
                  : msg->Ask(4,
                             "NTFS volume contains %d encrypted file(s).\nPlease decrypt files first, otherwise "
                             "content of these files will be corrupted.\nDo you want to break operation?",
                             static_cast<int>(encrypted));
        if (answer == 6) {
            if (log) log->Print(api::LOG_W, 0, "ERROR %d files encrypted", static_cast<int>(encrypted));
            return api::ERR_USERBREAK;
        }
    }
    return api::OK;
}

} // namespace ite
