// Integers of on-disk and wire structures in an explicit byte order, read
// from and written to any byte address (no alignment needed). The forms with
// an offset take a base pointer and a byte offset from it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace api {

// Integers are built from single bytes by shifts and taken apart the same way, so the result does
// not depend on the machine's own byte order. The 16-bit and 32-bit forms touch the bytes; the
// 64-bit forms join two 32-bit halves. The offset forms and the templates add the offset or choose
// a width and then call these, except that one-byte values are accessed directly. No length is
// passed, so the caller must provide the full width of the value at the address.
inline uint16_t GetLe16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return uint16_t(b[0] | b[1] << 8);
}
inline uint32_t GetLe32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // Each byte is widened to unsigned first: a plain uint8_t would be promoted to signed int, and
    // a top byte of 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t GetLe64(const void* p) {
    // The upper half must be 64 bits wide before the shift, as shifting a 32-bit value by 32 is
    // undefined.
    return uint64_t(GetLe32(p)) | uint64_t(GetLe32(static_cast<const uint8_t*>(p) + 4)) << 32;
}
inline uint16_t GetBe16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // Bytes 12 34 (hex) give 0x1234; GetLe16 reads the same bytes as 0x3412.
    return uint16_t(b[0] << 8 | b[1]);
}
inline uint32_t GetBe32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
inline uint64_t GetBe64(const void* p) {
    return uint64_t(GetBe32(p)) << 32 | GetBe32(static_cast<const uint8_t*>(p) + 4);
}

inline void PutLe16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
inline void PutLe32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline void PutLe64(void* p, uint64_t v) {
    // The cast keeps the low 32 bits, which go to the lower address.
    PutLe32(p, uint32_t(v));
    PutLe32(static_cast<uint8_t*>(p) + 4, uint32_t(v >> 32));
}
inline void PutBe16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void PutBe32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
inline void PutBe64(void* p, uint64_t v) {
    // Here the high half comes first: 0x0102030405060708 is stored as 01 02 up to 08.
    PutBe32(p, uint32_t(v >> 32));
    PutBe32(static_cast<uint8_t*>(p) + 4, uint32_t(v));
}

// The offset counts bytes whatever the width, so the second 16-bit value of an array is at 2, not
// 1.
inline uint16_t GetLe16(const void* base, size_t at) { return GetLe16(static_cast<const uint8_t*>(base) + at); }
inline uint32_t GetLe32(const void* base, size_t at) { return GetLe32(static_cast<const uint8_t*>(base) + at); }
inline uint64_t GetLe64(const void* base, size_t at) { return GetLe64(static_cast<const uint8_t*>(base) + at); }
inline uint16_t GetBe16(const void* base, size_t at) { return GetBe16(static_cast<const uint8_t*>(base) + at); }
inline uint32_t GetBe32(const void* base, size_t at) { return GetBe32(static_cast<const uint8_t*>(base) + at); }
inline uint64_t GetBe64(const void* base, size_t at) { return GetBe64(static_cast<const uint8_t*>(base) + at); }
inline void PutLe16(void* base, size_t at, uint16_t v) { PutLe16(static_cast<uint8_t*>(base) + at, v); }
inline void PutLe32(void* base, size_t at, uint32_t v) { PutLe32(static_cast<uint8_t*>(base) + at, v); }
inline void PutLe64(void* base, size_t at, uint64_t v) { PutLe64(static_cast<uint8_t*>(base) + at, v); }
inline void PutBe16(void* base, size_t at, uint16_t v) { PutBe16(static_cast<uint8_t*>(base) + at, v); }
inline void PutBe32(void* base, size_t at, uint32_t v) { PutBe32(static_cast<uint8_t*>(base) + at, v); }
inline void PutBe64(void* base, size_t at, uint64_t v) { PutBe64(static_cast<uint8_t*>(base) + at, v); }

// By type, for unsigned integers of 1, 2, 4 or 8 bytes (and their signed
// kinds).
template <class T>
T GetLe(const void* base, size_t at) {
    // Without this check a type of another size, say 16 bytes, would fall through to the 8-byte
    // branch.
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1) return T(static_cast<const uint8_t*>(base)[at]);
    else if constexpr (sizeof(T) == 2) return T(GetLe16(base, at));
    else if constexpr (sizeof(T) == 4) return T(GetLe32(base, at));
    else return T(GetLe64(base, at));
}
// T appears in no parameter, so the caller must name it, as in GetBe<uint32_t>(p, 4).
template <class T>
T GetBe(const void* base, size_t at) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1) return T(static_cast<const uint8_t*>(base)[at]);
    else if constexpr (sizeof(T) == 2) return T(GetBe16(base, at));
    else if constexpr (sizeof(T) == 4) return T(GetBe32(base, at));
    else return T(GetBe64(base, at));
}
// T is deduced from v unless named, so the argument's type sets how many bytes are written:
// uint16_t(1) writes two, uint64_t(1) eight.
template <class T>
void PutLe(void* base, size_t at, T v) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1) static_cast<uint8_t*>(base)[at] = uint8_t(v);
    else if constexpr (sizeof(T) == 2) PutLe16(base, at, uint16_t(v));
    else if constexpr (sizeof(T) == 4) PutLe32(base, at, uint32_t(v));
    else PutLe64(base, at, uint64_t(v));
}

} // namespace api
