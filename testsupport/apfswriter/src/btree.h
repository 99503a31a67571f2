// Builds a B-tree bottom-up from entries already in key order: full leaves,
// then index levels of first keys, until one node fits as the root.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "ondisk.h"

namespace apfswriter {

struct TreeEntry {
    std::string key, value;
};

struct TreeShape {
    uint32_t storage = kPhysical;     // storage class of the nodes' o_type
    uint32_t subtype = 0;             // tree type (object map, file-system tree ...)
    uint32_t treeFlags = 0;           // bt_flags of the info trailer
    uint32_t keySize = 0, valueSize = 0;  // non-zero: fixed-size entries
};

struct TreeNode {
    uint64_t oid = 0;
    Block block;
};

struct TreeResult {
    std::vector<TreeNode> nodes;      // root last
    uint64_t rootOid = 0;
};

// newNodeId hands out the id of each new node (the block number for physical
// trees, a virtual object id otherwise); index entries point at those ids.
TreeResult BuildTree(const TreeShape& shape, const std::vector<TreeEntry>& entries, uint64_t xid,
                     const std::function<uint64_t()>& newNodeId);

} // namespace apfswriter
