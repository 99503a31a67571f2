// The file copy command's work: scan a source device or a mounted source
// file system, re-create the tree on a target device or in a mounted target
// file system (or synchronise that with the source), then copy the data
// clusters of the copy list.
#include <new>
#include "api/trace.h"
#include "copyfiles.h"
#include "fslib/fsobject.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "ite/protectedrwblock.h"
#include "ite/views.h"

namespace ite {

namespace {

// Runs one copy job in phases: bind the source, scan it into the tree, create the tree on the
// target, copy the data. A source device is read through an overlay and a mounted source through a
// borrowed handle. Both stay bound when Run returns, also after a failure, because the tree was
// opened on them. Unbind has to come before ReturnSource, which clears the flag that Unbind tests,
// and the overlay must outlive the tree's use of it.
constexpr uint64_t kScanDevice = 0x403F;
constexpr uint64_t kScanMounted = 0x10003D;
constexpr uint64_t kSyncField = 0x300;

// The clock counts in units of 100 ns, so a difference of 25000000 gives 2 seconds. Equal or
// backward readings give 0, which also covers a registry without a time service.
uint32_t Seconds(uint64_t from, uint64_t to) {
    return to > from ? static_cast<uint32_t>((to - from) / 10000000ull) : 0;
}

// A second tree over the mounted target, scanned, for the synchronisation.
api::status_t SyncWithMountedTarget(UFileTree* tree, const CopyFilesJob& job, uint64_t creationFlags) {
    void* mem = job.mm->Alloc(sizeof(UFileTree), api::MEM_ZERO);
    if (!mem) return API_ERR(job.log, api::ERR_NOMEMORY);
    if (job.log) job.log->AddRef();
    // The last argument is true exactly when a log reference was taken above.
    auto* second = ::new (mem) UFileTree(job.mm, job.registry, job.log, job.log != nullptr);
    VORN::CVolume handle{};
    handle.Init(job.mm, job.registry);
    api::status_t st = handle.BorrowFileSystem(job.targetFs);
    if (st == api::OK) st = second->OpenVorn(&handle, false);
    if (st == api::OK) st = second->ScanFS(kScanMounted, job.encoding, nullptr, nullptr);
    if (st == api::OK)
        st = tree->SyncSubdirs(second, creationFlags, job.encoding, job.sourceSub, job.targetSub, job.includeList);
    (void)second->CloseVorn(false);
    // Cleanup runs whatever the status. The tree goes before the handle it was opened on, and the
    // handle returns the borrowed file system before its own Unmount, as the mount belongs to the
    // caller.
    second->Release();
    handle.ReturnFileSystem();
    handle.Unmount();
    return st;
}

} // namespace

uint64_t CopyFilesJob::CreationFlags() const {
    uint64_t f = 0;
    if (sourceFs) f |= CF_SOURCE_MOUNTED;
    if (targetFs) f |= CF_TARGET_MOUNTED | CF_NO_SECURITY;
    // Flags 0x200 give policy 2. Flags 0x300 give 3, the value for which Run synchronises a
    // mounted target instead of creating the tree.
    f |= (flags & kSyncField) >> 8; // existing-object policy 1, 2 or 3
    if (flags & 0x1000) f |= CF_CLEAR_READONLY;
    if (targetFs && (flags & 0x4000)) f |= 0x40; // warn that security was not restored
    return f;
}

api::status_t CopyFilesJob::Run(UFileTree* tree) {
    api::ITime* time = static_cast<api::ITime*>(registry->GetInterface(api::IID_TIME));
    const auto now = [&] { return time ? time->GetTime() : 0; };
    const uint64_t t0 = now();
    const uint64_t creation = CreationFlags();
    api::status_t st;
    if (sourceDevice) {
        st = CProtectedRWBlock::Create(mm, log, sourceDevice, tmp, false, &overlay);
        if (st != api::OK) return API_ERR(log, st);
        st = tree->Init(overlay, nullptr, false);
    } else {
        sourceHandle.Init(mm, registry);
        st = sourceHandle.BorrowFileSystem(sourceFs);
        if (st == api::OK) {
            // Set before the tree is opened, so that ReturnSource gives the file system back even
            // if OpenVorn fails.
            sourceBound = true;
            st = tree->OpenVorn(&sourceHandle, false);
        }
    }
    if (st != api::OK) return st;
    if (targetFs) {
        api::IDeviceRWBlock* dev = targetFs->GetDevice();
        tree->SetResidentLimit(dev && dev->GetSectorSize() == 512 ? 1024 : 4096);
    }
    st = tree->ScanFS(sourceDevice ? kScanDevice : kScanMounted, encoding, excludeList, nullptr);
    if (st != api::OK) return st;
    (void)tree->GetStat(nullptr);
    const uint64_t t1 = now();
    uint64_t t2 = t1;
    if (targetDevice) {
        st = tree->BuildTargetTree(targetDevice, creation, encoding, sourceSub, targetSub, includeList);
        t2 = now();
        // CopyData is called here for a source device only; with a mounted source this branch ends
        // after BuildTargetTree.
        if (st == api::OK && sourceDevice) st = tree->CopyData(targetDevice, true);
    } else {
        if ((flags & kSyncField) == kSyncField)
            st = SyncWithMountedTarget(tree, *this, creation);
        else
            st = tree->CreateTreeInVolume(targetFs, creation, encoding, sourceSub, targetSub, includeList);
        t2 = now();
        // For a mounted target that has no device, the job ends with the tree created or
        // synchronised.
        if (st == api::OK && targetFs->GetDevice()) {
            // The copy list is read from the target through a view that cannot write it.
            CRoRWBlock view(targetFs->GetDevice());
            st = tree->GenCopyList(&view, encoding, sourceSub, targetSub, includeList, false, nullptr, false, nullptr);
            if (st == api::OK) st = tree->CopyData(targetFs->GetDevice(), true);
        }
    }
    const uint64_t t3 = now();
    if (log)
        log->Print(api::LOG_M, 2, "Time: scan_src=%d create_tree=%d copy_data=%d", static_cast<int>(Seconds(t0, t1)),
                   static_cast<int>(Seconds(t1, t2)), static_cast<int>(Seconds(t2, t3)));
    return st;
}

void CopyFilesJob::Unbind(UFileTree* tree) {
    if (sourceBound && tree) (void)tree->CloseVorn(false);
}

void CopyFilesJob::FreeOverlay() {
    if (overlay) overlay->Release();
    overlay = nullptr;
}

void CopyFilesJob::ReturnSource() {
    if (!sourceBound) return;
    sourceHandle.ReturnFileSystem();
    sourceHandle.Unmount();
    sourceBound = false;
}

} // namespace ite
