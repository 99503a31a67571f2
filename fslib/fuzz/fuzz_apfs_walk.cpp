// Fuzz target: an APFS container in memory is mounted with all its volumes
// and walked from the root: every name is looked up as listed and with its
// case swapped (the case-insensitive and case-sensitive volumes answer
// differently), every file is read to its end with its attributes.
// Corrupt input must answer a status, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/apfs.h"
#include "fuzz_disk.h"
#include "fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm(&mm, nullptr);
    fuzzfs::FuzzDisk device(data, size);
    using namespace VORN::apfs;
    auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(&mm, &sm, nullptr, nullptr));
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&device};
    if (fs->Init(list, 1, VORN::UNIX_MOUNT_SHORT_DEVICE | APFS_MOUNT_ALL_VOLUMES, nullptr) == api::OK &&
        fs->GetRoot()) {
        fuzzfs::WalkBudget budget;
        fuzzfs::Walk(fs->GetRoot(), 0, &budget);
    }
    fs->Destroy();
    return 0;
}
