// Red-black tree rebalancing over nodes with parent pointers.
#include "fslib/rbtree.h"

namespace VORN {
namespace {

// The low bit of parentColor is set for black, the remaining bits hold the parent pointer, so
// nodes must sit at even addresses. A null child counts as black.
inline bool IsRed(const RbNode* n) { return n && !(n->parentColor & 1); }
inline void SetBlack(RbNode* n) { n->parentColor |= 1; }
inline void SetRed(RbNode* n) { n->parentColor &= ~uintptr_t(1); }
inline void SetParent(RbNode* n, RbNode* p) {
    n->parentColor = reinterpret_cast<uintptr_t>(p) | (n->parentColor & 1);
}
inline void CopyColour(RbNode* to, const RbNode* from) {
    to->parentColor = (to->parentColor & ~uintptr_t(1)) | (from->parentColor & 1);
}

// Puts v in u's place under u's parent.
void Replace(RbNode* u, RbNode* v, RbNode** root) {
    RbNode* p = u->Parent();
    if (!p) *root = v;
    else if (p->left == u) p->left = v;
    else p->right = v;
    // v may be null when a leaf is removed. It then has no parent link to follow, which is why
    // Erase tracks xParent separately.
    if (v) SetParent(v, p);
}

// x must have a right child. Replace has to run before x gets its new parent, because it reads x's
// old one to find the link to change.
void RotateLeft(RbNode* x, RbNode** root) {
    RbNode* y = x->right;
    x->right = y->left;
    if (y->left) SetParent(y->left, x);
    Replace(x, y, root);
    y->left = x;
    SetParent(x, y);
}

void RotateRight(RbNode* x, RbNode** root) {
    RbNode* y = x->left;
    x->left = y->right;
    if (y->right) SetParent(y->right, x);
    Replace(x, y, root);
    y->right = x;
    SetParent(x, y);
}

// Paths through x are one black node short of those through its sibling. parent is passed in
// because x may be null.
void EraseFixup(RbNode* x, RbNode* parent, RbNode** root) {
    while (x != *root && !IsRed(x)) {
        if (x == parent->left) {
            // The sibling cannot be null: its side holds at least one more black node than x's
            // side.
            RbNode* w = parent->right;
            // Rotating a red sibling up gives x a black sibling, which the cases below need.
            if (IsRed(w)) {
                SetBlack(w);
                SetRed(parent);
                RotateLeft(parent, root);
                w = parent->right;
            }
            if (!IsRed(w->left) && !IsRed(w->right)) {
                // Reddening w makes both sides equally short, so the shortage moves up to parent.
                // If parent is red, the loop ends and it is blackened below.
                SetRed(w);
                x = parent;
                parent = x->Parent();
            } else {
                // Only the child nearer to x is red; rotate it outwards so the final rotation
                // finds a red right child.
                if (!IsRed(w->right)) {
                    SetBlack(w->left);
                    SetRed(w);
                    RotateRight(w, root);
                    w = parent->right;
                }
                // w takes over parent's place and colour, and parent turns black on x's side,
                // supplying the missing black node. Setting x to the root ends the work.
                CopyColour(w, parent);
                SetBlack(parent);
                SetBlack(w->right);
                RotateLeft(parent, root);
                x = *root;
                break;
            }
        } else {
            RbNode* w = parent->left;
            if (IsRed(w)) {
                SetBlack(w);
                SetRed(parent);
                RotateRight(parent, root);
                w = parent->left;
            }
            if (!IsRed(w->left) && !IsRed(w->right)) {
                SetRed(w);
                x = parent;
                parent = x->Parent();
            } else {
                if (!IsRed(w->left)) {
                    SetBlack(w->right);
                    SetRed(w);
                    RotateLeft(w, root);
                    w = parent->left;
                }
                CopyColour(w, parent);
                SetBlack(parent);
                SetBlack(w->left);
                RotateRight(parent, root);
                x = *root;
                break;
            }
        }
    }
    // x is null once the last node has been erased.
    if (x) SetBlack(x);
}

} // namespace

// Expects n to be already linked in as a red leaf, so the one rule that can be broken is a red
// node under a red parent.
void CRbTree::InsertFixup(RbNode* n, RbNode** root) {
    RbNode* p;
    while ((p = n->Parent()) && IsRed(p)) {
        RbNode* g = p->Parent(); // a red parent is never the root
        if (p == g->left) {
            RbNode* u = g->right;
            // With a red uncle, recolouring is enough here, but g is now red and may clash with
            // its own parent, so the check moves up to it.
            if (IsRed(u)) {
                SetBlack(p);
                SetBlack(u);
                SetRed(g);
                n = g;
                continue;
            }
            // n is an inner grandchild; rotating p turns it into the outer case that a single
            // rotation of g can settle.
            if (n == p->right) {
                RotateLeft(p, root);
                n = p;
                p = n->Parent();
            }
            SetBlack(p);
            SetRed(g);
            RotateRight(g, root);
        } else {
            RbNode* u = g->left;
            if (IsRed(u)) {
                SetBlack(p);
                SetBlack(u);
                SetRed(g);
                n = g;
                continue;
            }
            if (n == p->left) {
                RotateRight(p, root);
                n = p;
                p = n->Parent();
            }
            SetBlack(p);
            SetRed(g);
            RotateLeft(g, root);
        }
    }
    // Covers both a first node inserted as root and a root reddened as g above.
    SetBlack(*root);
}

void CRbTree::Erase(RbNode* z, RbNode** root) {
    // Taking out a red node leaves black counts intact, so only a black one calls for EraseFixup.
    bool removedBlack = z->IsBlack();
    RbNode* x;
    RbNode* xParent;
    if (!z->left) {
        x = z->right;
        xParent = z->Parent();
        Replace(z, z->right, root);
    } else if (!z->right) {
        x = z->left;
        xParent = z->Parent();
        Replace(z, z->left, root);
    } else {
        // With two children, the in-order successor y takes z's place; it has no left child.
        // Erasing 5 with children 3 and 8, where 8 has left child 6, moves 6 up and sets xParent
        // to 8.
        RbNode* y = First(z->right);
        removedBlack = y->IsBlack();
        x = y->right;
        if (y->Parent() == z) {
            // y keeps its right subtree as it moves up, so x stays below y itself.
            xParent = y;
        } else {
            xParent = y->Parent();
            Replace(y, y->right, root);
            y->right = z->right;
            SetParent(y->right, y);
        }
        Replace(z, y, root);
        y->left = z->left;
        SetParent(y->left, y);
        // With z's colour on y, the place z held is unchanged, and any missing black node is where
        // y used to be.
        CopyColour(y, z);
    }
    if (removedBlack) EraseFixup(x, xParent, root);
    // Next and Prev return null for an unlinked node, so a loop that erases must fetch its
    // neighbour first.
    z->SetUnlinked();
}

RbNode* CRbTree::First(RbNode* n) {
    if (!n) return nullptr;
    while (n->left) n = n->left;
    return n;
}

RbNode* CRbTree::Last(RbNode* n) {
    if (!n) return nullptr;
    while (n->right) n = n->right;
    return n;
}

RbNode* CRbTree::Next(const RbNode* n) {
    if (!n->IsLinked()) return nullptr;
    if (n->right) return First(n->right);
    RbNode* p = n->Parent();
    // Climb while coming from the right; the first ancestor reached from its left side is the
    // successor. Null means n was the last node.
    while (p && n == p->right) {
        n = p;
        p = p->Parent();
    }
    return p;
}

RbNode* CRbTree::Prev(const RbNode* n) {
    if (!n->IsLinked()) return nullptr;
    // The predecessor is the rightmost node on the left, or else the first ancestor reached from
    // its right side.
    if (n->left) return Last(n->left);
    RbNode* p = n->Parent();
    while (p && n == p->left) {
        n = p;
        p = p->Parent();
    }
    return p;
}

} // namespace VORN
