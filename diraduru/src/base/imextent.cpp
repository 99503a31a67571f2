// The flat extent: a run of bytes at an offset in an image file.
#include "api/trace.h"
#include "diraduru/imbase.h"

namespace diraduru {

// Binds the extent to the range from dataOffset to dataOffset + size in file. The fields are
// assigned only after every check and the optional write succeed, so a failed call leaves the
// extent as it was.
api::status_t ImExtentFlat::Init(IMultiPartFile* file, uint64_t dataOffset, uint64_t size, uint32_t sectorSize,
                                 bool zero) {
    if (!file || sectorSize == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Rejects a range that wraps past 64 bits: offset 2^64 - 256 with size 512 sums to 256, which
    // is below the offset.
    if (dataOffset + size < dataOffset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (zero) {
        api::CMemBlock sector(m_mm);
        if (!sector.Alloc(sectorSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_mm->Memset(sector.Get(), 0, sectorSize);
        // Only one sector is written, at the start of the extent, whatever its size.
        const api::status_t st = file->Write(&dataOffset, sector.Get(), sectorSize);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    m_file = file;
    m_dataOffset = dataOffset;
    m_size = size;
    m_sectorSize = sectorSize;
    return api::OK;
}

api::status_t ImExtent::CloseFileAndDestroy(api::IFile* file, bool closeFile) {
    api::status_t st = api::OK;
    // A close failure is kept in st rather than returned at once, so Destroy still runs; the
    // object must not be used afterwards.
    if (closeFile && file) {
        st = file->Close();
        if (st != api::OK) (void)API_ERR(m_log, st);
    }
    Destroy();
    return st;
}

api::status_t ImExtentFlat::Close(bool closeFile) { return CloseFileAndDestroy(m_file, closeFile); }

api::status_t ImExtentFlat::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                                      uint32_t flags) {
    if (done) *done = 0;
    // A null buffer is accepted only for a prefetch, which hands no data to the caller.
    if (!m_file || (!buffer && !(flags & api::FILE_FLAG_PREFETCH))) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = m_dataOffset + offset;
    if (at < offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->ReadEx(&at, buffer, length, done, flags & api::FILE_FLAG_PREFETCH);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t ImExtentFlat::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode,
                                       uint64_t* done, uint32_t) {
    if (done) *done = 0;
    if (!buffer || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Without IM_WRITE_DATA the call succeeds with *done at 0 and writes nothing.
    if (!(mode & IM_WRITE_DATA)) return api::OK;
    const uint64_t at = m_dataOffset + offset;
    if (at < offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->WriteEx(&at, buffer, length, done, 0);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t ImExtentFlat::GetAllocation(uint64_t, uint32_t, uint32_t*, uint8_t*) {
    return API_ERR(m_log, api::ERR_UNSUPPORTED);
}

uint64_t ImExtentFlat::GetSectorCount(uint64_t* leftoverBytes) {
    // Init refuses a zero sector size, so both divisions need a successful Init first. 1000 bytes
    // in 512-byte sectors give 1 sector and 488 bytes left over.
    if (leftoverBytes) *leftoverBytes = m_size % m_sectorSize;
    return m_size / m_sectorSize;
}

void ImExtentFlat::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 4, "Flat extent");
}

} // namespace diraduru
