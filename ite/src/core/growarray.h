// Appending to an array of the tree's memory that doubles when full.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/memory.h"

namespace ite {

// False when the larger array cannot be allocated (the old one stays).
template <class T>
bool GrowAppend(api::IMemoryManager* mm, T*& items, uint32_t& count, uint32_t& capacity, uint32_t first,
                const T& item) {
    if (count == capacity) {
        const uint32_t cap = capacity ? capacity * 2 : first;
        auto* grown = static_cast<T*>(mm->Alloc(uint64_t(cap) * sizeof(T), 0));
        if (!grown) return false;
        if (count) std::memcpy(grown, items, uint64_t(count) * sizeof(T));
        mm->Free(items);
        items = grown;
        capacity = cap;
    }
    items[count++] = item;
    return true;
}

} // namespace ite
