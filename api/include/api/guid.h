// A 16-byte GUID; the three integers are in the machine's byte order.
#pragma once
#include <cstdint>

namespace api {

struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

} // namespace api
