// The drive-layout model: sector shift, entry use, basic form, the protective
// and hybrid MBR tests, GUID text and the checksums shared by reader and writer.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fdisk/drivelayout.h"
#include "dl/dlinternal.h"

namespace fdisk {

// Both range checks also bound the loop, since 1u << shift can't pass 2^25. For example, 4096
// stops it at 12, while 4608 has two bits set and falls back to 9.
uint32_t SectorShift(uint32_t bytesPerSector) {
    if (bytesPerSector < 512) return 9;
    if (bytesPerSector > 0x2000000 || (bytesPerSector & (bytesPerSector - 1)) != 0) return 9;
    uint32_t shift = 0;
    while ((1u << shift) < bytesPerSector) ++shift;
    return shift;
}

uint32_t PowerShift(uint32_t bytes) {
    // Zero needs its own test: 0 & (0 - 1) is 0, so it would pass as a power of two and give shift
    // 0.
    if (bytes == 0 || bytes > 0x2000000 || (bytes & (bytes - 1)) != 0) return 9;
    uint32_t shift = 0;
    while ((1u << shift) < bytes) ++shift;
    return shift;
}

api::status_t QueryGeometry(api::IDeviceRWBlock* device, api::ILog* log, const api::RWBlockGeometry* given,
                            api::RWBlockGeometry* out) {
    // A given geometry is copied as it stands and the device is not asked.
    if (given) {
        *out = *given;
        return api::OK;
    }
    *out = api::RWBlockGeometry{};
    uint64_t returned = 0;
    const api::status_t st = device->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, out, sizeof(*out), &returned);
    return st == api::OK ? api::OK : API_ERR(log, st);
}

bool IsEntryUsed(const PartitionEntry* e) {
    // The entry's own style selects the union member to look at, whatever the layout's header
    // says; an unknown style counts as unused.
    switch (e->PartitionStyle) {
    case PARTITION_STYLE_GPT: {
        static const Guid zero{};
        return std::memcmp(&e->Gpt.PartitionType, &zero, sizeof(Guid)) != 0;
    }
    case PARTITION_STYLE_MBR:
        return e->Mbr.PartitionType != 0;
    case PARTITION_STYLE_APT:
        // Eleven bytes take in the terminator, so only the exact text matches; a longer type that
        // merely begins with "Apple_Free" counts as used.
        return std::memcmp(e->Apt.Type, "Apple_Free", 11) != 0;
    default:
        return false;
    }
}

api::status_t ConvertToBasicLayout(const DriveLayout* layout, api::IMemoryManager* mm, api::ILog* log,
                                   BasicDriveLayout** basic, uint64_t* size) {
    if (!layout || !mm || !basic || layout->PartitionStyle != PARTITION_STYLE_MBR)
        return API_ERR(log, api::ERR_INVALIDARG);
    // Four entries, for instance, need 8 + 32 x 4 = 136 bytes.
    const uint64_t bytes = BasicDriveLayoutSize(layout->PartitionCount);
    // The loop below does not set the items' Reserved bytes, so they rely on MEM_ZERO. The block
    // passes to the caller through *basic, which stays untouched on failure.
    auto* out = static_cast<BasicDriveLayout*>(mm->Alloc(bytes, api::MEM_ZERO));
    if (!out) return API_ERR(log, api::ERR_NOMEMORY);
    out->PartitionCount = layout->PartitionCount;
    out->Signature = layout->Mbr.Signature;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const PartitionEntry* e = LayoutEntry(layout, i);
        BasicPartitionEntry* b = BasicEntry(out, i);
        b->StartingOffset = e->StartingOffset;
        b->PartitionLength = e->PartitionLength;
        b->HiddenSectors = e->Mbr.HiddenSectors;
        b->PartitionNumber = e->PartitionNumber;
        b->PartitionType = e->Mbr.PartitionType;
        b->BootIndicator = e->Mbr.BootIndicator;
        b->RecognizedPartition = e->Mbr.RecognizedPartition;
        b->RewritePartition = e->RewritePartition;
    }
    *basic = out;
    if (size) *size = bytes;
    return api::OK;
}

