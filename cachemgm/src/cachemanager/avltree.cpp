/*
 * Keeps the cache's blocks findable by key in two structures over the same nodes: an AVL tree for
 * ordered walks and a hash table for exact lookups. Insert and Remove must change both together,
 * or Find and Successor would disagree. Nodes come from chunks and circulate through a spare slot
 * and a free list; their memory goes back only in RemoveAll.
 */
#include "cachemanager/avltree.h"
#include <bit>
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
    // n is now the child, so its height must be renewed before l's, which is computed from it.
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
        // If the inner grandchild is the taller one, a single rotation would only move the
        // imbalance to the other side, so the child is rotated first. Equal heights, possible
        // after a removal, need just the single rotation.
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
    const uint64_t key = fresh->key;
    if (key == n->key) return n;
    if (key < n->key)
        n->left = InsertAt(n->left, fresh, inserted);
    else
        n->right = InsertAt(n->right, fresh, inserted);
    // A duplicate key leaves the heights alone, so there is nothing to rebalance on the way up.
    return *inserted ? Balance(n) : n;
}

api::status_t CAvlTree::Insert(CDiskBlock* block, bool* inserted) {
    *inserted = false;
    Node* fresh = m_spare;
    m_spare = nullptr;
    if (!fresh) {
        fresh = TakeNode();
        if (!fresh) return api::ERR_NOMEMORY;
    }
    fresh->left = fresh->right = nullptr;
    fresh->height = 1;
    fresh->key = block->key;
    fresh->block = block;
    m_root = InsertAt(m_root, fresh, inserted);
    if (!*inserted) {
        // The unused node becomes the spare again; a duplicate is reported through *inserted, not
        // as an error.
        FreeNode(fresh);
        return api::OK;
    }
    ++inserts;
    // A grown table is built from the tree, the new node included.
    if (++m_count > m_bucketCount && HashGrow()) return api::OK;
    // Skipped after a successful HashGrow, which has linked this node already; linking it twice
    // would make its chain loop.
    if (m_buckets) HashLink(fresh);
    return api::OK;
}

void CAvlTree::HashLink(Node* n) {
    Node** b = Bucket(n->key);
    n->hashNext = *b;
    *b = n;
}

void CAvlTree::HashAll(Node* n) {
    // Recurses to the left only and loops to the right, so the depth stays within the tree's
    // height.
    for (; n; n = n->right) {
        HashAll(n->left);
        HashLink(n);
    }
}

bool CAvlTree::HashGrow() {
    // Without memory for a larger table the chains just get longer.
    const uint64_t count = m_bucketCount ? m_bucketCount * 2 : 256;
    auto** buckets = static_cast<Node**>(m_mm->Alloc(count * sizeof(Node*), api::MEM_ZERO));
    if (!buckets) return false;
    // Freed only once the new table exists, so a failed allocation leaves the old one working. The
    // old chains need no undoing, as HashAll rewrites each hashNext.
    if (m_buckets) m_mm->Free(m_buckets);
    m_buckets = buckets;
    m_bucketCount = count;
    // The bucket index is the top bits of the hashed key: 256 buckets give a shift of 56, leaving
    // 8 bits, 0 to 255. The count must stay a power of two.
    m_hashShift = uint32_t(64 - std::countr_zero(count));
    HashAll(m_root);
    return true;
}

// n must not be null. The minimum's right subtree moves up into its place, and the caller has to
// reset the detached node's own links.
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
    if (key < n->key) {
        n->left = RemoveAt(n->left, key, removed);
    } else if (key > n->key) {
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
    --m_count;
    if (m_buckets) {
        // The node has to leave its chain before FreeNode, since the next Insert may reuse it
        // under another key. The walk needs no null check because each tree node is in the table.
        Node** p = Bucket(key);
        while (*p != removed) p = &(*p)->hashNext;
        *p = removed->hashNext;
    }
    CDiskBlock* block = removed->block;
    FreeNode(removed);
    return block;
}

CDiskBlock* CAvlTree::Find(uint64_t key) {
    ++lookups;
    if (m_buckets) {
        for (Node* n = *Bucket(key); n; n = n->hashNext)
            if (n->key == key) return n->block;
        return nullptr;
    }
    // Reached when there is no table, because the tree is empty or the first allocation failed.
    for (Node* n = m_root; n;) {
        if (key == n->key) return n->block;
        n = key < n->key ? n->left : n->right;
    }
    return nullptr;
}

CDiskBlock* CAvlTree::Successor(uint64_t key) {
    ++enums;
    CDiskBlock* best = nullptr;
    for (Node* n = m_root; n;) {
        // Each node above key is a candidate, and going left looks for a closer one. key need not
        // be present: with 10, 20 and 30, both 20 and 25 give 30, and 30 gives null.
        if (n->key > key) {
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

CAvlTree::Node* CAvlTree::TakeNode() {
    if (!m_free) {
        // Nodes come in chunks, close together: a search walks nodes only,
        // and scattered among the cache's block buffers each would sit on a
        // page of its own.
        auto* chunk = static_cast<Chunk*>(m_mm->Alloc(sizeof(Chunk), 0));
        if (!chunk) return nullptr;
        chunk->next = m_chunks;
        m_chunks = chunk;
        for (Node& n : chunk->nodes) {
            n.left = m_free;
            m_free = &n;
        }
    }
    Node* n = m_free;
    m_free = n->left;
    return n;
}

void CAvlTree::FreeNode(Node* n) {
    // Keep one node for the next insertion; a previous spare goes back.
    if (m_spare) {
        m_spare->left = m_free;
        m_free = m_spare;
    }
    m_spare = n;
}

void CAvlTree::RemoveAll() {
    while (Chunk* c = m_chunks) {
        m_chunks = c->next;
        m_mm->Free(c);
    }
    m_root = nullptr;
    m_spare = nullptr;
    m_free = nullptr;
    if (m_buckets) m_mm->Free(m_buckets);
    m_buckets = nullptr;
    m_bucketCount = 0;
    // Insert starts over with a fresh table after this; the four statistics counters keep their
    // values.
    m_hashShift = 64;
    m_count = 0;
}

} // namespace cachemgm
