// The cache's block index: a height-balanced search tree of blocks keyed by
// block key, with one spare node kept for the next insertion, and a hash of
// the same nodes for exact lookups. It takes no lock; the cache manager
// guards it with its tree mutex.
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
    // The node keeps its block's key (fixed while the block is in the
    // tree), so a search touches the nodes only, not the blocks.
    struct Node {
        Node* left;
        Node* right;
        Node* hashNext; // next node of the same hash bucket
        uint64_t key;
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
    struct Chunk {
        Chunk* next;
        Node nodes[64];
    };
    Node* TakeNode();
    void FreeNode(Node* n);
    Node** Bucket(uint64_t key) { return &m_buckets[(key * 0x9E3779B97F4A7C15ull) >> m_hashShift]; }
    void HashLink(Node* n);
    void HashAll(Node* n);
    bool HashGrow();

    api::IMemoryManager* m_mm;
    Node* m_root = nullptr;
    Node* m_spare = nullptr;
    Node* m_free = nullptr; // unused nodes of the chunks, linked through left
    Chunk* m_chunks = nullptr;
    // Exact lookups go through a hash of the same nodes: a few memory
    // accesses instead of a walk down the tree.
    Node** m_buckets = nullptr;
    uint64_t m_bucketCount = 0;
    uint32_t m_hashShift = 64;
    uint64_t m_count = 0;
};

} // namespace cachemgm
