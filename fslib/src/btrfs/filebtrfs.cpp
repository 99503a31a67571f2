// Btrfs files: reads bounded by the size, object numbers carrying the tree,
// and the device map of a byte position.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfs.h"

namespace VORN::Btrfs {

namespace {
CBtrFsSuperBlock* SuperOf(CUnixFileSystem* volume) {
    return static_cast<CBtrFsSuperBlock*>(volume->GetSuperBlock());
}
} // namespace

// Closes the tree that Init opened through the cache.
CBtrFsFile::~CBtrFsFile() {
    if (m_tree) SuperOf(m_volume)->TreeCache()->CloseTree(m_tree);
    m_tree = nullptr;
}

// The file keeps its own open tree, because Read, GetMap and GetInfo all work on m_tree. A second
// Init swaps trees only after the new one has opened.
api::status_t CBtrFsFile::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                               uint32_t length) {
    if (api::status_t st = CUnixFile::Init(id, parent, inode, encoding, name, length)) return st;
    CBtrFsSuperBlock* sb = SuperOf(m_volume);
    CBtrfsTree* tree = nullptr;
    if (api::status_t st = sb->TreeCache()->OpenTree(static_cast<CBtrFsInode*>(m_inode)->TreeId(), &tree))
        return API_ERR(GetLog(), st);
    if (m_tree) sb->TreeCache()->CloseTree(m_tree);
    m_tree = tree;
    return api::OK;
}

uint64_t CBtrFsFile::GetId() {
    if (!m_inode) return 0;
    return MakeObjectId(static_cast<CBtrFsInode*>(m_inode)->TreeId(), m_inode->GetId());
}

api::status_t CBtrFsFile::GetInfo(FSObjectInfo* info) {
    if (api::status_t st = CUnixFile::GetInfo(info)) return st;
    info->id = GetId();
    // The flag depends on the first extent alone, which is looked up in the tree m_tree holds.
    if (static_cast<CBtrFsInode*>(m_inode)->IsFirstExtentInline(m_tree)) info->attributes |= 0x40000000;
    return api::OK;
}

// Reads at most up to the end of the file. With size 10, offset 8 and length 4, two bytes are read
// and buffer[2] becomes zero.
api::status_t CBtrFsFile::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    if (!offset || !transferred || !m_inode || !m_tree) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *transferred = 0;
    const uint64_t size = m_inode->GetSize();
    // A start beyond the end is a successful read of nothing that leaves the buffer alone. The
    // test also keeps size - *offset below from wrapping.
    if (*offset > size) return api::OK;
    if (!buffer && length) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const uint64_t n = length < size - *offset ? length : size - *offset;
    if (n) {
        auto* inode = static_cast<CBtrFsInode*>(m_inode);
        if (api::status_t st = inode->ReadData(m_tree, *offset, transferred, buffer, n, false)) return st;
    }
    // A short read ends with a zero byte, as text readers of link targets expect.
    if (n < length) static_cast<uint8_t*>(buffer)[n] = 0;
    return api::OK;
}

// Describes the one extent that covers *offset: its device position, or a marker for inline data
// or a hole, and the bytes that remain from there. A caller maps a longer range by calling again
// further on.
api::status_t CBtrFsFile::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    api::ILog* log = GetLog();
    if (!map || !offset || !length || !m_inode || !m_tree) return API_ERR(log, api::ERR_INVALIDARG);
    if (flags & FS_GETMAP_ALLOCATE) return API_ERR(log, api::ERR_NOTSUPPORTED);
    if ((m_inode->GetMode() & UNIX_MODE_TYPE) != UNIX_MODE_FILE) return API_ERR(log, api::ERR_WRONGOBJECTKIND);
    const uint64_t v = *offset, count = *length;
    if (log)
        log->Print(api::LOG_T, 6, "CBtrFsFile::GetMap: Vbo = 0x%llx, Bytes = 0x%llx, Flags = 0x%zx",
                   (unsigned long long)v, (unsigned long long)count, size_t(flags));
    // Cleared first, because the early successful returns below hand this back as it is: a length
    // of 0 means no extent covers the position.
    map->deviceOffset = 0;
    map->length = 0;
    map->runOffset = 0;
    map->flags = 0;
    const BtrfsSearchKey key{m_inode->GetId(), BTRFS_EXTENT_DATA, v, 0x07};
    const uint8_t* data = nullptr;
    if (api::status_t st = m_tree->Search(&key, &data)) return st == api::ERR_NOMATCH ? api::OK : API_ERR(log, st);
    // The extent found may begin before v, so its own start is needed for the distances below.
    const uint64_t start = m_tree->CurrentKey().offset;
    const uint32_t size = m_tree->CurrentDataSize();
    // Checked before data[20], the type byte, is read.
    if (size < BTRFS_FILE_EXTENT_HEADER) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint8_t type = data[20];
    if (type == 0) {
        map->deviceOffset = FS_MAP_INLINE;
        const uint64_t ram = api::GetLe64(data + 8); // the inline extent's logical size
        // An inline extent is not limited by count. With start 0, ram 100 and v 30, the length is
        // 70.
        map->length = start + ram > v ? start + ram - v : 0;
        map->size1 = map->size2 = ram;
    } else if (type == 1 || type == 2) {
        // Regular and preallocated extents carry four more 64-bit fields after the header, and an
        // item too short for them is rejected.
        if (size < BTRFS_FILE_EXTENT_HEADER + 32) return API_ERR(log, api::ERR_INCONSISTENT);
        const uint8_t* x = data + BTRFS_FILE_EXTENT_HEADER;
        const uint64_t diskBytenr = api::GetLe64(x), diskBytes = api::GetLe64(x + 8), extOffset = api::GetLe64(x + 16), numBytes = api::GetLe64(x + 24);
        const uint64_t end = start + numBytes;
        if (end <= v) return api::OK;
        // A zero disk address is a hole. Preallocated space has no written data yet, so it is
        // reported the same way.
        if (diskBytenr == 0 || type == 2) {
            map->deviceOffset = FS_MAP_HOLE;
        } else {
            // extOffset is where this file extent begins inside the disk extent, and v - start is
            // the distance into it. With diskBytenr 1048576, extOffset 8192, start 4096 and v
            // 6144, the logical address is 1058816.
            const uint64_t dev = SuperOf(m_volume)->MapLogical(diskBytenr + extOffset + (v - start));
            if (!dev) return API_ERR(log, api::ERR_INCONSISTENT);
            map->deviceOffset = int64_t(dev);
        }
        // A count of 0 sets no limit. With end 12288 and v 8192, count 1000 gives 1000 and count 0
        // gives 4096.
        map->length = (count == 0 || end - v < count) ? end - v : count;
        map->size1 = map->size2 = diskBytes;
    }
    if (log)
        log->Print(api::LOG_T, 6, "CBtrFsFile::GetMap:MapInfo: Lbo=0x%llx, Len=0x%llx, Flags=0x%zx",
                   (unsigned long long)map->deviceOffset, (unsigned long long)map->length, size_t(0));
    return api::OK;
}

} // namespace VORN::Btrfs
