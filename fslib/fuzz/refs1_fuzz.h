// The ReFS v1 page fuzz target and its seed generator share the input form:
// one mode byte (bits 0-1 the schema: u64 keys, entry names, ranges or
// chunked values; bit 6 verify checksums; bit 7 also change rows), then the
// store's pages from page 0 (the root page) on, 16 KiB each, at most 16.
#pragma once
#include <cstdint>
#include "fslib/refs1btable.h"
#include "fslib/refs1schema.h"

namespace refs1fuzz {

inline constexpr uint32_t kMaxPages = 16;
inline constexpr uint32_t kVerify = 0x40;
inline constexpr uint32_t kChange = 0x80;

inline VORN::CmsSchemaDesc1 Schema(uint32_t mode) {
    static const uint32_t index[4] = {4, 0, 2, 3};
    static const uint32_t ids[4] = {0x150, 0x130, 0x120, 0x140};
    VORN::CmsSchemaDesc1 d = VORN::kRefs1FileSchemas[index[mode & 3]];
    VORN::RefsFixUpSchema1(&d, ids[mode & 3]);
    // Stand-alone tables: no owner whose allocator they could share.
    d.flags &= ~VORN::REFS1_SCHEMA_ZERO_EXTRA;
    return d;
}

} // namespace refs1fuzz
