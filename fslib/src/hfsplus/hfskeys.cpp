// Key order of the three HFS+ trees: a host-order search key against a
// disk-order node key, read no further than the node key's bytes.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/hfstree.h"
#include "fslib/hfsunicode.h"

namespace VORN {

namespace {

// Orders a search key against a key in a tree node, giving a negative, zero or positive result.
// The leading id is passed apart as first and decides before anything else; names, fork type or
// start block break the tie. Fields beyond the node key's end read as 0, so a short key still gets
// a definite place. For repeated catalog comparisons PrepareSearchKey turns the name into disk
// order once, and CompareSearchKey then uses it. The prepared key keeps a pointer to the search
// key, which must therefore outlive it.
uint32_t DiskU32(const uint8_t* key, uint32_t size, uint32_t off) {
    if (off + 4 > size) return 0;
    return api::GetBe32(key + off);
}
uint16_t DiskU16(const uint8_t* key, uint32_t size, uint32_t off) {
    if (off + 2 > size) return 0;
    return api::GetBe16(key + off);
}

int Order(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The node key's name: its unit count bounded by the key's bytes.
uint32_t NameUnits(const uint8_t* key, uint32_t size, uint32_t lengthOff, uint32_t limit) {
    uint32_t n = DiskU16(key, size, lengthOff);
    if (n > limit) n = limit;
    // The test keeps the subtraction from wrapping on a short key. A 20-byte key with its count at
    // offset 6 has room for (20 - 8) / 2 = 6 units, so a stored count of 40 gives 6.
    const uint32_t room = size > lengthOff + 2 ? (size - lengthOff - 2) / 2 : 0;
    return n < room ? n : room;
}

int CatalogCommon(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t size, bool binary) {
    const int byParent = Order(first, DiskU32(nodeKey, size, 2));
    if (byParent) return byParent;
    const auto* k = static_cast<const HfsCatalogKey*>(searchKey);
    uint32_t len1 = k->nameLength;
    if (len1 > HFS_CATALOG_NAME_MAX) len1 = HFS_CATALOG_NAME_MAX;
    const uint32_t len2 = NameUnits(nodeKey, size, 6, HFS_CATALOG_NAME_MAX);
    // Both names are read where they lie: NameUnits keeps the node's within its key.
    const uint8_t* name1 = static_cast<const uint8_t*>(searchKey) + 8;
    const uint8_t* name2 = nodeKey + 8;
    if (binary) return CompareUnicodeBinaryAt(name1, len1, name2, len2);
    // Empty names are settled by length: the caseless comparison skips ignorable units and would
    // call an empty name equal to one made only of such units.
    if (len1 == 0 || len2 == 0) return int(len1) - int(len2);
    return CompareUnicodeCaselessAt(name1, len1, name2, len2);
}

} // namespace

int CompareExtentKeys(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t size) {
    const auto* k = static_cast<const HfsExtentKey*>(searchKey);
    int r = Order(first, DiskU32(nodeKey, size, 4));
    if (r) return r;
    // The fork type is a single byte, so it needs no swapping; it separates the two forks of a
    // file before their start blocks are compared.
    r = Order(k->forkType, size > 2 ? nodeKey[2] : 0);
    if (r) return r;
    return Order(k->startBlock, DiskU32(nodeKey, size, 8));
}

int CompareCatalogKeys(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t size) {
    return CatalogCommon(searchKey, first, nodeKey, size, false);
}

int CompareCatalogKeysBinary(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t size) {
    return CatalogCommon(searchKey, first, nodeKey, size, true);
}

void PrepareSearchKey(HfsKeyCompare compare, const void* searchKey, uint32_t first, HfsSearchKey* out) {
    out->compare = compare;
    out->key = searchKey;
    out->first = first;
    // Only the caseless catalog order has a prepared form. For the others nameLength and diskName
    // stay unset and CompareSearchKey calls the function given here.
    out->caseless = compare == CompareCatalogKeys;
    if (!out->caseless) return;
    const auto* k = static_cast<const HfsCatalogKey*>(searchKey);
    out->nameLength = k->nameLength > HFS_CATALOG_NAME_MAX ? HFS_CATALOG_NAME_MAX : k->nameLength;
    const auto* name = static_cast<const uint8_t*>(searchKey) + 8;
    for (uint32_t i = 0; i < out->nameLength; i++) {
        uint16_t u;
        std::memcpy(&u, name + 2 * i, 2);
        api::PutBe16(out->diskName + 2 * i, u);
    }
}

int CompareSearchKey(const HfsSearchKey& key, const uint8_t* nodeKey, uint32_t size) {
    if (!key.caseless) return key.compare(key.key, key.first, nodeKey, size);
    // These steps must give the same order as CatalogCommon without its binary branch. If the two
    // drifted apart, a prepared search would look in the wrong place of a tree built with the
    // other.
    const int byParent = Order(key.first, DiskU32(nodeKey, size, 2));
    if (byParent) return byParent;
    const uint32_t len2 = NameUnits(nodeKey, size, 6, HFS_CATALOG_NAME_MAX);
    if (key.nameLength == 0 || len2 == 0) return int(key.nameLength) - int(len2);
    return CompareUnicodeCaselessDisk(key.diskName, key.nameLength, nodeKey + 8, len2);
}

int CompareAttributeKeys(const void* searchKey, uint32_t first, const uint8_t* nodeKey, uint32_t size) {
    const auto* k = static_cast<const HfsAttrKey*>(searchKey);
    int r = Order(first, DiskU32(nodeKey, size, 4));
    if (r) return r;
    uint32_t len1 = k->nameLength;
    if (len1 > HFS_ATTR_NAME_MAX) len1 = HFS_ATTR_NAME_MAX;
    const uint32_t len2 = NameUnits(nodeKey, size, 12, HFS_ATTR_NAME_MAX);
    const uint32_t n = len1 < len2 ? len1 : len2;
    // Attribute names are compared unit by unit without folding, so case matters here even where
    // the catalog ignores it.
    for (uint32_t i = 0; i < n; i++) {
        uint16_t u1;
        std::memcpy(&u1, reinterpret_cast<const uint8_t*>(searchKey) + 14 + 2 * i, 2);
        r = Order(u1, DiskU16(nodeKey, size, 14 + 2 * i));
        if (r) return r;
    }
    // With an equal beginning the shorter name comes first: "ab" before "abc".
    r = Order(len1, len2);
    if (r) return r;
    // The start block decides last, which keeps the records of one attribute side by side in block
    // order.
    return Order(k->startBlock, DiskU32(nodeKey, size, 8));
}

} // namespace VORN
