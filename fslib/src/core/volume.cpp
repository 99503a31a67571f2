// Volume set-up, the mount loop, unmount and the forwarders to the mounted
// file system.
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "fslib/apfs.h"
#include "fslib/hfs.h"
#include "fslib/btrfs.h"
#include "fslib/exfat.h"
#include "fslib/extfs2.h"
#include "fslib/fat.h"
#include "fslib/lswap.h"
#include "fslib/ntfs.h"
#include "fslib/refs1volume.h"
#include "fslib/refsvolume.h"
#include "fslib/volume.h"
#include "fslib/xfs.h"

namespace VORN {

namespace {

// Slot i holds the factory of type bit 1 << i (bits 0x2 to 0x10000). The file
// systems of the library are entered here, so that linking the mount loop
// links every one of them.
struct FactoryTable {
    // Bit 0x10000 has index 16, hence 17 slots; slots without an entry stay null and the mount
    // loop skips them.
    FsFactory slots[17];
};
constexpr FactoryTable BuiltinFactories() {
    FactoryTable t{};
    t.slots[std::countr_zero(uint64_t(FS_TYPE_NTFS))] = &CreateNtfsFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_FAT16))] = &CreateFat16FileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_FAT32))] = &CreateFat32FileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_FAT12))] = &CreateFat12FileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_EXFAT))] = &CreateExFatFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_LSWAP))] = &CreateLSwapFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_APFS))] = &apfs::CreateApfsFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_HFS))] = &CreateHfsFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_EXT))] = &CreateExtFsFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_XFS))] = &CreateXfsFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_BTRFS))] = &Btrfs::CreateBtrFsFileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_REFS3))] = &CreateRefs3FileSystem;
    t.slots[std::countr_zero(uint64_t(FS_TYPE_REFS1))] = &CreateRefs1FileSystem;
    return t;
}
// Initialised at compile time, so a SetFsFactory call made from some static constructor is not
// overwritten during start-up.
constinit FactoryTable g_table = BuiltinFactories();

bool FactorySlot(uint64_t typeBit, unsigned* slot) {
    // Takes a single bit only: 0x6 & 0x5 leaves 0x4, so 0x6 is refused. Zero would pass that test
    // and is caught by the lower bound.
    if (typeBit < 0x2 || typeBit > 0x10000 || (typeBit & (typeBit - 1))) return false;
    *slot = static_cast<unsigned>(std::countr_zero(typeBit));
    return true;
}

} // namespace

// Replaces the factory for all volumes, as they share g_table; a null factory takes the type out
// of the mount loop.
api::status_t SetFsFactory(uint64_t typeBit, FsFactory factory) {
    unsigned slot;
    if (!FactorySlot(typeBit, &slot)) return api::ERR_INVALIDARG;
    g_table.slots[slot] = factory;
    return api::OK;
}

FsFactory GetFsFactory(uint64_t typeBit) {
    unsigned slot;
    return FactorySlot(typeBit, &slot) ? g_table.slots[slot] : nullptr;
}

// --- set-up -------------------------------------------------------------------------------------

void CVolume::ResetLists() {
    // Each list is a ring with its head as sentinel, so an empty list points to itself. A null
    // next therefore marks a list that was not set up, which Unmount and the handle searches test
    // for.
    m_fileHandles.next = m_fileHandles.prev = &m_fileHandles;
    m_letGoHandles.next = m_letGoHandles.prev = &m_letGoHandles;
    m_findHandles.next = m_findHandles.prev = &m_findHandles;
}

// Puts the volume in its unmounted state before it fetches the services. Without a registry they
// stay null, and Mount answers ERR_INVALIDARG until they are supplied, as InitFrom does.
void CVolume::Init(api::IMemoryManager* mm, api::IInterface* registry) {
    m_memMgr = mm;
    m_services = FsServices{};
    m_services.memMgr = mm;
    m_moduleLog = nullptr;
    m_fsStrMgr = nullptr;
    m_fs = nullptr;
    m_devices = nullptr;
    m_deviceCount = 0;
    ResetLists();
    if (!registry) return;
    m_services.strMgr = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    m_services.message = static_cast<api::IMessage*>(registry->GetInterface(api::IID_MESSAGE));
    m_services.time = static_cast<api::ITime*>(registry->GetInterface(api::IID_TIME));
    m_services.log = static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
    m_fsStrMgr = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
}

// The copied services bring their own memMgr, yet allocations made by the volume keep using
// m_memMgr, which is mm.
void CVolume::InitFrom(api::IMemoryManager* mm, const FsServices* services) {
    Init(mm, nullptr);
    if (!services) return;
    m_services = *services;
    m_fsStrMgr = services->strMgr;
}

