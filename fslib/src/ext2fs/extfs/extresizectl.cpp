// The legacy ext volume's resize queries: the smallest size a shrink can
// reach and the largest a grow can.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_resize.h"
#include "fslib/extlegacy.h"

namespace VORN::ExtFS {

using namespace E2fs;

api::status_t CExtFileSystem::OnQueryExtfsShrink() {
    // Bit 0 of an 8-byte input (or no input) asks where the volume may end:
    // right after its last used block; otherwise the estimate of how far the
    // blocks can be moved in.
    bool lastUsed = m_ctl.inputSize == 0 || !m_ctl.input;
    if (!lastUsed && m_ctl.inputSize >= 8) lastUsed = *static_cast<const uint8_t*>(m_ctl.input) & 1;
    uint32_t count = 0;
    if (lastUsed) {
        if (api::status_t st = GetLastUsedBlock(this, &count)) return st;
    } else {
        count = CalculateExtfsMinSize(m_vol);
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "OnQueryExtfsShrink 0x%x", unsigned(count));
    const uint64_t bytes = uint64_t(count) * m_vol->block_size;
    std::memcpy(m_ctl.output, &bytes, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CExtFileSystem::OnQueryExtfsExtend() {
    const uint64_t limit = ExtfsExtendLimit(m_vol);
    if (m_log) m_log->Print(api::LOG_T, 6, "OnQueryExtfsExtend %llx", static_cast<unsigned long long>(limit));
    const uint64_t bytes = limit * m_vol->block_size;
    std::memcpy(m_ctl.output, &bytes, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

} // namespace VORN::ExtFS
