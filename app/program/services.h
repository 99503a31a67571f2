// The helper services of the shipped program: where the helper client and
// the recovery-volume look-up are bound to the window's flow.
#pragma once
#include "app/HelperOperations.h"

namespace app {

HelperServices programHelperServices();

} // namespace app
