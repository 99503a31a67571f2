/*
 * Serves images in which disk offset and file offset are equal, by laying one flat extent over the
 * file from offset 0. Opening and creating both end in InstallRawExtent, which takes the extent
 * back down if a step fails but leaves the file to its caller. Creation sizes the file before it
 * installs the extent.
 */
#include "flat/flatdisk.h"
#include "api/trace.h"
#include "diraduru/imutil.h"

namespace diraduru {

api::status_t ImDiskFlat::InstallRawExtent(ImDisk* disk, IMultiPartFile* file, uint64_t size, bool zero) {
    api::ILog* log = disk->Log();
    auto* extent = ImBase::Make<ImExtentFlat>(disk->MemoryManager(), log, disk);
    if (!extent) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = extent->Init(file, 0, size, 512, zero);
    if (st == api::OK) st = disk->SetSingleExtent(extent);
    // The file stays open because CreateInternal must still mark it for deletion before closing
    // it.
    if (st != api::OK) {
        (void)extent->Close(false);
        return API_ERR(log, st);
    }
    return api::OK;
}

uint64_t ImDiskFlat::GetExtentSectors(uint32_t index) {
    ImExtent* e = Extent(index);
    return (index == 0 && e) ? e->GetSectorCount(nullptr) : 0;
}

void ImDiskFlat::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    ImComputeChsGeometry(GetExtentSectors(0), cylinders, heads, sectorsPerTrack);
}

api::status_t ImDiskFlat::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    api::ILog* log = Log();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    // A small file is a format mismatch rather than an error, so the status is returned without
    // API_ERR.
    if (size < IM_RAW_MIN_BYTES) return api::ERR_UNSUPPORTED;
    st = InstallRawExtent(this, file, size, false);
    if (st != api::OK) return API_ERR(log, st);
    m_sectorSize = 512;
    return api::OK;
}

api::status_t ImDiskFlat::CreateInternal(const char* path, uint32_t flags, const char*, uint32_t, ImageDisk*,
                                         const char*, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t sectors = params->sizeInSectors;
    // Keeps sectors * 512 below from wrapping to a small file size.
    if (sectors > ~0ull / 512) return API_ERR(log, api::ERR_INVALIDARG);
    IMultiPartFile* file = nullptr;
    api::status_t st = CreateImageFile(m_mm, log, m_services.fileIo, path, (flags & 0x2000) ? 0x200000 : 0, &file);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t bytes = sectors * 512;
    st = file->SetSize(&bytes);
    if (st == api::OK) st = InstallRawExtent(this, file, bytes, true);
    if (st != api::OK) {
        // Nothing stays on disk.
        file->SetDeleteOnClose(true);
        (void)file->Close();
        return API_ERR(log, st);
    }
    m_sectorSize = 512;
    return api::OK;
}

} // namespace diraduru
