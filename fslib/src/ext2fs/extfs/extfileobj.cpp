// Files of the legacy ext volume: data through the library's file handle,
// sizes, symbolic-link targets, block maps and allocation.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"
#include "extinodeinfo.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {
// The inode's block area has 60 bytes; a target stored there leaves one for the terminating zero.
constexpr uint32_t kFastLinkMax = 59;
// Rounds up to whole 512-byte units: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
uint64_t RoundUp512(uint64_t n) { return (n + 511) & ~uint64_t(511); }
} // namespace

// Opens nothing yet; OpenInode must succeed before the data methods can use m_file.
CExtFile::CExtFile(api::IMemoryManager* mm, CExtFileSystem* fs, uint32_t inode) : CFile(mm), m_fs(fs), m_inode(inode) {}

CExtFile::~CExtFile() {
    if (m_file) {
        // The extent handle was put in the slot by OpenInode. It is closed and the slot cleared
        // first, so that closing the file finds no stale pointer there.
        e2fs_extent_handle** slot = e2fs_file_extent_slot(m_file);
        if (*slot) e2fs_extent_close(*slot);
        *slot = nullptr;
        (void)e2fs_file_close(m_file);
    }
    m_file = nullptr;
}

api::status_t CExtFile::OpenInode(CExtDir* parent, uint8_t encoding, const void* name, uint64_t length) {
    if (api::status_t st = Init(parent, encoding, name, FS_KIND_FILE, length, 0, nullptr, 0)) return st;
    e2fs_volume* v = m_fs->Volume();
    uint8_t* inode = nullptr;
    // The handle is opened for writing only on a writable volume, in step with the read-only tests
    // in the methods that change data.
    if (e2fs_code rc = e2fs_file_open(v, m_inode, &inode, m_fs->ReadOnly() ? 0 : E2FS_FILE_WRITE, &m_file))
        return ExtErrorToStatus(rc);
    // An extent handle is opened just for inodes that are mapped by extents and have blocks
    // counted. GetMap passes on whatever the slot holds.
    if ((ExtGet<uint32_t>(inode, EXT_I_FLAGS) & kExtentsFlag) && ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO)) {
        e2fs_extent_handle* h = nullptr;
        // On failure m_file stays open and is closed by the destructor.
        if (e2fs_code rc = e2fs_extent_open(v, m_inode, &h)) return ExtErrorToStatus(rc);
        *e2fs_file_extent_slot(m_file) = h;
    }
    return api::OK;
}

api::status_t CExtFile::GetInfo(FSObjectInfo* info) {
    return m_fs->FillObjectInfo(m_inode, info, m_longEncoding, m_longName, m_longLength);
}

api::status_t CExtFile::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    // The other fields are set first; if that fails, the size is left untouched.
    if (api::status_t st = m_fs->SetInodeInfo(m_inode, info, present)) return st;
    if (!(present & FS_SET_DATASIZE)) return api::OK;
    m_fs->RefreshTime();
    return ExtErrorToStatus(e2fs_file_set_size(m_file, info->dataSize, true));
}

api::status_t CExtFile::Flush(uint32_t release) {
    const e2fs_code rc = m_fs->ReadOnly() ? 0 : e2fs_file_flush(m_file);
    // The result is taken before this, since no member may be touched once Destroy has run. The
    // object is released even when the flush failed.
    if (release) Destroy();
    return ExtErrorToStatus(rc);
}

api::status_t CExtFile::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    return m_fs->ListEa(m_inode, buffer, size, used);
}

api::status_t CExtFile::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) {
    return m_fs->GetEa(m_inode, name, nameLength, buffer, size, outSize);
}

// Returns the target without a terminating zero, either from the inode itself or from the link's
// data blocks.
api::status_t CExtFile::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    e2fs_volume* v = m_fs->Volume();
    const uint8_t* inode = e2fs_file_inode(m_file);
    if ((InodeMode(inode) & kModeType) != kModeLink) return api::ERR_NOFILEEXISTS;
    const uint64_t linkLength = InodeDataSize(inode);
    // Reported before the buffer is looked at, so a caller can pass no buffer, get ERR_MOREDATA
    // and come back with one of the right size.
    if (length) *length = linkLength;
    // A target longer than a block is no symbolic link the format allows.
    if (linkLength > v->block_size) return API_ERR(m_fs->GetLog(), api::ERR_INCONSISTENT);
    if (!buffer || size < linkLength) return api::ERR_MOREDATA;
    // The inode's block count includes its attribute block, in 512-byte units: 8 for a 4096-byte
    // block. A count equal to this share means the link has no data blocks, so the target lies in
    // the inode.
    const uint64_t eaShare = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) ? v->block_size / 512 : 0;
    if (linkLength <= kFastLinkMax && ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) == eaShare) {
        std::memcpy(buffer, inode + EXT_I_BLOCK, linkLength);
        return api::OK;
    }
    e2fs_code rc = e2fs_file_seek(m_file, 0, 0, nullptr);
    uint64_t done = 0;
    while (!rc && done < linkLength) {
        uint64_t got = 0;
        rc = e2fs_file_read(m_file, static_cast<uint8_t*>(buffer) + done, linkLength - done, &got);
        // A read of zero bytes before the full length would otherwise repeat forever.
        if (!rc && !got) return API_ERR(m_fs->GetLog(), api::ERR_INCONSISTENT);
        done += got;
    }
    return ExtErrorToStatus(rc);
}

