// Parsers of extended-attribute lists, reparse data and Interix special files.
#include <cstring>
#include "fslib/ntfs.h"
#include "fslib/ntfsspecial.h"

namespace VORN {

// Reads the entry at offset and bounds-checks it before filling out, which stays untouched on
// failure. An offset at or past length gives ERR_NOFILEEXISTS, which the walks below use as their
// end signal; a malformed entry gives ERR_INCONSISTENT. The name and value pointers point into
// list, so list must outlive the entry.
api::status_t NtfsEaAt(const uint8_t* list, uint32_t length, uint32_t offset, NtfsEaEntry* out) {
    if (offset >= length) return api::ERR_NOFILEEXISTS;
    if (!list || length - offset < 8) return api::ERR_INCONSISTENT;
    const uint8_t* e = list + offset;
    const uint32_t next = NtfsGet32(e);
    const uint32_t nameLength = e[5], valueLength = NtfsGet16(e + 6);
    // The extra byte is the terminator between name and value: a 4-byte name with a 10-byte value
    // uses 8 + 4 + 1 + 10 = 23 bytes.
    const uint32_t used = 8 + nameLength + 1 + valueLength;
    if (used > length - offset) return api::ERR_INCONSISTENT;
    uint32_t size = next ? next : NtfsEaEntrySize(nameLength, valueLength);
    // An entry shorter than its contents would overlap its successor. The check also keeps size at
    // 9 or more, so a walk that adds size moves forward.
    if (size < used) return api::ERR_INCONSISTENT;
    // The last entry's padding may be missing.
    if (size > length - offset) {
        // A stored link beyond the list is damage; only a calculated size may be clipped, and the
        // following offset then equals length and ends the walk.
        if (next) return api::ERR_INCONSISTENT;
        size = length - offset;
    }
    out->offset = offset;
    out->size = size;
    out->flags = e[4];
    out->nameLength = static_cast<uint8_t>(nameLength);
    out->valueLength = static_cast<uint16_t>(valueLength);
    out->name = e + 8;
    out->value = e + 8 + nameLength + 1;
    return api::OK;
}

api::status_t NtfsEaFind(const uint8_t* list, uint32_t length, const char* name, uint32_t nameLength,
                         NtfsEaEntry* out) {
    NtfsEaEntry e{};
    for (uint32_t at = 0;; at += e.size) {
        const api::status_t st = NtfsEaAt(list, length, at, &e);
        if (st) return st;
        // Names match byte for byte, so case counts. The lengths are compared first, or memcmp
        // could run past the stored name.
        if (e.nameLength == nameLength && std::memcmp(e.name, name, nameLength) == 0) {
            *out = e;
            return api::OK;
        }
    }
}

api::status_t NtfsEaCount(const uint8_t* list, uint32_t length, uint32_t* packed, uint32_t* needed) {
    *packed = 0;
    *needed = 0;
    NtfsEaEntry e{};
    for (uint32_t at = 0;; at += e.size) {
        const api::status_t st = NtfsEaAt(list, length, at, &e);
        // Running off the end is success here, so an empty list yields two zeros. After an error
        // the sums cover only the entries before the damaged one.
        if (st == api::ERR_NOFILEEXISTS) return api::OK;
        if (st) return st;
        *packed += e.nameLength + e.valueLength + 5u;
        if (e.flags & NTFS_EA_NEED) ++*needed;
    }
}

api::status_t NtfsReparseTarget(const uint8_t* data, uint32_t length, uint32_t* tag, const char** label,
                                uint32_t* offset, uint32_t* bytes) {
    *label = "";
    *offset = *bytes = 0;
    if (!data || length <= 4) return api::ERR_INCONSISTENT;
    const uint32_t t = NtfsGet32(data);
    *tag = t;
    uint32_t at = 0, count = 0;
    if (t == NTFS_TAG_SYMLINK) {
        *label = "folder symbolic link";
        if (length < 17) return api::ERR_INCONSISTENT;
        // The stored offset counts from the path buffer, which starts at byte 20 here and at 16
        // for mount points: a stored 16 gives 36.
        at = NtfsGet16(data + 12) + 20u;
        count = NtfsGet16(data + 14);
    } else if (t == NTFS_TAG_MOUNT_POINT || t == NTFS_TAG_LEGACY_LINK) {
        *label = t == NTFS_TAG_MOUNT_POINT ? "mount point" : "symbolic link";
        if (length <= 16) return api::ERR_INCONSISTENT;
        at = NtfsGet16(data + 12) + 16u;
        count = NtfsGet16(data + 14);
    } else if (t & 0x80000000u) {
        *label = "unknown Microsoft Tag";
        return api::ERR_NOTSUPPORTED;
    } else if ((t & 0x20000000u) && length >= 25) {
        *label = "name surrogate";
        const uint32_t declared = NtfsGet16(data + 4);
        if (declared < 24) return api::ERR_INCONSISTENT;
        at = 24;
        count = declared - 24;
    } else {
        *label = "unknown Tag";
        return api::ERR_NOTSUPPORTED;
    }
    // Comparing with the remainder avoids a wrapping sum. With length 40 and at 36, a count of 8
    // fails because 4 bytes are left.
    if (at > length || count > length - at) return api::ERR_INCONSISTENT;
    *offset = at;
    *bytes = count;
    return api::OK;
}

int32_t NtfsWofAlgorithm(const uint8_t* data, uint32_t length) {
    if (!data || length < 24 || NtfsGet32(data) != NTFS_TAG_WOF || NtfsGet16(data + 4) <= 15) return -1;
    if (NtfsGet32(data + 8) != 1 || NtfsGet32(data + 12) != 2 || NtfsGet32(data + 16) != 1) return -1;
    const uint32_t algorithm = NtfsGet32(data + 20);
    return algorithm < 4 ? static_cast<int32_t>(algorithm) : -1;
}

bool NtfsIsInterixLink(const uint8_t* data, uint64_t length) {
    return data && length >= 9 && std::memcmp(data, "IntxLNK\1", 8) == 0;
}

int NtfsInterixDeviceKind(const uint8_t* data, uint64_t length) {
    if (!data || length != NTFS_INTX_DEVICE_SIZE) return 0;
    if (std::memcmp(data, "IntxBLK", 8) == 0) return 1;
    if (std::memcmp(data, "IntxCHR", 8) == 0) return 2;
    return 0;
}

// Interix keeps the major number at 8 and the minor one at 16 (as ntfs-3g
// writes them); the device number is packed as Linux packs 32-bit ones.
uint32_t NtfsInterixDeviceNumber(const uint8_t* data) {
    const uint64_t major = NtfsGet64(data + 8), minor = NtfsGet64(data + 16);
    // The low 8 bits of minor stay at the bottom, 12 bits of major go to bits 8-19 and the rest of
    // minor to bits 20-31. Major 8 with minor 0x101 gives 0x100801.
    return static_cast<uint32_t>((minor & 0xFF) | ((minor << 12) & 0xFFF00000) | ((major << 8) & 0xFFF00));
}

void NtfsPutInterixDevice(uint8_t* out, bool block, uint32_t device) {
    // Eight bytes take in the literal's closing zero, which NtfsInterixDeviceKind compares as
    // well.
    std::memcpy(out, block ? "IntxBLK" : "IntxCHR", 8);
    NtfsPut64(out + 8, (device >> 8) & 0xFFF);
    NtfsPut64(out + 16, (device & 0xFF) | ((device >> 12) & 0xFFF00));
}

} // namespace VORN
