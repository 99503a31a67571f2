// The cluster map: an interval search over the data runs of a tree.
#include <new>
#include "api/trace.h"
#include "ite/uftcompare.h"

namespace ite {

namespace {
// Keeps runs of clusters in a balanced tree ordered by first cluster, so that a range on the
// volume can be traced to a file link. Add descends to a free slot and links a new node there;
// FindByCluster descends the same order to find an overlap, and FindBySector converts sectors to
// clusters and passes them on. The tree holds no interval ends above a node, so the search relies
// on the runs not overlapping one another. Nodes belong to the map and go back to m_mm in Clear.
ClusterRun* RunOf(api::RbNode* n) { return reinterpret_cast<ClusterRun*>(n); }
// Exclusive end, widened before the addition: 0xFFFFFFF0 + 0x20 gives 0x100000010 instead of
// wrapping to 0x10.
uint64_t End(const ClusterRun* r) { return uint64_t(r->first) + r->length; }
} // namespace

// RunOf casts a node pointer straight to its run, which holds only while the node sits at offset
// 0.
static_assert(offsetof(ClusterRun, node) == 0);

CClusterMap::~CClusterMap() {
    if (m_log) m_log->Print(api::LOG_T, 6, "~CClusterMap n=%d", m_count);
    Clear();
}

void CClusterMap::Clear() {
    // Post-order without recursion: free leaves, climbing to the parent.
    api::RbNode* n = m_root;
    while (n) {
        if (n->left) {
            n = n->left;
        } else if (n->right) {
            n = n->right;
        } else {
            api::RbNode* parent = api::RbParent(n);
            if (parent) {
                // The freed child is unlinked so that the climb does not descend into it again.
                if (parent->left == n) parent->left = nullptr;
                else parent->right = nullptr;
            }
            m_mm->Free(n);
            n = parent;
        }
    }
    m_root = nullptr;
    m_count = 0;
}

api::status_t CClusterMap::Add(uint32_t first, uint32_t length, FileLink* owner, uint32_t position, bool* added) {
    *added = false;
    ++m_count; // every mapped run counts, even one that is not kept
    api::RbNode* parent = nullptr;
    api::RbNode** at = &m_root;
    while (*at) {
        parent = *at;
        const uint32_t key = RunOf(parent)->first;
        // A second run with the same first cluster is dropped with OK and added left false; the
        // earlier owner stays.
        if (first == key) return api::OK;
        at = first < key ? &parent->left : &parent->right;
    }
    void* mem = m_mm->Alloc(sizeof(ClusterRun), api::MEM_ZERO);
    if (!mem) {
        --m_count;
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    auto* run = ::new (mem) ClusterRun{};
    run->first = first;
    run->length = length;
    run->owner = owner;
    run->position = position;
    api::RbLink(&run->node, parent, at);
    api::RbInsertFixup(&run->node, &m_root);
    *added = true;
    return api::OK;
}

// Returns the run holding `first`, else the lowest one overlapping [first, first + count). With
// runs 10..19 and 30..39, a query for 15 with count 20 may stop at 30 and then finds 10 on its
// left.
ClusterRun* CClusterMap::FindByCluster(uint64_t first, uint64_t count) const {
    const uint64_t end = first + count;
    api::RbNode* n = m_root;
    while (n) {
        const ClusterRun* r = RunOf(n);
        if (r->first >= end) n = n->left;
        else if (End(r) <= first) n = n->right;
        else break;
    }
    if (!n) return nullptr;
    ClusterRun* best = RunOf(n);
    if (best->first <= first) return best;
    // A lower run may still overlap: search the left subtree.
    for (api::RbNode* m = n->left; m;) {
        ClusterRun* r = RunOf(m);
        if (End(r) <= first) {
            m = m->right;
        } else {
            best = r;
            if (r->first <= first) break;
            m = m->left;
        }
    }
    return best;
}

ClusterRun* CClusterMap::FindBySector(const UFileTree* tree, uint64_t sector, uint64_t count) const {
    uint64_t first = 0, clusters = 0;
    if (!SectorsToClusters(tree, sector, count, &first, &clusters)) return nullptr;
    return FindByCluster(first, clusters);
}

} // namespace ite
