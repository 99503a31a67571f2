// The read-only APFS B-tree reader: one node (CApfsTable), one step of the
// path from the root (CApfsTreeLevel) and a cursor over a whole tree
// (CApfsBPlusTree). Physical trees (object maps) point at blocks; virtual
// trees (a volume's file-system tree) point at object ids resolved through
// an object map. Nodes are read in place from the block cache.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/fsobject.h"
#include "fslib/unixblock.h"

namespace VORN::apfs {

class CApfsSuperBlock;
class CApfsBPlusTree;

// Node search modes.
inline constexpr uint32_t APFS_FIND_FLOOR = 0x01;
inline constexpr uint32_t APFS_FIND_EXACT = 0x02;
inline constexpr uint32_t APFS_FIND_PRED = 0x04;
inline constexpr uint32_t APFS_FIND_REFUSED = 0x08;
inline constexpr uint32_t APFS_FIND_ANYTYPE = 0x10;
// Match modes of NextMatch.
inline constexpr uint16_t APFS_MATCH_NOTABOVE = 0x01;
inline constexpr uint16_t APFS_MATCH_EQUAL = 0x02;
inline constexpr uint16_t APFS_MATCH_NOTBELOW = 0x08;
inline constexpr uint16_t APFS_MATCH_ANYTYPE = 0x10;
// FindKey answers.
inline constexpr uint32_t APFS_NO_ENTRY = 0xFFFFFFFF;
inline constexpr uint32_t APFS_BEFORE_FIRST = 0xFFFFFFFE; // predecessor of a node's first key

inline constexpr uint32_t APFS_NODE_HEADER = 56;
inline constexpr uint32_t APFS_BTREE_INFO = 40; // trailer of a root node
inline constexpr uint16_t APFS_BTNODE_ROOT = 0x1;
inline constexpr uint16_t APFS_BTNODE_LEAF = 0x2;
inline constexpr uint16_t APFS_BTNODE_FIXED = 0x4;
inline constexpr uint16_t APFS_OBJ_BTREE = 2;
inline constexpr uint16_t APFS_OBJ_BTREE_NODE = 3;
inline constexpr uint16_t APFS_OBJ_OMAP = 0x0B;

// How keys are ordered beyond their 64-bit header (object id in the low 60
// bits, record type in the top 4).
enum class ApfsKeyKind : uint8_t {
    Header,   // the header alone
    NameHash, // then bits 10 to 31 of the u32 at key offset 8
    Second,   // then the u64 at key offset 8
};

struct ApfsSearchKey {
    uint64_t header = 0;
    uint64_t second = 0; // the hash (kind NameHash) or the second word
    ApfsKeyKind kind = ApfsKeyKind::Header;
};

struct ApfsOmapValue {
    uint32_t flags;
    uint32_t size;
    uint64_t paddr;
};

// One entry of a node.
struct ApfsEntry {
    const uint8_t* key;
    const uint8_t* value;
    uint16_t keyLength;
    uint16_t valueLength;
    bool ghost;
};

// -1, 0 or 1 as the entry's key is below, equal to or above the search key.
int ApfsCompareKey(const uint8_t* key, uint16_t keyLength, const ApfsSearchKey& search, bool anyType = false);

class CApfsTable : public UMemBased<CApfsTable> {
public:
    CApfsTable(api::IMemoryManager* mm, CApfsSuperBlock* sb) : UMemBased(mm), m_superBlock(sb) {}
    ~CApfsTable() { (void)m_block.Release(); }

    // Takes the block and checks the header: flags above 7 give
    // ERR_NOTSUPPORTED, a type other than 2 (root) or 3 ERR_INCONSISTENT, a
    // table of contents that leaves the node ERR_INCONSISTENT.
    api::status_t Load(uint64_t address);
    // ERR_INCONSISTENT when the entry's key or value leaves the node.
    api::status_t GetEntry(uint32_t index, ApfsEntry* entry) const;
    // Index of the entry that matches under the mode, APFS_NO_ENTRY or APFS_BEFORE_FIRST.
    uint32_t FindKey(const ApfsSearchKey& key, uint32_t mode) const;
    void Release() { (void)m_block.Release(); m_node = nullptr; }

    const uint8_t* Node() const { return m_node; }
    uint64_t Address() const { return m_address; }
    uint32_t KeyCount() const { return m_keyCount; }
    uint16_t Level() const { return m_level; }
    bool IsLeaf() const { return m_level == 0; }
    bool IsRoot() const { return m_root != 0; }
    uint64_t ObjectId() const;

private:
    int Compare(uint32_t index, const ApfsSearchKey& key, bool anyType) const;
    bool IsGhost(uint32_t index) const;

