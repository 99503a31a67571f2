// The disk object of a format whose reader this library does not carry yet:
// it takes no file as its own and creates nothing, so probing goes past it.
#pragma once
#include "diraduru/imdisk.h"

namespace diraduru {

class ImDiskPending : public ImDisk {
public:
    ImDiskPending(api::IMemoryManager* mm, const ImInterfaces* services, uint32_t id)
        : ImDisk(mm, services), m_id(id) {}

    uint64_t GetExtentSectors(uint32_t) override { return 0; }
    uint32_t GetVendorId() override { return m_id; }
    void GetCreateParams(uint8_t*, bool) override {}
    void GetGeometry(uint64_t* c, uint32_t* h, uint32_t* s) override {
        *c = 0;
        *h = *s = 0;
    }
    uint32_t GetSectorSize() override { return 512; }
    api::status_t CloseInternal(bool) override { return api::OK; }
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    void DumpHeader() override {}
    void DumpExtent(uint32_t) override {}

private:
    uint32_t m_id;
};

} // namespace diraduru