bool IsProtectiveMbr(const BasicDriveLayout* basic, const api::RWBlockGeometry* geometry,
                     uint32_t* foreignCount) {
    if (!basic || !geometry || basic->PartitionCount != 4) return false;
    bool protective = false;
    uint32_t foreign = 0;
    for (uint32_t s = 0; s < 4; ++s) {
        const BasicPartitionEntry* b = BasicEntry(basic, s);
        if (b->PartitionType == 0) continue;
        // A 0xEE slot that misses any of these conditions counts as foreign. A hybrid MBR can
        // therefore return true with a non-zero foreign count, so callers must look at both
        // results to tell it from a purely protective one.
        if (b->PartitionType == MBR_TYPE_GPT_PROTECTIVE && b->BootIndicator == 0 && b->HiddenSectors == 1 &&
            b->StartingOffset == geometry->BytesPerSector)
            protective = true;
        else
            ++foreign;
    }
    if (foreignCount) *foreignCount = foreign;
    return protective;
}

bool IsHybridMbr(const BasicDriveLayout* basic, const DriveLayout* layout) {
    // The entries are read through their Gpt member without a style check, so the layout must be a
    // GPT one.
    if (!basic || !layout || basic->PartitionCount != 4 || layout->PartitionCount == 1) return false;
    bool systemMark = false, mirrorMark = false;
    // Each used slot sets at most one mark, from the first entry that matches. An MBR with only
    // slot 0 in use thus never counts as hybrid: a second slot has to supply the other mark.
    for (uint32_t s = 0; s < 4; ++s) {
        const BasicPartitionEntry* b = BasicEntry(basic, s);
        if (b->PartitionType == 0) continue;
        const uint64_t slotEnd = b->StartingOffset + b->PartitionLength;
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            // For slot 0 the mere presence of such an entry is enough; its position is not
            // compared with the slot's.
            if (s == 0 && (std::memcmp(&e->Gpt.PartitionType, &GUID_EFI_SYSTEM, sizeof(Guid)) == 0 ||
                           std::memcmp(&e->Gpt.PartitionType, &GUID_MS_RESERVED, sizeof(Guid)) == 0)) {
                systemMark = true;
                break;
            }
            // Only the ends are compared, so a slot may start elsewhere than the partition it
            // mirrors.
            if (e->StartingOffset + e->PartitionLength == slotEnd) {
                mirrorMark = true;
                break;
            }
        }
    }
    return systemMark && mirrorMark;
}

uint32_t FormatGuidText(const Guid* guid, char* buffer, uint64_t bufferLength, bool upperCase) {
    if (!guid || !buffer || bufferLength < 37) return 0;
    // Text position to stored byte: the first three groups are little-endian on disk and print
    // reversed. The stored bytes 28 73 2A C1 of GUID_EFI_SYSTEM come out as "C12A7328".
    static const uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = buffer;
    for (int i = 0; i < 16; ++i) {
        const uint8_t v = guid->Bytes[kOrder[i]];
        *p++ = digits[v >> 4];
        *p++ = digits[v & 15];
        if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
    }
    *p = '\0';
    return 36;
}

