#include "base/impending.h"
#include <cstring>
#include "api/interface.h"
#include "api/trace.h"
#include "diraduru/im.h"
#include "diraduru/imstatus.h"

namespace diraduru {

bool ImDiskPending::HasChecksumService() {
    return m_services.provider && m_services.provider->GetInterface(api::IID_CHECKSUM_FACTORY);
}

// The deduplicating format's disk record: tag "Ydi:" with record version 1.
bool ImDiskPending::IsDeduplicatingImage(IMultiPartFile* file) {
    uint64_t size = 0;
    uint8_t head[12];
    const uint64_t at = 0;
    if (!file || file->GetSize(&size) != api::OK || size < 32 || file->Read(&at, head, sizeof(head)) != api::OK)
        return false;
    uint32_t index = 0;
    std::memcpy(&index, head + 8, 4);
    return std::memcmp(head, "Ydi:", 4) == 0 && index == 1;
}

api::status_t ImDiskPending::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    if (Log()) Log()->Print(api::LOG_D2, 10, "%s: no reader in this build", GetVendorName(m_id));
    // The deduplicating format needs the checksum service only for its own
    // files: any other file is left to the formats after it.
    if (m_id == IM_VENDOR_YURN && IsDeduplicatingImage(file) && !HasChecksumService())
        return API_ERR(Log(), ERR_IMAGE_NO_CHECKSUM);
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
