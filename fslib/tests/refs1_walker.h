// A test-side reader of ReFS v1 B+ trees on a disk image, written from the
// format alone and sharing no code with the library: it follows a root
// reference down every child reference and reports the first fault. Every
// page must name itself, carry the group identity and the 1 at 32, match
// the CRC-64 its parent's reference (or the root reference) holds, sit one
// level below its parent, and be reached once; the root record's node and
// row counts must equal what the walk found.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace refs1walk {

inline uint64_t Le(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// CRC-64, reflected polynomial 0x9A6C9329AC4BC9B5, all ones in and out.
inline uint64_t Crc64(const uint8_t* p, size_t n) {
    static const auto table = [] {
        std::array<uint64_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint64_t c = i;
            for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (c & 1 ? 0x9A6C9329AC4BC9B5ull : 0);
            t[i] = c;
        }
        return t;
    }();
    uint64_t crc = ~uint64_t{0};
    for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return ~crc;
}

struct Walk {
    static constexpr size_t kPage = 16384;

    const std::vector<uint8_t>& image;
    const uint8_t* identity;
    std::set<uint64_t> pages;
    uint64_t nodes = 0, rows = 0;
    std::string error;
    // Pages of an image too large to hold whole: the page's 16 KiB, or null
    // past its end. Without it pages come from `image`.
    std::function<const uint8_t*(uint64_t page)> read = nullptr;

    bool Fail(const std::string& what) {
        if (error.empty()) error = what;
        return false;
    }

    // The page a reference {u64 page, u16 0, u8 2, u8 8, u32 8, u64 crc} names.
    const uint8_t* Page(const uint8_t* ref) {
        const uint64_t page = Le(ref, 8);
        const std::string at = "page " + std::to_string(page) + ": ";
        if (ref[10] != 2 || Le(ref + 12, 4) != 8) return Fail(at + "reference is not one CRC-64"), nullptr;
        if (!read && page >= image.size() / kPage) return Fail(at + "outside the image"), nullptr;
        if (!pages.insert(page).second) return Fail(at + "reached twice"), nullptr;
        const uint8_t* p = read ? read(page) : image.data() + page * kPage;
        if (!p) return Fail(at + "outside the image"), nullptr;
        if (Le(p, 8) != page) return Fail(at + "names another page"), nullptr;
        if (std::memcmp(p + 16, identity, 16)) return Fail(at + "identity differs"), nullptr;
        if (Le(p + 32, 8) != 1) return Fail(at + "no 1 at 32"), nullptr;
        if (Crc64(p, kPage) != Le(ref + 16, 8)) return Fail(at + "checksum differs"), nullptr;
        return p;
    }

    // The node whose index header is at h inside [base, base + room).
    bool Node(const uint8_t* h, size_t room, int wantLevel) {
        if (room < 32) return Fail("index header outside its page");
        const uint32_t keyIndex = uint32_t(Le(h + 16, 4)), count = uint32_t(Le(h + 20, 4));
        const int level = h[12];
        const bool inner = h[13] & 1;
        if (wantLevel >= 0 && level != wantLevel) return Fail("level " + std::to_string(level) + " where " +
                                                              std::to_string(wantLevel) + " belongs");
        if (inner != (level > 0)) return Fail("inner flag and level disagree");
        if (uint64_t{keyIndex} + 4ull * count > room) return Fail("key index outside its page");
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = uint32_t(Le(h + keyIndex + 4 * i, 2));
            if (uint64_t{at} + 16 > room) return Fail("row outside its page");
            const uint8_t* row = h + at;
            const uint32_t valueAt = uint32_t(Le(row + 10, 2)), valueLength = uint32_t(Le(row + 12, 4));
            if (uint64_t{at} + valueAt + valueLength > room) return Fail("value outside its page");
            if (!inner) {
                ++rows;
                continue;
            }
            if (valueLength < 24) return Fail("child reference too short");
            const uint8_t* child = Page(row + valueAt);
            if (!child) return false;
            ++nodes;
            const uint32_t body = uint32_t(Le(child + 48, 4));
            if (body > kPage - 48 - 32) return Fail("child body offset outside its page");
            if (!Node(child + 48 + body, kPage - 48 - body, level - 1)) return false;
        }
        return true;
    }

    // From a 24-byte root reference: the first root record of the root page.
    bool Root(const uint8_t* ref) {
        const uint8_t* p = Page(ref);
        if (!p) return false;
        const uint8_t* area = p + 48;
        const size_t room = kPage - 48;
        const uint32_t recordSize = uint32_t(Le(area, 4));
        if (recordSize < 40 || recordSize + 32 > room) return Fail("root record outside the root page");
        if (!Node(area + recordSize, room - recordSize, -1)) return false;
        if (Le(area + 24, 8) != nodes) return Fail("root record counts " + std::to_string(Le(area + 24, 8)) +
                                                   " nodes, the walk " + std::to_string(nodes));
        if (Le(area + 32, 8) != rows) return Fail("root record counts " + std::to_string(Le(area + 32, 8)) +
                                                  " rows, the walk " + std::to_string(rows));
        return true;
    }
};

} // namespace refs1walk
