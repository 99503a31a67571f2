// The checker's red-black dictionary. Equal keys go right of existing ones,
// so a walk in order meets duplicates in insertion order.
#include "extchk_rbdict.h"
#include <new>

namespace VORN::E2fs {
namespace {

// Keeps nodes in a red-black tree whose one sentinel, d->nil, stands for missing children and for
// the parent of the root. rbdict_init comes first, then any allocator, then the nodes.
// rbdict_insert descends by the compare routine, links the node and restores the colour rules with
// the two rotations; the lookup and stepping routines read the same links. The tree stores key and
// data pointers as given, and rbdict_free_nodes hands nodes to freeNode but leaves keys and data
// to the caller.
constexpr int kRed = 0, kBlack = 1;

RbNode* DefaultAlloc(void*) { return new (std::nothrow) RbNode{}; }
void DefaultFree(RbNode* n, void*) { delete n; }

RbNode* Nil(const RbDict* d) { return const_cast<RbNode*>(&d->nil); }
RbNode* Root(const RbDict* d) { return d->nil.left; }

// x must have a real right child y. y takes x's place, x becomes its left child, and y's old left
// subtree moves under x, so the order of keys is unchanged.
void RotateLeft(RbDict* d, RbNode* x) {
    RbNode* nil = Nil(d);
    RbNode* y = x->right;
    x->right = y->left;
    if (y->left != nil) y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        d->nil.left = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void RotateRight(RbDict* d, RbNode* x) {
    RbNode* nil = Nil(d);
    RbNode* y = x->left;
    x->left = y->right;
    if (y->right != nil) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        d->nil.left = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

void FreeSubtree(RbDict* d, RbNode* n) {
    RbNode* nil = Nil(d);
    while (n != nil) { // right spine by iteration, left by recursion
        FreeSubtree(d, n->left);
        // Saved first, because the node may be gone after freeNode. The links are cleared before
        // that call, so a routine that keeps nodes for reuse receives them unlinked.
        RbNode* right = n->right;
        n->left = n->right = n->parent = nullptr;
        d->freeNode(n, d->context);
        n = right;
    }
}

} // namespace

void rbdict_init(RbDict* d, uint64_t limit, RbCompare compare) {
    // The sentinel points to itself, so an initialised dictionary must not be copied or moved by
    // bytes: its links would still lead to the old nil.
    d->nil.left = d->nil.right = d->nil.parent = &d->nil;
    d->nil.colour = kBlack;
    d->nil.key = nullptr;
    d->nil.data = nullptr;
    d->count = 0;
    d->limit = limit;
    d->compare = compare;
    d->allocNode = DefaultAlloc;
    d->freeNode = DefaultFree;
    d->context = nullptr;
    d->duplicates = 0;
}

// Nodes are freed with the routine set at that moment, so change the pair only while the
// dictionary is empty.
void rbdict_set_allocator(RbDict* d, RbAllocNode alloc, RbFreeNode free, void* context) {
    d->allocNode = alloc ? alloc : DefaultAlloc;
    d->freeNode = free ? free : DefaultFree;
    d->context = context;
}

void rbdict_allow_duplicates(RbDict* d) { d->duplicates = 1; }

// Does not look for an equal key or at the duplicates flag; where keys must be unique, call
// rbdict_find first. The key has to stay valid while the node is linked.
void rbdict_insert(RbDict* d, RbNode* node, const void* key) {
    RbNode* nil = Nil(d);
    RbNode* parent = nil;
    RbNode* at = Root(d);
    bool left = true;
    while (at != nil) {
        parent = at;
        left = d->compare(key, at->key) < 0;
        at = left ? at->left : at->right;
    }
    node->key = key;
    node->parent = parent;
    node->left = node->right = nil;
    node->colour = kRed;
    if (parent == nil)
        d->nil.left = node;
    else if (left)
        parent->left = node;
    else
        parent->right = node;
    ++d->count;
    RbNode* z = node;
    // A new red node can only break the rule against red under red. A red uncle lets recolouring
    // move the conflict two levels up; a black one ends it with one or two rotations. The loop
    // stops at the root because the sentinel above it is black.
    while (z->parent->colour == kRed) {
        RbNode* p = z->parent;
        RbNode* g = p->parent;
        if (p == g->left) {
            RbNode* uncle = g->right;
            if (uncle->colour == kRed) {
                p->colour = uncle->colour = kBlack;
                g->colour = kRed;
                z = g;
                continue;
            }
            // An inner grandchild is first turned into an outer one, so that the rotation at g
            // finishes the repair. p is read again because the rotation swapped the two.
            if (z == p->right) {
                z = p;
                RotateLeft(d, z);
                p = z->parent;
            }
            p->colour = kBlack;
            g->colour = kRed;
            RotateRight(d, g);
        } else {
            RbNode* uncle = g->left;
            if (uncle->colour == kRed) {
                p->colour = uncle->colour = kBlack;
                g->colour = kRed;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                RotateRight(d, z);
                p = z->parent;
            }
            p->colour = kBlack;
            g->colour = kRed;
            RotateLeft(d, g);
        }
    }
    // Recolouring may have carried red up to the root; blackening it adds one black node to every
    // path alike.
    Root(d)->colour = kBlack;
    d->nil.colour = kBlack;
}

int rbdict_alloc_insert(RbDict* d, const void* key, void* data) {
    RbNode* n = d->allocNode(d->context);
    if (!n) return 0;
    // An allocator may hand out raw memory. This must precede the insert, since it clears the
    // links and the key.
    rbnode_init(n, data);
    rbdict_insert(d, n, key);
    return 1;
}

RbNode* rbdict_find(const RbDict* d, const void* key) {
    RbNode* nil = Nil(d);
    RbNode* at = Root(d);
    RbNode* found = nullptr;
    while (at != nil) {
        const int c = d->compare(key, at->key);
        if (c < 0) {
            at = at->left;
        } else if (c > 0) {
            at = at->right;
        } else {
            if (!d->duplicates) return at;
            found = at; // an earlier equal key can only lie to the left
            at = at->left;
        }
    }
    return found;
}

RbNode* rbdict_first(const RbDict* d) {
    RbNode* nil = Nil(d);
    RbNode* n = Root(d);
    if (n == nil) return nullptr;
    while (n->left != nil) n = n->left;
    return n;
}

RbNode* rbdict_last(const RbDict* d) {
    RbNode* nil = Nil(d);
    RbNode* n = Root(d);
    if (n == nil) return nullptr;
    while (n->right != nil) n = n->right;
    return n;
}

RbNode* rbdict_next(const RbDict* d, const RbNode* node) {
    RbNode* nil = Nil(d);
    RbNode* n = const_cast<RbNode*>(node);
    if (n->right != nil) {
        n = n->right;
        while (n->left != nil) n = n->left;
        return n;
    }
    // Without a right subtree the successor is the first ancestor reached from its left side;
    // reaching the sentinel means node was the last.
    RbNode* p = n->parent;
    while (p != nil && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p == nil ? nullptr : p;
}

RbNode* rbdict_prev(const RbDict* d, const RbNode* node) {
    RbNode* nil = Nil(d);
    RbNode* n = const_cast<RbNode*>(node);
    if (n->left != nil) {
        n = n->left;
        while (n->right != nil) n = n->right;
        return n;
    }
    RbNode* p = n->parent;
    while (p != nil && n == p->left) {
        n = p;
        p = p->parent;
    }
    return p == nil ? nullptr : p;
}

// The compare routine, allocator and duplicates setting survive, so the emptied dictionary can be
// filled again.
void rbdict_free_nodes(RbDict* d) {
    FreeSubtree(d, Root(d));
    d->nil.left = d->nil.right = d->nil.parent = &d->nil;
    d->count = 0;
}

int rbdict_contains(const RbDict* d, const RbNode* node) {
    if (!node || !rbnode_is_linked(node) || node == &d->nil) return 0;
    const RbNode* n = node;
    // A node of another dictionary climbs to that one's sentinel, whose parent is itself, until
    // the step limit gives 0. A red-black tree of n nodes is at most 2*log2(n+1) deep, hence 2 *
    // 64 for a 64-bit count.
    for (uint64_t steps = 0; n->parent != &d->nil; ++steps) {
        if (!n->parent || steps > 2 * 64) return 0; // deeper than any tree of this size
        n = n->parent;
    }
    return n == Root(d) ? 1 : 0;
}

// Uses the default heap whatever allocator a dictionary has, so pair it with rbnode_free or a
// dictionary whose free routine deletes nodes.
RbNode* rbnode_create(void* data) {
    RbNode* n = DefaultAlloc(nullptr);
    if (n) rbnode_init(n, data);
    return n;
}

void rbnode_free(RbNode* node) { DefaultFree(node, nullptr); }

void rbnode_init(RbNode* node, void* data) {
    node->left = node->right = node->parent = nullptr;
    node->colour = kRed;
    node->key = nullptr;
    node->data = data;
}

} // namespace VORN::E2fs
