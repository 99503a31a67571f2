// The directory link map and its cycle search.
#include "fslib/ntfslinkmap.h"
#include <bit>
#include <new>
#include "fslib/spbitmap.h"

namespace VORN {

// Stores directory-to-child links compactly and finds the links that close cycles. Directories
// hash into buckets of chained nodes, and each node owns a splay tree of chunks holding 32 child
// bits apiece. Lookups go through Splay, which moves the wanted chunk to the root, so even
// Contains reshapes the tree and the new root must be stored back. A directory node exists just as
// long as it has children: Add undoes a node it could not fill and Remove frees an emptied one.
// FindCycles walks the map depth first on its own stack and moves back links from the map into the
// caller's list. Init must succeed before links can be added.
bool DirLinkMap::Init() {
    if (m_buckets) {
        Clear();
        return true;
    }
    m_buckets = static_cast<DirNode**>(m_memMgr->Alloc(sizeof(DirNode*) * kBuckets, api::MEM_ZERO));
    m_highest = 0;
    return m_buckets != nullptr;
}

void DirLinkMap::FreeTree(Chunk* tree) {
    // Right rotations flatten the tree into a right spine as it is freed:
    // no recursion, whatever its shape.
    while (tree) {
        // The left child is lifted above its parent until the top node has no left side; then that
        // node can be freed, as only its right child is still needed.
        if (tree->left) {
            Chunk* y = tree->left;
            tree->left = y->right;
            y->right = tree;
            tree = y;
        } else {
            Chunk* next = tree->right;
            m_memMgr->Free(tree);
            tree = next;
        }
    }
}

// The bucket array stays allocated, so the map can be filled again at once; Free releases it too.
void DirLinkMap::Clear() {
    if (!m_buckets) return;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        while (DirNode* node = m_buckets[b]) {
            m_buckets[b] = node->next;
            FreeTree(node->tree);
            m_memMgr->Free(node);
        }
    }
    m_highest = 0;
}

void DirLinkMap::Free() {
    Clear();
    if (m_buckets) m_memMgr->Free(m_buckets);
    m_buckets = nullptr;
}

DirLinkMap::DirNode* DirLinkMap::FindDir(uint32_t dir) const {
    if (!m_buckets) return nullptr;
    // The mask picks a bucket from the low bits of the number and relies on kBuckets being a power
    // of two. Add and Remove use the same mask.
    for (DirNode* node = m_buckets[dir & (kBuckets - 1)]; node; node = node->next)
        if (node->dir == dir) return node;
    return nullptr;
}

// Top-down splay: returns the chunk with the key as the new root or, if there is none, the last
// chunk on the search path, which is a direct neighbour of the key in order. The result is null
// just for an empty tree.
DirLinkMap::Chunk* DirLinkMap::Splay(Chunk* t, uint32_t key) {
    if (!t) return nullptr;
    // Smaller chunks are gathered through l on header.right and larger ones through r on
    // header.left. For a right spine 0, 32, 64 and key 64, one rotation puts 32 above 0, 32 is
    // linked to the smaller side, and 64 becomes the root with 32 on its left.
    Chunk header{nullptr, nullptr, 0, 0};
    Chunk* l = &header;
    Chunk* r = &header;
    for (;;) {
        if (key < t->key) {
            if (!t->left) break;
            if (key < t->left->key) {
                Chunk* y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                if (!t->left) break;
            }
            r->left = t;
            r = t;
            t = t->left;
        } else if (key > t->key) {
            if (!t->right) break;
            if (key > t->right->key) {
                Chunk* y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (!t->right) break;
            }
            l->right = t;
            l = t;
            t = t->right;
        } else {
            break;
        }
    }
    // The root's own subtrees must be hung on the two gathered trees before its child pointers are
    // replaced, or they would be lost.
    l->right = t->left;
    r->left = t->right;
    t->left = header.right;
    t->right = header.left;
    return t;
}

bool DirLinkMap::Add(uint32_t dir, uint32_t child) {
    if (!m_buckets) return false;
    DirNode* node = FindDir(dir);
    if (!node) {
        node = static_cast<DirNode*>(m_memMgr->Alloc(sizeof(DirNode), api::MEM_ZERO));
        if (!node) return false;
        node->dir = dir;
        node->next = m_buckets[dir & (kBuckets - 1)];
        m_buckets[dir & (kBuckets - 1)] = node;
    }
    // A child number splits into a chunk key and a bit: child 70 has key 64 and bit 6. Adding a
    // link that exists sets the same bit again.
    const uint32_t key = child & ~31u;
    Chunk* t = Splay(node->tree, key);
    if (!t || t->key != key) {
        auto* fresh = static_cast<Chunk*>(m_memMgr->Alloc(sizeof(Chunk), api::MEM_ZERO));
        if (!fresh) {
            // The splay has already changed the root, so it is stored even though the insertion
            // failed.
            node->tree = t;
            if (!t) {
                // The directory node just made must not stay without children.
                m_buckets[dir & (kBuckets - 1)] = node->next;
                m_memMgr->Free(node);
            }
            return false;
        }
        fresh->key = key;
        // The old root is a neighbour of the new key, so cutting the tree beside it is enough: the
        // root and its smaller side go left, its larger side goes right, or the mirror image.
        if (t && t->key < key) {
            fresh->right = t->right;
            t->right = nullptr;
            fresh->left = t;
        } else if (t) {
            fresh->left = t->left;
            t->left = nullptr;
            fresh->right = t;
        }
        t = fresh;
    }
    t->bits |= 1u << (child & 31);
    node->tree = t;
    // The highest number sizes the bitmaps in FindCycles. Remove does not lower it, so it is an
    // upper bound.
    if (dir > m_highest) m_highest = dir;
    if (child > m_highest) m_highest = child;
    return true;
}

