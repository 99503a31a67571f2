// The XFS directory and attribute name hash.
#include "fslib/xfs.h"

namespace VORN::Xfs {

namespace {
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
} // namespace

// Each byte moves the hash on by 7 bits, four bytes at a time and then the rest; an empty name
// gives 0, and ".." gives (46 << 7) ^ 46 = 0x172E.
uint32_t XfsNameHashRaw(const uint8_t* name, uint64_t length) {
    uint32_t h = 0;
    for (; length >= 4; length -= 4, name += 4)
        h = (uint32_t(name[0]) << 21) ^ (uint32_t(name[1]) << 14) ^ (uint32_t(name[2]) << 7) ^ name[3] ^ Rol(h, 28);
    switch (length) {
    case 3: return (uint32_t(name[0]) << 14) ^ (uint32_t(name[1]) << 7) ^ name[2] ^ Rol(h, 21);
    case 2: return (uint32_t(name[0]) << 7) ^ name[1] ^ Rol(h, 14);
    case 1: return name[0] ^ Rol(h, 7);
    default: return h;
    }
}

// CBlockEnumerator::LookUp swaps the mask's hash back before it compares.
uint32_t XfsNameHash(const uint8_t* name, uint64_t length) { return __builtin_bswap32(XfsNameHashRaw(name, length)); }

} // namespace VORN::Xfs
