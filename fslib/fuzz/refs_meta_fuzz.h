// The input of fuzz_refs3_meta and the seed writer: a list of rows, each
// {u8 table, u16 key length, key, u16 value length, value}; table 0 upcase,
// 1 logfile information, 2 volume information, 3 security descriptors.
#pragma once
#include <cstdint>
#include <vector>
#include "api/byteorder.h"

namespace refsmetafuzz {

inline constexpr uint32_t kTables = 4;
inline constexpr uint32_t kMaxKey = 64;
inline constexpr uint32_t kMaxValue = 0x2000;

// Schema records: key type 2 (u32) for the upcase and logfile tables,
// 1 (u64) for the others; the security table's keys carry a header.
inline std::vector<uint8_t> Schema(uint32_t table) {
    std::vector<uint8_t> r(80, 0);
    api::PutLe32(r.data(), 80);
    api::PutLe32(r.data() + 4, 24);
    api::PutLe32(r.data() + 24, 56);
    api::PutLe32(r.data() + 28, table < 2 ? 2 : 1);
    api::PutLe32(r.data() + 64, 0xFFFFFFFF);
    api::PutLe32(r.data() + 68, table == 3 ? 0x81 : 0);
    api::PutLe32(r.data() + 72, 1);
    api::PutLe16(r.data() + 76, 75);
    return r;
}

inline void AppendRow(std::vector<uint8_t>* out, uint8_t table, const uint8_t* key, uint32_t keyLength,
                      const uint8_t* value, uint32_t valueLength) {
    out->push_back(table);
    out->push_back(uint8_t(keyLength));
    out->push_back(uint8_t(keyLength >> 8));
    out->insert(out->end(), key, key + keyLength);
    out->push_back(uint8_t(valueLength));
    out->push_back(uint8_t(valueLength >> 8));
    out->insert(out->end(), value, value + valueLength);
}

} // namespace refsmetafuzz
