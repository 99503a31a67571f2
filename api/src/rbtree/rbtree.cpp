/*
 * Keeps a red-black tree balanced; nothing here allocates nodes or compares keys. A node's parent
 * pointer and colour share parentColor, where a set low bit means black. RbInsertFixup takes a red
 * node already hung under its parent and repairs red pairs upwards, while RbErase unlinks a node
 * and calls Rebalance when a path has lost a black one. Both change the top through ReplaceChild,
 * which updates *root. The ordered walks need no stack, because they climb by the parent links.
 */
#include "api/rbtree.h"

namespace api {

namespace {

// Keeps n's colour bit. Nodes must sit at even addresses, or the pointer itself would change the
// colour.
inline void SetParent(RbNode* n, RbNode* p) {
    n->parentColor = reinterpret_cast<uintptr_t>(p) | (n->parentColor & 1);
}
inline void SetBlack(RbNode* n) { n->parentColor |= 1; }
inline void SetRed(RbNode* n) { n->parentColor &= ~uintptr_t(1); }
// An empty child counts as black, so a missing uncle or nephew needs no check of its own.
inline bool IsRed(const RbNode* n) { return n && !(n->parentColor & 1); }

// Puts `to` where `from` hangs under parent (or at the root).
inline void ReplaceChild(RbNode* from, RbNode* to, RbNode* parent, RbNode** root) {
    if (!parent) *root = to;
    else if (parent->left == from) parent->left = to;
    else parent->right = to;
}

// x's right child takes x's place; x becomes its left child.
void RotateLeft(RbNode* x, RbNode** root) {
    // x->right must not be null. Colours stay with their nodes, so callers recolour afterwards.
    RbNode* y = x->right;
    RbNode* parent = RbParent(x);
    x->right = y->left;
    if (y->left) SetParent(y->left, x);
    SetParent(y, parent);
    ReplaceChild(x, y, parent, root);
    y->left = x;
    SetParent(x, y);
}

void RotateRight(RbNode* x, RbNode** root) {
    RbNode* y = x->left;
    RbNode* parent = RbParent(x);
    x->left = y->right;
    if (y->right) SetParent(y->right, x);
    SetParent(y, parent);
    ReplaceChild(x, y, parent, root);
    y->right = x;
    SetParent(x, y);
}

// The place x (possibly empty) under p lacks one black node.
void Rebalance(RbNode* x, RbNode* p, RbNode** root) {
    // The sibling w is never null: its side still holds the black node that x's side lost. That
    // also makes x == p->left unambiguous when x is null.
    while (p) {
        if (x == p->left) {
            RbNode* w = p->right;
            // Lifting a red sibling above p cures nothing yet, but gives x a black sibling and a
            // red parent, so the steps below finish without climbing.
            if (IsRed(w)) {
                RotateLeft(p, root);
                SetBlack(w);
                SetRed(p);
                w = p->right;
            }
            // Reddening w makes both sides of p equally short. A red p turned black makes up for
            // it; a black p passes the shortage to its parent.
            if (!IsRed(w->left) && !IsRed(w->right)) {
                SetRed(w);
                if (IsRed(p)) {
                    SetBlack(p);
                    return;
                }
                x = p;
                p = RbParent(x);
                continue;
            }
            // Only the near child is red: it is turned to the outside, since the last rotation
            // needs a red far child to blacken.
            if (!IsRed(w->right)) {
                RbNode* near = w->left;
                RotateRight(w, root);
                SetBlack(near);
                SetRed(w);
                w = near;
            }
            RotateLeft(p, root);
            // w takes p's old colour, so nothing changes for the nodes above; p, now black, fills
            // the shortage on x's side.
            w->parentColor = (w->parentColor & ~uintptr_t(1)) | (p->parentColor & 1);
            SetBlack(p);
            SetBlack(w->right);
            return;
        } else {
            RbNode* w = p->left;
            if (IsRed(w)) {
                RotateRight(p, root);
                SetBlack(w);
                SetRed(p);
                w = p->left;
            }
            if (!IsRed(w->left) && !IsRed(w->right)) {
                SetRed(w);
                if (IsRed(p)) {
                    SetBlack(p);
                    return;
                }
                x = p;
                p = RbParent(x);
                continue;
            }
            if (!IsRed(w->left)) {
                RbNode* near = w->right;
                RotateLeft(w, root);
                SetBlack(near);
                SetRed(w);
                w = near;
            }
            RotateRight(p, root);
            w->parentColor = (w->parentColor & ~uintptr_t(1)) | (p->parentColor & 1);
            SetBlack(p);
            SetBlack(w->left);
            return;
        }
    }
}

} // namespace

void RbInsertFixup(RbNode* x, RbNode** root) {
    RbNode* p;
    while ((p = RbParent(x)) != nullptr) {
        if (!IsRed(p)) return;
        RbNode* g = RbParent(p);
        if (!g) {
            SetBlack(p); // a red root
            return;
        }
        if (p == g->left) {
            RbNode* u = g->right;
            // g's black moves down to p and u, so path counts stay equal. Only g, now red, may
            // clash with its own parent.
            if (IsRed(u)) {
                SetBlack(p);
                SetBlack(u);
                SetRed(g);
                x = g;
                continue;
            }
            // An inner grandchild is turned outward first, or rotating g would just move the red
            // pair across. x is then the upper of the two.
            if (x == p->right) {
                RotateLeft(p, root);
                p = x;
            }
            RotateRight(g, root);
            SetBlack(p);
            SetRed(g);
            return;
        } else {
            RbNode* u = g->left;
            if (IsRed(u)) {
                SetBlack(p);
                SetBlack(u);
                SetRed(g);
                x = g;
                continue;
            }
            if (x == p->left) {
                RotateRight(p, root);
                p = x;
            }
            RotateLeft(g, root);
            SetBlack(p);
            SetRed(g);
            return;
        }
    }
    SetBlack(x);
}

void RbErase(RbNode* z, RbNode** root) {
    RbNode* parent = RbParent(z);
    if (!z->left || !z->right) {
        RbNode* child = z->left ? z->left : z->right;
        ReplaceChild(z, child, parent, root);
        if (child) {
            // In a valid tree a lone child is red and z black, so taking over z's parent and
            // colour restores the count.
            child->parentColor = z->parentColor;
            return;
        }
        if (!IsRed(z) && parent) Rebalance(nullptr, parent, root);
        return;
    }
    // Two children: the successor takes z's place.
    RbNode* s = z->right;
    RbNode* sParent;
    RbNode* sChild;
    if (!s->left) {
        // s keeps its right subtree here, so the place it vacates lies under s itself, not under
        // z.
        sParent = s;
        sChild = s->right;
    } else {
        while (s->left) s = s->left;
        sParent = RbParent(s);
        sChild = s->right;
        sParent->left = sChild;
        s->right = z->right;
        SetParent(z->right, s);
    }
    // Read before s takes z's colour: the shortage depends on the colour that left the successor's
    // old place.
    const bool sBlack = !IsRed(s);
    s->left = z->left;
    SetParent(z->left, s);
    ReplaceChild(z, s, parent, root);
    s->parentColor = z->parentColor;
    if (sChild) {
        sChild->parentColor = reinterpret_cast<uintptr_t>(sParent) | 1;
        return;
    }
    if (sBlack) Rebalance(nullptr, sParent, root);
}

RbNode* RbFirst(RbNode* root) {
    if (!root) return nullptr;
    while (root->left) root = root->left;
    return root;
}

RbNode* RbLast(RbNode* root) {
    if (!root) return nullptr;
    while (root->right) root = root->right;
    return root;
}

RbNode* RbNext(const RbNode* x) {
    // A node that is its own parent counts as being in no tree. RbErase does not set this mark; it
    // leaves z's fields as they were.
    if (x->parentColor == reinterpret_cast<uintptr_t>(x)) return nullptr;
    if (x->right) return RbFirst(x->right);
    // Ancestors reached from their right side come before x; the first one reached from its left
    // is next, and null follows the last node.
    RbNode* p;
    while ((p = RbParent(x)) && x == p->right) x = p;
    return p;
}

RbNode* RbPrev(const RbNode* x) {
    if (x->parentColor == reinterpret_cast<uintptr_t>(x)) return nullptr;
    if (x->left) return RbLast(x->left);
    RbNode* p;
    while ((p = RbParent(x)) && x == p->left) x = p;
    return p;
}

} // namespace api
