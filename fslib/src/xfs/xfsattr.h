// XFS extended attributes: listing and reading through the attribute fork in
// short form, or as leaf blocks reached from attribute-fork block 0 (a leaf,
// or node blocks over leaves, through extents or a block-map tree).
#pragma once
#include <cstdint>
#include "fslib/xfs.h"

namespace VORN::Xfs {

class CXfsAttrEnumerator : public UMemBased<CXfsAttrEnumerator> {
public:
    CXfsAttrEnumerator(api::IMemoryManager* mm, CXfsInode* inode) : UMemBased(mm), m_inode(inode) {}
    ~CXfsAttrEnumerator();
    void Destroy() { Delete(this); }

    // Lists every name (name null) or reads one value; *produced gets the
    // bytes written, or the size needed with ERR_MOREDATA.
    api::status_t Run(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* produced);

private:
    // One entry: namespace flags, name, and either a local value or a remote block.
    struct Entry {
        uint8_t flags;
        const uint8_t* name;
        uint8_t nameLength;
        const uint8_t* value; // null for a remote value
        uint32_t valueLength;
        uint32_t valueBlock;
    };
    api::status_t Start(const char* name, uint64_t nameLength, void* buffer, uint64_t size);
    // Answers OK to go on, or the final answer of a get.
    api::status_t Visit(const Entry& e);
    api::status_t ScanShortForm();
    api::status_t ScanLeaves();
    api::status_t ScanLeaf(const uint8_t* block, bool v5);
    api::status_t ReadRemote(const Entry& e, uint8_t* out);
    api::status_t ReadBlock(uint64_t block, uint8_t* out);
    static const char* Prefix(uint8_t flags);

    CXfsInode* m_inode;
    uint8_t* m_block = nullptr;
    uint8_t* m_scratch = nullptr;
    uint8_t* m_buffer = nullptr;
    uint64_t m_size = 0;
    uint64_t m_produced = 0;
    uint64_t m_needed = 0;
    bool m_list = false;
    bool m_found = false;
    const char* m_prefix = nullptr;
    uint64_t m_prefixLength = 0;
    const uint8_t* m_part = nullptr;
    uint64_t m_partLength = 0;
    uint32_t m_hash = 0;
};

} // namespace VORN::Xfs
