// One APFS B-tree node held through the block cache: header checks, entry
// addressing and the binary search of the three key orders.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfsbtree.h"
#include "fslib/apfssuper.h"

namespace VORN::apfs {

namespace {

// Key and value lengths of fixed-size entries by node subtype.
void FixedLengths(uint16_t subtype, uint16_t* keyLength, uint16_t* valueLength) {
    switch (subtype) {
    case 0x0B: *keyLength = 16; *valueLength = 16; return; // object map
    case 0x09: *keyLength = 16; *valueLength = 8; return;  // space-manager free queue
    case 0x13: *keyLength = 8; *valueLength = 16; return;  // object-map snapshots
    default: *keyLength = 0; *valueLength = 0;
    }
}

int Order(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

} // namespace

int ApfsCompareKey(const uint8_t* key, uint16_t keyLength, const ApfsSearchKey& search, bool anyType) {
    // Missing bytes of a short key read as zeros: a damaged node orders
    // wrongly but is never read past.
    uint8_t k[16] = {};
    std::memcpy(k, key, keyLength < 16 ? keyLength : 16);
    const uint64_t header = api::GetLe64(k);
    constexpr uint64_t kIdMask = (1ull << 60) - 1;
    if (int c = Order(header & kIdMask, search.header & kIdMask)) return c;
    if (anyType) return 0;
    if (int c = Order(header >> 60, search.header >> 60)) return c;
    switch (search.kind) {
    case ApfsKeyKind::Header: return 0;
    case ApfsKeyKind::NameHash: return Order(api::GetLe32(k + 8) >> 10, uint32_t(search.second) >> 10);
    case ApfsKeyKind::Second: return Order(api::GetLe64(k + 8), search.second);
    }
    return 0;
}

uint64_t CApfsTable::ObjectId() const { return m_node ? ObjOid(m_node) : 0; }

api::status_t CApfsTable::Load(uint64_t address) {
    m_node = nullptr;
    api::ILog* log = m_superBlock->GetLog();
    if (api::status_t st = m_block.Read(m_superBlock, address)) return API_ERR(log, st);
    const uint8_t* node = m_block.Data();
    const uint32_t bs = m_superBlock->GetBlockSize();
    const uint16_t flags = api::GetLe16(node + 32);
    if (flags > 7) {
        Release();
        return API_ERR(log, api::ERR_NOTSUPPORTED);
    }
    const uint16_t type = ObjType(node);
    const bool root = flags & APFS_BTNODE_ROOT;
    if (type != (root ? APFS_OBJ_BTREE : APFS_OBJ_BTREE_NODE)) {
        Release();
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    m_address = address;
    m_keyCount = api::GetLe32(node + 36);
    m_level = api::GetLe16(node + 34);
    m_subtype = api::GetLe16(node + 28);
    m_tocLength = api::GetLe16(node + 42);
    m_fixed = (flags & APFS_BTNODE_FIXED) ? 1 : 0;
    m_root = root ? 1 : 0;
    // The table of contents must hold every entry and stay inside the node.
    const uint64_t entrySize = m_fixed ? 4 : 8;
    const uint64_t end = bs - (root ? APFS_BTREE_INFO : 0);
    if (APFS_NODE_HEADER + uint64_t{m_tocLength} > end || uint64_t{m_keyCount} * entrySize > m_tocLength ||
        ((flags & APFS_BTNODE_LEAF) != 0) != (m_level == 0)) {
        Release();
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    m_node = node;
    return api::OK;
}

bool CApfsTable::IsGhost(uint32_t index) const {
    const uint8_t* toc = m_node + APFS_NODE_HEADER + uint64_t{index} * (m_fixed ? 4 : 8);
    return api::GetLe16(toc + (m_fixed ? 2 : 4)) == 0xFFFF;
}

api::status_t CApfsTable::GetEntry(uint32_t index, ApfsEntry* entry) const {
    if (!m_node || index >= m_keyCount) return API_ERR(m_superBlock->GetLog(), api::ERR_INVALIDARG);
    const uint8_t* toc = m_node + APFS_NODE_HEADER + uint64_t{index} * (m_fixed ? 4 : 8);
    uint16_t keyOffset, keyLength, valueOffset, valueLength;
    if (m_fixed) {
        keyOffset = api::GetLe16(toc);
        valueOffset = api::GetLe16(toc + 2);
        FixedLengths(m_subtype, &keyLength, &valueLength);
        if (m_level) valueLength = 8; // index entries hold a child pointer
    } else {
        keyOffset = api::GetLe16(toc);
        keyLength = api::GetLe16(toc + 2);
        valueOffset = api::GetLe16(toc + 4);
        valueLength = api::GetLe16(toc + 6);
    }
    const uint64_t end = m_superBlock->GetBlockSize() - (m_root ? APFS_BTREE_INFO : 0);
    const uint64_t keyAt = APFS_NODE_HEADER + uint64_t{m_tocLength} + keyOffset;
    if (keyAt + keyLength > end) return API_ERR(m_superBlock->GetLog(), api::ERR_INCONSISTENT);
    entry->key = m_node + keyAt;
    entry->keyLength = keyLength;
    entry->ghost = valueOffset == 0xFFFF;
    if (entry->ghost) {
        entry->value = nullptr;
        entry->valueLength = 0;
        return api::OK;
    }
    // Values lie back from the end of the node (before the root trailer).
    if (valueOffset > end - APFS_NODE_HEADER || valueLength > valueOffset)
        return API_ERR(m_superBlock->GetLog(), api::ERR_INCONSISTENT);
    entry->value = m_node + end - valueOffset;
    entry->valueLength = valueLength;
    return api::OK;
}

int CApfsTable::Compare(uint32_t index, const ApfsSearchKey& key, bool anyType) const {
    ApfsEntry e{};
    // An entry that cannot be addressed sorts above every key, so a search
    // never lands on it.
    if (GetEntry(index, &e)) return 1;
    return ApfsCompareKey(e.key, e.keyLength, key, anyType);
}

uint32_t CApfsTable::FindKey(const ApfsSearchKey& key, uint32_t mode) const {
    const uint32_t n = m_keyCount;
    if (!m_node || n == 0) return APFS_NO_ENTRY;
    const bool index = !IsLeaf();
    // Index nodes lead to the child that may hold the key: floor, any type.
    if (index && !(mode & APFS_FIND_PRED)) mode |= APFS_FIND_FLOOR | APFS_FIND_ANYTYPE;
    if (Compare(0, key, false) > 0) return APFS_NO_ENTRY;
    // below := entries whose key is below the search key; upTo := not above it.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (Compare(mid, key, false) < 0) lo = mid + 1; else hi = mid;
    }
    const uint32_t below = lo;
    if (mode & APFS_FIND_PRED) {
        for (uint32_t i = below; i-- > 0;)
            if (index || !IsGhost(i)) return i;
        return APFS_BEFORE_FIRST; // entry 0 is not below the key
    }
    hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (Compare(mid, key, false) <= 0) lo = mid + 1; else hi = mid;
    }
    const uint32_t upTo = lo;
    for (uint32_t i = below; i < upTo; ++i)
        if (index || !IsGhost(i)) return i;
    if (!(mode & APFS_FIND_FLOOR)) return APFS_NO_ENTRY;
    for (uint32_t i = below; i-- > 0;) {
        if (!index && IsGhost(i)) continue;
        // A leaf floor keeps to the key's record type unless told otherwise.
        if (!index && !(mode & APFS_FIND_ANYTYPE)) {
            ApfsEntry e{};
            if (GetEntry(i, &e) || e.keyLength < 8 || (api::GetLe64(e.key) >> 60) != (key.header >> 60)) return APFS_NO_ENTRY;
        }
        return i;
    }
    return APFS_NO_ENTRY;
}

} // namespace VORN::apfs
