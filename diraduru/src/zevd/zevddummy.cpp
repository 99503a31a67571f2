// Placeholder extents of the block format: runs of the disk that no extent
// stores read from the parent disk or as zeros and refuse writes.
#include <cstring>
#include "api/trace.h"
#include "zevd/zevdextent.h"

namespace diraduru {

api::status_t ImExtentDummy::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                                       uint32_t flags) {
    if (done) *done = 0;
    if (flags & IM_READ_PREFETCH) return api::OK;
    if (!buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    ImageDisk* parent = m_disk ? m_disk->GetParent() : nullptr;
    if (parent) {
        uint64_t got = 0;
        const api::status_t st = parent->Read(m_first * m_sectorSize + offset, buffer, length, &got, flags);
        if (st != api::OK) return API_ERR(m_log, st);
    } else {
        std::memset(buffer, 0, length);
    }
    if (done) *done = length;
    return api::OK;
}

api::status_t ImExtentDummy::WriteBytes(uint64_t, const void*, uint64_t, uint32_t, uint64_t* done, uint32_t) {
    if (done) *done = 0;
    return API_ERR(m_log, api::ERR_WRITEPROTECTED);
}

api::status_t ImExtentDummy::GetAllocation(uint64_t, uint32_t, uint32_t* sectors, uint8_t* allocated) {
    if (sectors) *sectors = 0;
    if (allocated) *allocated = 0;
    return api::OK;
}

void ImExtentDummy::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 4, "ZEVD dummy extent");
}

} // namespace diraduru
