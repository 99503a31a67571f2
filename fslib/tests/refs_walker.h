// A structural walk of a ReFS v3 B+ tree, written from the node layout alone
// (it shares no code with the table code): levels fall by one, an inner node
// ends with its only keyless row and each child's keys lie above the row
// before and not above its own row, no node is reached twice, free bytes
// equal the capacity less the rows and entries, nodes below the root hold
// rows, and the leaf keys ascend.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsnode.h"

namespace refstest {

struct Walked {
    std::vector<std::vector<uint8_t>> keys;
    uint64_t nodes = 0;    // below the root
    uint32_t height = 0;
    std::string fault;
};

using KeyBefore = std::function<bool(const std::vector<uint8_t>&, const std::vector<uint8_t>&)>;   // strictly before

// The plain tables' order: keys compared as runs of little-endian 64-bit
// words (a short last word as far as it goes), a key that is a prefix of
// the other first.
inline bool WordKeyBefore(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t at = 0; at < a.size() && at < b.size(); at += 8) {
        uint64_t x = 0, y = 0;
        for (size_t k = std::min(a.size(), at + 8); k-- > at;) x = x << 8 | a[k];
        for (size_t k = std::min(b.size(), at + 8); k-- > at;) y = y << 8 | b[k];
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}
using NodeBytesAt = std::function<const uint8_t*(uint64_t firstCluster)>;   // null: missing

inline void VisitNode(const NodeBytesAt& nodeAt, const uint8_t* b, int level, bool root, const KeyBefore& before,
                      std::set<uint64_t>* seen, Walked* w) {
    using Bytes = std::vector<uint8_t>;
    auto fail = [&](const std::string& why) {
        if (w->fault.empty()) w->fault = why;
    };
    if (!b) return fail("a node is missing");
    const uint8_t* h = b + VORN::REFS_BODY + api::GetLe32(b, VORN::REFS_BODY);
    const uint32_t first = api::GetLe32(h), free = api::GetLe32(h, 8), keyIndex = api::GetLe32(h, 16),
                   count = api::GetLe32(h, 20), end = api::GetLe32(h, 32);
    const int lvl = h[12];
    const bool inner = h[13] & VORN::REFS_NODE_INNER;
    if (root) w->height = lvl;
    if (level >= 0 && lvl != level) return fail("a level does not fall by one");
    if (inner != (lvl > 0)) return fail("the inner flag disagrees with the level");
    if (!root && count == 0) return fail("an empty node below the root");
    if (!root) ++w->nodes;
    uint64_t live = 0;
    const Bytes* low = nullptr;
    Bytes lowKey;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* row = h + api::GetLe16(h, keyIndex + 4 * i);
        const uint32_t size = api::GetLe32(row);
        const uint16_t keyOff = api::GetLe16(row, 4), keyLen = api::GetLe16(row, 6), flags = api::GetLe16(row, 8),
                       valOff = api::GetLe16(row, 10);
        live += size + 4;
        if (flags & VORN::REFS_ROW_DELETED) return fail("a dead row in the key index");
        const bool keyless = flags & VORN::REFS_ROW_END;
        const Bytes key(row + keyOff, row + keyOff + keyLen);
        if (!inner) {
            if (keyless) return fail("a keyless leaf row");
            if (!w->keys.empty() && !before(w->keys.back(), key)) return fail("leaf keys out of order");
            w->keys.push_back(key);
            continue;
        }
        if (keyless != (i + 1 == count)) return fail("the keyless row is not the last one");
        const uint64_t child = api::GetLe64(row + valOff);
        if (!seen->insert(child).second) return fail("a node reached twice");
        const size_t from = w->keys.size();
        VisitNode(nodeAt, nodeAt(child), lvl - 1, false, before, seen, w);
        for (size_t k = from; k < w->keys.size(); ++k) {
            if (low && !before(*low, w->keys[k])) fail("a child key at or below the row before");
            if (!keyless && before(key, w->keys[k])) fail("a child key above its row");
        }
        lowKey = key;
        low = &lowKey;
    }
    if (uint64_t{free} + live != uint64_t{end} - first) fail("free bytes do not match the rows");
}

inline Walked WalkTree(const NodeBytesAt& nodeAt, uint64_t rootAddress, const KeyBefore& before) {
    Walked w;
    std::set<uint64_t> seen{rootAddress};
    VisitNode(nodeAt, nodeAt(rootAddress), -1, true, before, &seen, &w);
    return w;
}

} // namespace refstest
