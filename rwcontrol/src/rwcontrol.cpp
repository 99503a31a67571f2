/*
 * Builds stacks of block devices: a base device comes from the device manager, and copy-on-write
 * protection and the block cache are laid over it as the option bits ask. Create and Open end in
 * WrapDevice with a device the stack owns, unless a RAM disk is asked for, which CreateRamDisk
 * makes without those layers. Wrap takes the same path with a device that stays the caller's. Each
 * added layer sits in a CControlRwBlock, which remembers what to close and release beneath it. The
 * engine makers are shared by the whole process and must be installed before a RAM disk or
 * protection is requested.
 */
#include "rwcontrol/rwcontrol.h"
#include <cstring>
#include "api/trace.h"
#include "core/textutil.h"

namespace rwcontrol {

namespace {

// Starts with null makers; Protect and CreateRamDisk test the pointer they need before they call
// it.
EngineDeviceMakers g_engine{};

// Null when no log is registered; WrapDevice and CreateRamDisk check for that before they print.
api::ILog* LogOf(api::IInterface* registry) {
    return static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
}

} // namespace

// The makers are looked up at each request, so a change here affects devices made later, not the
// layers that already exist.
void SetEngineDeviceMakers(const EngineDeviceMakers* makers) {
    g_engine = makers ? *makers : EngineDeviceMakers{};
}

// The layer goes to the base class, where it is m_inner and answers the device calls. A null lower
// means that there is no device beneath or that it belongs to the caller; a null swap means
// nothing spills to a file.
CControlRwBlock::CControlRwBlock(api::IMemoryManager* mm, api::IDeviceRWBlock* layer, api::ILog* log,
                                 api::IDeviceRWBlock* lower, api::IDeviceRWBlock* swap)
    : CRWBlockA(layer), CMemBased(mm), m_log(log), m_lower(lower), m_swap(swap) {}

// Works from the top down, because a layer may still write to the device beneath or to the swap
// file while it closes. A failure in one close does not keep the others from being closed.
api::status_t CControlRwBlock::Close() {
    if (m_inner) (void)m_inner->Close();
    if (m_lower) (void)m_lower->Close();
    if (m_swap) (void)m_swap->Close();
    return api::OK;
}

// The layer goes first, while the device and swap it was built over still exist.
void CControlRwBlock::Release() {
    CRWBlockA::Release();
    if (m_lower) {
        api::IDeviceRWBlock* lower = m_lower;
        m_lower = nullptr;
        lower->Release();
    }
    if (m_swap) {
        api::IDeviceRWBlock* swap = m_swap;
        m_swap = nullptr;
        swap->Release();
    }
    // Has to be the last step, since no member may be touched once the object is deleted.
    Delete(this);
}

// Takes over the manager, which Release lets go. The cache figures are just stored, so a block
// size the cache refuses, such as 3, is reported at the first cache request and not here.
CRwControl::CRwControl(api::IMemoryManager* mm, rwmgm::IRWBlockManager* manager, uint32_t cacheBlockSize,
                       uint64_t dataBlocks, uint64_t metadataBlocks)
    : CMemBased(mm),
      m_manager(manager),
      m_cacheBlockSize(cacheBlockSize),
      m_dataBlocks(dataBlocks),
      m_metadataBlocks(metadataBlocks) {}

// The memory manager must already be registered, because the control and its layers are allocated
// from it. The services the device manager needs are checked by its own maker, whose status is
// passed on.
api::status_t CreateRwControl(api::IInterface* registry, CRwControl** out, uint32_t cacheBlockSize,
                              uint64_t dataBlocks, uint64_t metadataBlocks) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    auto* mm = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    if (!mm) return api::ERR_NOSERVICE;
    rwmgm::IRWBlockManager* manager = nullptr;
    const api::status_t st = rwmgm::CreateRWBlockManager(registry, &manager);
    if (st != api::OK) return st;
    CRwControl* control = CRwControl::New(mm, manager, cacheBlockSize, dataBlocks, metadataBlocks);
    if (!control) {
        *out = nullptr;
        // No control exists to own the manager, so it is released here.
        manager->Release();
        return api::ERR_NOMEMORY;
    }
    *out = control;
    return api::OK;
}

