/*
 * Stands in for disk kinds that can be neither opened nor created here: both calls ignore their
 * arguments and refuse, open with ERR_UNSUPPORTED and create with the separate constant
 * ERR_NOTSUPPORTED.
 */
#include "base/impending.h"
#include "api/trace.h"
#include "diraduru/im.h"

namespace diraduru {

api::status_t ImDiskPending::OpenInternal(IMultiPartFile*, uint32_t, const char*, uint32_t) {
    if (Log()) Log()->Print(api::LOG_D2, 10, "%s: no reader in this build", GetVendorName(m_id));
    return api::ERR_UNSUPPORTED;
}

api::status_t ImDiskPending::CreateInternal(const char*, uint32_t, const char*, uint32_t, ImageDisk*, const char*,
                                            const ImCreateParams*) {
    return API_ERR(Log(), api::ERR_NOTSUPPORTED);
}

} // namespace diraduru
