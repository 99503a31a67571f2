// The checker's ordered dictionary: a red-black tree keyed by pointer-sized
// values through a compare routine, with optional duplicate keys (kept in
// insertion order) and caller-chosen node allocation.
#pragma once
#include <cstdint>

namespace VORN::E2fs {

struct RbNode {
    RbNode* left;
    RbNode* right;
    RbNode* parent;
    int colour; // 0 red, 1 black
    const void* key;
    void* data;
};

using RbCompare = int (*)(const void* a, const void* b);
using RbAllocNode = RbNode* (*)(void* context);
using RbFreeNode = void (*)(RbNode* node, void* context);

struct RbDict {
    RbNode nil; // sentinel: its left link is the root
    uint64_t count;
    uint64_t limit; // reported by is-full, never enforced
    RbCompare compare;
    RbAllocNode allocNode;
    RbFreeNode freeNode;
    void* context;
    int duplicates;
};

void rbdict_init(RbDict* d, uint64_t limit, RbCompare compare);
// Absent routines take the defaults (one node from the process heap).
void rbdict_set_allocator(RbDict* d, RbAllocNode alloc, RbFreeNode free, void* context);
void rbdict_allow_duplicates(RbDict* d);
void rbdict_insert(RbDict* d, RbNode* node, const void* key);
// 1, or 0 when the allocator gave no node.
int rbdict_alloc_insert(RbDict* d, const void* key, void* data);
// With duplicates the first node in order with that key.
RbNode* rbdict_find(const RbDict* d, const void* key);
RbNode* rbdict_first(const RbDict* d);
RbNode* rbdict_last(const RbDict* d);
RbNode* rbdict_next(const RbDict* d, const RbNode* node);
RbNode* rbdict_prev(const RbDict* d, const RbNode* node);
void rbdict_free_nodes(RbDict* d);
inline uint64_t rbdict_count(const RbDict* d) { return d->count; }
inline bool rbdict_isempty(const RbDict* d) { return d->count == 0; }
inline bool rbdict_isfull(const RbDict* d) { return d->count == d->limit; }
// 1 when that very node is in the tree.
int rbdict_contains(const RbDict* d, const RbNode* node);

RbNode* rbnode_create(void* data);
void rbnode_free(RbNode* node);
void rbnode_init(RbNode* node, void* data);
inline void* rbnode_data(const RbNode* n) { return n->data; }
inline const void* rbnode_key(const RbNode* n) { return n->key; }
inline bool rbnode_is_linked(const RbNode* n) { return n->parent && n->left && n->right; }

} // namespace VORN::E2fs