// Frees only the pointer array that MountTypes copied; the devices themselves are not touched.
void CVolume::FreeDevices() {
    if (m_devices && m_memMgr) m_memMgr->Free(m_devices);
    m_devices = nullptr;
    m_deviceCount = 0;
}

// --- mounting -----------------------------------------------------------------------------------

api::status_t CVolume::Mount(api::IDeviceRWBlock** devices, uint32_t count, uint64_t typeMask, uint64_t* outType,
                             uint64_t options, uint64_t* outFlags) {
    if (!m_services.time || !devices || !m_fsStrMgr) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return MountTypes(typeMask, devices, count, m_services.time, m_services.log, outType, options, outFlags);
}

// Tries the types in typeMask from the lowest bit up: a mask of 0x6 tries 0x2, then 0x4. Only
// ERR_NOTRECOGNIZED moves on to the next type; success or another error from a candidate ends the
// loop.
api::status_t CVolume::MountTypes(uint64_t typeMask, api::IDeviceRWBlock** devices, uint32_t count,
                                  api::ITime* time, api::ILog* log, uint64_t* outType, uint64_t options,
                                  uint64_t* outFlags) {
    if (!devices || count == 0 || !m_memMgr) return API_ERR(log, api::ERR_INVALIDARG);
    FreeDevices();
    // The file system is given this copy, so the caller's array need not outlive the call.
    m_devices = static_cast<api::IDeviceRWBlock**>(m_memMgr->Alloc(uint64_t{count} * sizeof(*devices), 0));
    if (!m_devices) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(m_devices, devices, uint64_t{count} * sizeof(*devices));
    m_deviceCount = count;

    for (unsigned i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (!(typeMask & bit)) continue;
        const FsFactory factory = GetFsFactory(bit);
        if (!factory) continue;
        // Set before the attempt, so after a hard error it names the type that failed; it goes
        // back to 0 when no type is recognised.
        if (outType) *outType = bit;

        if (log) {
            // Each candidate gets its own log; the previous one's is released only now, after its
            // file system was destroyed.
            if (m_moduleLog) m_moduleLog->Release();
            m_moduleLog = nullptr;
            api::ILog* moduleLog = nullptr;
            if (log->CreateModuleLog(GetFsLogName(bit), &moduleLog) == api::OK && moduleLog) {
                m_moduleLog = moduleLog;
                m_services.log = moduleLog; // the factory gets the module log
            }
        }
        CFileSystem* fs = factory(m_memMgr, m_fsStrMgr, time, m_services.log);
        if (log) m_services.log = log;
        if (!fs) return API_ERR(log, api::ERR_NOMEMORY);

        api::status_t st = fs->Init(m_devices, m_deviceCount, options, outFlags);
        if (st == api::OK) {
            CDir* root = fs->GetRoot();
            if (!root) {
                st = API_ERR(log, api::ERR_NOROOTDIR);
            } else {
                root->AddRef(); // the mount reference
                // Read before SetCurrentDir replaces it, because its reference has to be given up
                // once the new directory is in place.
                CDir* previous = fs->GetCurrentDir();
                // Lookup is not handed fs, so m_fs has to be set first; the failure path below
                // clears it again.
                m_fs = fs;
                CDir* top = nullptr;
                st = Lookup(api::ENC_UTF8, "/", &top, false, nullptr, 0, nullptr);
                if (st == api::OK) {
                    if (previous) (void)ReleaseObject(previous);
                    // The reference that Lookup returned on the top directory passes to the file
                    // system's current directory, and Unmount gives it back.
                    fs->SetCurrentDir(top);
                    return api::OK;
                }
            }
        }
        fs->Destroy();
        m_fs = nullptr;
        if (st != api::ERR_NOTRECOGNIZED) return st;
    }
    if (outType) *outType = 0;
    return api::ERR_NOTRECOGNIZED;
}

