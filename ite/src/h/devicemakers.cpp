// The engine's two device makers as the block-device subsystem calls them.
#include "api/trace.h"
#include "ite/protectedrwblock.h"
#include "ite/tmprwblock.h"
#include "rwcontrol/rwcontrol.h"

namespace ite {

namespace {

api::IMemoryManager* MemOf(api::IInterface* registry) {
    return static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
}

api::ILog* LogOf(api::IInterface* registry) {
    return static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
}

} // namespace

// The protected device is made with fresh set to false, so blocks not yet saved are read from
// device. tmp may be null; the saved blocks then have to fit in memory. *out is written on success
// and left alone on failure.
api::status_t CreateProtectedRWBlock(api::IInterface* registry, api::IDeviceRWBlock* device,
                                     api::IDeviceRWBlock* tmp, api::IDeviceRWBlock** out) {
    if (!registry || !device || !out) return api::ERR_INVALIDARG;
    api::IMemoryManager* mm = MemOf(registry);
    api::ILog* log = LogOf(registry);
    // Without a memory manager nothing can be built, so the registry must supply one. The log goes
    // on as it was found.
    if (!mm) return API_ERR(log, api::ERR_INVALIDARG);
    CProtectedRWBlock* p = nullptr;
    const api::status_t st = CProtectedRWBlock::Create(mm, log, device, tmp, false, &p);
    if (st != api::OK) return st;
    *out = p;
    return api::OK;
}

api::status_t CreateTmpRWBlock(api::IInterface* registry, api::IDeviceRWBlock* swap, uint64_t size,
                               api::IDeviceRWBlock** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    api::IMemoryManager* mm = MemOf(registry);
    api::ILog* log = LogOf(registry);
    if (!mm) return API_ERR(log, api::ERR_INVALIDARG);
    CTmpRWBlock* ram = CTmpRWBlock::New(mm, size);
    if (!ram) return API_ERR(log, api::ERR_NOMEMORY);
    // The RAM disk traces nothing of its own: it is made without a log.
    const api::status_t st = ram->Init(swap, nullptr);
    if (st != api::OK) {
        // Init failed after New succeeded, so the object still belongs to this function and has to
        // be deleted before the status goes back.
        CTmpRWBlock::Delete(ram);
        return st;
    }
    *out = ram;
    return api::OK;
}

void InstallEngineDeviceMakers() {
    // Static storage matters here: the address is handed over, so the table has to outlive this
    // call.
    static const rwcontrol::EngineDeviceMakers makers{&CreateProtectedRWBlock, &CreateTmpRWBlock};
    rwcontrol::SetEngineDeviceMakers(&makers);
}

} // namespace ite
