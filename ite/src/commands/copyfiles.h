// The work of ITE_CopyFiles behind its argument checks: the command's own
// volume handles and source overlay live here, so that the entry point can
// release them in its order.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/time.h"
#include "fslib/volume.h"

namespace ite {

class UFileTree;
class CProtectedRWBlock;

struct CopyFilesJob {
    api::IInterface* registry = nullptr;
    api::IMemoryManager* mm = nullptr;
    api::ILog* log = nullptr;
    api::IDeviceRWBlock* sourceDevice = nullptr;
    VORN::CFileSystem* sourceFs = nullptr;
    api::IDeviceRWBlock* targetDevice = nullptr;
    VORN::CFileSystem* targetFs = nullptr;
    api::IDeviceRWBlock* tmp = nullptr;
    uint64_t flags = 0;
    uint8_t encoding = 0;
    const void* excludeList = nullptr;
    const void* sourceSub = nullptr;
    const void* targetSub = nullptr;
    const void* includeList = nullptr;
    // Owned by the command.
    CProtectedRWBlock* overlay = nullptr;
    VORN::CVolume sourceHandle{};
    bool sourceBound = false;

    // The creation flags the command hands to the target-tree builders.
    uint64_t CreationFlags() const;
    // Everything but the tree's release: scan, create or synchronise, copy.
    api::status_t Run(UFileTree* tree);
    // Unbinds the source file system from the tree (before the tree goes).
    void Unbind(UFileTree* tree);
    // Frees the overlay (after the tree is gone).
    void FreeOverlay();
    // Gives the caller's source file system back, still mounted.
    void ReturnSource();
};

} // namespace ite