// Removing the last child frees the directory's node, so a node pointer kept from before the call
// may be stale afterwards. A link that is not present changes nothing but the tree shape.
void DirLinkMap::Remove(uint32_t dir, uint32_t child) {
    if (!m_buckets) return;
    DirNode** link = &m_buckets[dir & (kBuckets - 1)];
    while (*link && (*link)->dir != dir) link = &(*link)->next;
    DirNode* node = *link;
    if (!node) return;
    const uint32_t key = child & ~31u;
    Chunk* t = Splay(node->tree, key);
    node->tree = t;
    if (t && t->key == key) {
        t->bits &= ~(1u << (child & 31));
        if (t->bits == 0) {
            Chunk* rest = t->right;
            // The two subtrees are joined by hanging the right one below the largest chunk of the
            // left one, which has no right child.
            if (t->left) {
                Chunk* m = t->left;
                while (m->right) m = m->right;
                m->right = t->right;
                rest = t->left;
            }
            m_memMgr->Free(t);
            node->tree = rest;
        }
    }
    if (!node->tree) {
        *link = node->next;
        m_memMgr->Free(node);
    }
}

bool DirLinkMap::Contains(uint32_t dir, uint32_t child) {
    DirNode* node = FindDir(dir);
    if (!node) return false;
    const uint32_t key = child & ~31u;
    node->tree = Splay(node->tree, key);
    return node->tree && node->tree->key == key && (node->tree->bits >> (child & 31) & 1);
}

// Iteration starts with after set to all ones and continues with the child last returned; children
// come in ascending order.
bool DirLinkMap::NextChild(uint32_t dir, uint32_t after, uint32_t* child) {
    DirNode* node = FindDir(dir);
    return node && NextChildOf(node, after, child);
}

bool DirLinkMap::NextChildOf(DirNode* node, uint32_t after, uint32_t* child) {
    // 64 bits let the position pass the last chunk, 0xFFFFFFE0, and end the loop instead of
    // wrapping to zero.
    uint64_t from = after == 0xFFFFFFFFu ? 0 : uint64_t{after} + 1;
    while (from <= 0xFFFFFFFFu) {
        const uint32_t key = static_cast<uint32_t>(from) & ~31u;
        // The chunk with the smallest key at or above key.
        Chunk* t = Splay(node->tree, key);
        node->tree = t;
        // The node's tree is not empty, so t is valid here. A root below the key is the nearest
        // smaller chunk, and its successor is the leftmost chunk on its right.
        if (t->key < key) {
            Chunk* m = t->right;
            if (!m) return false;
            while (m->left) m = m->left;
            t = node->tree = Splay(node->tree, m->key);
        }
        uint32_t bits = t->bits;
        // Bits below the start are masked in the first chunk only. With children 3 and 40 and
        // after 3, chunk 0 has nothing left from bit 4 up, so the search goes on at 32 and finds
        // bit 8, child 40.
        if (t->key == key) bits &= ~0u << (from & 31);
        if (bits) {
            *child = t->key + static_cast<uint32_t>(std::countr_zero(bits));
            return true;
        }
        from = uint64_t{t->key} + 32;
    }
    return false;
}

uint32_t DirLinkMap::CountChildren(uint32_t dir) {
    DirNode* node = FindDir(dir);
    if (!node) return 0;
    uint32_t count = 0;
    uint64_t key = 0;
    while (key <= 0xFFFFFFFFu) {
        Chunk* t = node->tree = Splay(node->tree, static_cast<uint32_t>(key));
        if (t->key < key) {
            Chunk* m = t->right;
            if (!m) break;
            while (m->left) m = m->left;
            t = node->tree = Splay(node->tree, m->key);
        }
        count += static_cast<uint32_t>(std::popcount(t->bits));
        key = uint64_t{t->key} + 32;
    }
    return count;
}