// The RAM disk branch returns before WrapDevice, so the cache and protection bits have no effect
// on it.
api::status_t CRwControl::Create(uint32_t type, uint32_t options, const char* text, api::IInterface* registry,
                                 api::IDeviceRWBlock** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    if (type == DEVTYPE_RAM) {
        core::IArgList* keys = nullptr;
        api::status_t st = core::CreateArgList(nullptr, m_memMgr, text, &keys);
        if (st != api::OK) return st;
        st = CreateRamDisk(registry, keys, out);
        // Must follow CreateRamDisk, which still reads the size and the swap path out of keys.
        keys->Release();
        return st;
    }
    api::IDeviceRWBlock* device = nullptr;
    // The device is held in a local, so *out stays untouched if a layer fails later.
    const api::status_t st = m_manager->Create(type, options, text, registry, &device);
    if (st != api::OK) return st;
    return WrapDevice(registry, device, true, options, text, out);
}

api::status_t CRwControl::Open(uint32_t options, const char* connection, api::IInterface* registry,
                               api::IDeviceRWBlock** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    core::IArgList* keys = nullptr;
    api::status_t st = core::CreateArgList(nullptr, m_memMgr, connection, &keys);
    if (st != api::OK) return st;
    // Here the type just separates RAM disks from the rest; whether another type is known is for
    // the manager to decide.
    const char* devtype = keys->GetValue("devtype");
    if (!devtype) {
        st = api::ERR_INVALIDARG;
    } else if (!std::strcmp(devtype, "ram")) {
        st = CreateRamDisk(registry, keys, out);
    } else {
        api::IDeviceRWBlock* device = nullptr;
        st = m_manager->Open(options, connection, registry, &device);
        // WrapDevice takes over the device and releases it on failure, so Open is left with keys
        // alone to clean up.
        if (st == api::OK) st = WrapDevice(registry, device, true, options, connection, out);
    }
    keys->Release();
    return st;
}

// Passing owned as false keeps both failures and the release of the result away from the caller's
// device. The caller must keep that device alive for as long as the returned stack. With neither
// option set, *out is the device itself.
api::status_t CRwControl::Wrap(uint32_t options, const char* connection, api::IInterface* registry,
                               api::IDeviceRWBlock* device, api::IDeviceRWBlock** out) {
    if (!registry || !device || !out) return api::ERR_INVALIDARG;
    return WrapDevice(registry, device, false, options, connection, out);
}

api::status_t CRwControl::ConnectShare(const char* connection, api::IInterface* registry) {
    return m_manager->ConnectShare(connection, registry);
}

// Release the cached devices before the control, because the cache manager they share is let go
// here.
void CRwControl::Release() {
    m_manager->Release();
    m_manager = nullptr;
    ReleaseCacheManager();
    Delete(this);
}

// Device, then protection, then cache: with both options the cache sits over
// the protection layer over the device.
api::status_t CRwControl::WrapDevice(api::IInterface* registry, api::IDeviceRWBlock* device, bool owned,
                                     uint32_t options, const char* connection, api::IDeviceRWBlock** out) {
    api::ILog* log = LogOf(registry);
    if (log) {
        // Hides secret values such as passwords before the string reaches the log. The masked
        // object has to live until Print has read its text.
        const rwmgm::CMaskedConnection masked(m_memMgr, connection);
        log->Print(api::LOG_I, 4, "CRwControl::CreateRWBlock: Options = 0x%x, ConnectionString = %s", options,
                   masked.Get());
    }
    api::status_t st = api::OK;
    if (options & OPTION_PROTECT) {
        api::IDeviceRWBlock* protectedDevice = nullptr;
        st = Protect(registry, log, device, owned, connection, &protectedDevice);
        if (st != api::OK) {
            // Protect leaves the device alone when it fails, so it is released here, but not if it
            // is the caller's.
            if (owned) device->Release();
            return st;
        }
        // From here on the stack is the protection block, which is owned even when the device is
        // the caller's. If the cache then fails, releasing this block also releases the overlay,
        // the swap device and an opened device, while a caller's device survives.
        device = protectedDevice;
        owned = true;
    }
    if (options & OPTION_CACHE) {
        api::IDeviceRWBlock* cached = nullptr;
        st = AddCache(registry, log, device, owned, &cached);
        if (st != api::OK) {
            if (owned) device->Release();
            return st;
        }
        device = cached;
    }
    *out = device;
    return api::OK;
}