namespace {

// The terminator also gives -1, which is what stops the parsers at the end of a short text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte from the two digits at text[at] and text[at + 1].
bool HexByte(const char* text, uint64_t at, uint8_t* out) {
    const int hi = HexValue(text[at]);
    if (hi < 0) return false; // never looks past a terminator
    const int lo = HexValue(text[at + 1]);
    if (lo < 0) return false;
    *out = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

} // namespace

// The result is built in a local copy, so a malformed text leaves *out unchanged.
bool ParseGuidTextPrefix(Guid* out, const char* text, uint64_t length) {
    if (!out) return false;
    Guid g{};
    // A length below 8 holds no whole group and succeeds with a zero GUID, even for a null text. A
    // null text with a greater length also stores zero but fails.
    if (length < 8 || !text) {
        *out = g;
        return length < 8;
    }
    // Group 1 (bytes 3..0), hyphen at 8.
    for (int i = 0; i < 4; ++i)
        if (!HexByte(text, 2 * i, &g.Bytes[3 - i])) return false;
    // A group's hyphen is required as soon as its digits fit, so the character just after them is
    // read too: length 8 already needs '-' at text[8].
    if (text[8] != '-') return false;
    if (length >= 13) { // group 2 (bytes 5, 4), hyphen at 13
        if (!HexByte(text, 9, &g.Bytes[5]) || !HexByte(text, 11, &g.Bytes[4]) || text[13] != '-') return false;
    }
    if (length >= 18) { // group 3 (bytes 7, 6), hyphen at 18
        if (!HexByte(text, 14, &g.Bytes[7]) || !HexByte(text, 16, &g.Bytes[6]) || text[18] != '-') return false;
    }
    // The fourth group is taken byte by byte: length 21 or 22 fills byte 8 and leaves byte 9 zero.
    if (length >= 21 && !HexByte(text, 19, &g.Bytes[8])) return false;
    if (length >= 23) {
        if (!HexByte(text, 21, &g.Bytes[9]) || text[23] != '-') return false;
    }
    for (int k = 0; k < 6; ++k) { // bytes 10..15 end at 25, 27, ..., 35
        const uint64_t end = 25 + 2 * k;
        // With length 30, bytes 10 to 12 are read (the last ends at 29) and bytes 13 to 15 stay
        // zero. An odd last digit is ignored.
        if (length < end + 1) break;
        if (!HexByte(text, end - 1, &g.Bytes[10 + k])) return false;
    }
    *out = g;
    return true;
}

bool ParseGuidText(Guid* out, const char* text) {
    if (!text) return false;
    // The prefix parse looks at each character in order, so a shorter text
    // fails at its terminator before anything past it is read.
    Guid g{};
    // The order matters: text[36] is read only after 36 characters have proved to be digits and
    // hyphens. A null out merely checks the text.
    if (!ParseGuidTextPrefix(&g, text, 36) || text[36] != '\0') return false;
    if (out) *out = g;
    return true;
}

namespace {

struct Crc32Table {
    uint32_t v[256];
    constexpr Crc32Table() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight shifts carry one input byte through the reflected polynomial. For i = 128,
            // seven plain shifts leave 1 and the eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            v[i] = c;
        }
    }
};
constexpr Crc32Table kCrcTable;

// A big-endian field turned into host (little-endian) order in place, and back.
void Swap16At(uint8_t* p) { api::PutLe16(p, api::GetBe16(p)); }
void Swap32At(uint8_t* p) { api::PutLe32(p, api::GetBe32(p)); }

} // namespace

// The bytes are summed as they stand, so a GPT header's own CRC field must be zeroed before its
// checksum is computed. A length of 0 gives 0.
uint32_t GptCrc32(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < length; ++i) crc = kCrcTable.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Reversing bytes is its own inverse, so the same call serves both directions, and a second call
// undoes the first. The texts at 16 to 79 and from 120 on are left alone.
void SwapApmEntry(void* entry) {
    auto* p = static_cast<uint8_t*>(entry);
    Swap16At(p);
    Swap16At(p + 2);
    for (int off = 4; off <= 12; off += 4) Swap32At(p + off);
    for (int off = 80; off <= 116; off += 4) Swap32At(p + off);
}

// The driver descriptor map: u16 at 0, 2, 8, 10 and 16, u32 at 4.
void SwapApmDriverMap(void* block) {
    // Bytes 12 to 15 and everything from 18 on keep their disk order.
    auto* p = static_cast<uint8_t*>(block);
    for (int off : {0, 2, 8, 10, 16}) Swap16At(p + off);
    Swap32At(p + 4);
}

} // namespace fdisk
