// The byte records shared by both programs: MachString fields, port
// descriptors, error replies. Integers little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include "platform/mach.h"

namespace machrs::wire {

constexpr size_t kHeader = 24;
constexpr size_t kClientReplyBuffer = 2132;
constexpr size_t kMaxUserErrorReply = 2080;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
constexpr size_t round4(size_t n) { return (n + 3) & ~size_t(3); }

// Writes a MachString of text (null = "") cut to limit - 1 bytes plus the
// NUL; the bytes it takes (count field and padded text).
size_t putString(uint8_t* at, const char* text, size_t limit);

// A MachString at the start of left bytes. It fits when left holds its count
// field and the count rounded up to 4; it must hold its NUL within the count.
// On success text points into the message and used is its whole length.
bool readString(const uint8_t* at, size_t left, const char*& text, size_t& used);

// A port descriptor at at.
void putPort(uint8_t* at, mach_port_t name, uint8_t disposition);
// True when the descriptor holds a received send right; its name.
bool readSendPort(const uint8_t* at, mach_port_t& name);

inline mach_msg_header_t* header(uint8_t* bytes) { return reinterpret_cast<mach_msg_header_t*>(bytes); }

} // namespace machrs::wire
