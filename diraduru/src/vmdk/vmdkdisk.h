// VMDK disks: opened from a text descriptor file (flat, vmfs or split sparse
// extents) or from a sparse extent with an embedded descriptor.
#pragma once
#include "diraduru/imdisk.h"
#include "vmdk/vmdkdesc.h"
#include "vmdk/vmdkextent.h"

namespace diraduru {

// Offsets in the VMDK record of the per-format area.
namespace vmdkarea {
inline constexpr size_t TYPE = 0, ADAPTER = 4, HW = 8, TOOLS = 12, CID = 16, FORM = 20, IDS = 24, PRESENT = 92,
                        STREAM = 96;
}

class ImDiskVmdk : public ImDisk {
public:
    ImDiskVmdk(api::IMemoryManager* mm, const ImInterfaces* services)
        : ImDisk(mm, services), m_parser(mm, services ? services->log : nullptr) {}
    ~ImDiskVmdk() override;

    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_VMDK; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return 512; }
    void GetUuid(uint8_t* uuid) override;

    api::status_t CloseInternal(bool opened) override;
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    api::status_t SetParentLink(const char* parentPath, ImageDisk* parent) override;
    bool IsReadOnlyInternal() override;
    bool IsStreamLayout() override;
    api::status_t LoadMetadataInternal() override;
    api::status_t SaveMetadataInternal() override;
    uint32_t GetFileCount() override;
    IMultiPartFile* GetFile(uint32_t n) override;
    void DumpHeader() override;
    void DumpExtent(uint32_t index) override;

    const VmdkDescriptor* Descriptor() const { return m_record; }
    uint32_t DescriptorExtents() const { return m_recordExtents; }

    // The geometry rule on the low 32 bits of the sector count and an adapter
    // (0 = no parameters, taken as ide).
    static void Geometry(uint64_t sectors, uint32_t adapter, uint64_t* cylinders, uint32_t* heads,
                         uint32_t* sectorsPerTrack);

    // Extent sizes of a new disk of N sectors and a create type.
    static api::status_t ComputeExtentLayout(uint64_t sectors, uint32_t type, uint64_t* extentSize,
                                             uint64_t* lastSize, uint32_t* count);

private:
    api::status_t BuildDescriptor(const char* path, ImageDisk* parent, const char* parentPath,
                                  const ImCreateParams* params, uint32_t* count, VmdkDescriptor** record);
    api::status_t AllocGrainBuffers(uint64_t grainSectors);
    void FreeState();

    IMultiPartFile* m_descFile = nullptr;
    VMDKDescParser m_parser;
    VmdkDescriptor* m_record = nullptr;
    uint32_t m_recordExtents = 0;
    uint8_t* m_grainBuf = nullptr;
    uint8_t* m_compBuf = nullptr;
};

} // namespace diraduru
