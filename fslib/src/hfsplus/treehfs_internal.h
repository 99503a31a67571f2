// Internals shared by the files of the HFS+ B-tree engine.
#pragma once
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/hfstree.h"

namespace VORN {

// A key or record on its way into a node.
struct CTreeHfs::Request {
    const HfsTreeConverters* conv; // null: key and data are in disk order already
    const uint8_t* key;
    uint16_t storedKeyLength;      // written into the node's key when it differs
    const uint8_t* data;
    uint32_t dataLength;           // bytes taken in the node (even)
    uint32_t sourceLength;         // bytes of data to convert or copy
};

namespace hfstree {

// Room for the largest key of any tree (catalog: 2 + 516) and its padding.
inline constexpr uint32_t kKeyBuffer = 528;

inline uint32_t RoundEven(uint32_t v) { return (v + 1) & ~1u; }

// The first u32 of a host-order key: parentID (catalog) or fileID.
inline uint32_t KeyFirst(uint32_t fileId, const uint8_t* hostKey) {
    uint32_t v;
    std::memcpy(&v, hostKey + (fileId == HFS_ID_CATALOG ? 2 : 4), 4);
    return v;
}

inline uint16_t HostKeyLength(const uint8_t* hostKey) {
    uint16_t v;
    std::memcpy(&v, hostKey, 2);
    return v;
}

} // namespace hfstree

#define HFS_TREE_ERR(code) API_ERR(m_log, code)

} // namespace VORN
