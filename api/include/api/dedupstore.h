// The dedup block store a host may register (service id 0xFB0C): it keeps the
// blocks of deduplicated file data under identities it chooses. The engine
// only cuts the data into blocks of the store's size and keeps the records.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

// One block of a file. word: bits 0-47 the block's offset in the file in
// 512-byte units, bits 48-61 its data length in 512-byte units without
// trailing all-zero pieces (0: the block is all zero), bits 62-63 the store's.
struct DedupBlockRecord {
    uint64_t word;
    uint8_t identity[24];
};
static_assert(sizeof(DedupBlockRecord) == 32);

inline constexpr uint64_t DEDUP_OFFSET_MASK = (1ull << 48) - 1;
inline constexpr uint64_t DEDUP_LENGTH_SHIFT = 48;
inline constexpr uint64_t DEDUP_LENGTH_MASK = (1ull << 14) - 1;
inline constexpr uint64_t DEDUP_STORE_BITS = 3ull << 62;

inline uint64_t DedupOffset(const DedupBlockRecord& r) { return r.word & DEDUP_OFFSET_MASK; }
inline uint64_t DedupLength(const DedupBlockRecord& r) { return (r.word >> DEDUP_LENGTH_SHIFT) & DEDUP_LENGTH_MASK; }

class IDedupStore {
public:
    virtual uint32_t GetBlockSize() = 0;                                                  // slot 0
    // The smallest file size that is deduplicated, for the pass's flags.
    virtual uint32_t GetMinFileSize(uint64_t flags) = 0;                                  // slot 1
    // Stores count consecutive blocks of block-size bytes each and fills
    // their identities; records of data length 0 stand for all-zero blocks.
    virtual status_t PutBlocks(DedupBlockRecord* records, uint32_t count, const void* data) = 0; // slot 2
    // Fills the identities without storing.
    virtual status_t CalcHash(DedupBlockRecord* records, uint32_t count, const void* data) = 0;  // slot 3
    // The data of count blocks, block-size bytes each, into buffer.
    virtual status_t GetBlocks(const DedupBlockRecord* records, uint32_t count, void* buffer) = 0; // slot 4
    // Records of an object that the store is to know again.
    virtual status_t AddBlocks(const DedupBlockRecord* records, uint32_t count) = 0;       // slot 5

protected:
    ~IDedupStore() = default;
};

} // namespace api
