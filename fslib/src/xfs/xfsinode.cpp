// XFS inodes: the on-disk inode read and converted once, its data through
// local, extent-list and block-map-tree forks.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "xfsattr.h"
#include "xfsbe.h"
#include "xfsbtree.h"

namespace VORN::Xfs {

namespace {
// The data fork begins right after the core, at byte 100 or, from version 3 on, at 176.
constexpr uint32_t kCoreV2 = 100, kCoreV3 = 176;
constexpr uint32_t kSymlinkHeader = 56; // remote symbolic-link block header of version-3 inodes
constexpr uint64_t kUnixEpochIn1601 = 116444736000000000ull;
// Stands in place of a device block for holes and also for unwritten extents, so that both read as
// zeros. CBlockEnumerator tests for the same value.
constexpr uint64_t kHole = ~0ull;
constexpr uint8_t kFormatLocal = 1, kFormatExtents = 2, kFormatBtree = 3;

// Integer fields of the core converted in place (version 3 adds the rest).
constexpr XfsField kCoreFields[] = {{0, 2},  {2, 2},  {6, 2},  {8, 4},  {12, 4}, {16, 4}, {20, 2}, {22, 2},
                                    {30, 2}, {32, 4}, {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 8},
                                    {64, 8}, {72, 4}, {76, 4}, {80, 2}, {84, 4}, {88, 2}, {90, 2}, {92, 4},
                                    {96, 4}};
constexpr XfsField kCoreV3Fields[] = {{104, 8}, {112, 8}, {120, 8}, {128, 4}, {144, 4}, {148, 4}};
} // namespace

CXfsInode::~CXfsInode() {
    if (m_attrEnum) m_attrEnum->Destroy();
    m_attrEnum = nullptr;
    if (m_tree) m_tree->Destroy();
    m_tree = nullptr;
    if (m_core) m_memMgr->Free(m_core);
    m_core = nullptr;
}

// Swaps the fork's integers in place, so it must run just once on a fresh copy of the inode; other
// formats stay untouched. A tree root has level and count, then room for max keys, then the
// pointers, and max comes from the fork size, not from count. With 336 bytes, max = 332 / 16 = 20
// and the pointers start at 4 + 160 = 164. MapTree works out the same places.
api::status_t CXfsInode::ConvertFork(uint8_t* fork, uint32_t size, uint8_t format, uint32_t records) {
    if (format == kFormatExtents) {
        if (uint64_t{records} * 16 > size) return api::ERR_INCONSISTENT;
        for (uint32_t i = 0; i < records * 2; ++i) ToHost(fork + i * 8, 8);
    } else if (format == kFormatBtree) {
        if (size < 4 + 16) return api::ERR_INCONSISTENT;
        ToHost(fork, 2);
        ToHost(fork + 2, 2);
        const uint32_t max = (size - 4) / 16;
        const uint16_t count = XfsGet<uint16_t>(fork, 2);
        const uint16_t level = XfsGet<uint16_t>(fork, 0);
        if (count > max || level == 0 || level > 16) return api::ERR_INCONSISTENT;
        for (uint32_t i = 0; i < count; ++i) {
            ToHost(fork + 4 + i * 8, 8);
            ToHost(fork + 4 + uint64_t{max} * 8 + i * 8, 8);
        }
    }
    return api::OK;
}

// Fills the object from disk and, on success alone, adds a reference for the caller. The fork
// pointers it sets lead into m_core, so they live as long as that buffer.
api::status_t CXfsInode::Read(CXfsSuperBlock* sb, uint64_t ino, bool create) {
    if (!sb) return api::ERR_INVALIDARG;
    m_superBlock = sb;
    m_id = ino;
    api::ILog* log = sb->GetLog();
    const uint32_t inodeSize = sb->GetInodeSize();
    if (!m_core) m_core = static_cast<uint8_t*>(m_memMgr->Alloc(inodeSize, 0));
    if (!m_core) return API_ERR(log, api::ERR_NOMEMORY);
    if (create) return API_ERR(log, api::ERR_NOTSUPPORTED);
    uint64_t block = 0;
    uint32_t offset = 0;
    if (!sb->InodeLocation(ino, &block, &offset)) return API_ERR(log, api::ERR_NOFILEEXISTS);
    {
        CUnixBlockPtr p;
        if (api::status_t st = p.Read(sb, block)) return API_ERR(log, st);
        std::memcpy(m_core, p.Data() + offset, inodeSize);
    }
    m_version = m_core[4];
    if (int8_t(m_version) >= 4)
        return API_ERR_FMT(log, api::ERR_NOTSUPPORTED, "Inode version %d not supported", int(int8_t(m_version)));
    // The single-byte fields at 4, 5, 82 and 83 need no conversion. What XfsGet takes from the
    // core below must have been converted first.
    ConvertFields(m_core, kCoreFields);
    const uint32_t core = m_version >= 3 ? kCoreV3 : kCoreV2;
    if (m_version >= 3) ConvertFields(m_core, kCoreV3Fields);
    if (inodeSize <= core) return API_ERR(log, api::ERR_INCONSISTENT);
    m_mode = XfsGet<uint16_t>(m_core, 2);
    m_format = m_core[5];
    m_links = m_version == 1 ? XfsGet<uint16_t>(m_core, 6) : XfsGet<uint32_t>(m_core, 16);
    m_uid = XfsGet<uint32_t>(m_core, 8);
    m_gid = XfsGet<uint32_t>(m_core, 12);
    m_atime = XfsGet<uint32_t>(m_core, 32);
    m_mtime = XfsGet<uint32_t>(m_core, 40);
    m_ctime = XfsGet<uint32_t>(m_core, 48);
    m_size = XfsGet<uint64_t>(m_core, 56);
    m_nblocks = XfsGet<uint64_t>(m_core, 64);
    m_extents = XfsGet<uint32_t>(m_core, 76);
    m_attrExtents = XfsGet<uint16_t>(m_core, 80);
    m_attrFormat = m_core[83];
    m_flags = XfsGet<uint16_t>(m_core, 90);
    const uint32_t literal = inodeSize - core;
    // Byte 82 places the attribute fork in units of 8 bytes after the core; 0 means there is none
    // and the data fork has all the room. In a 512-byte version-3 inode literal is 336, so a value
    // of 15 gives 120 bytes of data fork and 216 of attributes.
    const uint32_t forkOffset = uint32_t(m_core[82]) * 8;
    if (forkOffset >= literal) return API_ERR(log, api::ERR_INCONSISTENT);
    m_dataFork = m_core + core;
    m_dataForkSize = forkOffset ? forkOffset : literal;
    m_attrFork = forkOffset ? m_dataFork + forkOffset : nullptr;
    m_attrForkSize = forkOffset ? literal - forkOffset : 0;
    if (api::status_t st = ConvertFork(m_dataFork, m_dataForkSize, m_format, m_extents)) return API_ERR(log, st);
    if (m_attrFork)
        if (api::status_t st = ConvertFork(m_attrFork, m_attrForkSize, m_attrFormat, m_attrExtents))
            return API_ERR(log, st);
    AddRef();
    return api::OK;
}

// Leaves the name fields alone, so FetchEntry can call it on an info that already holds the name
// from the enumerator.
api::status_t CXfsInode::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    info->id = m_id;
    info->owner = m_uid;
    info->group = m_gid;
    info->mode = GetMode();
    uint32_t attributes = 0;
    switch (m_mode & UNIX_MODE_TYPE) {
    case UNIX_MODE_FILE: break;
    case UNIX_MODE_DIR: attributes = FS_ATTR_DIRECTORY; break;
    case UNIX_MODE_SYMLINK: attributes = FS_ATTR_REPARSE; break;
    default: attributes = FS_ATTR_UNIX_FAMILY;
    }
    // 0x92 is octal 222, the three write bits: mode 0444 is read-only, 0644 is not.
    if (!(m_mode & 0x92)) attributes |= FS_ATTR_READONLY;
    attributes |= FS_ATTR_POSIX_VALID;
    if (m_attrFork) attributes |= FS_ATTR_XATTRS;
    info->attributes = attributes;
    info->fsFlags = m_flags;
    // Seconds become 100-nanosecond units counted from 1601.
    info->creationTime = info->accessTime = uint64_t{m_atime} * 10000000ull + kUnixEpochIn1601;
    info->writeTime = uint64_t{m_mtime} * 10000000ull + kUnixEpochIn1601;
    info->changeTime = uint64_t{m_ctime} * 10000000ull + kUnixEpochIn1601;
    info->dataSize = info->validSize = m_size;
    info->allocatedSize = GetAllocatedBytes();
    info->linkCount = 1;
    info->fsSpecific = m_version;
    return api::OK;
}

