/*
 * Reads the partition table of an open GPT disk and turns each used entry into a start block and a
 * type GUID text. The header in block 1 tells where the entry array lies and how large it is, and
 * those fields are range-checked before they place or size the second read. A failed check or a
 * short read gives an empty map.
 */
#include "gpt.h"
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::iokit {

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

} // namespace

std::string guidText(const uint8_t* b) {
    char s[40];
    // The first three groups are stored little-endian and the last eight bytes in reading order:
    // bytes 28 73 2A C1 start the text C12A7328.
    snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(b), unsigned(b[4] | b[5] << 8),
             unsigned(b[6] | b[7] << 8), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

std::map<uint64_t, std::string> readGptTypes(int fd, uint32_t sectorSize) {
    std::map<uint64_t, std::string> out;
    if (sectorSize < 512 || sectorSize > 65536) return out;
    std::vector<uint8_t> header(sectorSize);
    if (pread(fd, header.data(), sectorSize, off_t(sectorSize)) != ssize_t(sectorSize)) return out;
    if (memcmp(header.data(), "EFI PART", 8) != 0) return out;
    uint64_t entriesLba = le64(&header[72]);
    uint32_t count = le32(&header[80]);
    uint32_t entrySize = le32(&header[84]);
    if (count == 0 || count > 1024 || entrySize < 128 || entrySize > 4096 || entrySize % 8) return out;
    std::vector<uint8_t> entries(size_t(count) * entrySize);
    // Keeps the byte offset below in range: at most 2^40 blocks of 65536 bytes is 2^56, which fits
    // off_t.
    if (entriesLba > (uint64_t(1) << 40)) return out;
    if (pread(fd, entries.data(), entries.size(), off_t(entriesLba * sectorSize)) != ssize_t(entries.size())) return out;
    static const uint8_t zero[16] = {};
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* e = &entries[size_t(k) * entrySize];
        // An all-zero type marks an unused entry; used ones may follow it, so the loop goes on.
        if (memcmp(e, zero, 16) == 0) continue;
        out[le64(e + 32)] = guidText(e);
    }
    return out;
}

} // namespace platform::iokit
