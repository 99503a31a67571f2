// Root page references: the check every stored root reference passes and
// the reference of a root not yet written.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t RefsCheckRootReference(const RefsChecksumVolume* volume, const uint8_t* bytes, uint64_t size,
                                     RefsPageReference* out) {
    if (RefsParsePageReference(bytes, size, out)) return api::ERR_INCONSISTENT;
    // No clusters at all, or values for more clusters than a node's four addresses.
    if (!out->addresses[0]) return api::ERR_INCONSISTENT;
    const RefsChecksumMethods* meta = RefsMetaChecksumMethods(out->type);
    const uint64_t most = meta ? meta->valueBytesForClusters(volume, 4) : 0;
    if (out->length > most || out->length > REFS_ROOT_REFERENCE_ROOM) return api::ERR_INCONSISTENT;
    return api::OK;
}

api::status_t RefsBlankRootReference(const RefsChecksumVolume* volume, uint8_t metaType, const uint64_t addresses[4],
                                     uint32_t clusters, uint8_t* out) {
    const RefsChecksumMethods* meta = RefsMetaChecksumMethods(metaType);
    if (!meta || !clusters || clusters > 4) return api::ERR_INVALIDARG;
    std::memset(out, 0, REFS_ROOT_REFERENCE_MAX);
    for (int i = 0; i < 4; ++i) api::PutLe64(out, 8 * i, addresses[i]);
    meta->fillInfo(volume, out + REFS_PAGE_REFERENCE_INFO, uint64_t{clusters} << volume->clusterShift);
    return api::OK;
}

} // namespace VORN
