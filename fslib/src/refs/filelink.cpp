// The text of a symbolic link's data.
#include <cstring>
#include "../core/fsname.h"
#include "api/byteorder.h"
#include "fslib/refsfile.h"

namespace VORN {

namespace {
const uint8_t kLinkMark[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 0x01};
}

void RefsLinkText(const uint8_t* data, uint64_t size, char* buffer, uint64_t bufferSize, uint64_t* length) {
    *length = 0;
    if (!buffer || !bufferSize) return;
    buffer[0] = 0;
    if (!data || size < REFS_LINK_MIN_DATA || size > REFS_LINK_MAX_DATA || std::memcmp(data, kLinkMark, 8)) return;
    uint64_t units = (size - 8) / 2;
    // The units sit at any alignment in the caller's data.
    uint16_t text[(REFS_LINK_MAX_DATA - 8) / 2];
    for (uint64_t i = 0; i < units; ++i) text[i] = api::GetLe16(data + 8 + 2 * i);
    if (units && text[units - 1] == 0) --units;
    const uint64_t n = fsname::Utf16ToUtf8(text, units, buffer, bufferSize - 1);
    buffer[n] = 0;
    *length = n;
}

} // namespace VORN