// Maps v through the tree whose root is in the fork. MapFork has already set a hole of length 0,
// which stands when nothing here applies. The root picks the child with the last key not above v,
// and m_tree searches below it.
api::status_t CXfsInode::MapTree(const uint8_t* fork, uint32_t forkSize, uint64_t v, uint64_t lastBlock,
                                 uint64_t* dev, uint64_t* run) {
    api::ILog* log = GetLog();
    const uint16_t level = XfsGet<uint16_t>(fork, 0);
    const uint16_t count = XfsGet<uint16_t>(fork, 2);
    const uint32_t max = (forkSize - 4) / 16;
    auto key = [&](uint32_t i) { return XfsGet<uint64_t>(fork, 4 + i * 8); };
    auto ptr = [&](uint32_t i) { return XfsGet<uint64_t>(fork, 4 + max * 8 + i * 8); };
    if (count == 0) return api::OK;
    if (v < key(0)) {
        *dev = kHole;
        *run = key(0) - v;
        return api::OK;
    }
    uint32_t i = 0;
    while (i + 1 < count && key(i + 1) <= v) ++i;
    // The tree stays open at one child, so neighbouring blocks don't open it again. The child must
    // have the level just below the root's.
    if (!m_tree || !m_tree->IsOpenAt(ptr(i), 0)) {
        if (!m_tree) m_tree = CXfsBTree::New<CXfsBTree>(m_memMgr, Sb(), XfsTreeKind::BlockMap);
        if (!m_tree) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = m_tree->Open(ptr(i), 0, level - 1)) return API_ERR(log, st);
    }
    XfsTreeRecord rec{};
    uint64_t next = 0;
    if (api::status_t st = m_tree->Lookup(v, &rec, &next)) return API_ERR(log, st);
    // A hole lasts to the next record, which may lie under the next root entry. With root keys 0
    // and 100 and a last record covering 80 to 89, v = 95 gives bound 100 and a run of 5.
    const uint64_t bound = next ? next : (i + 1 < count ? key(i + 1) : lastBlock);
    const XfsExtent e = XfsDecodeExtent(rec.a, rec.b);
    if (e.count && v >= e.offset && v - e.offset < e.count) {
        *dev = e.unwritten ? kHole : Sb()->FsBlockToLinear(e.block) + (v - e.offset);
        *run = e.count - (v - e.offset);
        return api::OK;
    }
    const uint64_t from = std::max(e.count ? e.offset + e.count : 0, v);
    if (v < bound && from < bound) {
        *dev = kHole;
        *run = bound - from;
    }
    return api::OK;
}