// Takes things down in order of dependence: find handles, file handles, the file system, then the
// log and the device array it was using. Errors on the way are dropped, and the handles are freed
// regardless.
void CVolume::Unmount() {
    if (!m_findHandles.next) ResetLists(); // never initialised: nothing open
    // CloseFind unlinks the entry it is given, so the head moves on with each round.
    while (m_findHandles.next != &m_findHandles) {
        auto* h = reinterpret_cast<FindHandle*>(reinterpret_cast<uintptr_t>(m_findHandles.next) -
                                                offsetof(FindHandle, link));
        CloseFind(h);
    }
    for (FsHandleLink* list : {&m_fileHandles, &m_letGoHandles}) {
        // Let-go handles no longer hold the chain of references above their file, so only those on
        // the first list release one.
        const bool held = list == &m_fileHandles;
        while (list->next != list) {
            auto* h = reinterpret_cast<FileHandle*>(reinterpret_cast<uintptr_t>(list->next) -
                                                    offsetof(FileHandle, link));
            h->link.prev->next = h->link.next;
            h->link.next->prev = h->link.prev;
            CFile* file = h->file;
            m_memMgr->Free(h);
            if (!file) continue;
            // Read before the reference is dropped, because the file must not be used after its
            // last one is gone.
            CDir* parent = file->GetParentDir();
            if (file->DropRef() <= 0) (void)(parent ? parent->CloseFile(file) : file->Flush(1));
            if (held) (void)ReleaseObject(parent);
        }
    }

    if (m_fs) {
        (void)m_fs->Flush(0);
        if (CDir* root = m_fs->GetRoot()) {
            CDir* current = m_fs->GetCurrentDir();
            // The current directory's own reference goes first. When it is the root, a plain
            // DropRef is enough and leaves the mount reference in place.
            if (current && current != root)
                (void)ReleaseObject(current);
            else if (current == root)
                root->DropRef();
            m_fs->SetCurrentDir(nullptr);
            // Only the mount reference should remain by now; a different count is logged but does
            // not stop the unmount.
            if (root->GetRefCount() != 1 && m_services.log)
                m_services.log->Print(api::LOG_W, 0, "Error: Refference counter of Root Directory is %d!",
                                      root->GetRefCount());
            root->DropRef(); // the mount reference
        }
        m_fs->Destroy();
        m_fs = nullptr;
    }
    if (m_moduleLog) m_moduleLog->Release();
    m_moduleLog = nullptr;
    FreeDevices();
}

// Attaches a file system that another owner has mounted, and refuses when this volume already has
// one. Pair it with ReturnFileSystem, which drops the root reference taken here and neither
// flushes nor destroys; Unmount would destroy the owner's file system.
api::status_t CVolume::BorrowFileSystem(CFileSystem* fs) {
    if (!fs || m_fs || !fs->GetRoot()) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    fs->GetRoot()->AddRef();
    m_fs = fs;
    return api::OK;
}

void CVolume::ReturnFileSystem() {
    if (!m_fs) return;
    if (CDir* root = m_fs->GetRoot()) root->DropRef();
    m_fs = nullptr;
}

// --- volume-wide operations -----------------------------------------------------------------------

api::status_t CVolume::Flush() {
    if (!m_fs) return API_ERR(m_services.log, api::ERR_FS_NOTMOUNTED);
    CDir* root = m_fs->GetRoot();
    if (!root) return API_ERR(m_services.log, api::ERR_NOROOTDIR);
    const api::status_t tree = FlushTree(root);
    // Runs even when the tree failed, so one bad object does not hold back the volume's own data;
    // the tree's error is the one returned.
    const api::status_t volume = m_fs->Flush(1);
    return tree ? tree : volume;
}

// Works depth first: open subdirectories, then open files, then the object itself, so a directory
// is flushed after its children. The first error ends the walk, and objects not yet reached stay
// unflushed.
api::status_t CVolume::FlushTree(CFSObject* object) {
    if (!object) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    for (CFSObject* d = object->FirstOpenChild(FS_KIND_DIR); d; d = d->NextOpenSibling())
        if (api::status_t st = FlushTree(d)) return st;
    for (CFSObject* f = object->FirstOpenChild(FS_KIND_FILE); f; f = f->NextOpenSibling())
        if (api::status_t st = f->Flush(0)) return st;
    return object->Flush(0);
}

api::status_t CVolume::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                     void* serial, uint64_t serialSize, uint64_t* serialLength,
                                     uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t* state,
                                     uint32_t* sectorSize) {
    // An unmounted volume answers ERR_INVALIDARG here and in the two forwarders below, whereas
    // Flush answers ERR_FS_NOTMOUNTED.
    if (!m_fs) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return m_fs->GetVolumeInfo(freeClusters, totalClusters, clusterSize, serial, serialSize, serialLength,
                               labelEncoding, label, labelSize, state, sectorSize);
}

api::status_t CVolume::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                     const void* label, uint32_t state) {
    if (!m_fs) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return m_fs->SetVolumeInfo(serial, serialSize, labelEncoding, label, state);
}

api::status_t CVolume::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                 uint64_t outputSize, uint64_t* returned) {
    if (!m_fs) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return m_fs->IoControl(code, input, inputSize, output, outputSize, returned);
}

api::status_t CVolume::QueryVolumeInfo(uint32_t* state) {
    // Passes null for the other outputs, so the state is the only value requested.
    return GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, state, nullptr);
}

} // namespace VORN
