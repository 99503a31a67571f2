#include "cachemanager/avltree.h"
#include "cachemanager/cachemanager.h"

namespace cachemgm {

void CAvlTree::Update(Node* n) {
    const uint8_t l = Height(n->left), r = Height(n->right);
    n->height = static_cast<uint8_t>((l > r ? l : r) + 1);
}

CAvlTree::Node* CAvlTree::RotateRight(Node* n) {
    Node* l = n->left;
    n->left = l->right;
    l->right = n;
    Update(n);
    Update(l);
    return l;
}

CAvlTree::Node* CAvlTree::RotateLeft(Node* n) {
    Node* r = n->right;
    n->right = r->left;
    r->left = n;
    Update(n);
    Update(r);
    return r;
}

CAvlTree::Node* CAvlTree::Balance(Node* n) {
    Update(n);
    const int diff = int(Height(n->left)) - int(Height(n->right));
    if (diff == 2) {
        if (Height(n->left->right) > Height(n->left->left)) n->left = RotateLeft(n->left);
        return RotateRight(n);
    }
    if (diff == -2) {
        if (Height(n->right->left) > Height(n->right->right)) n->right = RotateRight(n->right);
        return RotateLeft(n);
    }
    return n;
}

CAvlTree::Node* CAvlTree::InsertAt(Node* n, Node* fresh, bool* inserted) {
    if (!n) {
        *inserted = true;
        return fresh;
    }
    const uint64_t key = fresh->block->key;
    if (key == n->block->key) return n;
    if (key < n->block->key)
        n->left = InsertAt(n->left, fresh, inserted);
    else
        n->right = InsertAt(n->right, fresh, inserted);
    return *inserted ? Balance(n) : n;
}

api::status_t CAvlTree::Insert(CDiskBlock* block, bool* inserted) {
    *inserted = false;
    Node* fresh = m_spare;
    m_spare = nullptr;
    if (!fresh) {
        fresh = static_cast<Node*>(m_mm->Alloc(sizeof(Node), 0));
        if (!fresh) return api::ERR_NOMEMORY;
    }
    fresh->left = fresh->right = nullptr;
    fresh->height = 1;
    fresh->block = block;
    m_root = InsertAt(m_root, fresh, inserted);
    if (*inserted)
        ++inserts;
    else
        FreeNode(fresh);
    return api::OK;
}

CAvlTree::Node* CAvlTree::RemoveMin(Node* n, Node** min) {
    if (!n->left) {
        *min = n;
        return n->right;
    }
    n->left = RemoveMin(n->left, min);
    return Balance(n);
}

CAvlTree::Node* CAvlTree::RemoveAt(Node* n, uint64_t key, Node** removed) {
    if (!n) return nullptr;
    if (key < n->block->key) {
        n->left = RemoveAt(n->left, key, removed);
    } else if (key > n->block->key) {
        n->right = RemoveAt(n->right, key, removed);
    } else {
        *removed = n;
        if (!n->right) return n->left;
        // The smallest node of the right subtree takes the removed node's place.
        Node* min = nullptr;
        Node* right = RemoveMin(n->right, &min);
        min->left = n->left;
        min->right = right;
        return Balance(min);
    }
    return *removed ? Balance(n) : n;
}

CDiskBlock* CAvlTree::Remove(uint64_t key) {
    Node* removed = nullptr;
    m_root = RemoveAt(m_root, key, &removed);
    if (!removed) return nullptr;
    ++removes;
    CDiskBlock* block = removed->block;
    FreeNode(removed);
    return block;
}

CDiskBlock* CAvlTree::Find(uint64_t key) {
    ++lookups;
    for (Node* n = m_root; n;) {
        if (key == n->block->key) return n->block;
        n = key < n->block->key ? n->left : n->right;
    }
    return nullptr;
}

CDiskBlock* CAvlTree::Successor(uint64_t key) {
    ++enums;
    CDiskBlock* best = nullptr;
    for (Node* n = m_root; n;) {
        if (n->block->key > key) {
            best = n->block;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

CDiskBlock* CAvlTree::Leftmost() {
    ++enums;
    Node* n = m_root;
    if (!n) return nullptr;
    while (n->left) n = n->left;
    return n->block;
}

void CAvlTree::FreeNode(Node* n) {
    // Keep one node for the next insertion; a previous spare goes.
    if (m_spare) m_mm->Free(m_spare);
    m_spare = n;
}

void CAvlTree::FreeSubtree(Node* n) {
    if (!n) return;
    FreeSubtree(n->left);
    FreeSubtree(n->right);
    m_mm->Free(n);
}

void CAvlTree::RemoveAll() {
    FreeSubtree(m_root);
    m_root = nullptr;
    if (m_spare) m_mm->Free(m_spare);
    m_spare = nullptr;
}

} // namespace cachemgm
