// Little-endian field access and the object header shared by every APFS
// object the writer makes.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace apfswriter {

constexpr uint32_t kBlockSize = 4096;

// Object types and storage classes.
constexpr uint32_t kTypeNxSuperblock = 0x01, kTypeBtree = 0x02, kTypeBtreeNode = 0x03,
                   kTypeSpaceman = 0x05, kTypeChunkInfoBlock = 0x07, kTypeFreeQueue = 0x09,
                   kTypeOmap = 0x0B, kTypeCheckpointMap = 0x0C, kTypeFs = 0x0D,
                   kTypeFsTree = 0x0E, kTypeExtentRefTree = 0x0F, kTypeSnapMetaTree = 0x10,
                   kTypeReaper = 0x11;
constexpr uint32_t kVirtual = 0, kEphemeral = 0x80000000u, kPhysical = 0x40000000u;

using Block = std::vector<uint8_t>;

inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline void Append16(std::string& s, uint16_t v) { s.append(reinterpret_cast<char*>(&v), 2); }
inline void Append32(std::string& s, uint32_t v) { s.append(reinterpret_cast<char*>(&v), 4); }
inline void Append64(std::string& s, uint64_t v) { s.append(reinterpret_cast<char*>(&v), 8); }

inline void PutHeader(Block& b, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype) {
    Put64(&b[8], oid);
    Put64(&b[16], xid);
    Put32(&b[24], type);
    Put32(&b[28], subtype);
}

// Fletcher-64 over the block after the checksum field, stored in its first
// eight bytes.
inline void SealObject(Block& b) {
    const uint64_t mod = 0xFFFFFFFFull;
    uint64_t s1 = 0, s2 = 0;
    for (size_t i = 8; i < b.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, &b[i], 4);
        s1 = (s1 + w) % mod;
        s2 = (s2 + s1) % mod;
    }
    uint64_t c1 = mod - ((s1 + s2) % mod);
    uint64_t c2 = mod - ((s1 + c1) % mod);
    Put64(&b[0], (c2 << 32) | c1);
}

} // namespace apfswriter
