// The damage record a transaction keeps when a B+ node below the root cannot
// be read: where the node hangs in its tree, so that the rows leading to it
// can be cut out and the key range it held reported as lost.
#pragma once
#include <cstdint>
#include <vector>
#include "api/status.h"

namespace VORN {

// Record flags.
inline constexpr uint32_t REFS_DAMAGE_META_ALLOCATION = 0x1;      // met by a metadata allocation
inline constexpr uint32_t REFS_DAMAGE_RESERVED_ALLOCATION = 0x2;  // met by a reserved allocation
inline constexpr uint32_t REFS_DAMAGE_DONE = 0x4;
inline constexpr uint32_t REFS_DAMAGE_NO_KEY = 0x8;               // the row leading to the node is keyless
inline constexpr uint32_t REFS_DAMAGE_NOTHING_TO_CUT = 0x10;
// What is unreadable hangs below a leaf row (the key's own row): the cut
// takes that row out of its leaf; level and address are not used.
inline constexpr uint32_t REFS_DAMAGE_LEAF_ROW = 0x20;

struct CmsDamageRecord {
    uint8_t level = 0;            // of the unreadable node
    uint32_t flags = 0;
    uint64_t address = 0;         // the node's first address, as its parent row names it
    // A key that leads a seek to the parent row: the row's own key, or, for
    // a keyless row, the key of the row before it (keyBefore set). Empty
    // with REFS_DAMAGE_NO_KEY and no row before.
    std::vector<uint8_t> key;
    bool keyBefore = false;
    // Keys of the rows around the cut row: the row before it and the row
    // itself (the separator that bounds the lost subtree).
    std::vector<uint8_t> first, second;
};

// A record (null without memory); the key may be empty.
CmsDamageRecord* RefsNewDamageRecord(uint8_t level, uint64_t address, const uint8_t* key, uint32_t keyLength,
                                     bool keyBefore);
void RefsFreeDamageRecord(CmsDamageRecord* record);

} // namespace VORN
