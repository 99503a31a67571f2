// The index-file command: scan a volume through a throw-away overlay and save
// the tree; services of its own for the call, released before it returns.
#include <new>
#include "api/trace.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"
#include "ite/protectedrwblock.h"

namespace ite {

api::status_t ITE_SaveIndexFile(api::IInterface* registry, api::IDeviceRWBlock* device, IIndexStream* index,
                                uint64_t flags, uint8_t encoding, const void* excludeList, api::IDeviceRWBlock* tmp) {
    if (!registry || !device) return api::ERR_INVALIDARG;
    api::ILog* log = GetIteLog(registry);
    auto* parent = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    api::IMemoryManager* mm = nullptr;
    if (!parent || parent->CreateChild(0, &mm) != api::OK || !mm) {
        if (log) log->Release();
        return API_ERR(nullptr, api::ERR_INVALIDARG);
    }
    if (log) log->Print(api::LOG_M, 2, "ITE_SaveIndexFile flags=%lx", static_cast<unsigned long>(flags));
    api::status_t st;
    {
        // The scan may write (journal, excludes); the overlay keeps the volume as it is.
        CProtectedRWBlock overlay(mm);
        st = overlay.Init(log, device, tmp, false);
        void* mem = st == api::OK ? mm->Alloc(sizeof(UFileTree), api::MEM_ZERO) : nullptr;
        if (st == api::OK && !mem) st = API_ERR(log, api::ERR_NOMEMORY);
        if (mem) {
            auto* tree = ::new (mem) UFileTree(mm, registry, log, false);
            st = tree->Init(&overlay, nullptr, false);
            if (st == api::OK) st = tree->ScanFS(flags ? flags : 0x4FB, encoding, excludeList, nullptr);
            if (st == api::OK && index) st = tree->SaveIndexFile(index, 0);
            uint64_t stat[12];
            (void)tree->GetStat(stat);
            tree->Release();
        }
    }
    (void)mm->Destroy();
    if (log) log->Release();
    return st;
}

} // namespace ite
