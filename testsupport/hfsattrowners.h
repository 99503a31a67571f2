// Which objects of an HFS+ volume can show an extended attribute or a
// resource fork in istat, from the catalog and attributes files as one icat
// each reads them: a reader that compares attributes then needs one istat
// per such object instead of one per object (each loads the volume anew).
// The answer is a superset: every key of every leaf node of the attributes
// file, every file whose resource fork fields are not all zero and every
// record flagged as having attributes. Anything unsound gives no answer, and
// the caller looks at every object.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include "toolrun.h"

namespace testsupport {

inline uint32_t HfsBe16(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8 | static_cast<uint8_t>(b[at + 1]);
}

inline uint32_t HfsBe32(const std::string& b, size_t at) { return HfsBe16(b, at) << 16 | HfsBe16(b, at + 2); }

// Calls f(at, end) for every record of every leaf node of a B-tree file's
// bytes; false when the header or a leaf node is not sound.
template <typename F>
bool ForEachHfsLeafRecord(const std::string& tree, F f) {
    if (tree.size() < 512 || static_cast<uint8_t>(tree[8]) != 1) return false;  // the header node
    const size_t nodeSize = HfsBe16(tree, 32);
    if (nodeSize < 512 || (nodeSize & (nodeSize - 1)) != 0 || tree.size() % nodeSize != 0) return false;
    for (size_t node = nodeSize; node < tree.size(); node += nodeSize) {
        if (static_cast<uint8_t>(tree[node + 8]) != 0xFF) continue;  // not a leaf
        const size_t count = HfsBe16(tree, node + 10);
        if (14 + 2 * (count + 1) > nodeSize) return false;
        const size_t table = node + nodeSize - 2 * (count + 1);
        for (size_t k = 0; k < count; ++k) {
            const size_t at = node + HfsBe16(tree, node + nodeSize - 2 * (k + 1));
            const size_t end = node + HfsBe16(tree, node + nodeSize - 2 * (k + 2));
            if (at < node + 14 || end > table || at + 2 > end) return false;
            if (!f(at, end)) return false;
        }
    }
    return true;
}

// The catalog IDs (as decimal text, as fls prints them) of the volume that
// icatArgs names which may show attributes; false when there is no sound
// answer.
inline bool HfsAttributeOwners(const std::string& icatArgs, std::set<std::string>* owners) {
    constexpr uint32_t kHasAttributes = 0x0004;
    std::string catalog, attributes;
    if (RunLine("icat " + icatArgs + " 4 2>/dev/null", &catalog) != 0 ||
        RunLine("icat " + icatArgs + " 8 2>/dev/null", &attributes) != 0)
        return false;
    std::set<std::string> found;
    const bool catalogSound = ForEachHfsLeafRecord(catalog, [&](size_t at, size_t end) {
        const size_t data = at + 2 + HfsBe16(catalog, at);
        if (data + 2 > end) return false;
        const uint32_t type = HfsBe16(catalog, data);
        if (type == 1 || type == 2) {  // folder, file
            if (data + (type == 1 ? 88 : 248) > end) return false;
            bool owner = (HfsBe16(catalog, data + 2) & kHasAttributes) != 0;
            for (size_t i = data + 168; type == 2 && !owner && i < data + 248; ++i) owner = catalog[i] != 0;
            if (owner) found.insert(std::to_string(HfsBe32(catalog, data + 8)));
        }
        return true;
    });
    const bool attributesSound = ForEachHfsLeafRecord(attributes, [&](size_t at, size_t end) {
        if (at + 8 > end) return false;
        found.insert(std::to_string(HfsBe32(attributes, at + 4)));
        return true;
    });
    if (!catalogSound || !attributesSound) return false;
    *owners = std::move(found);
    return true;
}

} // namespace testsupport