    CApfsSuperBlock* m_superBlock;
    const uint8_t* m_node = nullptr;
    CUnixBlockPtr m_block;
    uint64_t m_address = 0;
    uint32_t m_keyCount = 0;
    uint16_t m_level = 0;
    uint16_t m_subtype = 0;
    uint16_t m_tocLength = 0;
    uint8_t m_fixed = 0;
    uint8_t m_root = 0;
};

class CApfsTreeLevel : public UMemBased<CApfsTreeLevel> {
public:
    CApfsTreeLevel(api::IMemoryManager* mm, CApfsSuperBlock* sb, CApfsBPlusTree* omap);
    ~CApfsTreeLevel();

    // Loads the node entry `index` of the parent points to; the child's level
    // must be the parent's minus one (a cycle never passes).
    api::status_t LoadChild(CApfsTreeLevel* parent, uint32_t index);
    // The child level (created when absent, else emptied) loaded from entry index.
    api::status_t Descend(uint32_t index, CApfsTreeLevel** child);
    void FreeChain();

    CApfsTable* Node() const { return m_node; }
    CApfsTreeLevel* Parent() const { return m_parent; }
    CApfsTreeLevel* Child() const { return m_child; }
    uint32_t IndexInParent() const { return m_indexInParent; }

private:
    friend class CApfsBPlusTree;
    CApfsSuperBlock* m_superBlock;
    CApfsTreeLevel* m_parent = nullptr;
    CApfsTreeLevel* m_child = nullptr;
    CApfsBPlusTree* m_omap;
    CApfsTable* m_node;
    uint32_t m_indexInParent = 0xFFFFFFFF;
};

class CApfsBPlusTree : public UMemBased<CApfsBPlusTree> {
public:
    CApfsBPlusTree(api::IMemoryManager* mm, CApfsSuperBlock* sb) : UMemBased(mm), m_superBlock(sb) {}
    ~CApfsBPlusTree();
    static CApfsBPlusTree* Create(api::IMemoryManager* mm, CApfsSuperBlock* sb) { return New<CApfsBPlusTree>(mm, sb); }
    void Destroy() { Delete(this); }

    // With omapObject the address is an omap_phys_t whose tree is opened;
    // omap non-null makes the tree virtual.
    api::status_t Open(uint64_t address, bool omapObject, CApfsBPlusTree* omap);
    // A second cursor on the same virtual tree.
    api::status_t OpenSame(CApfsBPlusTree* other);
    uint64_t GetKeyCount() const;
    // The leftmost leaf becomes current at index 0.
    api::status_t First();
    // ERR_NOMATCH when the key is not found (the index keeps the node answer).
    api::status_t Seek(const ApfsSearchKey& key, uint32_t mode, ApfsEntry* out);
    // The entry at the index, then the index moves on; ghosts are skipped and
    // leaves crossed. ERR_NOMATCH at the end.
    api::status_t Next(ApfsEntry* out);
    // Next until a record passes the match mode against the stored key.
    api::status_t NextMatch(ApfsEntry* out);
    // Positions the cursor before the records whose header equals the key's
    // (match mode EQUAL, for NextMatch); *empty when the key lies below
    // every record.
    api::status_t StartMatches(const ApfsSearchKey& key, bool* empty);
    // The newest mapping of an object id (its key and value); OK with found
    // false when there is none.
    api::status_t LookupOmap(uint64_t oid, ApfsOmapValue* value, uint64_t* xid, bool* found);

    void SetKey(const ApfsSearchKey& key) {
        m_key = key;
        m_hasKey = true;
    }
    void SetMatchMode(uint16_t mode) { m_matchMode = mode; }
    uint32_t Index() const { return m_index; }
    void SetIndex(uint32_t index) { m_index = index; }
    CApfsTreeLevel* Root() const { return m_root; }
    CApfsBPlusTree* ObjectMap() const { return m_omap; }

private:
    api::status_t ReadAt(CApfsTreeLevel* level, uint32_t index, ApfsEntry* out);

    CApfsSuperBlock* m_superBlock;
    bool m_omapObject = false;
    CApfsBPlusTree* m_omap = nullptr;
    CApfsTreeLevel* m_root = nullptr;
    CApfsTreeLevel* m_current = nullptr;
    uint32_t m_index = 0;
    uint64_t m_descents = 0; // nodes loaded by the walk since the last seek
    ApfsSearchKey m_key;
    bool m_hasKey = false;
    uint16_t m_matchMode = APFS_MATCH_NOTABOVE;
};

} // namespace VORN::apfs
