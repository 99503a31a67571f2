// The journal replay's revoke table: per block the newest transaction that
// revoked it, in hashed buckets of circular lists.
#include "extchk_revoke.h"
#include <cstring>

namespace VORN::E2fs {
namespace {

// Maps block numbers to the newest sequence that revoked them. revoke_create links each list head
// to itself, and revoke_set and revoke_test both reach records through Find, so they agree on the
// bucket. revoke_clear leaves an empty table that can be filled again, while revoke_destroy also
// frees the heads.
constexpr int kNoMemory = -12;

uint32_t Bucket(const RevokeTable* t, uint64_t block) {
    // Masking keeps the shifts within 0 to 63 when a small table makes the subtraction wrap. With
    // 256 buckets the shifts are 2 and 60, and block 5 lands in bucket 20.
    const uint32_t s1 = uint32_t(t->shift - 6) & 63, s2 = uint32_t(t->shift - 12) & 63;
    return uint32_t((block >> 13) ^ (block << s1) ^ (block << s2)) & (t->buckets - 1);
}

RevokeRecord* Find(RevokeTable* t, uint64_t block) {
    RevokeRecord* head = &t->heads[Bucket(t, block)];
    // The head is a sentinel: the walk ends on returning to it, and its block field is never
    // compared.
    for (RevokeRecord* r = head->next; r != head; r = r->next)
        if (r->block == block) return r;
    return nullptr;
}

} // namespace

int revoke_create(RevokeTable** out, uint32_t buckets) {
    *out = nullptr;
    // Zero needs its own test because it would pass the power-of-two check; Bucket relies on
    // buckets - 1 being a full mask.
    if (!buckets || (buckets & (buckets - 1))) return kNoMemory;
    RevokeTable* t = nullptr;
    if (e2fs_alloc(sizeof *t, &t)) return kNoMemory;
    // The loop that derives shift counts up from this zero: 256 buckets end at 8.
    std::memset(t, 0, sizeof *t);
    if (e2fs_alloc_array(buckets, sizeof(RevokeRecord), &t->heads)) {
        e2fs_free_mem(&t);
        return kNoMemory;
    }
    t->buckets = buckets;
    while ((1u << (t->shift + 1)) <= buckets) ++t->shift;
    for (uint32_t i = 0; i < buckets; ++i) t->heads[i].next = t->heads[i].prev = &t->heads[i];
    *out = t;
    return 0;
}

void revoke_clear(RevokeTable* t) {
    if (!t) return;
    for (uint32_t i = 0; i < t->buckets; ++i) {
        RevokeRecord* head = &t->heads[i];
        while (head->next != head) {
            RevokeRecord* r = head->next;
            head->next = r->next;
            e2fs_free_mem(&r);
        }
        // The loop updates only next, so prev would still point at a freed record.
        head->prev = head;
    }
}

void revoke_destroy(RevokeTable** t) {
    if (!*t) return;
    // Records are reachable only through the heads, so they must go first.
    revoke_clear(*t);
    e2fs_free_mem(&(*t)->heads);
    e2fs_free_mem(t);
}

int revoke_set(RevokeTable* t, uint64_t block, int32_t sequence) {
    if (RevokeRecord* r = Find(t, block)) {
        // The signed difference survives counter wraparound: 0x80000000 counts as newer than
        // 0x7FFFFFFF.
        if (int32_t(uint32_t(sequence) - uint32_t(r->sequence)) > 0) r->sequence = sequence;
        return 0;
    }
    RevokeRecord* r = nullptr;
    if (e2fs_alloc(sizeof *r, &r)) return kNoMemory;
    RevokeRecord* head = &t->heads[Bucket(t, block)];
    r->block = block;
    r->sequence = sequence;
    r->prev = head;
    r->next = head->next;
    // Must precede the next line, which overwrites the link to the old first record. In an empty
    // bucket this sets the head's own prev.
    head->next->prev = r;
    head->next = r;
    return 0;
}

int revoke_test(RevokeTable* t, uint64_t block, int32_t sequence) {
    const RevokeRecord* r = Find(t, block);
    // With a revoke at sequence 10, sequences 9 and 10 answer 1 and 11 answers 0.
    return r && int32_t(uint32_t(sequence) - uint32_t(r->sequence)) <= 0 ? 1 : 0;
}

} // namespace VORN::E2fs