// Visits directories in bucket order and stops at the first nonzero result. The next pointer is
// read after the callback returns, so the callback must not remove the directory it was given.
uint32_t DirLinkMap::WalkDirs(uint32_t (*fn)(void* context, uint32_t dir), void* context) {
    if (!m_buckets) return 0;
    for (uint32_t b = 0; b < kBuckets; ++b)
        for (DirNode* node = m_buckets[b]; node; node = node->next)
            if (uint32_t r = fn(context, node->dir)) return r;
    return 0;
}

void DirLinkMap::FreeList(LinkList* list) {
    while (Link* link = list->head) {
        list->head = link->next;
        m_memMgr->Free(link);
    }
    list->tail = nullptr;
}

bool DirLinkMap::FindCycles(LinkList* out) {
    struct Frame {
        DirNode* node;
        uint32_t dir;
        uint32_t last; // all ones before the first child
        Link* pending; // back links found while walking dir's children, ascending
        Link* pendingTail;
    };
    if (!m_buckets) return true;
    const uint64_t bits = uint64_t{m_highest} + 1;
    CSpBitmap* visited = api::CMemBased<CSpBitmap>::New(m_memMgr);
    CSpBitmap* onPath = api::CMemBased<CSpBitmap>::New(m_memMgr);
    Frame* stack = nullptr;
    uint64_t depth = 0, capacity = 0;
    bool ok = visited && onPath && visited->Init(bits, 4096, nullptr, nullptr) == api::OK &&
              onPath->Init(bits, 4096, nullptr, nullptr) == api::OK;

    // Marks a visited; a directory goes on the path and the stack.
    auto enter = [&](uint32_t a) -> bool {
        // Being visited is marked for files as well; a number without a directory node is a leaf
        // and needs no frame.
        visited->MarkUsed(a, 1);
        DirNode* node = FindDir(a);
        if (!node) return true;
        if (depth == capacity) {
            const uint64_t grown = capacity ? capacity * 2 : 64;
            auto* bigger = static_cast<Frame*>(m_memMgr->Alloc(grown * sizeof(Frame), 0));
            if (!bigger) return false;
            for (uint64_t i = 0; i < depth; ++i) bigger[i] = stack[i];
            if (stack) m_memMgr->Free(stack);
            stack = bigger;
            capacity = grown;
        }
        onPath->MarkUsed(a, 1);
        stack[depth++] = Frame{node, a, 0xFFFFFFFFu, nullptr, nullptr};
        return true;
    };

    // Each number up to the highest is tried as a root, so a cycle that nothing outside it leads
    // to is found too.
    for (uint64_t r = 0; ok && r < bits; ++r) {
        if (!visited->IsFree(r, 1)) continue;
        if (!(ok = enter(static_cast<uint32_t>(r)))) break;
        while (ok && depth) {
            Frame& f = stack[depth - 1];
            uint32_t c = 0;
            if (!NextChildOf(f.node, f.last, &c) || (f.last != 0xFFFFFFFFu && c <= f.last)) {
                // Done with f.dir: its back links leave the map for the list.
                const uint32_t dir = f.dir;
                // The frame is popped before Remove, which may free the directory node the frame
                // points to. This is also why back links wait in the frame instead of leaving the
                // map during the walk over the children.
                Link* pending = f.pending;
                --depth;
                onPath->MarkFree(dir, 1);
                while (pending) {
                    Link* next = pending->next;
                    Remove(dir, pending->child);
                    pending->next = nullptr;
                    pending->prev = out->tail;
                    if (out->tail) out->tail->next = pending;
                    else out->head = pending;
                    out->tail = pending;
                    pending = next;
                }
                continue;
            }
            // The position is saved before enter, which may move the stack to a larger block and
            // leave f dangling.
            f.last = c;
            if (c >= bits) continue;
            // A child still on the path closes a cycle; a visited one off the path was merely
            // reached from another directory as well. For 5 to 6, 6 to 7 and 7 to 5, the walk
            // enters 5, 6 and 7, and the link from 7 to 5 is taken out.
            if (visited->IsFree(c, 1)) {
                ok = enter(c);
            } else if (onPath->IsUsed(c, 1)) {
                auto* link = static_cast<Link*>(m_memMgr->Alloc(sizeof(Link), api::MEM_ZERO));
                if (!link) {
                    ok = false;
                    break;
                }
                link->dir = f.dir;
                link->child = c;
                if (f.pendingTail) f.pendingTail->next = link;
                else f.pending = link;
                f.pendingTail = link;
            }
        }
    }
    // On failure the links still pending are freed; the map keeps them.
    for (uint64_t i = 0; i < depth; ++i) {
        while (Link* link = stack[i].pending) {
            stack[i].pending = link->next;
            m_memMgr->Free(link);
        }
    }
    if (stack) m_memMgr->Free(stack);
    if (visited) visited->Destroy();
    if (onPath) onPath->Destroy();
    // After a failure, links already moved to out stay there and are gone from the map, so the
    // list still has to be freed.
    return ok;
}

} // namespace VORN
