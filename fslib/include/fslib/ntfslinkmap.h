// The checker's directory link map: every link (directory record -> child
// record) that the directory indexes hold. Directories hang in 1024 buckets;
// the children of one directory are bits in 32-record chunks kept in a
// splay tree, so that runs of nearby children cost little. The cycle search
// walks the whole graph depth-first with an explicit stack: a hostile graph
// (long chains, loops, self-links) never exhausts the call stack.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

class DirLinkMap {
public:
    // One link of the cycle list.
    struct Link {
        Link* next;
        Link* prev;
        uint32_t dir;
        uint32_t child;
    };
    // A doubly linked list of links, owned by the map's memory manager.
    struct LinkList {
        Link* head = nullptr;
        Link* tail = nullptr;
    };

    explicit DirLinkMap(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~DirLinkMap() { Free(); }
    DirLinkMap(const DirLinkMap&) = delete;
    DirLinkMap& operator=(const DirLinkMap&) = delete;

    // Makes the buckets, or empties them when they exist; false without memory.
    bool Init();
    bool HasBuckets() const { return m_buckets != nullptr; }
    // Frees every chunk and directory node; the buckets stay.
    void Clear();
    // Clear, and the buckets go as well.
    void Free();

    // False without memory (or without buckets).
    bool Add(uint32_t dir, uint32_t child);
    void Remove(uint32_t dir, uint32_t child);
    bool Contains(uint32_t dir, uint32_t child);
    bool HasChildren(uint32_t dir) const { return FindDir(dir) != nullptr; }
    // The smallest child of dir above after (after all ones: from the
    // start); false when there is none.
    bool NextChild(uint32_t dir, uint32_t after, uint32_t* child);
    uint32_t CountChildren(uint32_t dir);
    // Calls fn(context, dir) for every directory that has children, in no
    // particular order; a nonzero answer ends the walk with it.
    uint32_t WalkDirs(uint32_t (*fn)(void* context, uint32_t dir), void* context);
    // The largest directory or child ever added.
    uint32_t GetHighest() const { return m_highest; }

    // Depth-first search from every record in ascending order: each link
    // that leads back to a directory on the current path (a directory that
    // lists itself included) is removed from the map and appended to out.
    // False when memory runs out.
    bool FindCycles(LinkList* out);
    void FreeList(LinkList* list);

private:
    struct Chunk {
        Chunk* left;
        Chunk* right;
        uint32_t key; // child & ~31
        uint32_t bits;
    };
    struct DirNode {
        DirNode* next;
        Chunk* tree;
        uint32_t dir;
    };
    static constexpr uint32_t kBuckets = 1024;

    DirNode* FindDir(uint32_t dir) const;
    bool NextChildOf(DirNode* node, uint32_t after, uint32_t* child);
    // Top-down splay of the tree on key; the new root, or null for an empty tree.
    static Chunk* Splay(Chunk* tree, uint32_t key);
    void FreeTree(Chunk* tree);

    api::IMemoryManager* m_memMgr;
    DirNode** m_buckets = nullptr;
    uint32_t m_highest = 0;
};

} // namespace VORN
