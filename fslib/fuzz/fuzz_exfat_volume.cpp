// exFAT volumes: the input is the head of a 1 MiB disk. The mount checks the
// boot regions and scans the root; a volume that mounts answers its
// information, has its tree walked and every file read, is changed and
// flushed, all bounded.
#include "fuzz_exfat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager clock;
    fuzzsupport::MemDisk disk(exfatfuzz::DiskOf(data, size));
    fuzzsupport::Input in{data + (size > 600 ? 600 : size), size > 600 ? size - 600 : 0};
    VORN::CFileSystem* fs = VORN::CreateExFatFileSystem(&mm, &sm, &clock, nullptr);
    if (!fs) return 0;
    api::IDeviceRWBlock* list[1] = {&disk};
    if (fs->Init(list, 1, 0, nullptr) == api::OK) {
        auto* v = static_cast<VORN::CFileSystemExFat*>(fs);
        uint64_t freeClusters = 0;
        uint8_t serial[4];
        char label[64];
        uint32_t state = 0;
        (void)fs->GetVolumeInfo(&freeClusters, nullptr, nullptr, serial, 4, nullptr, 1, label, sizeof label, &state,
                                nullptr);
        int budget = 300;
        exfatfuzz::Walk(v->GetRootDir(), 4, &budget);
        exfatfuzz::Change(v->GetRootDir(), &in);
        (void)fs->SetVolumeInfo(serial, 4, 1, "fuzz", 1);
        (void)fs->Flush(0);
    }
    fs->Destroy();
    exfatfuzz::GiveBack(disk);
    return 0;
}
