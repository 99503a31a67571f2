// Checksums of written data kept in a container record's per-container area.
#include <algorithm>
#include <cstring>
#include "fslib/refschecksum.h"
#include "fslib/refscontainer.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t CmsContainerTable::StoreChecksums(CmsTrCtx* tr, uint64_t id, uint64_t offset, uint64_t clusters,
                                                const uint8_t* data) {
    const RefsChecksumMethods* methods = RefsDataChecksumMethods(m_checksumKind);
    if (!methods || !data || !clusters || offset >= m_size || clusters > m_size - offset)
        return REFS_INVALID_PARAMETER;
    uint32_t shift = 0;
    while ((uint64_t{1} << shift) < m_volume->clusterBytes) ++shift;
    const RefsChecksumVolume cv{uint8_t(shift), 0, 0};
    const uint64_t at = methods->valueBytes(&cv, offset << shift), bytes = methods->valueBytes(&cv, clusters << shift);
    const uint32_t area = AreaBytes();
    // The area holds the values of the container's first clusters only:
    // values past it have no place, and nothing is written beyond it.
    if (at >= area || !bytes) return api::OK;
    const uint64_t kept = std::min<uint64_t>(bytes, area - at);
    const uint64_t valueBytes = methods->valueBytes(&cv, uint64_t{1} << methods->chunkShift(&cv));
    if (!valueBytes) return api::OK;
    // Only the chunks whose values are kept are summed.
    const uint64_t chunks = (kept + valueBytes - 1) / valueBytes;
    auto* values = static_cast<uint8_t*>(m_memMgr->Alloc(chunks * valueBytes, api::MEM_ZERO));
    if (!values) return api::ERR_NOMEMORY;
    methods->computeArray(&cv, data, chunks << methods->chunkShift(&cv), values, 0);
    CmsContainerRecord* r = nullptr;
    api::status_t st = LoadRecord(tr, id, &r);
    if (!st) {
        // A short record (the table takes one without an area) keeps only
        // the whole values its own bytes have room for.
        const uint64_t room = r->valueBytes > REFS_CONTAINER_FIXED_BYTES + at
                                  ? r->valueBytes - REFS_CONTAINER_FIXED_BYTES - at
                                  : 0;
        const uint64_t stored = std::min(kept, room - room % valueBytes);
        if (stored && !(st = SaveRecord(tr, r))) {
            std::memcpy(r->Value() + REFS_CONTAINER_FIXED_BYTES + at, values, stored);
            r->memFlags |= REFS_RECORD_DIRTY;
        }
        Unpin(r);
    }
    m_memMgr->Free(values);
    return st;
}

} // namespace VORN
