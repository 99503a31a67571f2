// The work of ITE_CopyMigrateOs behind its argument checks; the source
// overlay lives here so that the entry point frees it after the tree.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/rwblock.h"

namespace ite {

class UFileTree;
class CProtectedRWBlock;

struct MigrateJob {
    api::IInterface* registry = nullptr;
    api::IMemoryManager* mm = nullptr;
    api::ILog* log = nullptr;
    api::IDeviceRWBlock* source = nullptr;
    api::IDeviceRWBlock* target = nullptr;
    api::IDeviceRWBlock* tmp = nullptr;
    uint8_t encoding = 0;
    const void* excludeList = nullptr;
    uint64_t firstSectors = 0;
    const void* includeList = nullptr;
    CProtectedRWBlock* overlay = nullptr; // owned

    // Scan, format the first part, copy, grow, copy the rest.
    api::status_t Run(UFileTree* tree);
    // After the tree is gone.
    void FreeOverlay();
};

} // namespace ite
