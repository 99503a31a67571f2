// Reads of a parent disk on behalf of a child's unallocated data.
#pragma once
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imagedisk.h"

namespace diraduru {

// Reads length bytes at offset from the parent; bytes past the parent's end
// read as zeros (a child may be larger than its parent). A parent that moves
// fewer bytes than asked answers ERR_READ.
inline api::status_t ImReadParent(ImageDisk* parent, uint64_t offset, void* buffer, uint64_t length,
                                  uint32_t flags) {
    const uint64_t size = parent->GetTotalSectors() * parent->GetSectorSize();
    const uint64_t inside = offset >= size ? 0 : std::min(length, size - offset);
    if (inside) {
        uint64_t got = 0;
        const api::status_t st = parent->Read(offset, buffer, inside, &got, flags);
        if (st != api::OK) return st;
        if (got != inside && !(flags & 0x40000000)) return api::ERR_READ;
    }
    if (buffer && inside < length) std::memset(static_cast<uint8_t*>(buffer) + inside, 0, length - inside);
    return api::OK;
}

} // namespace diraduru
