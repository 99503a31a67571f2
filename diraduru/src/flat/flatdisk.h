// Raw images: the file's bytes are the disk's bytes.
#pragma once
#include "diraduru/imdisk.h"

namespace diraduru {

// Files under this size are not taken as raw images.
inline constexpr uint64_t IM_RAW_MIN_BYTES = 0x1400000;

class ImDiskFlat : public ImDisk {
public:
    ImDiskFlat(api::IMemoryManager* mm, const ImInterfaces* services) : ImDisk(mm, services) {}

    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_RAW; }
    void GetCreateParams(uint8_t*, bool) override {}
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return m_sectorSize; }

    api::status_t CloseInternal(bool) override { return api::OK; }
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    bool IsStreamLayout() override { return true; }
    void DumpHeader() override {}
    void DumpExtent(uint32_t) override {}

    // A raw extent over size bytes of the file as the single extent; the
    // extent is closed (not the file) on failure. Shared with plain HDD images.
    static api::status_t InstallRawExtent(ImDisk* disk, IMultiPartFile* file, uint64_t size, bool zero);

private:
    uint32_t m_sectorSize = 512;
};

} // namespace diraduru
