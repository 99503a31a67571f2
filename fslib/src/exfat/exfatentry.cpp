// exFAT entry sets: hashes, keys, checksums, times, the object-information
// record and special files.
#include <cstring>
#include "fslib/dostime.h"
#include "fslib/exfatentry.h"

namespace VORN {

namespace {

uint16_t Ror16(uint16_t v) { return uint16_t((v >> 1) | (v << 15)); }

// The signed 7-bit offset of a UTC-offset byte in 15-minute steps.
uint8_t OffsetByte(int32_t bias) { return uint8_t(0x80 | ((-bias / 15) & 0x7F)); }

} // namespace

// The name hash exFAT keeps in the stream entry. Units are upcased first, so names that differ in
// case hash alike, and the low byte is added before the high one; another order would not match
// stored hashes.
uint16_t ExFatNameHash(const CFileSystemExFat* volume, const uint16_t* name, uint32_t count) {
    uint16_t h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t u = volume->Upcase(name[i]);
        h = uint16_t(Ror16(h) + (u & 0xFF));
        h = uint16_t(Ror16(h) + (u >> 8));
    }
    return h;
}

// A wider 64-bit hash over the same upcased units. Equal names give equal keys, but equal keys do
// not prove equal names. A single unit 0x41 that upcases to itself gives (0x410 + 4) * 11 = 11484.
uint64_t ExFatNameKey(const CFileSystemExFat* volume, const uint16_t* name, uint32_t count) {
    uint64_t k = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t u = volume->Upcase(name[i]);
        k = (k + (u << 4) + (u >> 4)) * 11;
    }
    return k;
}

bool ExFatNamesEqual(const CFileSystemExFat* volume, const uint16_t* a, uint32_t la, const uint16_t* b, uint32_t lb) {
    if (la != lb) return false;
    // Compares through the volume's upcase table, so equality agrees with both hashes above.
    for (uint32_t i = 0; i < la; ++i)
        if (volume->Upcase(a[i]) != volume->Upcase(b[i])) return false;
    return true;
}

// Adds one entry to a running checksum. The sum of one entry is passed on to the next, so a set
// has to be fed in order, with primary true for its file entry.
uint16_t ExFatChecksumEntry(uint16_t sum, const uint8_t* entry, bool primary) {
    for (uint32_t i = 0; i < 32; ++i) {
        // Bytes 2 and 3 of the file entry hold the checksum itself and cannot be part of it.
        if (primary && (i == 2 || i == 3)) continue;
        sum = uint16_t(Ror16(sum) + entry[i]);
    }
    return sum;
}

// Gives the current time in the three parts an entry stores: local time, the fraction and the UTC
// offset it was computed with. All three pointers must be valid.
void ExFatLocalStamp(CFileSystemExFat* volume, uint32_t* stamp, uint8_t* tenMs, uint8_t* offset) {
    const uint64_t now = volume->Now();
    const int32_t bias = volume->GetBias();
    *stamp = NtTimeToDosTime(now, bias, tenMs);
    // Without a clock (or before 1980) the earliest valid time: a zero day and month is no date.
    if (*stamp < 0x00210000) {
        *stamp = 0x00210000;
        *tenMs = 0;
    }
    *offset = OffsetByte(bias);
}

