// Volume split: the volume keeps a first size and a second volume of its
// type is made behind it for the objects of a path list. Deletions, the
// resize, the re-created objects and the new volume all live in the tree's
// protective overlay until the clusters they would overwrite are parked;
// then the overlay is committed and both parts get their data.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "fslib/volume.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "ite/mergesplit.h"
#include "ite/park.h"
#include "ite/protectedrwblock.h"
#include "ite/saveblist.h"
#include "ite/views.h"

namespace ite {

namespace {

constexpr uint64_t COMMIT_BUFFER_BYTES = 0x100000;
// The check in SplitVolume fails on this value too, so 0x1400000 bytes (20 MiB) is the smallest
// free space that passes.
constexpr uint64_t NTFS_MIN_FREE = 0x13FFFFF;
constexpr uint16_t OBJECT_MARKS = 0xFF00; // state bits 0x100 to 0x8000

// True when a run of the object reaches the cluster limit or beyond.
bool ReachesPast(const FileInfo* fi, uint64_t limit) {
    // Word 0 of a run list is the number of runs and the entries follow it directly. Records
    // without a run list have no clusters to compare and are skipped.
    for (const AttrRecord* r = fi->attrs; r; r = r->next) {
        const RunWord* rl = RunListOf(r);
        if (!rl) continue;
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        // Sparse runs have no place on the volume, so they never count. The sum is formed in 64
        // bits and compared with the end of the run: with limit 100, a run at 90 of length 10
        // still fits, one of length 11 reaches past.
        for (RunWord i = 0; i < rl[0]; ++i)
            if (runs[i].first != SPARSE_RUN && uint64_t(runs[i].first) + runs[i].length > limit) return true;
    }
    return false;
}

// Turns the selection of an object into an exclusion of its name, so that DelExcludes takes the
// object away with the listed ones. NAME_MARKED is set only on names excluded here; names that
// were already excluded, or whose object is not selected, lose it. The name count and the exclude
// counter must move together with NAME_EXCLUDED.
void ExcludeMarked(UFileTree* tree, FileLink* l) {
    LinkName* n = l->name;
    if (!n || !l->info) return;
    if (!(n->flags & NAME_EXCLUDED) && (l->info->state & FST_SELECTED)) {
        n->flags |= NAME_EXCLUDED | NAME_MARKED;
        if (l->info->nameCount) --l->info->nameCount;
        tree->AddExcludeCounter(1);
    } else {
        n->flags &= ~NAME_MARKED;
    }
}

// Takes back an exclusion whatever set it: the name counts for its object again, the object loses
// its OBJECT_MARKS bits and the name keeps only its low five flag bits. Names that are not
// excluded return early and keep their flags.
void UnexcludeAll(UFileTree* tree, FileLink* l) {
    LinkName* n = l->name;
    if (!n || !(n->flags & NAME_EXCLUDED)) return;
    n->flags &= ~NAME_EXCLUDED;
    tree->AddExcludeCounter(-1);
    if (l->info) {
        ++l->info->nameCount;
        l->info->state &= ~OBJECT_MARKS;
    }
    n->flags &= 0x1F;
}

// Sets in bitmap (one bit per source cluster) the source clusters that the
// target tree's used clusters cover (target sector - shift = source sector),
// and those below the target's cluster area.
void MarkTargetUse(UFileTree* tree, api::CSpBitmap* bitmap, int64_t shift) {
    UFileTree* target = tree->GetTargetTree();
    api::CSpBitmap* used = target ? target->GetBitmapObject() : nullptr;
    api::ILog* log = tree->GetLog();
    auto line = [&] {
        if (log)
            log->Print(api::LOG_I, 4, "SrcFree space clst=0x%lx SrcData clst=0x%lx",
                       static_cast<unsigned long>(bitmap->GetFreeCount()),
                       static_cast<unsigned long>(tree->GetBitmapObject() ? tree->GetBitmapObject()->GetUsedCount() : 0));
    };
    line();
    const int64_t spc = int64_t(std::max<uint64_t>(1, tree->GetSectorsPerCluster()));
    const int64_t c0 = tree->GetCluster0Sector();
    // Rounds outwards, so a source cluster that is only partly covered counts as used. With c0 =
    // 100 and spc = 8, sectors 110 to 120 give (10 / 8) = 1 up to (20 + 7) / 8 = 3, which marks
    // clusters 1 and 2. Ranges that end before cluster 0 have no bit.
    auto setSectors = [&](int64_t first, int64_t end) { // source sectors
        if (end <= c0) return;
        first = std::max(first, c0);
        SetClearParts(bitmap, uint64_t((first - c0) / spc), uint64_t((end - c0 + spc - 1) / spc));
    };
    if (!used) return;
    // Subtracting the shift turns a target sector into a source sector. For the second part the
    // shift is minus its offset: with an offset of 1000000 and a target cluster 0 at sector 64,
    // its clusters begin at source sector 1000064.
    const int64_t tc0 = int64_t(target->GetCluster0Sector()) - shift;
    // For the second part this range runs from the source's cluster 0 across the whole first part,
    // so parking in free clusters is left only with room behind the second part's cluster 0.
    if (tc0 > c0) setSectors(c0, tc0);
    const int64_t tspc = int64_t(std::max<uint64_t>(1, target->GetSectorsPerCluster()));
    const uint64_t total = used->GetBitCount();
    // Walks the bitmap in runs, not bit by bit. The step of at least 1 keeps the loop moving even
    // if both run lengths come back as 0.
    for (uint64_t c = 0; c < total;) {
        const uint64_t n = used->GetUsedRunLength(c, total - c);
        if (!n) {
            c += std::max<uint64_t>(1, used->GetFreeRunLength(c, total - c));
            continue;
        }
        setSectors(tc0 + int64_t(c) * tspc, tc0 + int64_t(c + n) * tspc);
        c += n;
    }
    line();
}

// Drops the runs that copy a cluster onto itself (objects that stay where
// they are in the first part).
api::status_t DropIdentityRuns(SCopyList* list) {
    // Equal cluster numbers mean the same place on the device only if both sides share cluster
    // size, first cluster sector and a zero shift. In other cases the list stays as it is, since
    // runs with equal numbers still move data.
    if (!list || list->sourceClusterSize != list->targetClusterSize || list->sourceCluster0 != list->targetCluster0 ||
        list->sectorShift)
        return api::OK;
    std::vector<CopyRun> keep;
    for (CopyRun* r = list->First(); r; r = list->Next(r))
        if (r->sourceCluster != r->targetCluster || r->sourceOffset != r->targetOffset) keep.push_back(*r);
    // The geometry is read before the list is emptied, because Reset has to be given the same
    // values again.
    const uint64_t scs = list->sourceClusterSize, tcs = list->targetClusterSize;
    const uint32_t s0 = list->sourceCluster0, t0 = list->targetCluster0;
    const uint64_t shift = list->sectorShift, sectors = list->sourceSectors;
    list->Clear();
    list->Reset(0, scs, tcs, s0, t0, shift, sectors);
    for (CopyRun r : keep) {
        // The copy still carries the links of its old place in the list, so they are cleared
        // before it is added anew.
        r.next = r.prev = nullptr;
        const api::status_t st = list->Add(r);
        if (st != api::OK) return st;
    }
    return api::OK;
}

struct MarkSectorsWalk {
    api::CSpBitmap* bitmap;
    uint64_t blockSize, sectorSize, cluster0, spc;
};

uint32_t MarkSectorsCallback(uint64_t start, uint32_t count, void* p) {
    auto* w = static_cast<MarkSectorsWalk*>(p);
    // Overlay blocks are turned into bytes and then into sectors, the start rounded down and the
    // end up. Blocks 3 and 4 of 4096 bytes with 512-byte sectors are sectors 24 to 40; with
    // cluster 0 at sector 32 and 8 sectors per cluster, only cluster 0 is marked.
    const uint64_t first = start * w->blockSize / w->sectorSize;
    const uint64_t end = ((start + count) * w->blockSize + w->sectorSize - 1) / w->sectorSize;
    // Blocks wholly in front of cluster 0 have no cluster, and the unsigned subtraction below
    // would wrap for them.
    if (end <= w->cluster0) return 0;
    SetClearParts(w->bitmap, (std::max(first, w->cluster0) - w->cluster0) / w->spc,
                  (end - w->cluster0 + w->spc - 1) / w->spc);
    return 0;
}

// Everything a split holds that must go on every way out.
struct SplitState {
    explicit SplitState(UFileTree* t) : tree(t) {}
    SplitState(const SplitState&) = delete;
    SplitState& operator=(const SplitState&) = delete;
    UFileTree* tree;
    api::CSpBitmap* scratch = nullptr;
    // Keeps the first part's target and copy list while the tree's own fields serve the second
    // part.
    UFileTree::TargetState first;
    bool rebound = false; // the tree reads the device through a view of this call
    ~SplitState() {
        // The volume is closed while the view it reads through still exists; only then does the
        // tree get the protected device back.
        if (rebound) {
            (void)tree->CloseVorn(true);
            tree->SetCurrentDevice(tree->GetProtected());
        }
        tree->SetParkHook(nullptr, nullptr);
        tree->SetCopyDevices(nullptr, nullptr);
        tree->ReleaseTarget(first);
        // Attaching an empty state releases whatever target the tree still holds. If the first
        // part's state was already attached, AttachTarget has emptied it, so nothing is released
        // twice.
        UFileTree::TargetState none;
        tree->AttachTarget(none);
        if (scratch) scratch->Destroy();
    }
};

} // namespace

// Moves the target tree, copy list, deferred entries and tails with their counts out of the tree.
// The caller owns them afterwards and must pass them to ReleaseTarget or AttachTarget. Target
// device, type, capabilities and cluster size are not part of the state and keep their old values.
UFileTree::TargetState UFileTree::DetachTarget() {
    TargetState s{m_target, m_copyList, m_deferred, m_deferredCount, m_deferredCap, m_tails, m_tailCount, m_tailCap};
    m_target = nullptr;
    m_copyList = nullptr;
    m_deferred = nullptr;
    m_deferredCount = m_deferredCap = 0;
    m_tails = nullptr;
    m_tailCount = m_tailCap = 0;
    return s;
}

// Frees what a detached state owns. The list and the arrays go back to this tree's memory manager,
// so the state must come from a tree that uses the same one. Emptying the state at the end makes a
// second call find nothing.
void UFileTree::ReleaseTarget(TargetState& s) {
    if (s.target) s.target->Release();
    if (s.list) {
        s.list->Clear();
        m_mm->Free(s.list);
    }
    m_mm->Free(s.deferred);
    m_mm->Free(s.tails);
    s = TargetState{};
}

// Releases the current target first, then takes over the state and leaves the caller's copy empty,
// so that ownership is never held twice.
void UFileTree::AttachTarget(TargetState& s) {
    TargetState old = DetachTarget();
    ReleaseTarget(old);
    m_target = s.target;
    m_copyList = s.list;
    m_deferred = s.deferred;
    m_deferredCount = s.deferredCount;
    m_deferredCap = s.deferredCap;
    m_tails = s.tails;
    m_tailCount = s.tailCount;
    m_tailCap = s.tailCap;
    s = TargetState{};
    // These three values are derived from the target and do not travel with the state, so they are
    // read again from the one that was just attached.
    if (m_target) {
        m_targetType = m_target->GetFsType();
        m_targetCaps = GetFsCapabilities(m_targetType);
        m_targetClusterSize = m_target->GetClusterSize();
    }
}

// Opens the volume seen through the given device as a second tree and creates the marked objects
// in it. If a step fails, the target stays in m_target and is released with the next detach and
// release; in SplitVolume the destructor of SplitState does this.
api::status_t UFileTree::RecreateSelected(api::IDeviceRWBlock* device) {
    TargetState old = DetachTarget();
    ReleaseTarget(old);
    void* mem = m_mm->Alloc(sizeof(UFileTree), api::MEM_ZERO);
    if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The new tree works with the same log, so a further reference is taken before it is built.
    if (m_log) m_log->AddRef();
    m_target = ::new (mem) UFileTree(m_mm, m_provider, m_log, m_log != nullptr);
    m_targetDevice = device;
    m_sourceDevice = m_device;
    api::status_t st = m_target->Init(device, nullptr, false);
    if (st == api::OK) st = m_target->OpenVorn(nullptr, false);
    if (st != api::OK) return API_ERR(m_log, st);
    m_targetFs = m_target->GetFileSystem();
    m_targetType = m_target->GetFsType();
    m_targetCaps = GetFsCapabilities(m_targetType);
    m_targetClusterSize = m_target->GetClusterSize();
    // The counter must start at 0, because it decides after the marking whether there is anything
    // to create. With nothing marked, the target is only opened and closed.
    m_markedCounter = 0;
    st = MarkEntries(m_rootLink, 2, true);
    if (st == api::OK && m_markedCounter) {
        SetCurPathRoot();
        st = CreateTreeInDir(m_rootLink, m_targetFs->GetRoot());
        if (st == api::OK) st = m_targetFs->Flush(1);
    }
    // Closing happens even if the creation failed, and the creation's error is reported first. The
    // tree object itself stays in m_target, where the later steps still use it.
    const api::status_t closed = m_target->CloseVorn(true);
    if (st != api::OK) return API_ERR(m_log, st);
    if (closed != api::OK) return API_ERR(m_log, closed);
    return api::OK;
}

// Sizes and the offset are in sectors. The order of the phases matters: delete and resize in the
// overlay, reopen the source on the raw device, build the first and then the second target in the
// overlay, check the swap space, park, commit, and copy the second part before the first. Errors
// up to the swap check leave before anything is parked or committed. After the tree is rebound,
// SplitState undoes the bindings on every return.
api::status_t SplitVolume(UFileTree* tree, uint64_t size1, uint64_t offset2, uint64_t size2, uint64_t,
                          api::IDeviceRWBlock* tmp, uint8_t encoding, const void* pathList, const void* excludeList) {
    if (!tree) return api::ERR_INVALIDARG;
    api::ILog* log = tree->GetLog();
    tree->SetThreadFactory(nullptr);
    CProtectedRWBlock* prot = tree->GetProtected();
    api::IDeviceRWBlock* raw = tree->GetDevice();
    // The second part may start right at the end of the first or leave a gap, but the two must not
    // overlap.
    if (!size1 || offset2 < size1 || !size2 || !prot || !raw) return API_ERR(log, api::ERR_INVALIDARG);
    api::IInterface* reg = tree->GetProvider();
    auto* sm = reg ? static_cast<api::IStringManager*>(reg->GetInterface(api::IID_STRING_MANAGER)) : nullptr;
    auto* time = reg ? static_cast<api::ITime*>(reg->GetInterface(api::IID_TIME)) : nullptr;
    api::IMemoryManager* mm = tree->GetMemoryManager();
    api::IMessage* msg = tree->GetMessage();

    api::status_t st = tree->ScanFS(SCAN_CONVERSION, encoding, excludeList, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    st = tree->ResetClusterBitmap();
    if (st == api::OK) st = tree->MarkAllFiles(true);
    if (st != api::OK) return API_ERR(log, st);

    // The second volume's type and cluster size.
    const uint32_t ss = std::max<uint32_t>(512, tree->GetSectorSize());
    uint64_t type = tree->GetFsType();
    VORN::FsFormatLimits limits{};
    VORN::CEmptyMessage quiet;
    api::IMessage* limitSink = msg ? msg : &quiet;
    bool possible = VORN::GetFormatLimits(type, &size2, uint16_t(ss), nullptr, limitSink, &limits);
    // Only the FAT types have a second choice: FAT32 falls back to FAT16, while FAT16 and FAT12 go
    // to FAT32. Other types end with ERR_NOSPACE.
    if (!possible && (type == FS_FAT32 || type == FS_FAT16 || type == FS_FAT12)) {
        type = type == FS_FAT32 ? FS_FAT16 : FS_FAT32;
        possible = VORN::GetFormatLimits(type, &size2, uint16_t(ss), nullptr, limitSink, &limits);
    }
    if (!possible) return API_ERR(log, api::ERR_NOSPACE);
    const uint64_t cs = tree->GetClusterSize();
    const uint32_t clusterSize = (cs >= limits.minClusterSize && cs <= limits.maxClusterSize)
                                     ? static_cast<uint32_t>(cs)
                                     : limits.defaultClusterSize;

    // The path list names what leaves the first part.
    tree->ExcludeList().Free();
    st = tree->ExcludeList().Parse(encoding, pathList, ~0ull, false);
    if (st == api::OK) st = tree->ApplyExcludeList(false, 0);
    if (st != api::OK) return API_ERR(log, st);

    // Objects with data past the first size are re-created inside it.
    const uint64_t spc = std::max<uint64_t>(1, tree->GetSectorsPerCluster());
    // Counts whole clusters that fit. With size1 = 1003, cluster 0 at sector 100 and 8 sectors per
    // cluster, 903 / 8 gives 112, and the last 7 sectors are not used. If the size does not get
    // past cluster 0, the limit is 0 and any non-empty real run is too far out.
    const uint64_t limit = size1 > tree->GetCluster0Sector() ? (size1 - tree->GetCluster0Sector()) / spc : 0;
    tree->ForEachInfo([&](FileInfo* fi, FileLink*) {
        fi->state &= ~OBJECT_MARKS;
        // A name count of 0 means that the path list already takes the object away, so it needs no
        // new place in the first part.
        if (fi->nameCount && !fi->IsDir() && ReachesPast(fi, limit)) fi->state |= FST_SELECTED;
    });
    // The exclusion of the selected objects is temporary. It makes DelExcludes remove them, and
    // the loop after it lifts the exclusion again so that they can be created anew inside the
    // first size.
    tree->ForEachLink([&](FileLink* l) { ExcludeMarked(tree, l); });
    st = tree->DelExcludes(true);
    if (st != api::OK) return API_ERR(log, st);
    tree->ForEachLink([&](FileLink* l) {
        LinkName* n = l->name;
        if (!n || !(n->flags & NAME_EXCLUDED) || !l->info || !(l->info->state & FST_SELECTED)) return;
        n->flags &= ~NAME_EXCLUDED;
        ++l->info->nameCount;
        tree->AddExcludeCounter(-1);
        FileLink* parent = tree->FindLinkById(l->parentId);
        // Marks the directories above the object up to the root, so that its path can be followed
        // when it is created. A parent that is already marked ends the climb, since an earlier
        // object went on from there.
        for (FileLink* p = parent; p && p->name && !(p->name->flags & NAME_MARKED);) {
            p->name->flags |= NAME_MARKED;
            if (p == tree->GetRootLink() || !p->parentId) break;
            p = tree->FindLinkById(p->parentId);
        }
    });

    // The first part takes its size through its file system.
    VORN::CFileSystem* fs = tree->GetFileSystem();
    if (!fs) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    const uint64_t current = spc * tree->GetClusterCount() + tree->GetCluster0Sector();
    if (size1 < current) {
        // The two controls lay out their input differently: shrink takes the message pointer first
        // and the size in bytes last, extend takes the size first and the pointer second.
        const uint64_t in[3] = {reinterpret_cast<uintptr_t>(msg), 8, size1 * ss};
        st = fs->IoControl(VORN::FSCTL_SHRINK, in, sizeof in, nullptr, 0, nullptr);
        if (st != api::OK) return API_ERR(log, st);
    } else if (size1 > current) {
        uint64_t largest = 0;
        st = fs->IoControl(VORN::FSCTL_EXTEND_QUERY, nullptr, 0, &largest, sizeof largest, nullptr);
        // The size is capped at what the file system reports as its largest, so the first part can
        // end up smaller than size1 without an error.
        const uint64_t in[3] = {std::min(largest, size1 * ss), reinterpret_cast<uintptr_t>(msg), 0};
        if (st == api::OK) st = fs->IoControl(VORN::FSCTL_EXTEND, in, sizeof in, nullptr, 0, nullptr);
        if (st != api::OK) return API_ERR(log, st);
    }

    // Source data is read from the device itself from here, never written
    // before parking: through a read-only view.
    CRoRWBlock rawRead(raw);
    // Declared after the view, so its destructor runs first and closes the volume before the view
    // is gone.
    SplitState hold(tree);
    st = tree->CloseVorn(true);
    if (st != api::OK) return API_ERR(log, st);
    tree->SetCurrentDevice(&rawRead);
    hold.rebound = true;
    // The deletions and the resize exist only in the overlay, so the volume opened here is still
    // the one from before them.
    st = tree->OpenVorn(nullptr, false);
    if (st != api::OK) return API_ERR(log, st);
    // Each part has two windows at the same place: the over ones go through the overlay and take
    // the metadata before the commit, the raw ones reach the device directly and take the data
    // after it.
    CSizedRWBlock over1(prot, size1), raw1(raw, size1);
    CShiftRWBlock overShift(prot, static_cast<int64_t>(offset2)), rawShift(raw, static_cast<int64_t>(offset2));
    CSizedRWBlock over2(&overShift, size2), raw2(&rawShift, size2);

    // Collects the source clusters that parking must not use: those of both targets, those under
    // saved overlay blocks and those with source data. It has to be complete before parking
    // starts.
    hold.scratch = api::CSpBitmap::New(mm, log);
    if (!hold.scratch || hold.scratch->Init(tree->GetClusterCount(), 4096, nullptr, nullptr) != api::OK)
        return API_ERR(log, api::ERR_NOMEMORY);

    // The first part: the objects that lay past its end, re-created inside it.
    st = tree->MarkEntries(nullptr, 6, true);
    if (st == api::OK) st = tree->RecreateSelected(&over1);
    if (st == api::OK) st = tree->GenCopyList(&over1, encoding, nullptr, nullptr, nullptr, true, nullptr, true, nullptr);
    if (st == api::OK) st = DropIdentityRuns(tree->GetCopyList());
    if (st != api::OK) return API_ERR(log, st);
    MarkTargetUse(tree, hold.scratch, 0);
    // Must follow MarkTargetUse, which reads the target from the tree. Building the second part
    // would otherwise meet the first part's target and list in the same fields.
    hold.first = tree->DetachTarget();

    // The second part: a new volume of the type behind the first.
    static const char kLabel[] = "SPLITVOL";
    st = VORN::FormatVolume(type, mm, sm, &over2, time, msg, log, 1, 0, clusterSize, api::ENC_UTF8, kLabel, 8,
                            nullptr, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    tree->ExcludeList().Free();
    // The objects that the path list removed from the first part are the ones the second part
    // needs, so all exclusions are lifted and only the caller's exclude list is applied again.
    tree->ForEachLink([&](FileLink* l) { UnexcludeAll(tree, l); });
    if (excludeList && !IsEmptyName(encoding, excludeList)) {
        st = tree->ExcludeList().Parse(encoding, excludeList, ~0ull, false);
        if (st == api::OK) st = tree->ApplyExcludeList(false, 0);
        if (st != api::OK) return API_ERR(log, st);
    }
    tree->ResetExcludeCounter();
    const int64_t shift2 = -static_cast<int64_t>(offset2);
    if (!pathList || IsEmptyName(encoding, pathList)) {
        st = tree->GenCopyList(&over2, encoding, nullptr, nullptr, nullptr, true, nullptr, true, nullptr);
    } else {
        st = tree->MarkEntries(nullptr, 6, true);
        tree->SetCreationFlags(tree->GetCreationFlags() | CF_IN_PLACE);
        if (st == api::OK) st = tree->BuildTargetTree(&over2, CF_TARGET_BITMAP, encoding, nullptr, nullptr, pathList);
    }
    if (st != api::OK) return API_ERR(log, st);
    if (type == FS_NTFS) {
        VORN::CVolume volume{};
        volume.Init(mm, reg);
        api::IDeviceRWBlock* devices[1] = {&over2};
        uint64_t mounted = 0, flags = 0;
        st = volume.Mount(devices, 1, FS_NTFS, &mounted, 0, &flags);
        uint64_t freeClusters = 0, clusters = 0;
        uint32_t bytesPerCluster = 0;
        if (st == api::OK)
            st = volume.GetVolumeInfo(&freeClusters, &clusters, &bytesPerCluster, nullptr, 0, nullptr, 0, nullptr, 0,
                                      nullptr, nullptr);
        // Unmounting comes before the status check, so it also happens when the mount or the query
        // failed.
        volume.Unmount();
        if (st != api::OK) return API_ERR(log, st);
        // Measured after the objects were created but before the commit, so a lack of room is
        // still found in time. With 4096-byte clusters, 5119 free clusters are 20967424 bytes and
        // fail, 5120 pass.
        const uint64_t freeBytes = freeClusters * bytesPerCluster;
        if (freeBytes <= NTFS_MIN_FREE)
            return API_ERR_FMT(log, api::ERR_NOSPACE, "No free space 0x%llx for /$Extend/$RmMetadata",
                               static_cast<unsigned long long>(freeBytes));
    }
    MarkTargetUse(tree, hold.scratch, shift2);
    tree->SetCreationFlags(tree->GetCreationFlags() | CF_IN_PLACE);

    // Room to park: the backstore past the overlay's spill area, else
    // clusters that neither part uses and that hold no source data.
    SaveBListNew& saved = prot->GetList();
    // The overlay and the parking share the backstore. The larger of the two measures is taken, so
    // parked clusters start behind everything the overlay has spilled.
    const uint64_t spillEnd = std::max(saved.GetUsedSize(true), saved.GetStats().nextTmp * saved.GetBlockSize());
    const uint32_t viewSs = tmp ? std::max<uint32_t>(tmp->GetSectorSize(), 512) : 512;
    const uint64_t viewOffset = BackstoreOffset(spillEnd, viewSs);
    CShiftRWBlock view(tmp, static_cast<int64_t>(viewOffset / viewSs));
    const uint64_t tmpSize = tmp ? tmp->GetSize() : 0;
    // Commit will write the saved blocks to their home places, so a cluster parked there would be
    // overwritten.
    MarkSectorsWalk marks{hold.scratch, saved.GetBlockSize(), ss, tree->GetCluster0Sector(), spc};
    (void)saved.EnumBuffers(&MarkSectorsCallback, &marks);
    api::CSpBitmap* sourceData = tree->GetBitmapObject();
    const uint64_t clusters = tree->GetClusterCount();
    // Source data still waiting to be copied must not be parked over, so its clusters are marked
    // as well.
    for (uint64_t c = 0; sourceData && c < clusters;) {
        const uint64_t n = sourceData->GetUsedRunLength(c, clusters - c);
        if (n) SetClearParts(hold.scratch, c, c + n);
        c += n ? n : std::max<uint64_t>(1, sourceData->GetFreeRunLength(c, clusters - c));
    }
    CFreeRWBlock freeDevice(raw, mm, tree->GetCluster0Sector(), tree->GetClusterSize(), hold.scratch, log);

    ParkContext ctx;
    ctx.bitmap = sourceData;
    ctx.cluster0Sector = tree->GetCluster0Sector();
    ctx.sectorsPerCluster = spc;
    ctx.clusterCount = clusters;
    ctx.log = log;
    SwapCheck check;
    // Gives 0 without a backstore or when the spill reaches its end, where a plain subtraction
    // would wrap.
    check.tmpCapacity = tmpSize > viewOffset ? tmpSize - viewOffset : 0;
    check.targetBitmap = hold.scratch;
    check.targetClusterSize = tree->GetClusterSize();
    check.sectorSize = ss;
    check.sourceClusterSize = tree->GetClusterSize();
    check.saved = &saved;
    check.savedBlockSize = saved.GetBlockSize();
    // The two copy lists number their targets from different origins, so each is checked with its
    // own shift: the second part's with minus its offset, the first part's with 0.
    check.list = tree->GetCopyList();
    check.ownShifts = true;
    check.listShift = shift2;
    check.second = hold.first.list;
    check.secondShift = 0;
    bool useTmp = false;
    check.mm = mm;
    check.msg = msg;
    st = CheckSwapSpace(ctx, check, &useTmp);
    if (st != api::OK) return st;

    api::IDeviceRWBlock* swapTarget = (useTmp && tmp) ? static_cast<api::IDeviceRWBlock*>(&view) : &freeDevice;
    CSwapRWBlock swap(raw, log, mm, swapTarget);
    ctx.swap = &swap;
    // Parking into free clusters already writes to the volume's own device, so breaks are disabled
    // before it. With the backstore they stay possible until the commit.
    if (swapTarget == &freeDevice) tree->SetBreakDisabled(true);
    // Has to come before the commit: clusters under the saved blocks that still hold source data
    // are moved to the swap first, or the commit would destroy them.
    st = ParkSavedRuns(ctx, &saved, saved.GetBlockSize(), ss, false);
    if (st != api::OK) return API_ERR(log, st);
    tree->SetBreakDisabled(true);
    st = prot->Commit(COMMIT_BUFFER_BYTES, true);
    if (st != api::OK) return API_ERR(log, st);

    // The data: the second part in its own numbering, then the first.
    tree->SetParkHook(&ParkForCopy, &ctx);
    // The hook reads this context during the copy, so the shift must be that of the part being
    // copied. It is changed to 0 before the first part's turn.
    ctx.shift = shift2;
    tree->SetCopyDevices(&swap, &raw2);
    st = tree->CopyData(&raw2, true);
    if (st != api::OK) return API_ERR(log, st);
    // Releases the second part's target and list, whose data is done, and brings back those of the
    // first part.
    tree->AttachTarget(hold.first);
    ctx.shift = 0;
    tree->SetCopyDevices(&swap, &raw1);
    if (tree->GetTargetTree()) st = tree->CopyData(&raw1, false);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

} // namespace ite

namespace ite {

// Each part may shrink by the clusters that do not go into it. With a minimum of 100000 sectors, 8
// sectors per cluster, 500 excluded, 2000 marked and 6000 unmarked clusters, the first part needs
// 100000 - 20000 = 80000 and the second 100000 - 52000 = 48000.
void SplitMinSizes(uint64_t type, uint64_t minimum, const SplitClusterSums& sums, uint64_t sectorsPerCluster,
                   uint64_t cluster0, uint64_t* first, uint64_t* second) {
    auto less = [&](uint64_t clusters) {
        const uint64_t sectors = clusters * sectorsPerCluster;
        // Without this test the subtraction would wrap; the full minimum is returned instead.
        return sectors > minimum ? minimum : minimum - sectors;
    };
    *first = less(sums.excluded + sums.marked);
    *second = less(sums.excluded + sums.unmarked);
    // FAT16 and FAT32 replace the results above by a direct count with a floor of 4085 clusters,
    // below which a FAT volume counts as FAT12. With 8 sectors per cluster and 1000 unmarked
    // clusters, the first part gets 32680 sectors plus those before cluster 0.
    if (type == FS_FAT16 || type == FS_FAT32) {
        *first = sectorsPerCluster * std::max<uint64_t>(sums.unmarked, 4085) + cluster0;
        *second = sectorsPerCluster * std::max<uint64_t>(sums.marked, 4085) + cluster0;
    }
}

// Works on the objects already in the tree and changes its state: a non-empty mark list replaces
// the tree's exclude list, and the name marks and object selections are set anew.
api::status_t GetSplitMinSizes(UFileTree* tree, uint8_t encoding, const void* markList, uint64_t* first,
                               uint64_t* second) {
    if (!tree || !first || !second) return api::ERR_INVALIDARG;
    api::ILog* log = tree->GetLog();
    VORN::CFileSystem* fs = tree->GetFileSystem();
    if (!fs) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    const uint32_t ss = std::max<uint32_t>(512, tree->GetSectorSize());
    const uint64_t spc = std::max<uint64_t>(1, tree->GetSectorsPerCluster());
    uint64_t bytes = 0;
    api::status_t st = fs->IoControl(VORN::FSCTL_SHRINK_QUERY, &bytes, sizeof bytes, &bytes, sizeof bytes, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    uint64_t minimum = bytes / ss;
    if (tree->GetFsType() == FS_NTFS) {
        // At least 21 MiB between the used sectors and the minimum. The
        // volume counts them: the tree's bitmap holds them only after some scans.
        uint64_t freeClusters = 0, clusters = 0;
        st = fs->GetVolumeInfo(&freeClusters, &clusters, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
        if (st != api::OK) return API_ERR(log, st);
        const uint64_t used = clusters > freeClusters ? clusters - freeClusters : 0;
        const uint64_t usedSectors = used * spc + tree->GetCluster0Sector();
        // With 512-byte sectors the reserve is 43008 sectors, with 4096-byte sectors 5376.
        minimum = std::max(minimum, usedSectors + 0x1500000 / ss);
    }
    // The exclude list must be applied now, because the mark list is parsed into the same object
    // further down.
    st = tree->ApplyExcludeList(false, 0);
    if (st != api::OK) return API_ERR(log, st);
    // The marked objects: every name the list reaches.
    tree->ForEachLink([](FileLink* l) {
        // Marks left from earlier work would otherwise be counted as if the list had named them.
        if (l->name) l->name->flags &= ~NAME_MARKED;
    });
    if (markList && !IsEmptyName(encoding, markList)) {
        tree->ExcludeList().Free();
        st = tree->ExcludeList().Parse(encoding, markList, ~0ull, false);
        for (const PathEntry* e = tree->ExcludeList().First(); e && st == api::OK; e = e->next)
            st = tree->MarkPath(e, false, UFileTree::Action::SelectWithParents);
        if (st != api::OK) return API_ERR(log, st);
    }
    tree->ForEachInfo([](FileInfo* fi, FileLink*) { fi->state &= ~FST_SELECTED; });
    tree->ForEachLink([](FileLink* l) {
        // An object with several names is selected as soon as one of them is marked.
        if (l->name && (l->name->flags & NAME_MARKED) && l->info) l->info->state |= FST_SELECTED;
    });
    SplitClusterSums sums;
    tree->ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (fi->IsDir()) return;
        uint64_t clusters = 0;
        for (const AttrRecord* r = fi->attrs; r; r = r->next) {
            const RunWord* rl = RunListOf(r);
            if (!rl) continue;
            const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
            for (RunWord i = 0; i < rl[0]; ++i)
                if (runs[i].first != SPARSE_RUN) clusters += runs[i].length;
        }
        // Each object that is not a directory goes into exactly one sum. Having no name left is
        // tested first, so an excluded object is not counted as marked even if the list reaches
        // it.
        if (!fi->nameCount) sums.excluded += clusters;
        else if (fi->state & FST_SELECTED) sums.marked += clusters;
        else sums.unmarked += clusters;
    });
    if (log)
        log->Print(api::LOG_I, 4, "minsize 0x%llx excl 0x%lx mark 0x%lx notmark 0x%lx",
                   static_cast<unsigned long long>(minimum), static_cast<unsigned long>(sums.excluded),
                   static_cast<unsigned long>(sums.marked), static_cast<unsigned long>(sums.unmarked));
    SplitMinSizes(tree->GetFsType(), minimum, sums, spc, tree->GetCluster0Sector(), first, second);
    return api::OK;
}

} // namespace ite
