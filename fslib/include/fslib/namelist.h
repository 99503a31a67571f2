// A bounded, ordered list of named records: the defragmenters collect the most
// fragmented files in it and pack it behind their statistics for the caller.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

// One record, allocated as this header followed by the name and a terminator
// (name length + 25 bytes).
class CNameList {
public:
    uint64_t key;       // the defragmenters store the file size in bytes
    CNameList* next;
    uint32_t count;     // ... and the number of fragments
    uint32_t nameLength; // bytes, without the terminator

    char* Name() { return reinterpret_cast<char*>(this + 1); }
    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }

    // Bytes reserved in front of the packed entries.
    static constexpr uint64_t kPackHeader = 160;

    // Frees every record of the chain.
    static void Free(CNameList* head, api::IMemoryManager* mm);
    // Walks from the head while the record's count is at least count and its
    // key at least key; the last record passed, or null.
    static CNameList* Find(CNameList* head, uint64_t key, uint32_t count);
    // A new record holding a copy of the name, linked after `after` or at the
    // head; with dropLast the last record of the chain is unlinked and freed.
    // Key and count start at 0. Null when it cannot be allocated.
    static CNameList* Add(CNameList** head, CNameList* after, const char* name, uint32_t nameLength,
                          api::IMemoryManager* mm, bool dropLast);
    // A new zero-filled block from mm: kPackHeader bytes, then per record
    // {u32 entry size, u32 count, u64 key, u16 name length, name, NUL} padded to
    // 8 bytes, then a u32 0. *size (when given) receives its length.
    static void* Pack(const CNameList* head, api::IMemoryManager* mm, uint64_t* size);
};
static_assert(sizeof(CNameList) == 24);

} // namespace VORN
