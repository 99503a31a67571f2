// ext4 extent trees: the in-memory node objects through which an inode
// walks, grows and truncates its tree. The root lives in the inode's
// i_block; the nodes below it are one block each. Only one path from the
// root down is held at a time: each object owns its loaded child.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/extformat.h"
#include "fslib/fsobject.h"

namespace VORN::ExtFS2 {

class CExtFsInode;

struct ExtentEntry {
    uint64_t block = 0; // volume block: the extent's start or the child node
    uint64_t first = 0; // first file block
    uint16_t length = 0;
    uint8_t leaf = 0; // a leaf entry (an extent), not an index entry
    uint8_t initialised = 0;
};

class CExtentNode final : public UMemBased<CExtentNode> {
public:
    CExtentNode(api::IMemoryManager* mm, CExtFsInode* inode) : UMemBased(mm), m_inode(inode) {}
    // Frees the entries and the loaded path below without writing anything.
    ~CExtentNode();
    static CExtentNode* Create(api::IMemoryManager* mm, CExtFsInode* inode) {
        return New<CExtentNode>(mm, inode);
    }
    static void Free(CExtentNode* node) { Delete(node); }

    void InitRoot();
    api::status_t InitFromEntry(CExtentNode* parent, uint32_t index);
    api::status_t Reinit(CExtentNode* parent, uint32_t index);
    // From raw (the root's i_block) or, when null, from the node's block.
    api::status_t Load(const uint8_t* raw);
    api::status_t FindChild(uint64_t block, CExtentNode** child);
    api::status_t CreateHeader();
    api::status_t Insert(uint64_t volumeBlock, uint64_t block, uint32_t length, CExtentNode** leaf);
    api::status_t GrowInDepth();
    api::status_t GrowInWidth(uint64_t block, CExtentNode** node);
    api::status_t InsertIndexNode(uint32_t position, uint64_t block);
    api::status_t CreateIndexNode(uint32_t position, CExtentNode** child);
    // Opens a slot for block and answers its position.
    uint32_t FindInsertPosition(uint64_t block);
    api::status_t InsertExtentAt(uint32_t position, uint64_t volumeBlock, uint64_t block, uint32_t length);
    api::status_t SetLength(uint32_t length);
    // Sequential lookup from this leaf-extent object (the cursor).
    api::status_t FindNextExtent(uint64_t block, CExtentNode** leaf);
    uint64_t NextLogicalStart() const;
    api::status_t Truncate(uint64_t block);
    api::status_t TruncateBranch(uint64_t block, uint32_t childIndex);
    api::status_t Flush();
    // Flush, then free the entries and the whole path below.
    api::status_t ReleasePath();
    // Flush and free the loaded path below this object only.
    api::status_t DropChild();
    void SetChecksum(uint8_t* bytes) const;

    bool IsRoot() const { return m_root != 0; }
    bool IsLeafExtent() const { return m_leafExtent != 0; }
    bool IsInitialised() const { return m_initialised != 0; }
    uint64_t VolumeBlock() const { return m_block; }
    uint64_t FirstBlock() const { return m_first; }
    uint32_t Length() const { return m_length; }
    uint16_t Depth() const { return m_depth; }
    uint16_t Count() const { return m_count; }
    uint16_t Capacity() const { return m_capacity; }
    const ExtentEntry* Entries() const { return m_entries; }
    CExtentNode* Parent() const { return m_parent; }
    CExtentNode* Child() const { return m_child; }
    void SetDirty() { m_dirty = 1; }
    // Marks the leaf-extent object's extent initialised in its parent.
    api::status_t MarkInitialised();

private:
    // Last entry starting at or below block; EXT_EXTENT_NO_INDEX when before all.
    uint32_t Search(uint64_t block) const;
    api::status_t AllocEntries();
    void FreeEntries();
    void FreeChild();
    void StoreLeaf(uint32_t position, uint64_t volumeBlock, uint64_t block, uint32_t length);
    api::ILog* Log() const;

    uint64_t m_block = 0;
    uint64_t m_first = 0;
    uint16_t m_length = 0;
    uint8_t m_leafExtent = 0;
    uint8_t m_initialised = 0;
    uint16_t m_depth = 0;
    uint16_t m_capacity = 0;
    CExtFsInode* m_inode = nullptr;
    uint8_t m_dirty = 0;
    uint16_t m_count = 0;
    uint16_t m_index = EXT_EXTENT_NO_INDEX;
    ExtentEntry* m_entries = nullptr;
    CExtentNode* m_parent = nullptr;
    CExtentNode* m_child = nullptr;
    uint8_t m_root = 0;
};

} // namespace VORN::ExtFS2