api::status_t CExtFile::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    uint64_t size = 0;
    if (e2fs_code rc = e2fs_file_get_size(m_file, &size)) return ExtErrorToStatus(rc);
    if (dataSize) *dataSize = size;
    if (validSize) *validSize = size;
    // Derived from the data size, not from the blocks the inode really holds: 1000 bytes report
    // 1024.
    if (allocatedSize) *allocatedSize = RoundUp512(size);
    return api::OK;
}

// Only the data size is applied, growing or shrinking the file; the two other sizes are ignored,
// and a null data size changes nothing.
api::status_t CExtFile::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t*) {
    if (m_fs->ReadOnly()) return API_ERR(m_fs->GetLog(), api::ERR_WRITEPROTECTED);
    if (!dataSize) return api::OK;
    m_fs->RefreshTime();
    return ExtErrorToStatus(e2fs_file_set_size(m_file, *dataSize, true));
}

api::status_t CExtFile::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    if (!offset || (!buffer && length)) return api::ERR_INVALIDARG;
    e2fs_code rc = e2fs_file_seek(m_file, int64_t(*offset), 0, nullptr);
    uint64_t done = 0;
    while (!rc && done < length) {
        uint64_t got = 0;
        rc = e2fs_file_read(m_file, static_cast<uint8_t*>(buffer) + done, length - done, &got);
        // Zero bytes without an error is the end of the file and still returns OK. Reading 200
        // bytes at 900 from a file of 1000 transfers 100, so callers must look at the count.
        if (!got) break;
        done += got;
    }
    if (transferred) *transferred = done;
    return ExtErrorToStatus(rc);
}

api::status_t CExtFile::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    if (m_fs->ReadOnly()) return API_ERR(m_fs->GetLog(), api::ERR_WRITEPROTECTED);
    if (!offset || (!buffer && length)) return api::ERR_INVALIDARG;
    m_fs->RefreshTime();
    e2fs_code rc = e2fs_file_seek(m_file, int64_t(*offset), 0, nullptr);
    uint64_t written = 0;
    if (!rc) rc = e2fs_file_write(m_file, buffer, length, &written);
    // Set even when the write failed, so the caller learns how much got through.
    if (transferred) *transferred = written;
    uint64_t size = 0;
    if (!rc) rc = e2fs_file_get_size(m_file, &size);
    // Grows the size when the write ended behind it: 200 bytes at 900 in a file of 1000 make it
    // 1100. A write inside the file leaves the size alone.
    if (!rc && *offset + written > size) rc = e2fs_file_set_size(m_file, *offset + written, false);
    return ExtErrorToStatus(rc);
}

api::status_t CExtFile::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    if (!offset || !length || !map) return api::ERR_INVALIDARG;
    if ((flags & FS_GETMAP_ALLOCATE) && m_fs->ReadOnly()) return API_ERR(m_fs->GetLog(), api::ERR_WRITEPROTECTED);
    std::memset(map, 0, sizeof *map);
    e2fs_volume* v = m_fs->Volume();
    const uint64_t bs = v->block_size;
    const uint64_t first = *offset / bs;
    // Counts the blocks the range touches, including partial ones at both ends. With 4096-byte
    // blocks, offset 1000 and length 5000 give (5000 + 1000 + 4095) / 4096 = 2.
    const uint64_t count = (*length + *offset % bs + bs - 1) / bs;
    if (flags & FS_GETMAP_ALLOCATE) m_fs->RefreshTime();
    uint64_t physical = 0, run = 0;
    int allocated = 0;
    const e2fs_code rc = e2fs_map_blocks(v, m_inode, e2fs_file_inode(m_file), *e2fs_file_extent_slot(m_file),
                                         (flags & FS_GETMAP_ALLOCATE) ? E2FS_MAP_ALLOC : 0, first, count, 0, &physical,
                                         &run, &allocated);
    if (rc) return ExtErrorToStatus(rc);
    if (allocated) {
        map->flags |= FS_MAP_ALLOCATED;
        // The allocation works on the inode held by the file handle, which must be marked so that
        // the change gets written back.
        e2fs_file_mark_dirty(m_file);
    }
    // Physical block 0 means a hole. Offset and length describe whole blocks, counted from the
    // start of the block that contains the requested offset, not from that offset.
    map->deviceOffset = physical ? int64_t(physical * bs) : FS_MAP_HOLE;
    map->length = run * bs;
    return api::OK;
}

// Asks GetMap for one run after another until the range is covered. On return the map describes
// the last run alone.
api::status_t CExtFile::Allocate(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    if (!offset || !length) return api::ERR_INVALIDARG;
    FsMapInfo local{};
    if (!map) map = &local;
    const uint64_t bs = m_fs->Volume()->block_size;
    const uint64_t end = *offset + *length;
    uint64_t at = *offset;
    while (at < end) {
        const uint64_t left = end - at;
        if (api::status_t st = GetMap(&at, &left, FS_GETMAP_ALLOCATE, map)) return st;
        // A run without length would keep the loop in place.
        if (!map->length) return API_ERR(m_fs->GetLog(), api::ERR_INCONSISTENT);
        // The run starts at the block boundary, so the position is rounded down before adding.
        // From 1000, a run of 4096 leads to 4096; adding to 1000 directly would give 5096 and
        // overstate what is covered.
        at = (at / bs) * bs + map->length;
    }
    // With this bit the blocks are allocated but the data size stays as it was.
    if (flags & 0x1) return api::OK;
    uint64_t size = 0;
    if (e2fs_code rc = e2fs_file_get_size(m_file, &size)) return ExtErrorToStatus(rc);
    // The size is raised to the end of the range but never reduced here.
    return end > size ? SetSize(&end, nullptr, nullptr) : api::OK;
}

} // namespace VORN::ExtFS
