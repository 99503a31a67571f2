// Small readers of $Secure's index entries and stream shared by the store
// and its check.
#pragma once
#include <cstdint>
#include "fslib/ntfsattr.h"
#include "fslib/ntfsindex.h"

namespace VORN {

// The entry's data when it lies inside the entry with at least bytes.
inline const uint8_t* SecureEntryData(const uint8_t* e, uint32_t bytes) {
    const uint32_t offset = NtfsGet16(e), length = NtfsGet16(e + 2), entryLength = NtfsGet16(e + NTFS_IE_LENGTH);
    if (length < bytes || offset < NTFS_IE_KEY || uint64_t{offset} + bytes > entryLength) return nullptr;
    return e + offset;
}

// The root of a view index: indexed type 0 and the expected collation rule.
inline bool SecureRootIs(CNtfsIndex* index, uint32_t rule) {
    const uint8_t* ih = index->GetRootHeader();
    if (!ih) return false;
    const uint8_t* value = ih - NTFS_IR_HEADER;
    return NtfsGet32(value + NTFS_IR_TYPE) == 0 && NtfsGet32(value + NTFS_IR_COLLATION) == rule;
}

inline uint64_t SecureStreamSize(const CAttribute* a) {
    const uint8_t* h = a->GetHeader();
    return a->IsResident() ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : NtfsGet64(h + NTFS_AH_DATA_SIZE);
}

} // namespace VORN
