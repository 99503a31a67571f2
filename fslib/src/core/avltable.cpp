// AVL table: classic insertion and deletion with single and double rotations.
#include "fslib/avltable.h"

namespace VORN {
namespace {

// The header is the one node that is its own parent, which is how upward walks know they have left
// the root.
inline bool IsHeader(const AvlNode* n) { return n->parent == n; }

// Points p's link that held from at to (the header's root is its right link).
inline void ReplaceChild(AvlNode* p, AvlNode* from, AvlNode* to) {
    if (p->left == from) p->left = to;
    else p->right = to;
}

// Moves links only and leaves both balances to Rebalance. a must have a right child.
void RotateLeft(AvlNode* a) {
    AvlNode* b = a->right;
    a->right = b->left;
    if (b->left) b->left->parent = a;
    b->parent = a->parent;
    // Must run while a->parent still names the old parent, so before a is hung below b.
    ReplaceChild(a->parent, a, b);
    b->left = a;
    a->parent = b;
}

void RotateRight(AvlNode* a) {
    AvlNode* b = a->left;
    a->left = b->right;
    if (b->right) b->right->parent = a;
    b->parent = a->parent;
    ReplaceChild(a->parent, a, b);
    b->right = a;
    a->parent = b;
}

// Repairs a node whose balance reached +-2. Answers the subtree's new root;
// *shorter tells whether the subtree lost height through the rotation.
AvlNode* Rebalance(AvlNode* a, bool* shorter) {
    if (a->balance > 0) {
        AvlNode* b = a->right;
        if (b->balance >= 0) {
            RotateLeft(a);
            // An even child occurs only after a deletion. The rotation then leaves the subtree as
            // tall as before, so the caller can stop climbing.
            if (b->balance == 0) {
                a->balance = 1;
                b->balance = -1;
                *shorter = false;
            } else {
                a->balance = 0;
                b->balance = 0;
                *shorter = true;
            }
            return b;
        }
        // The inner grandchild is the taller one, so a single rotation would only move the excess
        // to the other side. c is lifted twice and ends up above both a and b.
        AvlNode* c = b->left;
        RotateRight(b);
        RotateLeft(a);
        // a takes over c's left subtree and b its right one. If c leaned right (1), a receives the
        // shorter part and becomes -1, while b becomes 0.
        a->balance = c->balance == 1 ? -1 : 0;
        b->balance = c->balance == -1 ? 1 : 0;
        c->balance = 0;
        *shorter = true;
        return c;
    }
    AvlNode* b = a->left;
    if (b->balance <= 0) {
        RotateRight(a);
        if (b->balance == 0) {
            a->balance = -1;
            b->balance = 1;
            *shorter = false;
        } else {
            a->balance = 0;
            b->balance = 0;
            *shorter = true;
        }
        return b;
    }
    AvlNode* c = b->right;
    RotateLeft(b);
    RotateRight(a);
    // Mirrored: here a takes c's right subtree and b its left one.
    a->balance = c->balance == -1 ? 1 : 0;
    b->balance = c->balance == 1 ? -1 : 0;
    c->balance = 0;
    *shorter = true;
    return c;
}

// Exchanges the places (links, parent and balance) of a and its descendant b.
void SwapPlaces(AvlNode* a, AvlNode* b) {
    AvlNode* ap = a->parent;
    AvlNode* al = a->left;
    AvlNode* ar = a->right;
    AvlNode* bp = b->parent;
    AvlNode* bl = b->left;
    AvlNode* br = b->right;
    const int32_t bal = a->balance;
    a->balance = b->balance;
    b->balance = bal;

    ReplaceChild(ap, a, b);
    b->parent = ap;
    // When b is a direct child of a, the general exchange would make b its own child, so a is hung
    // below b on the side b came from.
    if (bp == a) {
        if (al == b) {
            b->left = a;
            b->right = ar;
            if (ar) ar->parent = b;
        } else {
            b->right = a;
            b->left = al;
            if (al) al->parent = b;
        }
        a->parent = b;
    } else {
        b->left = al;
        b->right = ar;
        if (al) al->parent = b;
        if (ar) ar->parent = b;
        ReplaceChild(bp, b, a);
        a->parent = bp;
    }
    a->left = bl;
    a->right = br;
    if (bl) bl->parent = a;
    if (br) br->parent = a;
}

} // namespace

// Zero is the answer that accepts an element. Enumerate uses this when it is given no match
// function.
uint32_t MatchAll(void*, void*, const void*) { return 0; }

// Must run before any other use. The header points to itself, so an initialised table cannot be
// copied or moved to another address.
void CAvlTable::Init() {
    header.parent = &header; // the header is the table's first member
    header.left = header.right = nullptr;
    header.balance = 0;
    elementCount = deleteCount = depth = 0;
}

// Answers the matching node or, on a miss, the node under which the key would hang and on which
// side. Insert takes both values as they are.
uint32_t CAvlTable::Lookup(const AvlCallbacks* cb, const void* key, void* context, AvlNode** out) {
    AvlNode* n = header.right;
    if (!n) {
        *out = nullptr;
        return AVL_EMPTY;
    }
    for (;;) {
        const int32_t r = cb->compare(context, n->Element(), key);
        // Only exactly -1 and 1 steer the descent. Any other result of compare, such as -2, counts
        // as a match.
        if (r == -1) {
            if (!n->left) {
                *out = n;
                return AVL_LEFT_CHILD;
            }
            n = n->left;
        } else if (r == 1) {
            if (!n->right) {
                *out = n;
                return AVL_RIGHT_CHILD;
            }
            n = n->right;
        } else {
            *out = n;
            return AVL_FOUND;
        }
    }
}

// at and result come from a Lookup of the same key with no change to the table in between. An
// existing element is returned with *isNew false, and null means nothing was inserted.
void* CAvlTable::Insert(const AvlCallbacks* cb, void* element, uint32_t elementBytes, bool* isNew, AvlNode* at,
                        uint32_t result) {
    *isNew = false;
    if (result == AVL_FOUND) return at->Element();
    // A search result that does not fit the table (stale, or of another table) links nothing.
    if ((result == AVL_EMPTY) != (header.right == nullptr) || result > AVL_RIGHT_CHILD ||
        (result != AVL_EMPTY && (!at || (result == AVL_LEFT_CHILD ? at->left : at->right))))
        return nullptr;
    // One block is asked for that holds the links and the element. The counters and links change
    // only after it has been obtained.
    AvlNode* n = cb->node(sizeof(AvlNode) + elementBytes, element);
    if (!n) return nullptr;
    n->left = n->right = nullptr;
    n->balance = 0;
    ++elementCount;
    if (result == AVL_EMPTY) {
        header.right = n;
        n->parent = &header;
        depth = 1;
        *isNew = true;
        return n->Element();
    }
    n->parent = at;
    if (result == AVL_LEFT_CHILD) at->left = n;
    else at->right = n;

    // Walk up while the subtree grew.
    AvlNode* child = n;
    AvlNode* p = at;
    // The header's balance serves as a flag during the walk: it stays 1 only if the growth reaches
    // the root.
    header.balance = 1;
    while (!IsHeader(p)) {
        p->balance += (child == p->left) ? -1 : 1;
        // The new node filled the shorter side, so this subtree is no taller and nothing above it
        // changes.
        if (p->balance == 0) {
            header.balance = 0;
            break;
        }
        if (p->balance == 2 || p->balance == -2) {
            bool shorter;
            Rebalance(p, &shorter);
            header.balance = 0; // an insertion rotation restores the old height
            break;
        }
        child = p;
        p = p->parent;
    }
    // Inserting 1, 2, 3 gives depth 1, then 2. The third insertion rotates 2 to the top, clears
    // the flag and leaves depth at 2.
    if (header.balance) ++depth;
    header.balance = 0;
    *isNew = true;
    return n->Element();
}

// Unlinks the node without freeing it, so its memory remains the caller's. The raised deleteCount
// tells Enumerate that saved restart nodes may be gone.
void CAvlTable::Delete(AvlNode* n) {
    ++deleteCount;
    if (n->left && n->right) {
        AvlNode* m;
        // The in-order neighbour is taken from the taller side, which makes a rotation less
        // likely. After the swap n has at most one child.
        if (n->balance < 0) {
            m = n->left;
            while (m->right) m = m->right;
        } else {
            m = n->right;
            while (m->left) m = m->left;
        }
        SwapPlaces(n, m);
    }
    AvlNode* p = n->parent;
    AvlNode* c = n->left ? n->left : n->right;
    // Must be noted before n is unlinked, since afterwards the parent no longer shows which side
    // lost height.
    bool fromLeft = p->left == n;
    ReplaceChild(p, n, c);
    if (c) c->parent = p;

    header.balance = 1; // height lost so far
    while (!IsHeader(p)) {
        p->balance += fromLeft ? 1 : -1;
        // The node was even before, so its other side still holds the height and the climb ends.
        if (p->balance == 1 || p->balance == -1) {
            header.balance = 0;
            break;
        }
        if (p->balance == 2 || p->balance == -2) {
            bool shorter;
            // The climb must go on from the new subtree root, because the old p now lies below it.
            p = Rebalance(p, &shorter);
            if (!shorter) {
                header.balance = 0;
                break;
            }
        }
        AvlNode* child = p;
        p = p->parent;
        fromLeft = p->left == child;
    }
    // Deleting 1 from 1, 2, 3 only tips the root and keeps depth 2. Deleting 3 next evens the
    // root, the flag survives and depth becomes 1.
    if (header.balance && depth) --depth;
    header.balance = 0;
    --elementCount;
    n->parent = n->left = n->right = nullptr;
}

uint32_t CAvlTable::GetEdge(bool first, AvlNode** out) {
    AvlNode* n = header.right;
    if (!n) {
        *out = nullptr;
        return 0;
    }
    if (first)
        while (n->left) n = n->left;
    else
        while (n->right) n = n->right;
    *out = n;
    return 1;
}

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side. Arriving at the header means n was the last.
AvlNode* CAvlTable::Next(AvlNode* n) {
    if (n->right) {
        n = n->right;
        while (n->left) n = n->left;
        return n;
    }
    AvlNode* p = n->parent;
    while (!IsHeader(p) && n == p->right) {
        n = p;
        p = p->parent;
    }
    return IsHeader(p) ? nullptr : p;
}

AvlNode* CAvlTable::Prev(AvlNode* n) {
    if (n->left) {
        n = n->left;
        while (n->right) n = n->right;
        return n;
    }
    AvlNode* p = n->parent;
    while (!IsHeader(p) && n == p->left) {
        n = p;
        p = p->parent;
    }
    return IsHeader(p) ? nullptr : p;
}

// Returns one element per call. The caller keeps restart and delCount between calls, and key gives
// the place to resume when the saved node can no longer be used.
void* CAvlTable::Enumerate(const AvlCallbacks* cb, const void* key, AvlMatchFn match, void* matchData,
                           bool ascending, bool next, AvlNode** restart, uint32_t* delCount, void* context) {
    if (!header.right) {
        *restart = nullptr;
        return nullptr;
    }
    auto step = [ascending](AvlNode* n) { return ascending ? Next(n) : Prev(n); };
    AvlNode* n;
    // Insertions do not move nodes, so the saved pointer holds until a deletion changes
    // deleteCount.
    if (elementCount && *delCount == deleteCount && *restart) {
        n = *restart;
        if (next) n = step(n);
    } else {
        const uint32_t r = Lookup(cb, key, context, &n);
        if (r == AVL_FOUND) {
            if (next) n = step(n);
        } else if (ascending && r == AVL_RIGHT_CHILD) {
            n = Next(n);
        } else if (!ascending && r == AVL_LEFT_CHILD) {
            n = Prev(n);
        }
    }
    if (!match) match = &MatchAll;
    for (; n; n = step(n)) {
        const uint32_t m = match(n->Element(), matchData, key);
        if (m == AVL_MATCH_SKIP) continue;
        *restart = n;
        *delCount = deleteCount;
        // A result other than zero or AVL_MATCH_SKIP ends the call with null, but the place is
        // already saved in restart.
        return m == 0 ? n->Element() : nullptr;
    }
    // Running off the end leaves restart and delCount as they were.
    return nullptr;
}

} // namespace VORN
