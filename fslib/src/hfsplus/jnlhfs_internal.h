// Internals shared by the files of the HFS+ journal.
#pragma once
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/hfsjournal.h"

namespace VORN {

struct JnlHfs::Block {
    RbNode rb;
    uint32_t number;
    Block* nextFree;
    uint8_t* data;
};

namespace hfsjnl {

inline constexpr uint32_t kHeaderBytes = 512;
inline constexpr uint32_t kMaxTransfer = 0x80000;
inline constexpr uint64_t kNoHome = ~0ull;

inline uint32_t BeLoad32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t BeLoad64(const uint8_t* p) { return uint64_t(BeLoad32(p)) << 32 | BeLoad32(p + 4); }
inline void BeStore32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
template <class T> T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T> void Store(uint8_t* p, T v) { std::memcpy(p, &v, sizeof(T)); }

} // namespace hfsjnl

#define HFS_JNL_ERR(code) API_ERR(m_log, code)

} // namespace VORN
