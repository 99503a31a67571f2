// Typed reads of one registry property, for the layers and tests built on
// the registry: "" / 0 / false when the property is missing or of another
// type.
#pragma once
#include <cstdint>
#include <string>
#include "platform/IOKit.h"

namespace platform::iokit {

std::string stringProperty(io_object_t object, const char* key);
int64_t numberProperty(io_object_t object, const char* key);
bool flagProperty(io_object_t object, const char* key);

} // namespace platform::iokit