// Releases the swap device if a later step fails, but never the device, which stays with
// WrapDevice until the block is made. Without a "swap_file" key, swap stays null and the maker
// gets no spill device.
api::status_t CRwControl::Protect(api::IInterface* registry, api::ILog* log, api::IDeviceRWBlock* device, bool owned,
                                  const char* connection, api::IDeviceRWBlock** out) {
    core::IArgList* keys = nullptr;
    api::status_t st = core::CreateArgList(log, m_memMgr, connection, &keys);
    if (st != api::OK) return st;
    api::IDeviceRWBlock* swap = nullptr;
    if (const char* swapFile = keys->GetValue("swap_file"))
        st = m_manager->Create(rwmgm::DEVTYPE_FILE, rwmgm::OPEN_CREATE, swapFile, registry, &swap);
    // Released before the status is checked, so that a swap file that cannot be created does not
    // leave the list behind.
    keys->Release();
    if (st != api::OK) return st;

    api::IDeviceRWBlock* layer = nullptr;
    if (!g_engine.createProtectedRWBlock) st = API_ERR(log, api::ERR_NOTSUPPORTED);
    else st = g_engine.createProtectedRWBlock(registry, device, swap, &layer);
    if (st != api::OK) {
        if (swap) swap->Release();
        return st;
    }
    // Lower is set for an owned device and null for the caller's; that one argument decides
    // whether Close and Release reach the device.
    CControlRwBlock* block = CControlRwBlock::New(m_memMgr, layer, log, owned ? device : nullptr, swap);
    if (!block) {
        // The layer goes before the swap device it was made over.
        layer->Release();
        if (swap) swap->Release();
        return api::ERR_NOMEMORY;
    }
    *out = block;
    return api::OK;
}

// On failure the device is left to WrapDevice. A cache manager made on the way stays with the
// control for the next request.
api::status_t CRwControl::AddCache(api::IInterface* registry, api::ILog* log, api::IDeviceRWBlock* device, bool owned,
                                   api::IDeviceRWBlock** out) {
    api::IDeviceRWBlock* cached = nullptr;
    const api::status_t st = MakeCachedDevice(registry, device, &cached);
    if (st != api::OK) return st;
    CControlRwBlock* block = CControlRwBlock::New(m_memMgr, cached, log, owned ? device : nullptr, nullptr);
    if (!block) {
        cached->Release();
        return api::ERR_NOMEMORY;
    }
    *out = block;
    return api::OK;
}

// A RAM disk has no device beneath, so its block gets a null lower and owns the layer and, if
// there is one, the swap device.
api::status_t CRwControl::CreateRamDisk(api::IInterface* registry, core::IArgList* keys, api::IDeviceRWBlock** out) {
    api::ILog* log = LogOf(registry);
    const char* sizeText = keys->GetValue("size_in_bytes");
    if (!sizeText) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    (void)core::StrToNumber(sizeText, &size, 10, 8);

    api::IDeviceRWBlock* swap = nullptr;
    const char* swapFile = keys->GetValue("swap_file");
    if (swapFile) {
        // Nothing else is held yet, so a failure can return at once.
        const api::status_t st = m_manager->Create(rwmgm::DEVTYPE_FILE, rwmgm::OPEN_CREATE, swapFile, registry, &swap);
        if (st != api::OK) return st;
    }
    if (log)
        log->Print(api::LOG_I, 4, "CRwControl::CreateRAMDiskRwBlock: size = 0x%llx, swap_file = %s",
                   static_cast<unsigned long long>(size), swapFile ? swapFile : "NULL");

    api::IDeviceRWBlock* ram = nullptr;
    api::status_t st;
    if (!g_engine.createTmpRWBlock) st = API_ERR(log, api::ERR_NOTSUPPORTED);
    else st = g_engine.createTmpRWBlock(registry, swap, size, &ram);
    if (st != api::OK) {
        // No block has taken the swap device over, so it must be released here.
        if (swap) swap->Release();
        return st;
    }
    CControlRwBlock* block = CControlRwBlock::New(m_memMgr, ram, log, nullptr, swap);
    if (!block) {
        ram->Release();
        if (swap) swap->Release();
        return api::ERR_NOMEMORY;
    }
    *out = block;
    return api::OK;
}

} // namespace rwcontrol
