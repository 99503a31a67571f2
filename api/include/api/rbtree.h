// Intrusive red-black tree: the user embeds an RbNode in its records, finds
// the place with its own comparison, links the node and calls RbInsertFixup.
// The tree never compares, allocates or frees. A tree is a pointer to its
// root node (null when empty).
#pragma once
#include <cstdint>

namespace api {

struct RbNode {
    // Parent address with the colour in bit 0 (1 black, 0 red); bit 1 is 0.
    // The root's word is 0 or 1. A word equal to the node's own address
    // marks a node that is in no tree.
    uintptr_t parentColor;
    RbNode* right;
    RbNode* left;
};

inline RbNode* RbParent(const RbNode* n) { return reinterpret_cast<RbNode*>(n->parentColor & ~uintptr_t(3)); }
inline bool RbIsBlack(const RbNode* n) { return n->parentColor & 1; }

// Links node as a red leaf under parent (null for the root) at *link (the
// parent's left or right field, or the root pointer).
inline void RbLink(RbNode* node, RbNode* parent, RbNode** link) {
    node->parentColor = reinterpret_cast<uintptr_t>(parent);
    node->left = nullptr;
    node->right = nullptr;
    *link = node;
}

// Marks a node as being in no tree.
inline void RbMarkUnlinked(RbNode* node) { node->parentColor = reinterpret_cast<uintptr_t>(node); }

// Restores the rules after node was linked.
void RbInsertFixup(RbNode* node, RbNode** root);
// Unlinks node and restores the rules; its memory stays the caller's.
void RbErase(RbNode* node, RbNode** root);
RbNode* RbFirst(RbNode* root);
RbNode* RbLast(RbNode* root);
// In-order neighbours; null past either end and for an unlinked node.
RbNode* RbNext(const RbNode* node);
RbNode* RbPrev(const RbNode* node);

} // namespace api
