// The CRCs of the file systems' metadata, and the library's build
// information. Three are reflected CRCs:
//   CRC-64/NVME  poly 0xAD93D23594C93659 (reflected 0x9A6C9329AC4BC9B5), init/xorout all ones
//   CRC-32C      poly 0x1EDC6F41 (reflected 0x82F63B78), init/xorout 0xFFFFFFFF
//   CRC-16/ARC   poly 0x8005 (reflected 0xA001), init/xorout 0
// and one is not: the ext journal's commit checksum
//   CRC-32 MSB first  poly 0x04C11DB7, no reflection, no final XOR, seeded by the caller
// Tables are constant data; nothing allocates.
#pragma once
#include <cstdint>

namespace VORN {

// Tables of one CRC for the four-lane braided engine (entries of 64 bits; the
// CRC-32C descriptor holds 32-bit values in them).
struct CrcDescriptor {
    uint64_t table[256];     // T0: one byte through eight reflected steps
    uint64_t braid[8][256];  // Bk: T0 advanced through 31 - k zero bytes
    uint64_t polynomial;     // reflected
    uint64_t initial;        // also the final XOR
};

extern const CrcDescriptor kCrc64NvmeDescriptor;
extern const CrcDescriptor kCrc32cDescriptor;

// Finished CRC of a whole block with the braided engine. The length must be a
// multiple of 32 and at least 64; bytes past the last whole multiple of 32 are
// not read. (Shorter blocks are run through the byte table instead.)
uint64_t CrcSliced(const CrcDescriptor* descriptor, const void* data, uint64_t length);
uint64_t Crc64(const void* data, uint64_t length);        // CRC-64/NVME, finished
// The same by table lookups alone (the braided engine), whatever the
// processor has; Crc64 folds with the carry-less multiply instruction when
// Crc64HasInstruction(). Both read the same bytes.
uint64_t Crc64Portable(const void* data, uint64_t length);
bool Crc64HasInstruction();
uint64_t Crc32cSliced(const void* data, uint64_t length); // CRC-32C, finished, in the low 32 bits

// Running updates on the raw register: no initial or final inversion.
// Any length and alignment; length 0 returns the register.
uint32_t Crc32c(uint32_t reg, const void* data, uint64_t length);
// The same by table lookups alone, whatever the processor has; Crc32c takes
// the processor's CRC instruction when Crc32cHasInstruction().
uint32_t Crc32cPortable(uint32_t reg, const void* data, uint64_t length);
bool Crc32cHasInstruction();
uint16_t Crc16(uint16_t reg, const void* data, uint64_t length);
// CRC-32 taken most-significant bit first (poly 0x04C11DB7), on the raw register.
uint32_t Crc32Msb(uint32_t reg, const void* data, uint64_t length);

// Null on a little-endian processor, else
// "Error: little endian library, big endian platform".
const char* CheckByteOrder();
// The byte-order error on a big-endian processor, else the version line
// "VORN version 10.00 (<build date>, <build time>)" and one
// "<feature> included" line per compiled-in feature.
const char* GetLibraryVersionText();

} // namespace VORN
