// The volume copy command: services of its own for one call, a copy
// context, and everything released before it returns.
#include "api/trace.h"
#include "ite/copymove.h"
#include "fslib/maintenance.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"

namespace ite {

namespace {

// Copies a volume either whole or, when flag 0x10 stands alone, only its metadata. Both forms take
// a child memory manager from the provider, work through a CCopyMoveContext in an inner block, and
// destroy the manager once that block has released what was allocated from it. The metadata form
// first gives a tree the bitmap of clusters to copy, from a scan or from the library, and then
// hands the tree to CopyVolumeMetadata.
constexpr uint64_t SCAN_METADATA = 0x841B;

// The clusters in use that hold no file data: from the scan when the volume
// mounts, else from the file-system library's metadata bitmap.
api::status_t MetadataBitmap(UFileTree* tree, api::IMemoryManager* mm, api::IInterface* provider,
                             api::IDeviceRWBlock* source, api::ILog* log, bool* scanned) {
    *scanned = false;
    api::status_t st = tree->Init(source, nullptr, true);
    if (st != api::OK) return st;
    if (tree->OpenVorn(nullptr, true) != api::OK) {
        if (log) log->Print(api::LOG_M, 2, "DUMP RAW volume");
        (void)tree->CloseVorn(true);
        // A volume that does not mount is no error yet: the tree is closed, reopened raw, and the
        // bitmap then comes from FsDump below. Only a failed raw open ends the attempt.
        st = tree->OpenVornRaw();
        if (st != api::OK) return st;
    } else {
        st = tree->ScanFS(SCAN_METADATA, 0, nullptr, nullptr);
        // A failed scan is not returned either; control falls through to FsDump, whose status
        // replaces this one.
        if (st == api::OK) {
            // The scan's bitmap also covers file clusters; taking them out leaves the metadata.
            tree->ClearFilesFromBitmap(true);
            uint64_t stat[32] = {};
            (void)tree->GetStat(stat);
            *scanned = true;
            return api::OK;
        }
    }
    if (log) log->Print(api::LOG_M, 2, "GetVolumeMetaBitmap");
    auto* msg = static_cast<api::IMessage*>(provider->GetInterface(api::IID_MESSAGE));
    uint8_t* bitmap = nullptr;
    uint32_t count = 0, shift = 0, second = 0;
    uint64_t type = 0;
    st = VORN::FsDump(FS_MASK_ALL, mm, source, msg, &bitmap, &count, &shift, &second, &type, 0);
    if (log)
        log->Print(api::LOG_M, 2, "~GetVolumeMetaBitmap rc=0x%x type=0x%lx error count=%d", static_cast<unsigned>(st),
                   static_cast<unsigned long>(type), static_cast<int>(second));
    // The bitmap is used only with a known type and a shift that a 32-bit value can take: shift 3
    // gives 1 << 3 = 8, while 32 or more would be undefined. A success without these becomes
    // ERR_NOTRECOGNIZED.
    if (st == api::OK && type && bitmap && shift < 32)
        st = tree->SetBitmap(bitmap, type, count, uint32_t(1) << shift);
    else if (st == api::OK)
        st = api::ERR_NOTRECOGNIZED;
    // Also reached when FsDump failed but left a buffer behind.
    if (bitmap) mm->Free(bitmap);
    return st;
}

api::status_t CopyMetadata(api::IInterface* provider, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest,
                           void* indexFile) {
    // Sizes must be equal, so a larger target is refused as well.
    if (source->GetSectorSize() != dest->GetSectorSize() || source->GetSize() != dest->GetSize())
        return api::ERR_INVALIDARG;
    // This form writes to the registry's log itself.
    auto* log = static_cast<api::ILog*>(provider->GetInterface(api::IID_LOG));
    auto* parent = static_cast<api::IMemoryManager*>(provider->GetInterface(api::IID_MEMORY_MANAGER));
    api::IMemoryManager* mm = nullptr;
    if (!parent || parent->CreateChild(0, &mm) != api::OK || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    auto* msg = static_cast<api::IMessage*>(provider->GetInterface(api::IID_MESSAGE));
    api::status_t st;
    {
        CCopyMoveContext context(mm, provider, log);
        UFileTree* tree = CreateUFileTree(mm, provider);
        if (!tree) {
            st = API_ERR(log, api::ERR_NOMEMORY);
        } else {
            if (log) log->Print(api::LOG_M, 2, "ITE_CopyFs Metadata");
            if (msg) msg->Begin("Copy metadata...");
            bool scanned = false;
            st = MetadataBitmap(tree, mm, provider, source, log, &scanned);
            if (st == api::OK) st = context.CopyVolumeMetadata(tree, source, dest, false, true);
            // Only a scanned tree describes the files; the library's bitmap does not.
            if (st == api::OK && scanned && indexFile)
                st = tree->SaveIndexFile(static_cast<IIndexStream*>(indexFile), 0);
            // Released while the context and the memory manager still exist, since the tree was
            // made from that manager.
            tree->Release();
            if (msg) msg->End();
        }
    }
    (void)mm->Destroy();
    return st;
}

} // namespace

// The meaning of handedThrough depends on the flags: the metadata form takes it as the index
// stream to save to, the full copy passes it on to CopyVolume unchanged.
api::status_t ITE_CopyFs(api::IInterface* provider, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest,
                         void* handedThrough, uint64_t flags, uint8_t encoding, const void* text, void* tmp) {
    if (!provider || !source || !dest) return api::ERR_INVALIDARG;
    if (flags & 0x10) {
        // Flags 0x10 pass, 0x11 is refused, and so is a name given with 0x10. The tmp argument
        // plays no part in this form.
        if ((flags & ~uint64_t(0x10)) || !IsEmptyName(encoding, text)) return api::ERR_INVALIDARG;
        return CopyMetadata(provider, source, dest, handedThrough);
    }
    api::ILog* log = GetIteLog(provider);
    auto* parent = static_cast<api::IMemoryManager*>(provider->GetInterface(api::IID_MEMORY_MANAGER));
    api::IMemoryManager* mm = nullptr;
    if (!parent || parent->CreateChild(0, &mm) != api::OK || !mm) {
        if (log) log->Release();
        // The log reference is already given back here, hence the null log.
        return API_ERR(nullptr, api::ERR_INVALIDARG);
    }
    auto* msg = static_cast<api::IMessage*>(provider->GetInterface(api::IID_MESSAGE));
    if (log) log->Print(api::LOG_M, 2, "ITE_CopyFs");
    if (msg) msg->Begin("Copying volume...");
    api::status_t st;
    {
        CCopyMoveContext context(mm, provider, log);
        st = context.CopyVolume(source, dest, handedThrough, flags, encoding, text,
                                static_cast<api::IDeviceRWBlock*>(tmp));
    }
    if (msg) msg->End();
    (void)mm->Destroy();
    if (log) log->Release();
    return st;
}

} // namespace ite
