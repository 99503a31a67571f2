#include "services.h"
#include "librmb/RecoveryVolume.h"

namespace app {

// Until the helper client is bound here, attaching fails with a clear
// message and the flow ends as it does for any failed attach.
HelperServices programHelperServices() {
    HelperServices s;
    s.attach = [](std::string& error) -> std::shared_ptr<AttachedHelper> {
        error = "The helper client is not available in this build.";
        return nullptr;
    };
    // Only whether there is one: what the look-up mounted goes with its result.
    s.isRecoveryHDAvailable = [] { return librmb::findRecoveryHD().hasValue(); };
    return s;
}

} // namespace app
