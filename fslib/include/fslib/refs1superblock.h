// The ReFS v1 superblock: three 16 KiB copies (block 30 and the volume's
// last blocks but one and two) naming the two checkpoint pages. The mount
// reads them all, takes the newest valid one and rewrites the others; the
// formatter writes all three.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {

// Offsets of the superblock page (its first 48 bytes are the page header).
inline constexpr uint32_t REFS1_SB_GUID = 48;           // 16 bytes
inline constexpr uint32_t REFS1_SB_SEQUENCE = 72;       // u64
inline constexpr uint32_t REFS1_SB_LOCATIONS = 80;      // u32 offset, u32 count (2)
inline constexpr uint32_t REFS1_SB_SELF_AREA = 88;      // u32 offset, u32 length
inline constexpr uint32_t REFS1_SB_MIN_LOCATIONS = 160; // the array lies no lower
inline constexpr uint32_t REFS1_SB_FORMAT_AREA = 176;   // where the formatter puts the self area
inline constexpr uint64_t REFS1_SB_PRIMARY = 30;
inline constexpr uint32_t REFS1_SB_COPIES = 3;
// The volume's block count is rounded down to a multiple of this once its
// metadata is opened (and by the formatter).
inline constexpr uint64_t REFS1_BLOCK_ROUNDING = 4096;

// Block of copy 0, 1 or 2 for a volume of blockCount blocks (already rounded).
uint64_t RefsSuperblockBlock1(uint32_t copy, uint64_t blockCount);

// Whether a page read from `block` is a valid superblock: the self area
// fits and its checksum verifies, it names its block, byte 32 is set, two
// locations lie at or above 160 inside the page, each in 31..blockCount - 3.
bool RefsSuperblockValid1(uint8_t* page, uint64_t block, uint64_t blockCount);

struct CmsSuperblock1 {
    uint64_t slots[2];      // blocks of the two checkpoint pages
    uint64_t sequence;
    uint32_t chosen;        // the copy taken
    uint32_t validCopies;   // bit i: copy i was valid
    uint32_t rewritten;     // bit i: copy i was rewritten from the chosen one
};

// Reads the three copies and takes the valid one with the largest sequence
// (the first among equals); 0xC0000032 when none is valid. Unless the
// device is read-only or all three agree, every other copy is rewritten
// from the chosen one with its own header and checkpoint sequence
// `checkpointSequence`; a failed rewrite is traced, not answered.
api::status_t RefsReadSuperblock1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t blockCount,
                                  bool readOnly, uint64_t checkpointSequence, api::ILog* log, CmsSuperblock1* out);

// Where a new volume's checkpoint pages go: blockCount / 100 + 32 and
// 3 x blockCount / 25 + 32. ERR_INVALIDARG unless the second lies above
// the first and below blockCount - 3.
api::status_t RefsFormatSlots1(uint64_t blockCount, uint64_t slots[2]);

// Writes the three copies of a new volume's superblock (sequence 1) naming
// the slots of RefsFormatSlots1, checked before anything is written.
api::status_t RefsWriteFormatSuperblocks1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t blockCount,
                                          const uint8_t guid[16], api::ILog* log, uint64_t slots[2]);

} // namespace VORN
