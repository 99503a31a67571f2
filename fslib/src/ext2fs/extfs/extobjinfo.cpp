// Object information of the legacy ext volume: the record filled from an
// inode, the record applied to an inode, and the names and values of an
// inode's extended-attribute block.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"
#include "extinodeinfo.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {

// Moves metadata between raw inode bytes and the FSObjectInfo record, and reads names and values
// from the one attribute block an inode may point to. Inodes are reached through the volume's
// inode cache: each entry that handler yields is given back with release once its bytes are no
// longer needed. ListEa and GetEa both take a private copy of the block from ReadEaBlock, walk it
// entry by entry with EaEntry and free it before they return.
constexpr uint32_t kEaMagic = 0xEA020000;
constexpr uint32_t kEaFirstEntry = 32;
constexpr uint32_t kEaEntryHead = 16;

// Device number from the block array: the old 16-bit form in word 0, else
// the packed form in word 1.
uint32_t DeviceNumber(const uint8_t* inode) {
    const uint32_t w0 = ExtGet<uint32_t>(inode, EXT_I_BLOCK);
    if (!w0) return ExtGet<uint32_t>(inode, EXT_I_BLOCK + 4);
    // Word 0 of 0x0801, for instance, splits into major 8 and minor 1 and packs to 0x801.
    const uint32_t major = (w0 >> 8) & 0xFF, minor = w0 & 0xFF;
    return (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

// Reads the inode's attribute block into a new buffer (freed by the
// caller), or null with st set; no block: null and OK.
uint8_t* ReadEaBlock(CExtFileSystem* fs, uint32_t ino, api::status_t* st) {
    e2fs_volume* v = fs->Volume();
    e2fs_icache_entry* entry = v->icache->handler(ino);
    if (!entry) {
        *st = api::ERR_NOMEMORY;
        return nullptr;
    }
    *st = api::OK;
    // The block number is copied out first because the entry's bytes must not be read after the
    // release.
    const uint32_t block = ExtGet<uint32_t>(entry->inode, EXT_I_FILE_ACL_LO);
    (void)v->icache->release(ino);
    if (!block) return nullptr;
    // A number outside the volume's block range is refused before memory is taken or the channel
    // is read.
    if (block < sb_first_data_block(v) || block >= sb_blocks_count(v)) {
        *st = api::ERR_INCONSISTENT;
        return nullptr;
    }
    auto* buf = static_cast<uint8_t*>(fs->GetMemoryManager()->Alloc(v->block_size, 0));
    if (!buf) {
        *st = api::ERR_NOMEMORY;
        return nullptr;
    }
    if (e2fs_code rc = io_read(v->channel, block, 1, buf)) {
        *st = ExtErrorToStatus(rc);
    } else if (ExtGet<uint32_t>(buf, 0) != kEaMagic) {
        *st = api::ERR_INCONSISTENT;
    }
    // A failed read and a wrong magic share this exit, so the caller gets either a buffer to free
    // or null, never both a buffer and an error.
    if (*st) {
        fs->GetMemoryManager()->Free(buf);
        return nullptr;
    }
    return buf;
}

// Next entry at pos: OK with the entry's bounds checked, ERR_NOFILEEXISTS at
// the end of the list, ERR_INCONSISTENT for an entry past the block.
api::status_t EaEntry(const uint8_t* block, uint32_t size, uint32_t pos, uint32_t* nameLength) {
    // Four bytes are enough to recognise the end of the list, so a zero word may fill the last
    // four bytes of the block. In a 1024-byte block, position 1020 can end the list but cannot
    // hold an entry, whose head alone takes 16 bytes.
    if (pos + 4 > size) return api::ERR_INCONSISTENT;
    if (ExtGet<uint32_t>(block, pos) == 0) return api::ERR_NOFILEEXISTS;
    if (pos + kEaEntryHead > size) return api::ERR_INCONSISTENT;
    *nameLength = block[pos];
    if (pos + kEaEntryHead + *nameLength > size) return api::ERR_INCONSISTENT;
    return api::OK;
}

} // namespace

api::status_t CExtFileSystem::FillObjectInfo(uint32_t ino, FSObjectInfo* info, uint8_t encoding, const void* name,
                                             uint64_t length) {
    if (!info) return API_ERR(m_log, api::ERR_INVALIDARG);
    e2fs_icache_entry* entry = m_vol->icache->handler(ino);
    if (!entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint8_t* inode = entry->inode;
    // Whatever is not set below stays zero, such as the device number of a plain file or the long
    // name when none is passed.
    std::memset(info, 0, sizeof *info);
    const uint16_t mode = InodeMode(inode);
    info->id = ino;
    uint32_t attr;
    switch (mode & kModeType) {
    case kModeDir: attr = FS_ATTR_DIRECTORY; break;
    case kModeLink: attr = FS_ATTR_REPARSE; break;
    case kModeFile: attr = 0; break;
    // Character and block devices, like the remaining special types, end up here.
    default: attr = FS_ATTR_UNIX_FAMILY; break;
    }
    // Read-only means that nobody may write: 0444 gets the attribute, 0644 does not, because the
    // owner's write bit is enough to withhold it.
    if (!(mode & 0222)) attr |= FS_ATTR_READONLY;
    attr |= FS_ATTR_POSIX_VALID;
    if (ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO)) attr |= FS_ATTR_XATTRS;
    info->attributes = attr;
    info->fsFlags = ExtGet<uint32_t>(inode, EXT_I_FLAGS);
    info->owner = ExtGet<uint16_t>(inode, EXT_I_UID);
    info->group = ExtGet<uint16_t>(inode, EXT_I_GID);
    info->mode = mode;
    info->linkCount = ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT);
    if ((mode & kModeType) == kModeChar || (mode & kModeType) == kModeBlock) info->device = DeviceNumber(inode);
    // Both times come from the inode's modification time, so they are equal in the record.
    info->creationTime = info->writeTime = UnixTimeToNt(ExtGet<uint32_t>(inode, EXT_I_MTIME));
    info->accessTime = UnixTimeToNt(ExtGet<uint32_t>(inode, EXT_I_ATIME));
    info->changeTime = UnixTimeToNt(ExtGet<uint32_t>(inode, EXT_I_CTIME));
    info->dataSize = InodeDataSize(inode);
    info->allocatedSize = InodeAllocatedBytes(m_vol, inode);
    (void)m_vol->icache->release(ino);
    // The name is optional, and length counts units of the encoding rather than bytes. With
    // two-byte units a length of 300 is cut to 256 units, and 512 bytes are copied.
    if (name && length) {
        const uint32_t unit = FsNameUnitSize(encoding);
        if (!unit) return API_ERR(m_log, api::ERR_UNKNOWNENCODING);
        if (length > 256) length = 256;
        std::memcpy(info->longName, name, length * unit);
        info->longNameEncoding = encoding;
        info->longNameLength = uint16_t(length);
    }
    return api::OK;
}

