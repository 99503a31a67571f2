// The cache's block index: a height-balanced search tree of blocks keyed by
// block key, with one spare node kept for the next insertion. It takes no lock;
// the cache manager guards it with its tree mutex.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"

namespace cachemgm {

struct CDiskBlock;

class CAvlTree {
public:
    explicit CAvlTree(api::IMemoryManager* mm) : m_mm(mm) {}
    CAvlTree(const CAvlTree&) = delete;
    CAvlTree& operator=(const CAvlTree&) = delete;
    ~CAvlTree() { RemoveAll(); }

    // OK, or ERR_NOMEMORY. A block whose key is present already leaves the tree
    // unchanged (and *inserted false).
    api::status_t Insert(CDiskBlock* block, bool* inserted);
    // The removed block, or null when the key is absent.
    CDiskBlock* Remove(uint64_t key);
    CDiskBlock* Find(uint64_t key);
    // Smallest key strictly above key.
    CDiskBlock* Successor(uint64_t key);
    CDiskBlock* Leftmost();
    // Frees every node and the spare node; the blocks stay.
    void RemoveAll();
    bool IsEmpty() const { return m_root == nullptr; }

    uint64_t inserts = 0;
    uint64_t removes = 0;
    uint64_t lookups = 0;
    uint64_t enums = 0;

private:
    struct Node {
        Node* left;
        Node* right;
        uint8_t height;
        CDiskBlock* block;
    };

    static uint8_t Height(const Node* n) { return n ? n->height : 0; }
    static void Update(Node* n);
    static Node* RotateRight(Node* n);
    static Node* RotateLeft(Node* n);
    static Node* Balance(Node* n);
    Node* InsertAt(Node* n, Node* fresh, bool* inserted);
    Node* RemoveAt(Node* n, uint64_t key, Node** removed);
    Node* RemoveMin(Node* n, Node** min);
    void FreeSubtree(Node* n);
    void FreeNode(Node* n);

    api::IMemoryManager* m_mm;
    Node* m_root = nullptr;
    Node* m_spare = nullptr;
};

} // namespace cachemgm
