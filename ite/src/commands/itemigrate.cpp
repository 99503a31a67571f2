// The migrate copy: the source's files go to a new volume of the source's
// type formatted over the first part of the target; a placeholder file then
// holds most of that part's free space while the volume grows over the whole
// target, so that what the first pass left out lands in the grown area.
#include <algorithm>
#include <new>
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "ite/mergesplit.h"
#include "ite/protectedrwblock.h"
#include "ite/views.h"
#include "migrate.h"

namespace ite {

namespace {

// Scans the source once through an overlay and uses that one tree for two copy passes. The first
// pass fills the small new volume; the target is then mounted to add the placeholder and grow, and
// unmounted again before the second pass writes to the device. Each step needs the one before it,
// so a failure ends the job at once and leaves the target as it then stands. The overlay outlives
// Run and is freed separately, after the tree.
constexpr uint64_t kScanDevice = 0x403F;
constexpr char kPlaceholder[] = ".$$tmp";
// The terminating zero is not part of the name: the array has 7 bytes, the name 6.
constexpr uint64_t kPlaceholderLength = sizeof kPlaceholder - 1;
constexpr char kLabel[] = "MIGRATE";

// The placeholder in the root of the volume on device, made and given space.
api::status_t FillWithPlaceholder(VORN::CVolume& volume, uint64_t type, api::ILog* log) {
    uint64_t freeClusters = 0, clusters = 0;
    uint32_t clusterSize = 0;
    api::status_t st =
        volume.GetVolumeInfo(&freeClusters, &clusters, &clusterSize, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    VORN::CFileSystem* fs = volume.GetFileSystem();
    VORN::CDir* root = fs ? fs->GetRoot() : nullptr;
    if (!root) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    VORN::CFile* file = nullptr;
    st = root->CreateFile(api::ENC_UTF8, kPlaceholder, kPlaceholderLength, &file);
    // Creation can succeed without handing back an open file; it is then opened by name.
    if (st == api::OK && !file) st = root->OpenFile(api::ENC_UTF8, kPlaceholder, kPlaceholderLength, &file);
    if (st != api::OK || !file) return API_ERR(log, st != api::OK ? st : api::ERR_INVALIDARG);
    const uint64_t offset = 0;
    // For FAT32 the length is the largest a file can have there, whatever is free. Elsewhere it is
    // nine tenths of the free bytes: 1000 free clusters of 4096 bytes give 4096000 * 9 / 10 =
    // 3686400.
    const uint64_t length = type == FS_FAT32 ? 0xFFFFFFFFull : freeClusters * clusterSize * 9 / 10;
    VORN::FsMapInfo map{};
    // With nothing free the length is 0 and no space is requested, which counts as success.
    st = length ? file->Allocate(&offset, &length, 1, &map) : api::OK;
    (void)root->CloseFile(file);
    // A file system that cannot allocate this way is accepted; the file then exists without the
    // reserved space.
    if (st != api::OK && st != api::ERR_NOTSUPPORTED) return API_ERR(log, st);
    return api::OK;
}

// Grows the volume over the whole target, as far as its file system can.
api::status_t GrowOverTarget(VORN::CVolume& volume, api::IDeviceRWBlock* target, api::IMessage* msg, api::ILog* log) {
    uint64_t largest = 0;
    api::status_t st = volume.IoControl(VORN::FSCTL_EXTEND_QUERY, nullptr, 0, &largest, sizeof largest, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    uint64_t size = target->GetSize();
    // Too large a target is logged but is no failure: the volume grows to its own limit and the
    // sectors behind that stay outside it.
    if (size > largest) {
        if (log)
            log->Print(api::LOG_M, 2, "Target 0x%llx is larger than the volume can grow to 0x%llx",
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(largest));
        size = largest;
    }
    // The message service travels as an integer in the second element of the request.
    const uint64_t in[3] = {size, reinterpret_cast<uintptr_t>(msg), 0};
    st = volume.IoControl(VORN::FSCTL_EXTEND, in, sizeof in, nullptr, 0, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

api::status_t RemovePlaceholder(VORN::CVolume& volume, api::ILog* log) {
    VORN::CFileSystem* fs = volume.GetFileSystem();
    VORN::CDir* root = fs ? fs->GetRoot() : nullptr;
    if (!root) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    const api::status_t st = root->Unlink(api::ENC_UTF8, kPlaceholder, kPlaceholderLength, nullptr);
    if (st != api::OK) return API_ERR(log, st);
    return fs->Flush(1);
}

} // namespace

api::status_t MigrateJob::Run(UFileTree* tree) {
    api::status_t st = CProtectedRWBlock::Create(mm, log, source, tmp, false, &overlay);
    // Success without an overlay is turned into ERR_NOMEMORY, so the tree is never initialised
    // with null.
    if (st != api::OK || !overlay) return API_ERR(log, st != api::OK ? st : api::ERR_NOMEMORY);
    st = tree->Init(overlay, nullptr, false);
    if (st == api::OK) st = tree->ScanFS(kScanDevice, encoding, excludeList, nullptr);
    if (st != api::OK) return st;
    (void)tree->GetStat(nullptr);
    // Both values come from the scan, so they can be read only after it; the format below needs
    // them to give the target the source's type and cluster size.
    const uint64_t type = tree->GetFsType();
    const uint32_t clusterSize = static_cast<uint32_t>(tree->GetClusterSize());

    auto* sm = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    auto* time = static_cast<api::ITime*>(registry->GetInterface(api::IID_TIME));
    auto* msg = static_cast<api::IMessage*>(registry->GetInterface(api::IID_MESSAGE));
    // Only HFS+ has an options record in this library: journaled, case-sensitive.
    VORN::HfsFormatOptions hfs{};
    hfs.journaled = 1;
    hfs.caseSensitive = 1;
    const void* options = type == FS_HFSPLUS ? &hfs : nullptr;
    {
        // The view ends after firstSectors, which keeps the new volume to the first part even
        // though the target is larger.
        CSizedRWBlock first(target, firstSectors);
        st = VORN::FormatVolume(type, mm, sm, &first, time, msg, log, 1, 0, clusterSize, api::ENC_UTF8, kLabel,
                                sizeof kLabel - 1, options, nullptr);
    }
    if (st != api::OK) return API_ERR(log, st);

    st = tree->BuildTargetTree(target, 0, encoding, nullptr, nullptr, includeList);
    // The same tree is copied from again after the growth; that later call passes true, this one
    // false.
    if (st == api::OK) st = tree->CopyData(target, false);
    if (st != api::OK) return st;

    {
        VORN::CVolume volume{};
        volume.Init(mm, registry);
        st = MountForResize(volume, target, log);
        if (st == api::OK) st = FillWithPlaceholder(volume, type, log);
        if (st == api::OK) st = GrowOverTarget(volume, target, msg, log);
        // A failed flush stops the job before the second pass.
        if (st == api::OK && volume.GetFileSystem()) st = volume.GetFileSystem()->Flush(1);
        volume.Unmount();
    }
    if (st != api::OK) return st;
    if (log) log->Print(api::LOG_I, 4, "Copy other files");

    st = tree->CreateRestOfTree(target, 0);
    if (st == api::OK) st = tree->CopyData(target, true);
    if (st != api::OK) return st;
    // The placeholder goes only now, because its space must stay taken until the remaining files
    // have been placed. This needs a fresh mount, as the earlier one ended before the second pass.
    VORN::CVolume volume{};
    volume.Init(mm, registry);
    st = MountForResize(volume, target, log);
    if (st == api::OK) st = RemovePlaceholder(volume, log);
    volume.Unmount();
    return st;
}

void MigrateJob::FreeOverlay() {
    if (overlay) overlay->Release();
    overlay = nullptr;
}

} // namespace ite
