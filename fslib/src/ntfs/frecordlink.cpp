// Symbolic links of a file record (reparse points and Interix data), the
// kind of its reparse point and the object information built from it.
#include <cstring>
#include "../core/fsname.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsspecial.h"

namespace VORN {

namespace {

constexpr uint32_t kReparse = 0xC0;
// Bounds two things: the stack buffer that ReadLink fills with Interix link data, and the reparse
// size limit when the volume's attribute definitions have no entry for that type. Raising it puts
// more than the present 16384 bytes on the stack.
constexpr uint32_t kInterixLimit = 0x4000;

// UTF-16 bytes as NUL-terminated UTF-8 cut to size.
uint64_t PutTarget(const uint8_t* utf16, uint32_t bytes, void* buffer, uint64_t size, api::IMemoryManager* mm) {
    // The result counts the bytes written, not the bytes needed, so a caller that passes no buffer
    // learns nothing about the target's length.
    if (!buffer || size == 0) return 0;
    uint32_t units = bytes / 2;
    // The two extra bytes keep the request above zero for an empty target. A failed allocation
    // returns 0, which ReadLink can't tell from an empty target.
    auto* copy = static_cast<uint16_t*>(mm->Alloc(uint64_t{units} * 2 + 2, 0));
    if (!copy) return 0;
    for (uint32_t i = 0; i < units; ++i) copy[i] = NtfsGet16(utf16 + 2 * i);
    while (units && copy[units - 1] == 0) --units;
    // One byte is held back for the terminator, so size 16 takes at most 15 bytes of text and the
    // zero lands at index 15 or earlier. Size 0 would wrap here and is turned away at the top.
    const uint64_t n = fsname::Utf16ToUtf8(copy, units, static_cast<char*>(buffer), size - 1);
    static_cast<char*>(buffer)[n] = 0;
    mm->Free(copy);
    return n;
}

} // namespace

// Tries two sources in turn. A reparse attribute decides the result by itself; without one, the
// unnamed data of a non-directory is tested for an Interix link. Both paths pass UTF-16 bytes to
// PutTarget, and length stays 0 on failure.
api::status_t CFileRecord::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    api::ILog* log = GetLog();
    *length = 0;
    if (buffer && size) static_cast<char*>(buffer)[0] = 0;
    uint64_t dataSize = 0;
    if (GetAttributeSizes(kReparse, nullptr, 0, &dataSize, nullptr, nullptr) != api::OK) {
        // Eight bytes precede the target in Interix data, hence the minimum of 9. With the
        // even-size test that follows, 9 is still refused and 10, a target of one UTF-16 unit, is
        // the smallest size that gets through.
        if (IsDirectory() || GetAttributeSizes(0x80, nullptr, 0, &dataSize, nullptr, nullptr) != api::OK || dataSize < 9)
            return API_ERR(log, api::ERR_NOTSUPPORTED);
        // Must come before the read, because dataSize is then used as the byte count for the fixed
        // array below.
        if (dataSize > kInterixLimit || (dataSize & 1)) return API_ERR(log, api::ERR_INCONSISTENT);
        uint8_t data[kInterixLimit];
        uint64_t at = 0, read = 0;
        if (api::status_t st = ReadAttribute(0x80, nullptr, 0, nullptr, &at, data, dataSize, &read)) return st;
        if (read != dataSize) return API_ERR(log, api::ERR_INCONSISTENT);
        if (!NtfsIsInterixLink(data, read)) return API_ERR(log, api::ERR_NOTSUPPORTED);
        *length = PutTarget(data + 8, static_cast<uint32_t>(read - 8), buffer, size, m_memMgr);
        if (log) log->Print(api::LOG_T, 6, "SymLink r=%x: \"%s\"", GetNumber(), buffer ? static_cast<char*>(buffer) : "");
        return api::OK;
    }
    if (log) log->Print(api::LOG_T, 6, "Record r=%x contains reparse point", GetNumber());
    // The volume's own definition of the attribute replaces this default. The cap of 0x10000 holds
    // whatever the volume says, which keeps the allocation small and the later cast to 32 bits
    // exact.
    uint64_t limit = kInterixLimit;
    if (const uint8_t* def = m_volume->FindAttrDef(kReparse)) limit = NtfsGet64(def + NTFS_ATTRDEF_MAX);
    if (dataSize > limit || dataSize > 0x10000) return API_ERR(log, api::ERR_INCONSISTENT);
    // The first four bytes are the tag, so a value of that size or less has nothing to point to.
    if (dataSize <= 4) return API_ERR(log, api::ERR_INCONSISTENT);
    auto* data = static_cast<uint8_t*>(m_memMgr->Alloc(dataSize, 0));
    if (!data) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t at = 0, read = 0;
    api::status_t st = ReadAttribute(kReparse, nullptr, 0, nullptr, &at, data, dataSize, &read);
    // Set beforehand because the log line prints them even when the parser refuses the data.
    uint32_t tag = 0, offset = 0, bytes = 0;
    const char* label = "";
    if (st == api::OK) {
        // The parser gets the count really read, not the attribute's size, so it judges only bytes
        // that arrived. The offset it returns is counted from the start of data.
        st = NtfsReparseTarget(data, static_cast<uint32_t>(read), &tag, &label, &offset, &bytes);
        if (log) log->Print(api::LOG_T, 6, "ReadLink: t=%x(\"%s\"), o=%x, l=%x", tag, label, offset, bytes);
        if (st == api::OK) {
            *length = PutTarget(data + offset, bytes, buffer, size, m_memMgr);
            if (log)
                log->Print(api::LOG_T, 6, "SymLink r=%x: \"%s\"", GetNumber(), buffer ? static_cast<char*>(buffer) : "");
        } else {
            if (log) log->Print(api::LOG_W, 0, "Failed to read symlink");
            st = API_ERR(log, st);
        }
    }
    m_memMgr->Free(data);
    return st;
}

