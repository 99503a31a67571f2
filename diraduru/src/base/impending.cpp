#include "base/impending.h"
#include "api/interface.h"
#include "api/trace.h"
#include "diraduru/im.h"
#include "diraduru/imstatus.h"

namespace diraduru {

bool ImDiskPending::HasChecksumService() {
    return m_services.provider && m_services.provider->GetInterface(api::IID_CHECKSUM_FACTORY);
}

api::status_t ImDiskPending::OpenInternal(IMultiPartFile*, uint32_t, const char*, uint32_t) {
    if (Log()) Log()->Print(api::LOG_D2, 10, "%s: no reader in this build", GetVendorName(m_id));
    // The deduplicating format refuses without a checksum service before it
    // reads the file.
    if (m_id == IM_VENDOR_YURN && !HasChecksumService()) return API_ERR(Log(), ERR_IMAGE_NO_CHECKSUM);
    return api::ERR_UNSUPPORTED;
}

api::status_t ImDiskPending::CreateInternal(const char*, uint32_t, const char*, uint32_t, ImageDisk*, const char*,
                                            const ImCreateParams*) {
    if ((m_id == IM_VENDOR_ZEVD || m_id == IM_VENDOR_YURN) && !HasChecksumService()) {
        // No checksum service is registered in this system: the own formats
        // can never be created here.
        return API_ERR_FMT(Log(), ERR_IMAGE_NO_CHECKSUM,
                           "Cannot create a %s image: no checksum service is registered.",
                           m_id == IM_VENDOR_ZEVD ? "ZEVD" : "YURN");
    }
    return API_ERR(Log(), api::ERR_NOTSUPPORTED);
}

} // namespace diraduru
