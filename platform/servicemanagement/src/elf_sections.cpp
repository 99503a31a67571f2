/*
 * Finds a named section in an ELF image held in memory and copies out its bytes. Offsets and sizes
 * from the file are checked against the buffer before they are followed, because the input may be
 * damaged.
 */
#include <cstring>
#include "platform/ServiceManagement.h"

namespace platform::servicemanagement {

namespace {

// Copies because a file offset need not be aligned for T.
template <typename T>
T load(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Subtracts so that a huge length cannot wrap a sum: size 100, offset 90, length 20 fails as 20 >
// 10.
bool inside(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

} // namespace

bool elfSection(const uint8_t* data, size_t size, const char* name, std::string& out) {
    if (size < 64 || memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2 || data[5] != 1) return false;
    uint64_t shoff = load<uint64_t>(data + 0x28);
    uint16_t shentsize = load<uint16_t>(data + 0x3A);
    uint16_t shnum = load<uint16_t>(data + 0x3C);
    uint16_t shstrndx = load<uint16_t>(data + 0x3E);
    if (shentsize != 64 || shstrndx >= shnum || !inside(shoff, uint64_t(shnum) * 64, size)) return false;
    const uint8_t* names = data + shoff + uint64_t(shstrndx) * 64;
    uint64_t namesOff = load<uint64_t>(names + 0x18), namesSize = load<uint64_t>(names + 0x20);
    if (!inside(namesOff, namesSize, size)) return false;
    size_t want = strlen(name);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t* sh = data + shoff + uint64_t(i) * 64;
        uint32_t nameAt = load<uint32_t>(sh);
        // The extra byte is the terminator; comparing it too keeps ".shstr" from matching
        // ".shstrtab".
        if (nameAt >= namesSize || namesSize - nameAt < want + 1) continue;
        const char* n = reinterpret_cast<const char*>(data + namesOff + nameAt);
        if (memcmp(n, name, want + 1) != 0) continue;
        uint32_t type = load<uint32_t>(sh + 4);
        uint64_t off = load<uint64_t>(sh + 0x18), len = load<uint64_t>(sh + 0x20);
        // A NOBITS section occupies no bytes in the file.
        if (type == 8 /* SHT_NOBITS */ || !inside(off, len, size)) return false;
        out.assign(reinterpret_cast<const char*>(data + off), size_t(len));
        // A C string in the section: its terminator is not part of the text.
        while (!out.empty() && out.back() == '\0') out.pop_back();
        return true;
    }
    return false;
}

} // namespace platform::servicemanagement
