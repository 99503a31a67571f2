// Volume merge: the receiving volume grows over the space of the volume
// merged in, inside a copy-on-write overlay, and the merged volume's files
// are re-created in a folder of it; its clusters under the new metadata and
// the new file positions are parked before the overlay is committed.
#include <algorithm>

#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/commands.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "ite/mergesplit.h"
#include "ite/park.h"
#include "ite/protectedrwblock.h"
#include "ite/views.h"

namespace ite {

namespace {

constexpr uint64_t TIME_UNITS_PER_SECOND = 10000000;

uint32_t Seconds(uint64_t from, uint64_t to) {
    return static_cast<uint32_t>((to > from ? to - from : 0) / TIME_UNITS_PER_SECOND);
}

} // namespace

// On success the volume stays mounted and the caller unmounts it. Only ERR_FS_JOURNAL leads to the
// log reset and a second try; other failures are returned at once.
api::status_t MountForResize(VORN::CVolume& volume, api::IDeviceRWBlock* device, api::ILog* log) {
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t type = 0, flags = 0;
    api::status_t st = volume.Mount(devices, 1, FS_MASK_ALL, &type, 0, &flags);
    if (st != api::ERR_FS_JOURNAL) return st == api::OK ? st : API_ERR(log, st);
    // A journal to replay: reset it through a read-only view, then mount again.
    volume.Unmount();
    {
        CRoRWBlock view(device);
        api::IDeviceRWBlock* viewDevices[1] = {&view};
        st = volume.Mount(viewDevices, 1, FS_MASK_ALL, &type, 0, &flags);
        if (st != api::OK) return API_ERR(log, st);
        st = volume.IoControl(CTL_RESET_LOG, nullptr, 0, nullptr, 0, nullptr);
        // The volume has to let go of the local view before the block ends and destroys it.
        volume.Unmount();
        // A file system without a log reset is no failure yet: the mount below decides.
        if (st != api::OK && st != api::ERR_NOTSUPPORTED) return API_ERR(log, st);
    }
    st = volume.Mount(devices, 1, FS_MASK_ALL, &type, 0, &flags);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// Asks the volume how far it can grow and extends it to that or to bytes, whichever is smaller, so
// a successful call may leave it smaller than bytes.
api::status_t GrowVolume(VORN::CVolume& volume, uint64_t bytes, api::IMessage* msg, api::ILog* log) {
    uint64_t largest = 0;
    api::status_t st = volume.IoControl(VORN::FSCTL_EXTEND_QUERY, nullptr, 0, &largest, sizeof largest, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t in[3] = {std::min(largest, bytes), reinterpret_cast<uintptr_t>(msg), 0};
    st = volume.IoControl(VORN::FSCTL_EXTEND, in, sizeof in, nullptr, 0, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// Works in phases: grow the receiving volume inside the overlay, scan the merged volume, build its
// files under folder in the grown volume, then park, commit and copy. offset and size are in
// sectors of the target. Up to ParkCommitAndCopy the changes land in the overlay.
api::status_t MergeVolumes(UFileTree* tree, InPlaceDevices& devices, api::IDeviceRWBlock* target, uint64_t offset,
                           uint64_t size, uint64_t, api::IDeviceRWBlock* tmp, uint8_t encoding, const void* folder,
                           const void* excludeList) {
    if (!tree) return api::ERR_INVALIDARG;
    api::ILog* log = tree->GetLog();
    tree->SetThreadFactory(nullptr);
    if (!offset || !size || !target || !folder) return API_ERR(log, api::ERR_INVALIDARG);
    api::IInterface* reg = tree->GetProvider();
    auto* time = reg ? static_cast<api::ITime*>(reg->GetInterface(api::IID_TIME)) : nullptr;
    api::IMemoryManager* mm = tree->GetMemoryManager();
    const uint64_t start = time ? time->GetTime() : 0;

    // The overlay reports the merged size; the grow and the new tree land in it.
    devices.sized.emplace(target, size);
    api::status_t st = CProtectedRWBlock::Create(mm, log, &*devices.sized, tmp, false, &devices.overlay);
    if (st != api::OK || !devices.overlay) return API_ERR(log, st != api::OK ? st : api::ERR_NOMEMORY);
    CProtectedRWBlock* overlay = devices.overlay;
    {
        VORN::CVolume volume{};
        volume.Init(mm, reg);
        st = MountForResize(volume, overlay, log);
        // size counts sectors while GrowVolume takes bytes: 2048 sectors of 512 bytes are 1048576.
        if (st == api::OK) st = GrowVolume(volume, size * target->GetSectorSize(), tree->GetMessage(), log);
        // Unmounted whether or not the grow worked, and before BuildTargetTree is given the same
        // overlay.
        volume.Unmount();
        if (st != api::OK) return st;
    }
    const uint64_t resized = time ? time->GetTime() : 0;

    st = tree->ScanFS(SCAN_CONVERSION, encoding, excludeList, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t scanned = time ? time->GetTime() : 0;

    // A source sector s lies at s + offset on the target; MarkSourceData and the park walk
    // translate with this shift.
    const int64_t shift = static_cast<int64_t>(offset);
    tree->SetCreationFlags(tree->GetCreationFlags() | CF_IN_PLACE);
    st = tree->BuildTargetTree(overlay, CF_TARGET_BITMAP, encoding, nullptr, folder, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    UFileTree* targetTree = tree->GetTargetTree();
    api::CSpBitmap* targetBitmap = targetTree ? targetTree->GetBitmapObject() : nullptr;
    if (!targetBitmap || !tree->GetCopyList()) return API_ERR(log, api::ERR_INVALIDARG);
    st = tree->ResetClusterBitmap();
    if (st != api::OK) return st;
    MarkSourceData(tree, targetBitmap, shift);
    const uint64_t treeDone = time ? time->GetTime() : 0;

    // Source data is read through the tree's device in its own sector numbers; the copy writes to
    // the sized view, offset sectors apart.
    st = ParkCommitAndCopy(tree, overlay, &*devices.sized, tree->GetCurrentDevice(), tmp, shift);
    if (st != api::OK) return st;
    const uint64_t end = time ? time->GetTime() : 0;
    // The scan lies between resized and scanned and is in none of the three figures.
    if (log)
        log->Print(api::LOG_I, 4, "MergeVolumes Time: resize=%d tree=%d data=%d",
                   static_cast<int>(Seconds(start, resized)), static_cast<int>(Seconds(scanned, treeDone)),
                   static_cast<int>(Seconds(treeDone, end)));
    return api::OK;
}

} // namespace ite
