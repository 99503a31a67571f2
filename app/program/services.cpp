#include "services.h"
#include "app/HelperClientBinding.h"

namespace app {

HelperServices programHelperServices() {
    HelperServices s;
    s.attach = attachHelperClient;
    s.isRecoveryHDAvailable = [] { return false; };
    return s;
}

} // namespace app
