// The volume copy command: services of its own for one call, a copy
// context, and everything released before it returns.
#include "api/trace.h"
#include "ite/copymove.h"
#include "ite/filetree.h"

namespace ite {

api::status_t ITE_CopyFs(api::IInterface* provider, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest,
                         void* handedThrough, uint64_t flags, uint8_t encoding, const void* text, void* tmp) {
    if (!provider || !source || !dest) return api::ERR_INVALIDARG;
    if (flags & 0x10) {
        if ((flags & ~uint64_t(0x10)) || !IsEmptyName(encoding, text)) return api::ERR_INVALIDARG;
        // The metadata form is not part of this build.
        return api::ERR_NOTSUPPORTED;
    }
    api::ILog* log = GetIteLog(provider);
    auto* parent = static_cast<api::IMemoryManager*>(provider->GetInterface(api::IID_MEMORY_MANAGER));
    api::IMemoryManager* mm = nullptr;
    if (!parent || parent->CreateChild(0, &mm) != api::OK || !mm) {
        if (log) log->Release();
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
