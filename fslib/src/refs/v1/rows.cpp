// The row format shared by every v1 table.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1table.h"

namespace VORN {

namespace {

// Sizes, writes and parses table rows: a header of offsets and lengths, then key and value, padded
// to 8 bytes. A key that lies within the value's own bytes is stored once and found by its offset;
// otherwise it goes in front of the value. RefsRowSize1 and RefsBuildRow1 share this test, so they
// agree on the layout. The builder does not look for a size of 0, so callers must rule that out
// first.
bool KeyInsideValue(const CmsRow& r) {
    return r.key && r.value && r.key >= r.value && r.key + r.keyLength <= r.value + r.valueLength;
}

} // namespace

uint32_t RefsRowSize1(const CmsRow& r) {
    if (r.keyLength > 0xFFFF) return 0;
    uint64_t size;
    if (KeyInsideValue(r)) {
        // The header keeps both offsets and the key length in 16 bits, hence the 0xFFFF limits.
        if (r.key - r.value + REFS1_ROW_HEADER > 0xFFFF) return 0;
        size = REFS1_ROW_HEADER + ((uint64_t{r.valueLength} + 7) & ~uint64_t{7});
    } else {
        const uint64_t valueAt = REFS1_ROW_HEADER + RefsRound8(r.keyLength);
        if (valueAt > 0xFFFF) return 0;
        size = valueAt + ((uint64_t{r.valueLength} + 7) & ~uint64_t{7});
    }
    return size > 0xFFFFFFF8u ? 0 : static_cast<uint32_t>(size);
}

void RefsBuildRow1(uint8_t* out, const CmsRow& r, uint16_t rowFlags, uint32_t zeroTail) {
    const uint32_t size = RefsRowSize1(r);
    uint32_t keyAt, valueAt;
    if (KeyInsideValue(r)) {
        valueAt = REFS1_ROW_HEADER;
        keyAt = valueAt + static_cast<uint32_t>(r.key - r.value);
    } else {
        keyAt = REFS1_ROW_HEADER;
        valueAt = REFS1_ROW_HEADER + RefsRound8(r.keyLength);
        // Clears the padding behind the key and so must come before the copy: a 5-byte key leaves
        // 3 zero bytes.
        if (r.keyLength) std::memset(out + valueAt - 8, 0, 8);
        if (r.keyLength) std::memcpy(out + keyAt, r.key, r.keyLength);
    }
    api::PutLe32(out, size);
    api::PutLe16(out + 4, static_cast<uint16_t>(keyAt));
    api::PutLe16(out + 6, static_cast<uint16_t>(r.keyLength));
    api::PutLe16(out + 8, rowFlags);
    api::PutLe16(out + 10, static_cast<uint16_t>(valueAt));
    api::PutLe32(out + 12, r.valueLength);
    // The last zeroTail bytes of the value are written as zeros instead of copied: 100 bytes with
    // a tail of 40 copy 60.
    const uint32_t zero = std::min(zeroTail, r.valueLength), copied = r.valueLength - zero;
    if (copied) std::memmove(out + valueAt, r.value, copied);
    std::memset(out + valueAt + copied, 0, size - valueAt - copied);
}

bool RefsParseRow1(const uint8_t* row, uint32_t room, CmsRow* out) {
    if (room < REFS1_ROW_HEADER) return false;
    const uint32_t size = api::GetLe32(row), keyAt = api::GetLe16(row + 4), keyLength = api::GetLe16(row + 6);
    const uint32_t valueAt = api::GetLe16(row + 10), valueLength = api::GetLe32(row + 12);
    if (size < REFS1_ROW_HEADER || size > room) return false;
    // Two 16-bit numbers cannot wrap when added, but the 32-bit value length could, so it is
    // compared with the room left. The result points into the row and lasts no longer than it.
    if (keyAt + keyLength > size || valueAt > size || valueLength > size - valueAt) return false;
    *out = {keyLength, row + keyAt, valueLength, row + valueAt};
    return true;
}

} // namespace VORN