// Translates a file entry and its stream entry into the object record. The caller sets info->id
// beforehand and clears the record if stale mode or device values matter, since ordinary files
// leave those untouched.
void ExFatFillInfo(CFileSystemExFat* volume, const uint8_t* file, const uint8_t* stream, FSObjectInfo* info) {
    int32_t bias = 0;
    // The volume's bias is needed just for timestamps without a valid UTC offset of their own.
    if (!(file[EXFAT_FE_CREATE_UTC] & 0x80) || !(file[EXFAT_FE_MODIFY_UTC] & 0x80) ||
        !(file[EXFAT_FE_ACCESS_UTC] & 0x80))
        bias = volume->GetBias();
    info->creationTime = DosTimeToNtTime(ExGet32(file + EXFAT_FE_CREATE), file[EXFAT_FE_CREATE_10MS],
                                         file[EXFAT_FE_CREATE_UTC], bias);
    info->accessTime = DosTimeToNtTime(ExGet32(file + EXFAT_FE_ACCESS), 0, file[EXFAT_FE_ACCESS_UTC], bias);
    info->writeTime = DosTimeToNtTime(ExGet32(file + EXFAT_FE_MODIFY), file[EXFAT_FE_MODIFY_10MS],
                                      file[EXFAT_FE_MODIFY_UTC], bias);
    info->changeTime = info->writeTime;
    const uint64_t length = ExGet64(stream + EXFAT_SE_LENGTH);
    info->dataSize = length;
    info->validSize = ExGet64(stream + EXFAT_SE_VALID);
    const uint64_t mask = volume->GetClusterSize() - 1;
    // Rounds up to whole clusters, so 5000 bytes become 8192 with clusters of 4096. A length so
    // large that the sum would wrap to a small value is kept as it is.
    info->allocatedSize = length > ~mask ? length : (length + mask) & ~mask;
    const uint32_t attributes = ExGet16(file + EXFAT_FE_ATTRIBUTES);
    info->fsFlags = attributes;
    info->attributes = attributes | EXFAT_ATTR_OBJECT;
    info->linkCount = 1;
    info->longNameLength = stream[EXFAT_SE_NAME_LENGTH];
    info->longNameEncoding = 2;
    if (attributes & 0x10) return;
    // Leaves out read-only (0x01) and archive (0x20), so setting either does not stop a special
    // file from being recognised.
    const uint32_t kind = attributes & 0xDE;
    api::ILog* log = volume->GetLog();
    if (kind == 0x04 && length == 1) {
        info->attributes |= EXFAT_ATTR_SPECIAL;
        info->mode = 0xC1A4;
        if (log) log->Print(api::LOG_T, 6, "r=%llx, socket\n", (unsigned long long)info->id);
        return;
    }
    if (kind == 0x04 && length == 0) {
        info->attributes |= EXFAT_ATTR_SPECIAL;
        info->mode = 0x11A4;
        if (log) log->Print(api::LOG_T, 6, "r=%llx, fifo\n", (unsigned long long)info->id);
        return;
    }
    // Length and attributes filter the candidates, so that ordinary files cost no device read
    // during enumeration.
    const bool link = kind == 0x04 && length >= 9 && length <= 8199;
    const bool device = kind == 0x40 && length == 24;
    if (!link && !device) return;
    const uint32_t first = ExGet32(stream + EXFAT_SE_FIRST);
    if (!volume->IsValidCluster(first)) return;
    uint8_t* sector = volume->GetClusterBuffer();
    // If the content cannot be read, the entry is still described, but as an ordinary file.
    if (volume->ReadWriteDevice(volume->ClusterOffset(first), sector, 1u << volume->GetSectorShift(), false))
        return;
    if (link && std::memcmp(sector, "IntxLNK\1", 8) == 0) {
        info->attributes |= EXFAT_ATTR_SPECIAL | FS_ATTR_REPARSE;
        info->mode = 0xA1FF;
        if (log) log->Print(api::LOG_T, 6, "r=%llx, symlink\n", (unsigned long long)info->id);
        return;
    }
    if (!device) return;
    const bool block = std::memcmp(sector, "IntxBLK\0", 8) == 0;
    const bool chr = std::memcmp(sector, "IntxCHR\0", 8) == 0;
    if (!block && !chr) return;
    const uint32_t minor = ExGet32(sector + 8), major = ExGet32(sector + 16);
    info->attributes |= EXFAT_ATTR_SPECIAL;
    info->mode = block ? 0x61A4 : 0x21A4;
    // Minor 1 and major 8 give 0x801, the value CreateSpecial split up.
    info->device = (minor & 0xFF) | ((major << 8) & 0xFFFF00) | ((minor << 12) & 0xFF00000);
    if (log)
        log->Print(api::LOG_T, 6, "r=%llx, %s %x\n", (unsigned long long)info->id,
                   block ? "Block device" : "Char device", info->device);
}

// Applies the requested fields to a 32-byte file entry and tells whether anything changed. The
// caller must then store the entry and renew the set's checksum.
bool ExFatApplyInfo(uint8_t* file, const FSObjectInfo* info, uint32_t present) {
    uint8_t copy[32];
    std::memcpy(copy, file, 32);
    const uint16_t old = ExGet16(copy + EXFAT_FE_ATTRIBUTES);
    bool setAttr = false;
    uint32_t attr = old;
    if (present & FS_SET_ATTRIBUTES) attr = info->attributes, setAttr = true;
    if (present & FS_SET_FLAGS) attr = info->fsFlags, setAttr = true;
    if (present & FS_SET_OWNER) {
        // Takes just the write permission from the mode and applies it to the old attributes, so
        // it overrides attributes or flags given in the same call.
        attr = (info->mode & 0x92) ? (old & ~1u) : (old | 1u);
        setAttr = true;
    }
    // The directory bit is kept from the old entry, because changing it would turn a directory
    // into a file or the reverse. Bits above 16 have no place on disk.
    if (setAttr) ExPut16(copy + EXFAT_FE_ATTRIBUTES, (attr & ~0x10u & 0xFFFF) | (old & 0x10));
    uint8_t tenMs = 0;
    if (present & FS_SET_CREATETIME) {
        ExPut32(copy + EXFAT_FE_CREATE, NtTimeToDosTime(info->creationTime, 0, &tenMs));
        copy[EXFAT_FE_CREATE_10MS] = tenMs;
        // The time is stored as UTC: bias 0 above, and here a valid offset of zero.
        copy[EXFAT_FE_CREATE_UTC] = 0x80;
    }
    if (present & FS_SET_WRITETIME) {
        ExPut32(copy + EXFAT_FE_MODIFY, NtTimeToDosTime(info->writeTime, 0, &tenMs));
        copy[EXFAT_FE_MODIFY_10MS] = tenMs;
        copy[EXFAT_FE_MODIFY_UTC] = 0x80;
    }
    if (present & FS_SET_ACCESSTIME) {
        // exFAT has no 10 ms field for the access time, so no fraction is requested.
        ExPut32(copy + EXFAT_FE_ACCESS, NtTimeToDosTime(info->accessTime, 0, nullptr));
        copy[EXFAT_FE_ACCESS_UTC] = 0x80;
    }
    if (std::memcmp(copy, file, 32) == 0) return false;
    std::memcpy(file, copy, 32);
    return true;
}

} // namespace VORN
