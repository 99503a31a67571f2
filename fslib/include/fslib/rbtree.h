// Intrusive red-black tree: the nodes live in the caller's records. The caller
// walks the tree with its own order, links the new node (LinkNode) and asks
// the tree to rebalance (InsertFixup). Left holds what comes first.
// The node layout and the balancing are the SDK's own tree.
#pragma once
#include <cstdint>
#include "api/rbtree.h"

namespace VORN {

using RbNode = api::RbNode;

class CRbTree {
public:
    RbNode* root = nullptr;

    static RbNode* Parent(const RbNode* n) { return api::RbParent(n); }
    static bool IsBlack(const RbNode* n) { return api::RbIsBlack(n); }
    static bool IsLinked(const RbNode* n) { return api::RbParent(n) != n; }
    static void SetUnlinked(RbNode* n) { api::RbMarkUnlinked(n); }

    // Makes node a red leaf under parent (null for the root) at *link.
    static void LinkNode(RbNode* node, RbNode* parent, RbNode** link) { api::RbLink(node, parent, link); }
    // Recolours and rotates after LinkNode; the root ends black.
    static void InsertFixup(RbNode* node, RbNode** root) { api::RbInsertFixup(node, root); }
    // Unlinks the node and rebalances; the node is left marked unlinked.
    static void Erase(RbNode* node, RbNode** root) {
        api::RbErase(node, root);
        api::RbMarkUnlinked(node);
    }
    static RbNode* First(RbNode* subtree) { return api::RbFirst(subtree); } // null for an empty subtree
    static RbNode* Last(RbNode* subtree) { return api::RbLast(subtree); }
    // In-order neighbours; null past the ends and for an unlinked node.
    static RbNode* Next(const RbNode* node) { return api::RbNext(node); }
    static RbNode* Prev(const RbNode* node) { return api::RbPrev(node); }
};

} // namespace VORN
