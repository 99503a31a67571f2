// Linux swap headers: the input is the start of the area (padded to a page).
// Mounts it, asks what a converter asks, and checks it without repairing.
#include <cstdlib>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/lswap.h"
#include "fslib/maintenance.h"
#include "fuzzinput.h"

// Builds an in-memory disk from the input, mounts it as a swap area for the volume and bad block
// queries, then runs the checker on the same disk whether or not the mount succeeded. The managers
// are static and shared across runs, while the disk and the file system are made anew for each
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    static core::StringManager sm(&mm, nullptr);
    static core::TimeManager time;
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < VORN::LSWAP_PAGE_SIZE) bytes.resize(VORN::LSWAP_PAGE_SIZE);
    // Rounds up to whole 512-byte sectors: 5000 bytes become 5120, and an exact multiple stays as
    // it is.
    bytes.resize((bytes.size() + 511) / 512 * 512);
    fuzzsupport::MemDisk disk(std::move(bytes));

    auto* fs = static_cast<VORN::CLSwapFileSystem*>(VORN::CreateLSwapFileSystem(&mm, &sm, &time, nullptr));
    if (!fs) std::abort();
    api::IDeviceRWBlock* list[1] = {&disk};
    if (fs->Init(list, 1, 0, nullptr) == api::OK) {
        uint64_t freeClusters = 0, total = 0;
        uint32_t clusterSize = 0, state = 0, sectorSize = 0;
        uint8_t serial[16], label[64];
        uint64_t serialLength = 0;
        (void)fs->GetVolumeInfo(&freeClusters, &total, &clusterSize, serial, sizeof(serial), &serialLength,
                                api::ENC_UTF8, label, sizeof(label), &state, &sectorSize);
        uint8_t runs[4 + 8 * 64];
        uint64_t returned = 0;
        (void)fs->IoControl(VORN::FSCTL_GET_BADBLOCKS, nullptr, 0, runs, sizeof(runs), &returned);
        // A returned length past the buffer ends the run as a crash; it starts at 0, so a call
        // that leaves it untouched passes.
        if (returned > sizeof(runs)) std::abort();
        VORN::FsVolumeInformation info{};
        (void)fs->GetVolumeInformation(&info);
    }
    // Runs after a failed Init too, and before the checker takes the disk.
    fs->Destroy();

    VORN::FsCheckOptions options{};
    (void)VORN::CheckVolume(VORN::FS_TYPE_LSWAP, &mm, &sm, &disk, &time, nullptr, nullptr, &options, "swap", nullptr);
    return 0;
}