// Sorts a reparse point into 2048 for a file compressed through a WOF tag, 1024 for a link-like
// tag and 0 for the rest, including a missing header, a failed read or a value too short for a
// tag. It also records the WOF algorithm in the state flags.
uint32_t CFileRecord::GetReparseKind(const uint8_t* header, uint8_t scratch[24]) {
    api::ILog* log = GetLog();
    if (!header) return 0;
    uint32_t have = 0;
    if (!header[NTFS_AH_NONRESIDENT]) {
        const uint32_t at = NtfsGet16(header + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(header + NTFS_AH_VALUE_LENGTH);
        // The sum is made in 64 bits so that a huge length can't wrap and pass as lying inside the
        // attribute.
        if (uint64_t{at} + length > NtfsGet32(header + NTFS_AH_LENGTH)) return 0;
        have = length < 24 ? length : 24;
        std::memcpy(scratch, header + at, have);
    } else {
        uint64_t at = 0, read = 0;
        if (ReadAttribute(kReparse, nullptr, 0, nullptr, &at, scratch, 24, &read) != api::OK) return 0;
        have = static_cast<uint32_t>(read);
    }
    if (have < 4) return 0;
    const uint32_t tag = NtfsGet32(scratch);
    if (tag == NTFS_TAG_WOF) {
        const int32_t algorithm = NtfsWofAlgorithm(scratch, have);
        if (algorithm >= 0) {
            if (log) log->Print(api::LOG_T, 6, "File r=%x is compressed with %x", GetNumber(), algorithm);
            // The field is emptied first so that bits of an earlier algorithm don't mix with the
            // new ones. Storing algorithm + 1 keeps algorithm 0 apart from an empty field: 0
            // becomes 0x100 and 3 becomes 0x400.
            SetStateFlags(0, 0xF00);
            SetStateFlags(uint64_t(algorithm + 1) << 8, 0);
            return 2048;
        }
        if (log) {
            // The logged word sits at offsets 20 to 23, so it may be read only when all 24 bytes
            // were filled.
            if (have >= 24) log->Print(api::LOG_I, 4, "Unknown system compressio r=%x, %x", GetNumber(), NtfsGet32(scratch + 20));
            else log->Print(api::LOG_I, 4, "Unknown compression reparse r=%x", GetNumber());
        }
        return 0;
    }
    // A tag that isn't named here still counts as a link when bit 0x20000000 is set.
    if (tag == NTFS_TAG_LEGACY_LINK || tag == NTFS_TAG_MOUNT_POINT || tag == NTFS_TAG_SYMLINK || (tag & 0x20000000u))
        return 1024;
    return 0;
}

// Fills the basic fields from the standard information, then walks the attributes once and lets
// each kind add its flags or sizes. Later branches may overwrite earlier ones. If the standard
// information is missing, info is left untouched.
api::status_t CFileRecord::GetInfo(FSObjectInfo* info) {
    api::ILog* log = GetLog();
    uint32_t siLength = 0;
    const uint8_t* si = StandardInfo(&siLength);
    if (!si) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint8_t* base = m_base.GetBuffer();
    const bool dir = IsDirectory();
    info->id = GetNumber();
    info->fsSpecific = NtfsGet16(base + NTFS_REC_SEQUENCE);
    // Win32 names are skipped so that a Win32 and DOS pair counts as one link: such a pair plus
    // one POSIX name gives 2.
    info->linkCount = static_cast<uint16_t>(CountNames(true));
    info->creationTime = NtfsGet64(si);
    info->writeTime = NtfsGet64(si + 8);
    info->changeTime = NtfsGet64(si + 16);
    info->accessTime = NtfsGet64(si + 24);
    const uint32_t stored = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
    info->fsFlags = stored;
    // The directory bit comes from the record, not from the stored value, whose bits 0x10, 0x1000
    // and 0x2000 are dropped. A file stored with 0x2020 keeps 0x20; the raw value stays readable
    // in fsFlags.
    info->attributes = (stored & 0xFFFF & ~0x3010u) | (dir ? FS_ATTR_DIRECTORY : 0) | FS_ATTR_DOS_FAMILY;
    info->owner = info->group = info->device = 0;
    info->mode = 0;
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = NextAttribute(nullptr, &cursor); h; h = NextAttribute(h, &cursor)) {
        // Later pieces of a split attribute are passed over, since the sizes are kept only in the
        // piece that starts at VCN 0.
        if (h[NTFS_AH_NONRESIDENT] && NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
        const uint32_t type = NtfsGet32(h);
        const uint32_t units = h[NTFS_AH_NAME_LENGTH];
        if (type == 0x80 && units) {
            info->attributes |= FS_ATTR_NAMED_STREAMS;
        } else if (type == 0x80 && !dir) {
            // When the data attribute is open, its header takes precedence over the one met in the
            // walk.
            const uint8_t* d = m_data && m_data->GetHeader() ? m_data->GetHeader() : h;
            uint64_t size = 0;
            if (d[NTFS_AH_NONRESIDENT]) {
                info->allocatedSize = NtfsGet64(d + NTFS_AH_ALLOCATED_SIZE);
                info->dataSize = size = NtfsGet64(d + NTFS_AH_DATA_SIZE);
                info->validSize = NtfsGet64(d + NTFS_AH_INIT_SIZE);
                if (NtfsGet16(d + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) {
                    info->attributes |= FS_ATTR_TOTALALLOC_VALID;
                    info->totalAllocated = NtfsHasTotalAllocated(d) ? NtfsGet64(d + NTFS_AH_TOTAL_ALLOCATED) : info->allocatedSize;
                }
            } else {
                info->allocatedSize = info->dataSize = info->validSize = size = NtfsGet32(d + NTFS_AH_VALUE_LENGTH);
                info->attributes |= FS_ATTR_RESIDENT;
            }
            // Interix special files: the file attributes without read-only and archive.
            const uint32_t kind = stored & ~0x21u;
            uint8_t head[NTFS_INTX_DEVICE_SIZE] = {};
            uint64_t read = 0;
            // Devices carry the device attribute, or the system one as
            // Interix and ntfs-3g write them.
            const bool deviceKind = kind == 0x40 || kind == 0x4;
            // Content is read only when attributes and size both suit a special file, which spares
            // ordinary files the read. Stored 0x24 gives kind 0x4 and qualifies; a hidden system
            // file, 0x06, keeps its hidden bit and doesn't. On failure read returns to 0, so the
            // tests below match nothing.
            if ((kind == 0x4 && size >= 9 && size <= 8199) || (deviceKind && size == NTFS_INTX_DEVICE_SIZE)) {
                uint64_t at = 0;
                const uint64_t want = size < sizeof(head) ? size : sizeof(head);
                if (ReadAttribute(0x80, nullptr, 0, nullptr, &at, head, want, &read) != api::OK) read = 0;
            }
            if (kind == 0x4 && size == 1) {
                info->mode = 0140644;
                info->attributes |= FS_ATTR_POSIX_VALID;
                if (log) log->Print(api::LOG_D1, 8, "r=%x: socket", GetNumber());
            } else if (kind == 0x4 && size == 0) {
                info->mode = 010644;
                info->attributes |= FS_ATTR_POSIX_VALID;
                if (log) log->Print(api::LOG_D1, 8, "r=%x: fifo", GetNumber());
            } else if (kind == 0x4 && NtfsIsInterixLink(head, read)) {
                info->mode = 0120777;
                info->attributes |= FS_ATTR_POSIX_VALID | FS_ATTR_REPARSE;
                if (log) log->Print(api::LOG_D1, 8, "r=%x: symlink", GetNumber());
            } else if (deviceKind && NtfsInterixDeviceKind(head, read)) {
                const bool block = NtfsInterixDeviceKind(head, read) == 1;
                info->mode = block ? 060644 : 020644;
                info->device = NtfsInterixDeviceNumber(head);
                info->attributes |= FS_ATTR_POSIX_VALID;
                if (log)
                    log->Print(api::LOG_D1, 8, "r=%x: %s %x", GetNumber(), block ? "Block device" : "Char device",
                               info->device);
            }
        } else if (type == 0xA0 && dir && units == 4 && NtfsNameInside(h) &&
                   std::memcmp(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET), kI30, 8) == 0) {
            info->allocatedSize = info->dataSize = info->validSize = NtfsGet64(h + NTFS_AH_DATA_SIZE);
        } else if (type == 0x40 && units == 0) {
            info->attributes |= 0x2000000;
        } else if (type == 0xD0 && units == 0) {
            info->attributes |= FS_ATTR_XATTRS;
        } else if (type == kReparse && units == 0) {
            uint8_t scratch[24];
            const uint32_t kind = GetReparseKind(h, scratch);
            if (kind == 2048) {
                // Such a file is shown as a compressed one, not as a link, and it keeps the sizes
                // taken from its data attribute.
                info->attributes = (info->attributes & ~FS_ATTR_REPARSE) | FS_ATTR_COMPRESSED;
            } else if (kind == 1024) {
                uint64_t length = 0;
                (void)GetAttributeSizes(kReparse, nullptr, 0, &length, nullptr, nullptr);
                // A link reports the length of its reparse data as its size, replacing what the
                // data branch set. This relies on NTFS keeping attributes in ascending type order,
                // 0x80 before 0xC0.
                info->dataSize = info->validSize = length;
                info->attributes |= FS_ATTR_REPARSE;
                if (log)
                    log->Print(api::LOG_T, 6, "Found reparse %s r=%x, s=%llx", dir ? "dir" : "file", GetNumber(),
                               static_cast<unsigned long long>(length));
            }
        }
    }
    return api::OK;
}

} // namespace VORN