// Answers with a device block and a run of at most count blocks. A hole has kHole and a run above
// 0, while a run of 0 says that the fork gives no mapping for v.
api::status_t CXfsInode::MapFork(bool attr, uint64_t v, uint64_t count, uint64_t lastBlock, uint64_t* dev,
                                 uint64_t* run) {
    const uint8_t format = attr ? m_attrFormat : m_format;
    const uint8_t* fork = attr ? m_attrFork : m_dataFork;
    const uint32_t records = attr ? m_attrExtents : m_extents;
    *dev = kHole;
    *run = 0;
    if (!fork) return api::OK;
    if (format == kFormatExtents) {
        for (uint32_t i = 0; i < records; ++i) {
            const XfsExtent e = XfsDecodeExtent(XfsGet<uint64_t>(fork, i * 16), XfsGet<uint64_t>(fork, i * 16 + 8));
            if (i == 0 && v < e.offset) {
                *run = e.offset - v;
                break;
            }
            if (v >= e.offset && v - e.offset < e.count) {
                *dev = e.unwritten ? kHole : Sb()->FsBlockToLinear(e.block) + (v - e.offset);
                *run = e.count - (v - e.offset);
                break;
            }
            // A gap ends at the next record, or at lastBlock after the final one. With records for
            // 0 to 9 and 20 to 29 and lastBlock 40, v = 12 gives a hole of 8, v = 35 one of 5, and
            // v = 45 a run of 0.
            const uint64_t bound = i + 1 < records
                                       ? XfsDecodeExtent(XfsGet<uint64_t>(fork, (i + 1) * 16),
                                                         XfsGet<uint64_t>(fork, (i + 1) * 16 + 8)).offset
                                       : lastBlock;
            const uint64_t from = std::max(e.offset + e.count, v);
            if (v >= e.offset + e.count && v < bound && from < bound) {
                *run = bound - from;
                break;
            }
        }
    } else if (format == kFormatBtree) {
        if (api::status_t st = MapTree(fork, attr ? m_attrForkSize : m_dataForkSize, v, lastBlock, dev, run))
            return st;
    } else if (format > 4) {
        return API_ERR(GetLog(), api::ERR_INVALIDARG);
    }
    *run = std::min(*run, count);
    return api::OK;
}

