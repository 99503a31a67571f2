#include "services.h"

namespace app {

// Until the helper client is bound here, attaching fails with a clear
// message and the flow ends as it does for any failed attach.
HelperServices programHelperServices() {
    HelperServices s;
    s.attach = [](std::string& error) -> std::shared_ptr<AttachedHelper> {
        error = "The helper client is not available in this build.";
        return nullptr;
    };
    s.isRecoveryHDAvailable = [] { return false; };
    return s;
}

} // namespace app
