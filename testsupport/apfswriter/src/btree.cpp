/*
 * Lays out a sorted list of key/value entries as B-tree node blocks. BuildTree packs one level at
 * a time: while a level is too big for a root, Split divides it into nodes, and the first key of
 * each node, paired with that node's id, becomes the entry list of the level above. Blocks are
 * made after this planning, because the root's trailer needs the total node count. They come back
 * unsealed, so the caller has to seal them before writing.
 */
#include "btree.h"
#include <algorithm>

namespace apfswriter {
namespace {

constexpr size_t kNodeHeader = 56, kInfoSize = 40, kTocStep = 8;

struct Level {
    std::vector<std::vector<const TreeEntry*>> nodes;
};

size_t TocEntrySize(bool fixed) { return fixed ? 4 : 8; }

// Table space grows in steps of eight entries, and variable-size nodes start at sixteen. So 9
// fixed entries take 16 * 4 = 64 bytes, and 3 variable ones take 16 * 8 = 128.
size_t TocBytes(size_t count, bool fixed) {
    if (!fixed) count = std::max<size_t>(count, 2 * kTocStep);
    return (count + kTocStep - 1) / kTocStep * kTocStep * TocEntrySize(fixed);
}

size_t Used(const std::vector<const TreeEntry*>& e, bool fixed) {
    size_t n = TocBytes(e.size(), fixed);
    for (const TreeEntry* t : e) n += t->key.size() + t->value.size();
    return n;
}

// Splits entries into nodes filled up to the room of a non-root node.
std::vector<std::vector<const TreeEntry*>> Split(const std::vector<const TreeEntry*>& entries,
                                                 bool fixed) {
    std::vector<std::vector<const TreeEntry*>> out(1);
    // A non-root node has no info trailer, hence 40 bytes more than the root limit in BuildTree.
    // With 16-byte keys and values, 111 entries take 448 + 3552 = 4000 bytes and fit a root; 112
    // take 4032, which gives one leaf below a root with a single index entry.
    size_t room = kBlockSize - kNodeHeader;
    size_t used = 0;
    for (const TreeEntry* e : entries) {
        size_t add = e->key.size() + e->value.size();
        size_t toc = TocBytes(out.back().size() + 1, fixed);
        // The table is measured with the new entry counted in, since one more entry can add a
        // whole step. An entry must fit a node by itself: the empty check merely avoids leaving an
        // empty node behind.
        if (!out.back().empty() && used + add + toc > room) {
            out.emplace_back();
            used = 0;
        }
        out.back().push_back(e);
        used += add;
    }
    return out;
}

Block MakeNode(const TreeShape& shape, const std::vector<const TreeEntry*>& entries, uint64_t oid,
               uint64_t xid, uint16_t level, bool root, uint32_t totalKeys, uint64_t totalNodes,
               uint32_t longestKey, uint32_t longestValue) {
    const bool fixed = shape.keySize != 0;
    Block b(kBlockSize, 0);
    PutHeader(b, oid, xid, shape.storage | (root ? kTypeBtree : kTypeBtreeNode), shape.subtype);
    uint16_t flags = (root ? 1 : 0) | (level == 0 ? 2 : 0) | (fixed ? 4 : 0);
    Put16(&b[32], flags);
    Put16(&b[34], level);
    Put32(&b[36], static_cast<uint32_t>(entries.size()));
    size_t toc = TocBytes(entries.size(), fixed);
    if (fixed) {
        // Fixed-size nodes reserve a table for as many entries as they can hold.
        size_t room = kBlockSize - kNodeHeader - (root ? kInfoSize : 0);
        // Index nodes hold 8-byte child ids, whatever the size of the leaf values.
        size_t value = level == 0 ? shape.valueSize : 8;
        toc = std::max(toc, TocBytes(room / (4 + shape.keySize + value), true));
    }
    Put16(&b[40], 0);
    Put16(&b[42], static_cast<uint16_t>(toc));
    size_t keyBase = kNodeHeader + toc;
    size_t valueEnd = kBlockSize - (root ? kInfoSize : 0);
    size_t k = 0, v = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TreeEntry* e = entries[i];
        std::memcpy(&b[keyBase + k], e->key.data(), e->key.size());
        // Values grow down from the end while keys grow up. Advancing v first makes it the
        // distance from valueEnd back to the value's first byte, which is what the table stores: a
        // first 16-byte value gets offset 16.
        v += e->value.size();
        std::memcpy(&b[valueEnd - v], e->value.data(), e->value.size());
        uint8_t* t = &b[kNodeHeader + i * TocEntrySize(fixed)];
        if (fixed) {
            // A fixed-size entry without a value is a ghost.
            Put16(t, static_cast<uint16_t>(k));
            Put16(t + 2, e->value.empty() ? 0xFFFF : static_cast<uint16_t>(v));
        } else {
            Put16(t, static_cast<uint16_t>(k));
            Put16(t + 2, static_cast<uint16_t>(e->key.size()));
            Put16(t + 4, static_cast<uint16_t>(v));
            Put16(t + 6, static_cast<uint16_t>(e->value.size()));
        }
        k += e->key.size();
    }
    Put16(&b[44], static_cast<uint16_t>(k));
    Put16(&b[46], static_cast<uint16_t>(valueEnd - v - keyBase - k));
    Put16(&b[48], 0xFFFF);
    Put16(&b[52], 0xFFFF);
    if (root) {
        uint8_t* info = &b[kBlockSize - kInfoSize];
        Put32(info, shape.treeFlags);
        Put32(info + 4, kBlockSize);
        Put32(info + 8, shape.keySize);
        Put32(info + 12, shape.valueSize);
        Put32(info + 16, longestKey);
        Put32(info + 20, longestValue);
        Put64(info + 24, totalKeys);
        Put64(info + 32, totalNodes);
    }
    return b;
}

} // namespace

