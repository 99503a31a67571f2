// Read-only access to Btrfs B-trees: the node path of one tree, masked key
// searches, stepping and filtered enumeration of items, and the cache of
// open subvolume trees shared through reference counts.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"

namespace VORN::Btrfs {

class CBtrFsSuperBlock;

inline constexpr uint32_t BTRFS_HEADER_SIZE = 101;
inline constexpr uint32_t BTRFS_KEY_SIZE = 17;
inline constexpr uint32_t BTRFS_KEY_PTR_SIZE = 33;
inline constexpr uint32_t BTRFS_ITEM_SIZE = 25;
inline constexpr uint8_t BTRFS_MAX_LEVEL = 8;
inline constexpr uint32_t BTRFS_MAX_NODE_SIZE = 65536;

// Search-key mask bits.
inline constexpr uint8_t BTRFS_KEY_OBJECTID = 0x01;
inline constexpr uint8_t BTRFS_KEY_TYPE = 0x02;
inline constexpr uint8_t BTRFS_KEY_NOT_ABOVE = 0x04; // last item with offset <= key offset
inline constexpr uint8_t BTRFS_KEY_NOT_BELOW = 0x08; // first item with offset >= key offset
inline constexpr uint8_t BTRFS_KEY_EQUAL = 0x10;     // offset equal
inline constexpr uint8_t BTRFS_KEY_OFFSET = 0x1C;

// Item types and well-known ids.
inline constexpr uint8_t BTRFS_INODE_ITEM = 1;
inline constexpr uint8_t BTRFS_INODE_REF = 12;
inline constexpr uint8_t BTRFS_XATTR_ITEM = 24;
inline constexpr uint8_t BTRFS_DIR_ITEM = 84;
inline constexpr uint8_t BTRFS_DIR_INDEX = 96;
inline constexpr uint8_t BTRFS_EXTENT_DATA = 108;
inline constexpr uint8_t BTRFS_ROOT_ITEM = 132;
inline constexpr uint8_t BTRFS_ROOT_REF = 156;
inline constexpr uint8_t BTRFS_EXTENT_ITEM = 168;
inline constexpr uint8_t BTRFS_METADATA_ITEM = 169;
inline constexpr uint8_t BTRFS_CHUNK_ITEM = 228;
inline constexpr uint64_t BTRFS_ROOT_TREE = 1;
inline constexpr uint64_t BTRFS_EXTENT_TREE = 2;
inline constexpr uint64_t BTRFS_CHUNK_TREE = 3;
inline constexpr uint64_t BTRFS_FS_TREE = 5;
inline constexpr uint64_t BTRFS_ROOT_TREE_DIR = 6;
inline constexpr uint64_t BTRFS_FIRST_FREE = 256;

struct BtrfsKey {
    uint64_t objectId;
    uint8_t type;
    uint64_t offset;
};

struct BtrfsSearchKey {
    uint64_t objectId;
    uint8_t type;
    uint64_t offset;
    uint8_t mask;
};

BtrfsKey ReadBtrfsKey(const uint8_t* p);
// Masked comparisons: search key <= item key, search key >= item key.
bool BtrfsKeyNotAbove(const BtrfsSearchKey& key, const BtrfsKey& item);
bool BtrfsKeyNotBelow(const BtrfsSearchKey& key, const BtrfsKey& item);

// Object numbers seen through the library: tree id in the top 16 bits.
inline uint64_t MakeObjectId(uint64_t tree, uint64_t object) { return (tree << 48) | (object & 0xFFFFFFFFFFFFull); }
inline uint64_t ObjectTree(uint64_t number) { return number >> 48; }
inline uint64_t ObjectInode(uint64_t number) { return number & 0xFFFFFFFFFFFFull; }

// One level of a tree's path.
class CBtrfsTreeNode : public UMemBased<CBtrfsTreeNode> {
public:
    CBtrfsTreeNode(api::IMemoryManager* mm, CBtrFsSuperBlock* sb) : UMemBased(mm), m_superBlock(sb) {}
    ~CBtrfsTreeNode();
    static void Free(CBtrfsTreeNode* node) { Delete(node); }

    // Makes this node a root at a device offset reached through a logical address.
    void Reset(uint64_t deviceOffset, uint64_t logical);
    api::status_t Load(uint8_t expectedLevel);
    api::status_t LoadFromParent(CBtrfsTreeNode* parent, uint32_t index);
    api::status_t LoadChild(uint32_t index);
    // Frees the payload and every descendant (the node object itself stays).
    void FreeChain();
    // Frees the descendants only.
    void FreeChildren();
    // Nodes of the chunk tree are translated through the system chunk array.
    void SetChunkPath(bool chunk) { m_chunkPath = chunk ? 1 : 0; }

    // Last entry not above the key (-1: the key sorts before all of them).
    int64_t FindLastNotAbove(const BtrfsSearchKey& key) const;
    // The child to descend into for the key's search mode (-1: none).
    int64_t FindChild(const BtrfsSearchKey& key) const;
    // The item index the key's search mode answers in this leaf (-1: none).
    int64_t SearchLeaf(const BtrfsSearchKey& key) const;