api::status_t CExtFileSystem::SetInodeInfo(uint32_t ino, const FSObjectInfo* info, uint32_t present) {
    if (ReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (!info) return API_ERR(m_log, api::ERR_INVALIDARG);
    RefreshTime();
    e2fs_icache_entry* entry = m_vol->icache->handler(ino);
    if (!entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* inode = entry->inode;
    // Only bits 0 and 3 to 7 of the flags can be changed from outside; the rest keep their stored
    // value. Stored flags 0x80002 with 0xFF requested become 0x800FB.
    if (present & FS_SET_FLAGS) {
        const uint32_t flags = ExtGet<uint32_t>(inode, EXT_I_FLAGS);
        ExtPut<uint32_t>(inode, EXT_I_FLAGS, (flags & ~0xF9u) | (info->fsFlags & 0xF9u));
    }
    uint16_t mode = InodeMode(inode);
    // Ownership takes precedence: when it is set, the permission bits come from the record's mode
    // and the read-only attribute is not looked at.
    if (present & FS_SET_OWNER) {
        // The type stays: it must agree with the directory entries and the data.
        mode = uint16_t((mode & kModeType) | (info->mode & ~kModeType));
        ExtPut<uint16_t>(inode, EXT_I_UID, uint16_t(info->owner));
        ExtPut<uint16_t>(inode, EXT_I_GID, uint16_t(info->group));
        if ((mode & kModeType) == kModeChar || (mode & kModeType) == kModeBlock) {
            // Word 0 has to be zero, since DeviceNumber turns to the packed form in word 1 only
            // then.
            ExtPut<uint32_t>(inode, EXT_I_BLOCK, 0);
            ExtPut<uint32_t>(inode, EXT_I_BLOCK + 4, info->device);
        }
    } else if (present & FS_SET_ATTRIBUTES) {
        // Read-only strips all three write bits; otherwise bits are only added, limited by the
        // volume's umask. With umask 022, mode 0400 becomes 0600 for other nonzero attributes and
        // 0644 for attributes of zero.
        if (info->attributes & FS_ATTR_READONLY) mode = uint16_t(mode & ~0222);
        else if (info->attributes) mode = uint16_t(mode | (0222 & ~m_vol->umask));
        else mode = uint16_t(mode | (0666 & ~m_vol->umask));
    }
    ExtPut<uint16_t>(inode, EXT_I_MODE, mode);
    if (present & FS_SET_CHANGETIME) ExtPut<uint32_t>(inode, EXT_I_CTIME, NtTimeToUnix(info->changeTime));
    if (present & FS_SET_ACCESSTIME) ExtPut<uint32_t>(inode, EXT_I_ATIME, NtTimeToUnix(info->accessTime));
    if (present & FS_SET_CREATETIME) ExtPut<uint32_t>(inode, EXT_I_MTIME, NtTimeToUnix(info->creationTime));
    // Creation and write time share the inode's modification field, so the write time, stored
    // last, wins when both are present.
    if (present & FS_SET_WRITETIME) ExtPut<uint32_t>(inode, EXT_I_MTIME, NtTimeToUnix(info->writeTime));
    entry->dirty = 1;
    // Written now even while an open object keeps the entry cached.
    const e2fs_code rc = m_vol->icache->flush(ino);
    (void)m_vol->icache->release(ino);
    return rc ? API_ERR(m_log, ExtErrorToStatus(rc)) : api::OK;
}

// Writes the names one after another, each closed by a zero byte. The used count is the room the
// whole list needs, even when it did not fit: names of 3 and 5 bytes need 4 + 6 = 10. A null
// buffer therefore works as a size query, answered with ERR_MOREDATA if there is at least one
// name.
api::status_t CExtFileSystem::ListEa(uint32_t ino, void* buffer, uint64_t size, uint64_t* used) {
    if (used) *used = 0;
    api::status_t st;
    uint8_t* block = ReadEaBlock(this, ino, &st);
    if (!block) return st ? API_ERR(m_log, st) : api::OK;
    const uint32_t bs = m_vol->block_size;
    uint64_t total = 0;
    bool overflow = false;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t pos = kEaFirstEntry;;) {
        uint32_t n = 0;
        st = EaEntry(block, bs, pos, &n);
        if (st) break;
        // After the first name that does not fit nothing more is copied, not even a shorter one,
        // so the output is always an unbroken start of the list.
        if (!overflow && out && total + n + 1 <= size) {
            std::memcpy(out + total, block + pos + kEaEntryHead, n);
            out[total + n] = 0;
        } else {
            overflow = true;
        }
        total += n + 1;
        // Entries start on four-byte boundaries: a 5-byte name takes 16 + 5 = 21 bytes, rounded up
        // to 24.
        pos += (kEaEntryHead + n + 3) & ~3u;
    }
    GetMemoryManager()->Free(block);
    if (used) *used = total;
    // Reaching the end marker is the normal way out of the loop; any other status means a damaged
    // list.
    if (st != api::ERR_NOFILEEXISTS) return API_ERR(m_log, st);
    return overflow ? api::ERR_MOREDATA : api::OK;
}

// A name that is not found, or an inode without an attribute block, gives OK with a size of zero.
api::status_t CExtFileSystem::GetEa(uint32_t ino, const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                    uint64_t* outSize) {
    if (outSize) *outSize = 0;
    api::status_t st;
    uint8_t* block = ReadEaBlock(this, ino, &st);
    if (!block) return st ? API_ERR(m_log, st) : api::OK;
    const uint32_t bs = m_vol->block_size;
    for (uint32_t pos = kEaFirstEntry;;) {
        uint32_t n = 0;
        st = EaEntry(block, bs, pos, &n);
        if (st) break;
        // The lengths are compared first, so memcmp stays within the name that EaEntry has
        // bounds-checked.
        if (n == nameLength && std::memcmp(block + pos + kEaEntryHead, name, n) == 0) {
            const uint32_t valueOffset = ExtGet<uint16_t>(block, pos + 2);
            const uint32_t valueSize = ExtGet<uint32_t>(block, pos + 8);
            // The sum is taken in 64 bits because a damaged size could wrap: 1000 + 0xFFFFFFF0
            // would be 984 in 32 bits and pass as inside a 1024-byte block.
            if (uint64_t(valueOffset) + valueSize > bs) {
                st = api::ERR_INCONSISTENT;
                break;
            }
            // The size is reported before the buffer is tested, so a caller with no buffer or one
            // too small learns how much to provide.
            if (outSize) *outSize = valueSize;
            if (buffer) {
                if (m_log) m_log->Print(api::LOG_T, 6, "EA %.*s=%.*s", int(n), reinterpret_cast<const char*>(block + pos + kEaEntryHead),
                                        int(valueSize), reinterpret_cast<const char*>(block + valueOffset));
                if (size < valueSize) st = api::ERR_MOREDATA;
                else std::memcpy(buffer, block + valueOffset, valueSize);
            }
            GetMemoryManager()->Free(block);
            return st;
        }
        pos += (kEaEntryHead + n + 3) & ~3u;
    }
    GetMemoryManager()->Free(block);
    return st == api::ERR_NOFILEEXISTS ? api::OK : API_ERR(m_log, st);
}

} // namespace VORN::ExtFS
