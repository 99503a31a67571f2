#include "services.h"
#include "app/HelperClientBinding.h"
#include "librmb/RecoveryVolume.h"

namespace app {

HelperServices programHelperServices() {
    HelperServices s;
    s.attach = attachHelperClient;
    // Only whether there is one: what the look-up mounted goes with its result.
    s.isRecoveryHDAvailable = [] { return librmb::findRecoveryHD().hasValue(); };
    return s;
}

} // namespace app
