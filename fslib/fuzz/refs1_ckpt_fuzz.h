// The ReFS v1 checkpoint fuzz target and its seed generator share the
// content they write: six root references from a base number, free-form
// data and extra references.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1checksum.h"

namespace refs1ckptfuzz {

// Owns the bytes of one checkpoint's content and lends them out through View. Roots and extras are
// computed from the constructor's arguments alone, so equal arguments give equal bytes. A view
// holds pointers into this object, which must stay alive and in place while the view is used.
struct Content {
    Content(uint64_t base, std::vector<uint8_t> d, uint32_t extraCount) : data(std::move(d)) {
        for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i) {
            api::PutLe64(roots[i], base + i);
            roots[i][10] = VORN::REFS1_CHECKSUM_CRC64;
            roots[i][11] = 8;
            api::PutLe32(roots[i] + 12, 8);
            // The product wraps modulo 2^64, but the odd factor keeps it different for each i, so
            // no two roots share this value.
            api::PutLe64(roots[i] + 16, base ^ (0x9E3779B97F4A7C15ull * (i + 1)));
        }
        extras.assign(size_t{extraCount} * 64, 0);
        for (uint32_t i = 0; i < extraCount; ++i) {
            api::PutLe64(extras.data() + 64 * i, 0x700 + i);
            // The lengths cycle through 8, 16 and 24. Only the first 8 bytes at offset 16 are
            // filled, the rest stay zero.
            api::PutLe32(extras.data() + 64 * i + 12, 8 + 8 * (i % 3));
            api::PutLe64(extras.data() + 64 * i + 16, base + 100 + i);
        }
        this->extraCount = extraCount;
    }
    VORN::CmsCheckpointContent1 View() const {
        VORN::CmsCheckpointContent1 c{};
        for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i) c.roots[i] = roots[i];
        // With no data or extras these pointers may be null, so the lengths decide.
        c.data = data.data();
        c.dataLength = uint32_t(data.size());
        c.extras = extras.data();
        c.extraBytes = uint32_t(extras.size());
        c.extraCount = extraCount;
        return c;
    }
    uint8_t roots[VORN::REFS1_CKPT_ROOTS][VORN::REFS1_ROOT_REF_BYTES]{};
    std::vector<uint8_t> data, extras;
    uint32_t extraCount = 0;
};

} // namespace refs1ckptfuzz
