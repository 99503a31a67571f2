// What copy-on-write and embedded roots share when they are taken for
// update: the read flags, the body's default checksum kind and the
// once-per-write reservation of the row that records a moved root.
#include "api/byteorder.h"
#include "fslib/refscomposite.h"
#include "fslib/refsobjecttable.h"

namespace VORN {

uint32_t RefsRootUpdateReadFlags(uint32_t volumeState) {
    return (volumeState & REFS_VOLUME_PLAIN_ROOT_READS) ? 0x88 : 0x8C;
}

void RefsDefaultRootChecksum(uint8_t* body, uint32_t length) {
    if (length < 24 || api::GetLe16(body, 20)) return;
    api::PutLe16(body, 20, 2);
    api::PutLe16(body, 22, 0);
}

api::status_t CmsRootReservation::ReserveRoot(CmsTrCtx* tr) {
    if (!m_objects) return REFS_NOT_SUPPORTED;
    if (*m_flags & REFS_COMPOSITE_ROW_RESERVED) return api::OK;
    return m_objects->ReserveRowUpdate(tr, {m_flags, REFS_COMPOSITE_ROW_RESERVED, m_holder});
}

api::status_t CmsRootReservation::ReserveSecondary(CmsTrCtx* tr) {
    if (!m_objects) return REFS_NOT_SUPPORTED;
    if (*m_flags & REFS_COMPOSITE_SECONDARY_RESERVED) return api::OK;
    if (api::status_t st = m_objects->ReserveSecondaryUpdate(tr, {m_flags, REFS_COMPOSITE_SECONDARY_RESERVED, m_holder}))
        return st;
    // Without a secondary table nothing is reserved, and nothing asked again.
    *m_flags |= REFS_COMPOSITE_SECONDARY_RESERVED;
    return api::OK;
}

} // namespace VORN
