// The journal replay's revoke table: which blocks a transaction revoked, so
// that older copies of them in the journal are not replayed.
#pragma once
#include <cstdint>
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

struct RevokeRecord {
    RevokeRecord* next;
    RevokeRecord* prev;
    int32_t sequence;
    uint64_t block;
};

struct RevokeTable {
    uint32_t buckets; // a power of two
    uint32_t shift;   // log2 of the bucket count
    RevokeRecord* heads; // one list head per bucket
};

// 0, or -12 when memory runs out or the bucket count is no power of two (nothing left allocated).
int revoke_create(RevokeTable** out, uint32_t buckets);
void revoke_destroy(RevokeTable** table);
// Records the block as revoked by the sequence, keeping the newer of two; 0 or -12.
int revoke_set(RevokeTable* table, uint64_t block, int32_t sequence);
// 1 when the block is revoked for the sequence (its revoke is as new or newer).
int revoke_test(RevokeTable* table, uint64_t block, int32_t sequence);
void revoke_clear(RevokeTable* table);

} // namespace VORN::E2fs
