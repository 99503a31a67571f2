// Deleting from an HFS+ B-tree: emptied nodes leave their sibling chain and
// the map, parent keys follow a changed first key, and a root with a single
// child gives way to it.
#include "api/byteorder.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

using namespace hfstree;

// Called once the record is gone: a root left with a single child is a sound
// tree, so a node or map read failing here stops the collapse and the delete
// still answers success.
api::status_t CTreeHfs::CollapseRoot() {
    while (m_treeDepth > 1) {
        HfsNode* root;
        api::status_t st = GetNode(m_rootNode, false, &root);
        if (st) {
            if (m_log) m_log->Print(api::LOG_W, 6, "Tree %x keeps its root %x (status %x)", m_fileId, m_rootNode, st);
            return api::OK;
        }
        if (int8_t(root->data[8]) != HFS_NODE_INDEX || NumRecords(root) != 1) {
            PutNode(root);
            return api::OK;
        }
        uint32_t child;
        st = GetChildPointer(root, 0, &child);
        if (st) {
            PutNode(root);
            return st;
        }
        if (child == 0 || child >= m_totalNodes) {
            PutNode(root);
            return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        }
        const uint32_t old = root->number;
        // Its map bit is read before the node changes: setting a set bit
        // changes nothing and keeps the map node in memory.
        bool wasSet = false;
        st = MapBit(old, true, &wasSet);
        if (st || !wasSet) {
            if (!st) (void)MapBit(old, false, nullptr);
            PutNode(root);
            if (st) {
                if (m_log) m_log->Print(api::LOG_W, 6, "Tree %x keeps its root %x (status %x)", m_fileId, old, st);
                return api::OK;
            }
            return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        }
        ZeroNode(root);
        PutNode(root);
        m_rootNode = child;
        m_treeDepth--;
        m_collapses++;
        m_headerDirty = true;
        // The tree no longer names the old root: a map that failed now only
        // keeps that node marked in use.
        if ((st = FreeNode(old))) {
            if (m_log) m_log->Print(api::LOG_W, 6, "Tree %x node %x stays marked in use (status %x)", m_fileId, old, st);
            return api::OK;
        }
    }
    return api::OK;
}

api::status_t CTreeHfs::DeleteAt(uint32_t height) {
    HfsNode* n = m_path.entries[height].node;
    if (!n) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    const uint32_t index = uint32_t(m_path.entries[height].index);
    const bool isRoot = height == m_treeDepth;
    alignas(8) uint8_t oldFirst[kKeyBuffer];
    uint32_t size;
    api::status_t st = KeyOf(n, 0, oldFirst, &size);
    if (st) return st;
    st = RemoveRecord(n, index);
    if (st) return st;
    const bool leaf = int8_t(n->data[8]) == HFS_NODE_LEAF;
    if (NumRecords(n) > 0) {
        if (isRoot) return CollapseRoot();
        if (index != 0) return api::OK;
        n->useCount++;
        st = ReplaceIndexKey(height + 1, oldFirst, n);
        PutNode(n);
        return st;
    }

    // The node is empty: take it out of its level and give it back.
    const uint32_t left = api::GetBe32(n->data + 4), right = api::GetBe32(n->data);
    if (left) {
        HfsNode* l;
        st = GetNode(left, false, &l);
        if (st) return st;
        api::PutBe32(l->data, right);
        MarkDirty(l);
        PutNode(l);
    } else if (leaf) {
        m_firstLeafNode = right;
    }
    if (right) {
        HfsNode* r;
        st = GetNode(right, false, &r);
        if (st) return st;
        api::PutBe32(r->data + 4, left);
        MarkDirty(r);
        PutNode(r);
    } else if (leaf) {
        m_lastLeafNode = left;
    }
    m_headerDirty = true;
    const uint32_t number = n->number;
    ZeroNode(n);
    st = FreeNode(number);
    if (st) return st;
    if (isRoot) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Tree %x is empty", m_fileId);
        m_rootNode = 0;
        m_treeDepth = 0;
        m_firstLeafNode = m_lastLeafNode = 0;
        return api::OK;
    }
    st = FindChild(height + 1, oldFirst, number);
    if (st) return st;
    return DeleteAt(height + 1);
}

// The nodes a delete changes off its path, read before it changes any: the
// siblings of the nodes it empties (held in held, at most two a height) and
// the map records that free them. A read failing half-way through would
// leave a node unlinked or zeroed while its parent still points at it.
api::status_t CTreeHfs::PrepareDelete(HfsNode** held, uint32_t* count) {
    *count = 0;
    uint32_t emptied[HFS_PATH_HEIGHTS + 1];
    uint32_t n = 0;
    for (uint32_t h = 1; h <= m_treeDepth && h <= HFS_PATH_HEIGHTS; h++) {
        HfsNode* node = m_path.entries[h].node;
        if (!node) break;
        // The root loses its last record, or keeps a single child to give way to.
        if (h == m_treeDepth && NumRecords(node) <= 2) emptied[n++] = node->number;
        if (NumRecords(node) != 1 || h == m_treeDepth) break;
        emptied[n++] = node->number;
        for (const uint32_t sibling : {api::GetBe32(node->data + 4), api::GetBe32(node->data)}) {
            if (!sibling) continue;
            api::status_t st = GetNode(sibling, false, &held[*count]);
            if (st) return st;
            (*count)++;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        // Setting a bit that is set changes nothing but keeps its map node
        // in memory, dirty, until the next flush.
        bool wasSet = false;
        if (api::status_t st = MapBit(emptied[i], true, &wasSet)) return st;
        if (!wasSet) {
            (void)MapBit(emptied[i], false, nullptr);
            return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        }
    }
    return api::OK;
}

api::status_t CTreeHfs::DeleteRecord(const void* key, uint32_t first, bool usePath) {
    if (m_faultHook) {
        if (api::status_t st = m_faultHook(m_faultContext, false)) return st;
    }
    m_changes++;
    if (key && !(usePath && m_path.valid)) {
        bool found = false;
        api::status_t st = Search(key, first, &m_path, &found, nullptr, nullptr, nullptr, nullptr);
        if (st) return st;
        if (!found) return api::ERR_NOFILEEXISTS;
    }
    if (!m_path.valid || !m_path.entries[1].node || m_treeDepth == 0) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    m_path.generation++;
    // Hold the leaf: growing the tree file below touches other nodes only.
    HfsNode* leaf = m_path.entries[1].node;
    leaf->useCount++;
    HfsNode* held[2 * HFS_PATH_HEIGHTS];
    uint32_t heldCount = 0;
    api::status_t st = EnsureFree(m_treeDepth + 1u);
    if (!st) st = PrepareDelete(held, &heldCount);
    if (!st) st = DeleteAt(1);
    for (uint32_t i = 0; i < heldCount; i++) PutNode(held[i]);
    PutNode(leaf);
    if (st) return st;
    if (m_leafRecords) m_leafRecords--;
    m_headerDirty = true;
    m_path.valid = false;
    return api::OK;
}

} // namespace VORN
