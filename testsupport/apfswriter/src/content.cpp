/*
 * Reports how long a piece of file content is and produces a byte range of it on request. Size and
 * Read switch on the same kind and have to agree; All takes the length from one and fills a string
 * through the other. Host files are reopened for each call, and pattern bytes are computed, not
 * stored.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include "apfswriter/description.h"

namespace apfswriter {
namespace {

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

uint64_t Content::Size() const {
    switch (kind) {
    case Kind::Empty: return 0;
    case Kind::Text: return text.size();
    case Kind::HostFile: {
        std::ifstream f(text, std::ios::binary | std::ios::ate);
        return f ? static_cast<uint64_t>(f.tellg()) : 0;
    }
    default: return size;
    }
}

void Content::Read(uint64_t offset, uint64_t length, uint8_t* out) const {
    switch (kind) {
    case Kind::Empty:
    case Kind::Zero: std::fill(out, out + length, 0); break;
    case Kind::Text: std::copy_n(text.data() + offset, length, out); break;
    case Kind::HostFile: {
        std::ifstream f(text, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
        // A file that ends early or did not open leaves gcount() short or 0, and the rest becomes
        // zeros.
        std::fill(out + f.gcount(), out + length, 0);
        break;
    }
    case Kind::Pattern:
        for (uint64_t i = 0; i < length;) {
            uint64_t pos = offset + i;
            // A word depends only on the seed and its index, so split reads agree: offset 13
            // starts in word 1 at byte 5, gives three bytes, then enters word 2.
            uint64_t word = Mix(seed * 0x100000001B3ull ^ (pos / 8));
            for (uint64_t b = pos % 8; b < 8 && i < length; ++b, ++i)
                out[i] = static_cast<uint8_t>(word >> (8 * b));
        }
        break;
    }
}

std::string Content::All() const {
    std::string s(Size(), '\0');
    Read(0, s.size(), reinterpret_cast<uint8_t*>(s.data()));
    return s;
}

} // namespace apfswriter
