// The helper program's entry: serve the Mach service (no arguments),
// "destroy-helper", or "convert <container> <backstore>".
#pragma once
#include "helper/Conversion.h"
#include "helper/Service.h"

namespace helper {

// The process's exit code (service mode returns only when check-in fails).
int helperMain(int argc, const char* const* argv, const Jobs& jobs);

} // namespace helper
