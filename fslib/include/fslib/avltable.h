// Balanced (AVL) table of variable-size elements, intrusive: each element sits
// right behind its node header, which the caller's node routine supplies.
// Takes no locks and allocates nothing itself.
#pragma once
#include <cstdint>

namespace VORN {

struct AvlNode {
    AvlNode* parent;
    AvlNode* left;
    AvlNode* right;
    int32_t balance; // -1 left side higher, 0 even, 1 right side higher
    // the element's bytes follow the header
    void* Element() { return this + 1; }
};

// Look-up results.
inline constexpr uint32_t AVL_EMPTY = 0;      // table empty
inline constexpr uint32_t AVL_FOUND = 1;      // node is the match
inline constexpr uint32_t AVL_LEFT_CHILD = 2; // key belongs as the node's left child
inline constexpr uint32_t AVL_RIGHT_CHILD = 3;

// Match routine answer that passes over an element during Enumerate.
inline constexpr uint32_t AVL_MATCH_SKIP = 0xC0000272;

struct AvlCallbacks {
    // -1 when the key sorts before the element, 1 after it, anything else: equal.
    int32_t (*compare)(void* context, const void* element, const void* key);
    // The node to hold the element: nodeBytes is the header plus the element
    // size given to Insert. A new allocation with the element copied in, or
    // the header already in front of the element in the caller's record; null
    // when none can be had.
    AvlNode* (*node)(uint64_t nodeBytes, void* element);
};

// 0 match, AVL_MATCH_SKIP pass over, anything else stop.
using AvlMatchFn = uint32_t (*)(void* element, void* matchData, const void* key);
uint32_t MatchAll(void* element, void* matchData, const void* key); // always 0

class CAvlTable {
public:
    // Header: its parent points at the table itself, its right link is the
    // root, its balance flags a height change while rebalancing.
    AvlNode header;
    uint32_t elementCount;
    uint32_t deleteCount; // raised by every deletion; stale restart positions show by it
    uint32_t depth;       // height of the tree

    void Init();
    uint32_t Lookup(const AvlCallbacks* cb, const void* key, void* context, AvlNode** node);
    // Pass the node and result of Lookup. Answers the element now in the table
    // (*isNew tells whether it was added), or null when the node routine gave none.
    void* Insert(const AvlCallbacks* cb, void* element, uint32_t elementBytes, bool* isNew, AvlNode* node,
                 uint32_t searchResult);
    // Unlinks the node; the caller frees it.
    void Delete(AvlNode* node);
    // Leftmost (first) or rightmost node: 1, or 0 with null for an empty table.
    uint32_t GetEdge(bool first, AvlNode** node);
    static AvlNode* Next(AvlNode* node);
    static AvlNode* Prev(AvlNode* node);
    // Directory-style walk that survives deletions: resumes from *restart when
    // *deleteCount still equals the table's, else from the key. Answers the
    // element the match routine accepted, or null.
    void* Enumerate(const AvlCallbacks* cb, const void* key, AvlMatchFn match, void* matchData, bool ascending,
                    bool next, AvlNode** restart, uint32_t* deleteCount, void* context);

    AvlNode* Root() const { return header.right; }
};

} // namespace VORN
