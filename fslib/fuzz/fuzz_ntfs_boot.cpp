// Boot sectors: the check, the dump and the geometry of a device that holds
// the input at its start and end.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fuzz_disk.h"

namespace {

class Volume final : public VORN::CFileSystemNtfs {
public:
    explicit Volume(api::IMemoryManager* mm) : CFileSystemNtfs(mm, nullptr, nullptr, nullptr) {}
    api::status_t Attach(api::IDeviceRWBlock* d) {
        api::IDeviceRWBlock* list[1] = {d};
        return StoreDevices(list, 1, 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512) return 0;
    // The sector, then a device size in sectors and a device sector size.
    std::vector<uint8_t> image(data, data + 512);
    const uint32_t sectors = size > 512 ? 2 + data[512] % 64 : 2;
    const uint32_t sectorSize = size > 513 && (data[513] & 1) ? 4096 : 512;
    image.resize(uint64_t{sectors} * 512);
    std::memcpy(image.data() + image.size() - 512, data, 512);
    // Records of more than 1 MiB only ask for memory.
    const int8_t record = static_cast<int8_t>(image[0x40]), index = static_cast<int8_t>(image[0x44]);
    if ((record < 0 && (-int32_t{record}) % 32 > 20) || (index < 0 && (-int32_t{index}) % 32 > 20)) return 0;

    core::TMemMgr mm(nullptr, 0);
    uint64_t deviceSize = image.size();
    (void)VORN::NtfsCheckBoot(image.data(), &deviceSize, nullptr);
    fuzzfs::FuzzDisk dev(image.data(), image.size(), sectorSize);
    {
        Volume v(&mm);
        if (v.Attach(&dev) == api::OK) {
            uint8_t backup = 0, copy[512];
            if (v.CheckVolumeSize(&backup, copy) == api::OK) (void)v.UpdateBootSector();
            uint64_t flags = 0;
            (void)v.ReInit(0, &flags);
        }
    }
    return 0;
}
