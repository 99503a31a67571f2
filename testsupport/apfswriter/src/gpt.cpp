/*
 * Works out where an APFS container sits in a partitioned image and writes the tables around it.
 * The front holds a protective MBR, the primary header and the entry array; the end holds a second
 * entry array and the backup header. GptContainerOffset and GptImageSize give the offset and total
 * size that WriteGpt expects, so the layout has to be settled before the tables are written.
 * Arguments are in bytes, while table fields count 512-byte sectors.
 */
#include "gpt.h"
#include <zlib.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include <string>
#include "ondisk.h"

namespace apfswriter {
namespace {

constexpr uint64_t kSector = 512, kEntries = 128, kEntrySize = 128;
constexpr uint64_t kFirstUsable = 40;  // sectors; as macOS places the EFI partition

// Mixed-endian GUID bytes from its text form.
void PutGuid(uint8_t* p, const char* text) {
    uint8_t raw[16];
    int n = 0;
    for (const char* c = text; *c && n < 16; ++c) {
        if (*c == '-') continue;
        auto hex = [](char x) { return x <= '9' ? x - '0' : (x | 0x20) - 'a' + 10; };
        raw[n++] = static_cast<uint8_t>(hex(c[0]) << 4 | hex(c[1]));
        ++c;
    }
    // The first three GUID groups are stored byte-reversed and the rest in text order, so
    // "C12A7328" becomes 28 73 2A C1.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) p[i] = raw[order[i]];
}

void PutName(uint8_t* p, const char* name) {
    // No terminator is written; the zeroed entry supplies it. The name field runs from byte 56 to
    // 128, which is room for 36 units.
    for (size_t i = 0; name[i]; ++i) Put16(p + 2 * i, static_cast<uint8_t>(name[i]));
}

} // namespace

uint64_t GptContainerOffset(const Gpt& gpt) {
    if (gpt.containerOffset) return gpt.containerOffset;
    // Rounds the end of the EFI partition up to a whole container block. For 200M that end is 40 *
    // 512 + 209715200 = 209735680.
    return (kFirstUsable * kSector + gpt.efiBytes + kBlockSize - 1) / kBlockSize * kBlockSize;
}

uint64_t GptImageSize(uint64_t containerOffset, uint64_t containerBytes) {
    // The backup needs 33 of these 64 sectors: 128 * 128 bytes of entries fill 32, and the header
    // takes one.
    return containerOffset + containerBytes + 64 * kSector;
}

bool WriteGpt(ImageFile* image, const Gpt& gpt, uint64_t containerOffset, uint64_t containerBytes,
              uint64_t imageBytes) {
    const uint64_t lastLba = imageBytes / kSector - 1;
    std::vector<uint8_t> entries(kEntries * kEntrySize, 0);
    uint8_t* e = entries.data();
    PutGuid(e, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    PutGuid(e + 16, "5A1E0D3B-6C2F-4E8A-9B7D-0F1E2D3C4B5A");
    Put64(e + 32, kFirstUsable);
    // Last sectors are inclusive, hence the - 1: 200M is 409600 sectors, 40 to 409639.
    Put64(e + 40, kFirstUsable + gpt.efiBytes / kSector - 1);
    PutName(e + 56, "EFI System Partition");
    e += kEntrySize;
    PutGuid(e, "7C3457EF-0000-11AA-AA11-00306543ECAC");
    PutGuid(e + 16, "8B2F1C4D-3E5A-4B6C-8D7E-9F0A1B2C3D4E");
    Put64(e + 32, containerOffset / kSector);
    Put64(e + 40, (containerOffset + containerBytes) / kSector - 1);
    const uint32_t entriesCrc = static_cast<uint32_t>(crc32(0, entries.data(), static_cast<uInt>(entries.size())));

    auto header = [&](uint64_t self, uint64_t other, uint64_t entriesLba) {
        std::vector<uint8_t> h(kSector, 0);
        std::memcpy(&h[0], "EFI PART", 8);
        Put32(&h[8], 0x00010000);
        Put32(&h[12], 92);
        Put64(&h[24], self);
        Put64(&h[32], other);
        Put64(&h[40], 34);
        // Usable space ends just before the backup entries, which start at lastLba - 32.
        Put64(&h[48], lastLba - 33);
        PutGuid(&h[56], "3F6B2A1C-9D8E-4F70-A1B2-C3D4E5F60718");
        Put64(&h[72], entriesLba);
        Put32(&h[80], kEntries);
        Put32(&h[84], kEntrySize);
        Put32(&h[88], entriesCrc);
        // Has to come last: the checksum covers the 92 header bytes with its own field still zero.
        Put32(&h[16], static_cast<uint32_t>(crc32(0, h.data(), 92)));
        return h;
    };
    std::vector<uint8_t> mbr(kSector, 0);
    uint8_t* p = &mbr[446];
    p[1] = 0; p[2] = 2; p[3] = 0; p[4] = 0xEE; p[5] = 0xFF; p[6] = 0xFF; p[7] = 0xFF;
    Put32(p + 8, 1);
    // The MBR field has 32 bits, so larger images are capped.
    Put32(p + 12, static_cast<uint32_t>(std::min<uint64_t>(lastLba, 0xFFFFFFFFull)));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    auto primary = header(1, lastLba, 2);
    auto backup = header(lastLba, 1, lastLba - 32);
    return image->WriteAt(0, mbr.data(), kSector) && image->WriteAt(kSector, primary.data(), kSector) &&
           image->WriteAt(2 * kSector, entries.data(), entries.size()) &&
           image->WriteAt((lastLba - 32) * kSector, entries.data(), entries.size()) &&
           image->WriteAt(lastLba * kSector, backup.data(), kSector);
}

} // namespace apfswriter