api::status_t CXfsInode::MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                   bool allocate) {
    if (!deviceBlock || !runLength || count == 0) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (allocate) return api::ERR_NOTSUPPORTED;
    const uint32_t bs = Sb()->GetBlockSize();
    // Rounded up without adding to m_size, which could overflow: 4097 bytes in 4096-byte blocks
    // give 2.
    const uint64_t lastBlock = m_size / bs + (m_size % bs ? 1 : 0);
    if (m_format == 0 || m_format == kFormatLocal) {
        *deviceBlock = 0;
        *runLength = 0;
        return api::OK;
    }
    return MapFork(false, first, count, lastBlock, deviceBlock, runLength);
}

// Goes on run by run until length is met or the mapping ends. A short read is still OK, so callers
// must look at done, as CBlockEnumerator does. Except for local data, m_size itself doesn't cut
// the read.
api::status_t CXfsInode::ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                                   uint32_t) {
    if (done) *done = 0;
    if (write) return api::ERR_NOTSUPPORTED;
    if (!buffer || !done) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    auto* out = static_cast<uint8_t*>(buffer);
    if (m_format == kFormatLocal) {
        // Only the bytes the fork holds are delivered and counted.
        const uint64_t avail = std::min<uint64_t>(m_size, m_dataForkSize);
        if (offset >= avail) return api::OK;
        const uint64_t n = std::min(length, avail - offset);
        std::memcpy(out, m_dataFork + offset, n);
        *done = n;
        return api::OK;
    }
    const uint32_t bs = Sb()->GetBlockSize();
    // Remote symbolic-link blocks of version-3 inodes each start with a header.
    const bool linkBlocks = (m_mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK && m_version >= 3;
    // pos counts link text only. With 4096-byte blocks each holds 4040 bytes of it, so pos 4040 is
    // block 1 at byte 56. These blocks are mapped one at a time, because a longer run would copy
    // the next header into the text.
    const uint32_t payload = linkBlocks ? bs - kSymlinkHeader : bs;
    uint64_t pos = offset;
    while (*done < length) {
        const uint64_t lblock = pos / payload;
        const uint64_t inBlock = pos % payload + (linkBlocks ? kSymlinkHeader : 0);
        const uint64_t remaining = length - *done;
        uint64_t dev = 0, run = 0;
        // Counts the blocks touched, with a partial first one: pos 4000 and 200 bytes left give
        // (4000 + 200 + 4095) / 4096 = 2.
        const uint64_t want = linkBlocks ? 1 : (pos % bs + remaining + bs - 1) / bs;
        if (api::status_t st = MapBlocks(lblock, want, &dev, &run, false)) return API_ERR(GetLog(), st);
        if (run == 0) break;
        const uint64_t chunk = linkBlocks ? std::min<uint64_t>(remaining, bs - inBlock)
                                          : std::min<uint64_t>(remaining, run * bs - inBlock);
        // A hole has no device position and is filled with zeros. For a mapped block the byte
        // position is tested before use, so that it can't wrap around.
        if (dev == kHole) {
            std::memset(out + *done, 0, chunk);
        } else if (dev > ~0ull / bs || dev * bs > ~0ull - inBlock) {
            return API_ERR(GetLog(), api::ERR_INCONSISTENT);
        } else if (api::status_t st = Sb()->ReadBytes(dev * bs + inBlock, out + *done, chunk)) {
            return API_ERR(GetLog(), st);
        }
        *done += chunk;
        pos += chunk;
    }
    return api::OK;
}

// buffer must have room for count whole blocks. No size is known for the attribute fork, so ~0
// serves as its last block, and the first hole ends the read. ERR_NOMATCH means that no block
// came; with OK, read can still be less than count.
api::status_t CXfsInode::ReadAttrBlocks(uint64_t first, void* buffer, uint64_t count, uint64_t* read) {
    *read = 0;
    if (!m_attrFork || count == 0) return api::ERR_NOMATCH;
    const uint32_t bs = Sb()->GetBlockSize();
    auto* out = static_cast<uint8_t*>(buffer);
    while (*read < count) {
        uint64_t dev = 0, run = 0;
        if (api::status_t st = MapFork(true, first + *read, count - *read, ~0ull, &dev, &run)) return st;
        if (run == 0 || dev == kHole) break;
        if (api::status_t st = Sb()->ReadBlocks(dev, out + *read * bs, run)) return API_ERR(GetLog(), st);
        *read += run;
    }
    return *read ? api::OK : api::ERR_NOMATCH;
}

} // namespace VORN::Xfs