TreeResult BuildTree(const TreeShape& shape, const std::vector<TreeEntry>& entries, uint64_t xid,
                     const std::function<uint64_t()>& newNodeId) {
    const bool fixed = shape.keySize != 0;
    uint32_t longestKey = shape.keySize, longestValue = shape.valueSize;
    std::vector<const TreeEntry*> current;
    for (const TreeEntry& e : entries) {
        current.push_back(&e);
        longestKey = std::max<uint32_t>(longestKey, static_cast<uint32_t>(e.key.size()));
        longestValue = std::max<uint32_t>(longestValue, static_cast<uint32_t>(e.value.size()));
    }

    // Plan the levels first: the node count goes into the root's trailer.
    std::vector<std::vector<std::vector<const TreeEntry*>>> levels;
    std::vector<std::vector<TreeEntry>> indexEntries;  // keeps index entries alive
    const size_t rootRoom = kBlockSize - kNodeHeader - kInfoSize;
    uint64_t nodeCount = 0;
    std::vector<std::vector<uint64_t>> ids;
    for (;;) {
        // An empty list passes at once and gives a lone, empty root leaf.
        if (Used(current, fixed) <= rootRoom) {
            levels.push_back({current});
            ++nodeCount;
            break;
        }
        auto split = Split(current, fixed);
        nodeCount += split.size();
        levels.push_back(split);
        // Ids are handed out per level so that index entries can name them.
        std::vector<uint64_t> levelIds;
        indexEntries.emplace_back();
        for (auto& n : split) {
            levelIds.push_back(newNodeId());
            TreeEntry ie;
            // The lowest key of a node stands for it in the index, so a lookup follows the last
            // index key that is not above the one sought.
            ie.key = fixed ? n.front()->key.substr(0, shape.keySize) : n.front()->key;
            Append64(ie.value, levelIds.back());
            indexEntries.back().push_back(std::move(ie));
        }
        ids.push_back(levelIds);
        current.clear();
        // Pointers are taken now that this vector has stopped growing. Later growth of
        // indexEntries moves the inner vectors but not their elements, so pointers held in levels
        // stay valid.
        for (const TreeEntry& ie : indexEntries.back()) current.push_back(&ie);
    }
    // The root gets its id after the nodes below it, which keeps ids and levels in step by index.
    ids.push_back({newNodeId()});

    TreeResult result;
    for (size_t l = 0; l < levels.size(); ++l) {
        bool root = l + 1 == levels.size();
        for (size_t i = 0; i < levels[l].size(); ++i) {
            TreeNode n;
            n.oid = ids[l][i];
            n.block = MakeNode(shape, levels[l][i], n.oid, xid, static_cast<uint16_t>(l), root,
                               static_cast<uint32_t>(entries.size()), nodeCount, longestKey,
                               longestValue);
            result.nodes.push_back(std::move(n));
        }
    }
    result.rootOid = ids.back().front();
    return result;
}

} // namespace apfswriter
