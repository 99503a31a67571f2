// Writing compressed and sparse values frame by frame.
#include "api/trace.h"
#include "fslib/ntfsattr.h"

namespace VORN {

api::status_t CAttribute::WriteFramed(uint64_t, const uint8_t*, uint64_t) { return API_ERR(GetLog(), api::ERR_NOTSUPPORTED); }
api::status_t CAttribute::WriteFrame(uint32_t, uint32_t, uint8_t*, uint32_t, bool) {
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}
api::status_t CAttribute::ZeroRange(uint64_t, uint64_t) { return API_ERR(GetLog(), api::ERR_NOTSUPPORTED); }
api::status_t CAttribute::LoadFrame(uint32_t, uint32_t, uint8_t*, uint32_t, bool) {
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

} // namespace VORN
