// v1 page headers and the root record chain of a root area.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1page.h"

namespace VORN {

// Fills the first 48 bytes and leaves the rest of the page as it was.
void RefsWritePageHeader1(uint8_t* page, uint64_t pageNumber, uint64_t sequence, const uint8_t identity[16]) {
    api::PutLe64(page, pageNumber);
    api::PutLe64(page + 8, sequence);
    std::memcpy(page + 16, identity, 16);
    api::PutLe64(page + 32, 1);
    api::PutLe64(page + 40, 0);
}

// Compares only the page's own number, which catches a page read from or written to the wrong
// place.
api::status_t RefsCheckPageHeader1(const uint8_t* page, uint64_t pageNumber) {
    return api::GetLe64(page) == pageNumber ? api::OK : REFS1_CHECKSUM_MISMATCH;
}

int64_t RefsFindRootRecord1(const uint8_t* area, uint32_t areaSize, uint16_t recordType) {
    uint64_t r = 0;
    bool first = true;
    for (uint64_t previous = 0;; first = false) {
        // Each record must lie past the one before. A zeroed record with an empty index would lead
        // back to itself, and this ends the walk.
        if (!first && r <= previous) return -1;
        if (r >= areaSize || areaSize - r < REFS1_ROOT_RECORD + REFS1_INDEX_HEADER) return -1;
        const uint8_t* rec = area + r;
        const uint64_t size = api::GetLe32(rec), index = r + size;
        if (index > areaSize || areaSize - index < REFS1_INDEX_HEADER) return -1;
        const uint64_t keyIndexEnd = api::GetLe32(area + index + 24);
        if (keyIndexEnd > areaSize - index) return -1;
        const uint16_t type = api::GetLe16(rec + 6);
        // An all-zero head marks a free slot, so a search for type 0 does not match it.
        const bool free = type == 0 && size == 0 && api::GetLe32(rec + 12) == 0;
        if (!free && type == recordType) return static_cast<int64_t>(r);
        if (api::GetLe16(rec + 8) & REFS1_ROOT_LAST) return -1;
        previous = r;
        // The next record starts 8-byte aligned after the index: index 40 with an end of 45 gives
        // 40 + 48 = 88.
        r = index + ((keyIndexEnd + 7) & ~uint64_t{7});
    }
}

} // namespace VORN
