// Intrusive red-black tree: the nodes live in the caller's records. The caller
// walks the tree with its own order, links the new node (LinkNode) and asks
// the tree to rebalance (InsertFixup). Left holds what comes first.
#pragma once
#include <cstdint>

namespace VORN {

struct RbNode {
    // Parent's address with the colour in bit 0 (1 black, 0 red); bit 1 is
    // not part of the address. Pointing at the node itself: unlinked.
    uintptr_t parentColor;
    RbNode* right;
    RbNode* left;

    RbNode* Parent() const { return reinterpret_cast<RbNode*>(parentColor & ~uintptr_t(3)); }
    bool IsBlack() const { return parentColor & 1; }
    bool IsLinked() const { return Parent() != this; }
    void SetUnlinked() { parentColor = reinterpret_cast<uintptr_t>(this); }
};

class CRbTree {
public:
    RbNode* root = nullptr;

    // Makes node a red leaf under parent (null for the root) at *link.
    static void LinkNode(RbNode* node, RbNode* parent, RbNode** link) {
        node->parentColor = reinterpret_cast<uintptr_t>(parent);
        node->left = node->right = nullptr;
        *link = node;
    }
    // Recolours and rotates after LinkNode; the root ends black.
    static void InsertFixup(RbNode* node, RbNode** root);
    // Unlinks the node and rebalances; the node is left marked unlinked.
    static void Erase(RbNode* node, RbNode** root);
    static RbNode* First(RbNode* subtree); // null for an empty subtree
    static RbNode* Last(RbNode* subtree);
    // In-order neighbours; null past the ends and for an unlinked node.
    static RbNode* Next(const RbNode* node);
    static RbNode* Prev(const RbNode* node);
};

} // namespace VORN
