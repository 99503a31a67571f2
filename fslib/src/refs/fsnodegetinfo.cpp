// A node's information as the library reports it, and the changes a caller
// may make to it.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsfsnode.h"

namespace VORN {

namespace {

// Fills a caller's FSObjectInfo from the fields a node holds in memory, and applies a caller's
// masked changes to those fields. Reporting recognises certain system and device files by size
// and, for some of them, by the first bytes of their data, so it may have to read the head of the
// file. Changing takes an undo snapshot first, edits the fields, and leaves it to WriteStdInfo to
// carry them into the stored record.
constexpr uint32_t kDosFamily = 0x4000000;
constexpr uint32_t kPosixValid = 0x8000000;
constexpr uint32_t kSpecial = kDosFamily | kPosixValid;
constexpr uint32_t kSpecialMask = 0xDE;   // read-only and archive do not count
const uint8_t kLink[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
const uint8_t kBlock[8] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0};
const uint8_t kChar[8] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};

} // namespace

void CRefsNode::GetInfo(CmsTrCtx* tr, FSObjectInfo* info, CRefsNodeData* data) const {
    // Only the part in front of longNameLength is cleared; from that member on, the caller's
    // contents are not wiped here.
    std::memset(info, 0, offsetof(FSObjectInfo, longNameLength));
    info->id = m_packedId;
    info->creationTime = uint64_t(creationTime);
    info->accessTime = uint64_t(accessTime);
    info->writeTime = uint64_t(lastWriteTime);
    info->changeTime = uint64_t(changeTime);
    info->fsFlags = attributes;
    info->linkCount = (m_state & REFS_FSNODE_DELETE_PENDING) ? 0 : 1;
    if (attributes & (REFS_ATTR_DIRECTORY | REFS_ATTR_LOADED_DROP)) {
        info->allocatedSize = allocatedSize;
        info->dataSize = info->validSize = dataSize;
        info->attributes = (attributes & 0xEBFFFFEF) | kDosFamily | FS_ATTR_DIRECTORY;
        return;
    }
    info->allocatedSize = allocatedSize;
    info->dataSize = info->validSize = dataSize;
    info->attributes = attributes | kDosFamily;
    // The tests below compare for equality, so a system file that has one more bit of this mask
    // set is reported as an ordinary file.
    const uint32_t kind = attributes & kSpecialMask;
    uint8_t head[24];
    uint32_t read = 0;
    if (kind == REFS_ATTR_SYSTEM && dataSize == 0) {
        info->attributes |= kSpecial;
        info->mode = 0x11A4;
    } else if (kind == REFS_ATTR_SYSTEM && dataSize == 1) {
        info->attributes |= kSpecial;
        info->mode = 0xC1A4;
    } else if (kind == REFS_ATTR_SYSTEM && dataSize >= 9 && dataSize <= 8199 && data &&
               !data->ReadHead(tr, head, 8, &read) && read == 8 && !std::memcmp(head, kLink, 8)) {
        // The size range leaves 1 to 8191 bytes after the 8-byte mark. A failed or short head read
        // only means no match; GetInfo reports no error.
        info->attributes |= kPosixValid | FS_ATTR_REPARSE;
        info->mode = 0xA1FF;
    } else if (kind == REFS_ATTR_DEVICE && dataSize == 24 && data && !data->ReadHead(tr, head, 24, &read) &&
               read == 24 && (!std::memcmp(head, kBlock, 8) || !std::memcmp(head, kChar, 8))) {
        info->attributes |= kPosixValid;
        info->mode = !std::memcmp(head, kBlock, 8) ? 0x61A4 : 0x21A4;
        const uint32_t minor = api::GetLe32(head + 8), major = api::GetLe32(head + 16);
        // Minor bits 8 to 15 move up to bits 20 to 27, above the major: major 8 with minor 0x123
        // gives 0x23 | 0x100000 | 0x800 = 0x100823.
        info->device = (minor & 0xFF) | ((minor << 12) & 0xFF00000) | ((major << 8) & 0xFFFF00);
    }
    if (data && data->Integrity()) info->attributes |= 0x8000;
}

api::status_t CRefsNode::SetInfo(CmsTrCtx* tr, const FSObjectInfo& info, uint32_t mask) {
    if (mask & 0x400) return api::ERR_INVALIDARG;   // no data stream bound to the node
    // The frame's rollback puts the node's fields back with the record.
    if (api::status_t st = Snapshot(tr)) return st;
    constexpr uint32_t kDosBits = REFS_ATTR_READONLY | REFS_ATTR_HIDDEN | REFS_ATTR_SYSTEM | REFS_ATTR_ARCHIVE;
    // Bit 0x1 replaces these four bits as a group, and then 0x80 (set) and 0x100 (clear) are not
    // looked at.
    if (mask & 0x1) {
        attributes = (attributes & ~kDosBits) | (info.attributes & kDosBits);
    } else {
        if (mask & 0x80) attributes |= info.fsFlags;
        if (mask & 0x100) attributes &= ~info.fsFlags;
    }
    if (mask & 0x2) attributes = info.fsFlags;
    if (mask & 0x200) {
        // 0x92 is octal 222, the three write permissions. Mode 0644 keeps one of them and clears
        // read-only; 0444 keeps none and sets it. This runs after 0x2, so the mode has the last
        // word on that bit.
        if (info.mode & 0x92) attributes &= ~REFS_ATTR_READONLY;
        else attributes |= REFS_ATTR_READONLY;
    }
    if (mask & 0x8) creationTime = int64_t(info.creationTime);
    if (mask & 0x4) lastWriteTime = int64_t(info.writeTime);
    if (mask & 0x10) accessTime = int64_t(info.accessTime);
    changeTime = (mask & 0x20) ? int64_t(info.changeTime) : m_volume->Now();
    return WriteStdInfo(tr);
}

} // namespace VORN
