// The JNLx block journal's on-disk records, shared by the HFS+ journal and the
// NTFS volume's own journal: the journal header, block list headers and their
// block entries, and the checksum that guards all three. Records are written
// little-endian; a journal written in the other byte order is read with every
// field swapped.
#pragma once
#include <cstdint>
#include "api/log.h"

namespace VORN {

inline constexpr uint32_t JNL_MAGIC = 0x4A4E4C78;  // "JNLx"
inline constexpr uint32_t JNL_ENDIAN = 0x12345678;
inline constexpr uint32_t JNL_HEADER_BYTES = 48;   // fields of the header
inline constexpr uint32_t JNL_BLHDR_FIXED = 32;    // checksummed part of a block list header
inline constexpr uint32_t JNL_ENTRY_BYTES = 16;
inline constexpr uint32_t JNL_BL_CHECKSUMS = 0x1;  // entries carry data checksums
inline constexpr uint32_t JNL_BL_FIRST = 0x2;      // first header of a journal transaction
inline constexpr uint64_t JNL_NO_HOME = ~0ull;     // a dropped entry

// Running form: c = (c << 8) ^ (c + b) over the bytes, from c.
uint32_t JnlChecksumRun(uint32_t c, const void* data, uint32_t length);
// The stored form: the run from 0, inverted.
inline uint32_t JnlChecksum(const void* data, uint32_t length) { return ~JnlChecksumRun(0, data, length); }

// The journal header in host order.
struct JnlHeader {
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdrSize;
    uint32_t checksum;
    uint32_t jhdrSize;
    uint32_t sequence;
};

// Decodes the 48 header bytes; swapped says the other byte order (its magic
// read swapped is JNL_MAGIC or altMagic). computed receives the stored form
// of the checksum over bytes 0-43 with the checksum field taken as zero.
void JnlDecodeHeader(const uint8_t* disk, uint32_t altMagic, JnlHeader* out, bool* swapped, uint32_t* computed);
// Writes the 48 bytes little-endian with a fresh checksum, which is also
// stored into header->checksum.
void JnlEncodeHeader(JnlHeader* header, uint8_t* disk);

// Prints the header's fields to the log (info level 4).
void JnlLogHeader(api::ILog* log, const JnlHeader& h);

// The fixed part of a block list header in host order.
struct JnlBlockList {
    uint16_t maxBlocks;
    uint16_t numBlocks;
    uint32_t bytesUsed;
    uint32_t checksum;
    uint32_t flags;
    uint32_t sequence;  // entry 0's last word
};
struct JnlBlockInfo {
    uint64_t block;
    uint32_t size;
    uint32_t checksum;
};

// Decodes the first 32 bytes; computed as for the header (bytes 0-31).
void JnlDecodeBlockList(const uint8_t* bl, bool swap, JnlBlockList* out, uint32_t* computed);
// Entry i (1 .. numBlocks-1) of a block list header.
JnlBlockInfo JnlDecodeEntry(const uint8_t* bl, uint32_t i, bool swap);
void JnlEncodeEntry(uint8_t* bl, uint32_t i, const JnlBlockInfo& e);
// Writes the fixed part with a fresh checksum (little-endian).
void JnlEncodeBlockList(uint8_t* bl, JnlBlockList* list);

} // namespace VORN
