// The seam between the helper's service and the conversion driver: the
// callback the driver reports through and the driver itself as a function
// object, so that the program entry and the sessions can be run with any
// driver (the real one, or a fake in tests).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include "mcom/Optional.h"

namespace helper {

// Exactly one of the three per call: a progress fraction of the current
// phase (0.0 to 1.0), a status line, or a log line.
using ConversionCallback =
    std::function<void(const mcom::Optional<double>* fraction, const char* status, const char* logLine)>;

// Converts the container in place using the backstore volume; returns on
// success, throws std::system_error on failure. cancel is read while it runs.
using ConvertContainer = std::function<void(const std::string& container, const std::string& backstore,
                                            std::atomic<uint8_t>* cancel, const ConversionCallback& callback)>;

} // namespace helper