    BtrfsKey KeyAt(uint32_t i) const;
    const uint8_t* ItemAt(uint32_t i) const { return m_payload + uint64_t(i) * BTRFS_ITEM_SIZE; }
    const uint8_t* DataOf(uint32_t i) const;
    uint32_t DataSizeOf(uint32_t i) const;

    uint32_t ItemCount() const { return m_loaded ? m_itemCount : 0; }
    uint8_t Level() const { return m_level; }
    uint64_t Generation() const { return m_generation; }
    CBtrfsTreeNode* Parent() const { return m_parent; }
    CBtrfsTreeNode* Child() const { return m_child; }
    uint32_t IndexInParent() const { return m_index; }
    uint64_t DeviceOffset() const { return m_deviceOffset; }

private:
    // First entry i with key <= entry (count when none).
    uint32_t LowerBound(const BtrfsSearchKey& key) const;
    api::status_t Validate() const;

    CBtrFsSuperBlock* m_superBlock;
    BtrfsKey m_key{};
    uint64_t m_deviceOffset = 0;
    uint64_t m_logical = 0;
    uint64_t m_generation = 0;
    uint32_t m_itemCount = 0;
    uint32_t m_index = ~0u;
    CBtrfsTreeNode* m_parent = nullptr;
    CBtrfsTreeNode* m_child = nullptr;
    uint8_t m_level = 0;
    uint8_t m_loaded = 0;
    uint8_t m_chunkPath = 0;
    uint8_t* m_payload = nullptr;
    uint32_t m_payloadCapacity = 0;
    uint32_t m_payloadSize = 0;
};

class CBtrfsTree : public UMemBased<CBtrfsTree> {
public:
    CBtrfsTree(api::IMemoryManager* mm, CBtrFsSuperBlock* sb, uint64_t id) : UMemBased(mm), m_superBlock(sb), m_id(id) {}
    ~CBtrfsTree();
    // Destroy, then free the object.
    static void Free(CBtrfsTree* tree);

    // Reads the root node at a device offset; logical is the address the
    // root was named by (its header must carry it).
    api::status_t Init(uint64_t deviceOffset, uint8_t level, uint64_t logical);
    api::status_t Search(const BtrfsSearchKey* key, const uint8_t** data = nullptr, const uint8_t** item = nullptr);
    // Copies the item's data (its data size) and the 25-byte item.
    api::status_t SearchCopy(const BtrfsSearchKey* key, void* data, void* item, uint32_t dataCapacity = ~0u);
    api::status_t First(const uint8_t** item = nullptr);
    api::status_t Next(const uint8_t** item = nullptr);
    void SetFilter(uint8_t mask, uint64_t objectId, uint8_t type);
    api::status_t NextMatch(const uint8_t** data = nullptr, const uint8_t** item = nullptr);
    api::status_t NextMatchCopy(void* data, void* item, uint32_t dataCapacity = ~0u);
    uint64_t CountMatches(uint8_t mask, uint64_t objectId, uint8_t type);
    // Frees the node path; the owner frees the tree object.
    void Destroy();

    // The current item's key, data and data size (after a successful call).
    BtrfsKey CurrentKey() const;
    uint32_t CurrentDataSize() const;

    uint64_t Id() const { return m_id; }
    void SetId(uint64_t id) { m_id = id; }
    const BtrfsKey& RootKey() const { return m_rootKey; }
    void SetRootKey(const BtrfsKey& key) { m_rootKey = key; }
    uint32_t References() const { return m_references; }

private:
    friend class CBtrfsTreeCache;
    api::status_t Answer(const uint8_t** data, const uint8_t** item);
    api::status_t DescendFirst(CBtrfsTreeNode* node);
    bool MatchesFilter(const BtrfsKey& k) const;

    CBtrFsSuperBlock* m_superBlock;
    CBtrfsTreeNode* m_root = nullptr;
    CBtrfsTreeNode* m_leaf = nullptr;
    uint32_t m_current = 0;
    BtrfsSearchKey m_filter{};
    uint8_t m_started = 0;
    uint64_t m_id;
    uint32_t m_references = 0;
    CBtrfsTree* m_next = nullptr; // cache list, increasing id
    BtrfsKey m_rootKey{};
};

// Open subvolume trees by id; the default tree is answered without a reference.
class CBtrfsTreeCache : public UMemBased<CBtrfsTreeCache> {
public:
    CBtrfsTreeCache(api::IMemoryManager* mm, CBtrFsSuperBlock* sb) : UMemBased(mm), m_superBlock(sb) {}
    ~CBtrfsTreeCache();
    static void Free(CBtrfsTreeCache* cache) { Delete(cache); }
    api::status_t OpenTree(uint64_t id, CBtrfsTree** out);
    api::status_t OpenTreeTraced(const uint64_t* id, CBtrfsTree** out);
    void CloseTree(CBtrfsTree* tree);
    uint32_t Count() const;

private:
    CBtrFsSuperBlock* m_superBlock;
    CBtrfsTree* m_head = nullptr;
};

} // namespace VORN::Btrfs
