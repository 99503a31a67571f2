// APFS inodes: the inode record of an object read from its volume's
// file-system tree, and the container's inode cache entry point.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsinodeval.h"
#include "apfsle.h"
#include "fslib/apfs.h"

namespace VORN::apfs {

namespace {

constexpr uint32_t BSD_COMPRESSED = 0x20;
constexpr uint64_t kOidBits = (1ull << 60) - 1;

// ns since 1970 to 100 ns units since 1601; the sub-second part is dropped.
uint64_t FileTime(uint64_t ns) { return ns / 1000000000ull * 10000000ull + 116444736000000000ull; }

} // namespace

CApfsInode::CApfsInode(api::IMemoryManager* mm, CApfsSuperBlock* sb, uint64_t id) : CUnixInode(mm) {
    m_id = id;
    m_superBlock = sb;
}

CApfsInode::~CApfsInode() {
    if (m_xattrs) m_memMgr->Free(m_xattrs);
}

// One walk over the records of the object: the inode, its attributes and
// the first extent of its data, which sort in that order.
api::status_t CApfsInode::Load() {
    auto* sb = static_cast<CApfsSuperBlock*>(m_superBlock);
    api::ILog* log = sb->GetLog();
    CApfsVolume* volume = sb->Volume(VolumeIndex());
    if (!volume || !volume->FsTree()) return api::ERR_NOFILEEXISTS;
    CApfsBPlusTree* tree = volume->FsTree();
    const ApfsSearchKey key{APFS_TYPE_INODE << 60 | Oid(), 0, ApfsKeyKind::Header};
    tree->SetKey(key);
    tree->SetMatchMode(APFS_MATCH_NOTBELOW | APFS_MATCH_ANYTYPE);
    api::status_t st = tree->Seek(key, APFS_FIND_PRED | APFS_FIND_ANYTYPE, nullptr);
    if (st == api::ERR_NOMATCH && tree->Index() >= APFS_BEFORE_FIRST) st = tree->First();
    if (st) return API_ERR(log, st);
    bool found = false;
    for (;;) {
        ApfsEntry e{};
        st = tree->NextMatch(&e);
        if (st == api::ERR_NOMATCH) break;
        if (st) return API_ERR(log, st);
        if (e.keyLength < 8) return API_ERR(log, api::ERR_INCONSISTENT);
        const uint64_t header = api::GetLe64(e.key);
        const uint64_t type = header >> 60;
        if ((header & kOidBits) != Oid() || type >= APFS_TYPE_DIR_REC) break;
        if (type == APFS_TYPE_INODE) {
            ApfsInodeValue iv;
            if (!ApfsParseInode(e.value, e.valueLength, &iv)) return API_ERR(log, api::ERR_INCONSISTENT);
            found = true;
            m_parent = iv.parent;
            m_stream = iv.stream;
            std::memcpy(m_times, iv.times, sizeof(m_times));
            m_links = iv.links;
            m_bsdFlags = iv.bsdFlags;
            m_owner = iv.owner;
            m_group = iv.group;
            m_mode = iv.mode;
            m_size = iv.size;
            m_allocated = iv.allocated;
        } else if (type == APFS_TYPE_XATTR) {
            if (!found) continue;
            if (api::status_t bad = AddXattr(e)) return bad;
        } else if (type == APFS_TYPE_FILE_EXTENT) {
            // Extents follow in logical order; only the first one is kept.
            if (e.keyLength < 16 || api::GetLe64(e.key + 8) != 0) break;
            if (found && e.valueLength >= 16 && m_stream == Oid()) {
                const uint64_t bs = sb->GetBlockSize();
                const uint64_t block = api::GetLe64(e.value + 8);
                m_extentStream = m_stream;
                m_extentLength = bs ? (api::GetLe64(e.value) & ((1ull << 56) - 1)) / bs : 0;
                m_extentBlock = block ? block : ~0ull;
            }
            break;
        }
    }
    if (!found) return api::ERR_NOFILEEXISTS;
    // A link's target is its attribute, stored with its terminating zero.
    if ((m_mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK) {
        Xattr target{};
        if (api::status_t missing = FindXattr(APFS_XATTR_SYMLINK, sizeof(APFS_XATTR_SYMLINK) - 1, &target))
            return missing;
        m_size = target.length ? target.length - 1 : 0;
    }
    // Attributes other than a link's target and the resource fork are shown in the record.
    m_visibleXattrs = HasVisibleXattrs();
    // A compressed file's size is the decmpfs header's; one without it reads as a status.
    if ((m_bsdFlags & BSD_COMPRESSED) && (m_mode & UNIX_MODE_TYPE) == UNIX_MODE_FILE) {
        Xattr decmpfs{};
        uint8_t header[16];
        if (FindXattr(APFS_XATTR_DECMPFS, sizeof(APFS_XATTR_DECMPFS) - 1, &decmpfs) == api::OK &&
            decmpfs.length >= sizeof(header) && ReadXattr(decmpfs, 0, header, sizeof(header)) == api::OK) {
            m_compression = api::GetLe32(header + 4);
            m_size = api::GetLe64(header + 8);
        }
        // The chunks of a compressed file are read from its resource fork:
        // keep the fork's first extent instead of the (absent) data's.
        Xattr fork{};
        if (FindXattr(APFS_XATTR_RESOURCE_FORK, sizeof(APFS_XATTR_RESOURCE_FORK) - 1, &fork) == api::OK &&
            fork.stream && fork.streamId) {
            m_extentLength = 0;
            uint64_t block = 0, run = 0;
            if (api::status_t bad = LoadBlocks(fork.streamId, 0, 0, &block, &run)) return API_ERR(log, bad);
            m_extentStream = fork.streamId;
            m_extentBlock = block;
            m_extentLength = run;
        }
    }
    return api::OK;
}

api::status_t CApfsInode::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    const bool volumeRoot = Oid() == APFS_ROOT_OID && VolumeIndex() > 0;
    info->id = volumeRoot ? ApfsMakeId(VolumeIndex(), APFS_VOLUMES_DIR_ID) : m_id;
    info->creationTime = FileTime(m_times[0]);
    info->writeTime = FileTime(m_times[1]);
    info->changeTime = FileTime(m_times[2]);
    info->accessTime = FileTime(m_times[3]);
    info->dataSize = info->validSize = m_size;
    info->allocatedSize = m_allocated;
    info->owner = m_owner;
    info->group = m_group;
    info->mode = m_mode;
    info->linkCount = static_cast<uint16_t>(m_links > 0xFFFF ? 0xFFFF : m_links);
    info->fsFlags = m_bsdFlags;
    uint32_t attributes = FS_ATTR_UNIX_FAMILY | FS_ATTR_POSIX_VALID;
    if (!(m_mode & 0222) || volumeRoot) attributes |= FS_ATTR_READONLY;
    switch (m_mode & UNIX_MODE_TYPE) {
    case UNIX_MODE_DIR:
        attributes |= FS_ATTR_DIRECTORY;
        info->entryCount = m_links; // nchildren; the subdirectory count stays unknown
        break;
    case UNIX_MODE_SYMLINK: attributes |= FS_ATTR_REPARSE; break;
    case 0xC000: attributes |= FS_ATTR_SYSTEM; break; // socket
    default: break;
    }
    if (m_bsdFlags & BSD_COMPRESSED) attributes |= FS_ATTR_COMPRESSED;
    if (m_visibleXattrs) attributes |= FS_ATTR_XATTRS;
    info->attributes = attributes;
    return api::OK;
}

api::status_t CApfsInode::LoadBlocks(uint64_t stream, uint64_t first, uint64_t count, uint64_t* physical,
                                     uint64_t* run) {
    auto* sb = static_cast<CApfsSuperBlock*>(m_superBlock);
    api::ILog* log = sb->GetLog();
    const uint64_t bs = sb->GetBlockSize();
    *physical = 0;
    *run = 0;
    CApfsVolume* volume = sb->Volume(VolumeIndex());
    if (!volume || !volume->FsTree() || bs == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (first > ~0ull / bs) return API_ERR(log, api::ERR_NOTSUPPORTED);
    // The extent kept from the load answers without a tree search.
    if (m_extentLength && stream == m_extentStream && first < m_extentLength) {
        uint64_t take = m_extentLength - first;
        if (count && count < take) take = count;
        *physical = m_extentBlock == ~0ull ? ~0ull : m_extentBlock + first;
        *run = take;
        return api::OK;
    }
    // The extent of the stream with the highest logical address not above the block.
    const ApfsSearchKey key{APFS_TYPE_FILE_EXTENT << 60 | (stream & APFS_OID_MASK), first * bs, ApfsKeyKind::Second};
    ApfsEntry e{};
    const api::status_t st = volume->FsTree()->Seek(key, APFS_FIND_FLOOR, &e);
    if (st == api::ERR_NOMATCH) return api::OK; // a run of 0: the end of the data
    if (st) return API_ERR(log, st);
    if (e.keyLength < 16 || e.valueLength < 16) return API_ERR(log, api::ERR_INCONSISTENT);
    // The floor may be the last extent of a stream with a lower id.
    if ((api::GetLe64(e.key) & ((1ull << 60) - 1)) != (stream & APFS_OID_MASK)) return api::OK;
    const uint64_t start = api::GetLe64(e.key + 8) / bs;
    const uint64_t length = (api::GetLe64(e.value) & ((1ull << 56) - 1)) / bs;
    const uint64_t end = start + length < start ? ~0ull : start + length;
    if (first < start || first >= end) return API_ERR(log, api::ERR_NOTSUPPORTED);
    uint64_t take = end - first;
    if (count && count < take) take = count;
    const uint64_t block = api::GetLe64(e.value + 8);
    *physical = block ? block + (first - start) : ~0ull;
    *run = take;
    return api::OK;
}

api::status_t CApfsInode::MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                    bool allocate) {
    if (allocate) return API_ERR(GetLog(), api::ERR_WRITEPROTECTED);
    if ((m_mode & UNIX_MODE_TYPE) != UNIX_MODE_FILE) return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
    // Compressed data has no blocks of its own: the file maps as one hole of
    // its size, and its reader decodes the chunks.
    if ((m_bsdFlags & BSD_COMPRESSED) && !m_forkMode) {
        const uint64_t bs = m_superBlock->GetBlockSize();
        const uint64_t blocks = bs ? m_size / bs + (m_size % bs != 0) : 0;
        *deviceBlock = ~0ull;
        *runLength = first < blocks ? (count && count < blocks - first ? count : blocks - first) : 0;
        return api::OK;
    }
    if (m_forkMode) {
        Xattr fork{};
        if (api::status_t st = FindXattr(APFS_XATTR_RESOURCE_FORK, sizeof(APFS_XATTR_RESOURCE_FORK) - 1, &fork))
            return API_ERR(GetLog(), st);
        if (!fork.stream) return API_ERR(GetLog(), api::ERR_NOTSUPPORTED); // held in the attribute record
        return LoadBlocks(fork.streamId, first, count, deviceBlock, runLength);
    }
    return LoadBlocks(m_stream, first, count, deviceBlock, runLength);
}

api::status_t CApfsInode::ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                                    uint32_t) {
    if (done) *done = 0;
    api::ILog* log = GetLog();
    if (write) return API_ERR(log, api::ERR_WRITEPROTECTED);
    if (!buffer) return API_ERR(log, api::ERR_INVALIDARG);
    // A link reads its target, a file in fork mode its resource fork (unless compressed).
    const char* attribute = (m_mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK ? APFS_XATTR_SYMLINK
                            : m_forkMode && !(m_bsdFlags & BSD_COMPRESSED) ? APFS_XATTR_RESOURCE_FORK
                                                                           : nullptr;
    if (attribute) {
        Xattr x{};
        if (api::status_t st = FindXattr(attribute, std::strlen(attribute), &x)) return API_ERR(log, st);
        if (offset >= x.length) return api::OK;
        const uint64_t n = length < x.length - offset ? length : x.length - offset;
        if (api::status_t st = ReadXattr(x, offset, buffer, n)) return API_ERR(log, st);
        if (done) *done = n;
        return api::OK;
    }
    if ((m_bsdFlags & BSD_COMPRESSED) && (m_mode & UNIX_MODE_TYPE) == UNIX_MODE_FILE) {
        uint64_t got = 0;
        const api::status_t st = ReadCompressed(offset, &got, static_cast<uint8_t*>(buffer), length);
        if (done) *done = got;
        return st ? API_ERR(log, st) : api::OK;
    }
    const uint64_t bs = m_superBlock->GetBlockSize();
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t moved = 0;
    api::status_t result = api::OK;
    while (moved < length) {
        const uint64_t at = offset + moved;
        const uint64_t remaining = length - moved;
        uint64_t physical = 0, run = 0;
        if ((result = MapBlocks(at / bs, (remaining + bs - 1) / bs + 1, &physical, &run, false))) break;
        if (run == 0) break;
        const uint64_t within = at % bs;
        const uint64_t room = run * bs - within;
        const uint64_t n = remaining < room ? remaining : room;
        if (physical == ~0ull) {
            std::memset(out + moved, 0, n);
        } else if (physical > (~0ull - within) / bs) {
            result = API_ERR(log, api::ERR_INCONSISTENT);
            break;
        } else if ((result = static_cast<CApfsSuperBlock*>(m_superBlock)->ReadDataBytes(physical * bs + within, out + moved, n))) {
            break;
        }
        moved += n;
    }
    if (done) *done = moved;
    return result ? API_ERR(log, result) : api::OK;
}

api::status_t CApfsSuperBlock::GetInode(uint64_t id, bool create, CUnixInode** out) {
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (create) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    // A volume's entry in the pseudo-directory stands for its root.
    if ((id & APFS_OID_MASK) == APFS_OID_MASK) id = ApfsMakeId(ApfsVolumeOf(id), APFS_ROOT_OID);
    if (ApfsVolumeOf(id) >= m_volumeCount) return api::ERR_NOFILEEXISTS;
    int64_t index = -1;
    if (LookupInode(id, false, out, &index)) return api::OK;
    auto* inode = CUnixInode::New<CApfsInode>(m_memMgr, this, id);
    if (!inode) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = inode->Load();
    if (st == api::OK) st = AddInode(inode, index);
    if (st) {
        inode->Destroy();
        return st;
    }
    inode->AddRef();
    *out = inode;
    return api::OK;
}

} // namespace VORN::apfs
