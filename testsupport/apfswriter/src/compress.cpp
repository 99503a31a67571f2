/*
 * Turns file data into a decmpfs attribute and, for the fork types, a resource fork. Compress
 * writes the header first, then adds either a payload read from a file or the output of its own
 * encoders, and checks the size limits last. Both fork builders cut the data into 64 KiB pieces
 * and pass them through Chunk, which picks zlib or LZVN and falls back to raw bytes. The inline
 * types made here put a single chunk right after the header.
 */
#include "compress.h"
#include <zlib.h>
#include <fstream>
#include <iterator>
#include <vector>
#include "ondisk.h"

namespace apfswriter {
namespace {

constexpr size_t kChunk = 65536;
constexpr uint32_t kDecmpfsMagic = 0x636D7066;  // "fpmc"

// The size is that of the uncompressed data; with the two 32-bit fields the header comes to 16
// bytes.
std::string Header(uint32_t type, uint64_t size) {
    std::string h;
    Append32(h, kDecmpfsMagic);
    Append32(h, type);
    Append64(h, size);
    return h;
}

std::string Zlib(const std::string& in) {
    // compressBound gives the worst case, so the buffer is large enough; compress2 then sets n to
    // the real length.
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
              in.size(), 9);
    out.resize(n);
    return out;
}

// One chunk in its compressed form, or marked stored when that is not smaller
// (0xFF for zlib, 0x06 for LZVN, followed by the raw bytes).
std::string Chunk(bool lzvn, bool stored, const std::string& in) {
    // The marker byte tells raw data apart: a zlib stream from compress2 starts with 0x78, and
    // Lzvn output for non-empty input starts with a literal opcode of 0xE0 or above.
    std::string raw = std::string(1, lzvn ? '\x06' : '\xFF') + in;
    if (stored) return raw;
    std::string c = lzvn ? Lzvn(in) : Zlib(in);
    return c.size() < raw.size() ? c : raw;
}

// Resource fork fields are big-endian, unlike the chunk table. The string must already reach to at
// + 4.
void PutBe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// zlib fork: a classic resource fork holding one 'cmpf' resource, whose data
// is a chunk table (offsets from the resource start) and the chunks.
std::string ZlibFork(const std::string& data, bool stored) {
    // Rounds up: 65537 bytes give 2 chunks, and empty data gives none, leaving a table with a zero
    // count.
    size_t n = (data.size() + kChunk - 1) / kChunk;
    std::string table, chunks;
    Append32(table, static_cast<uint32_t>(n));
    // Chunks start after the count and one offset/size pair per chunk: with 2 chunks the first
    // lies at 4 + 16 = 20, counted from the table and not from the length word before it.
    size_t offset = 4 + 8 * n;
    for (size_t i = 0; i < n; ++i) {
        std::string c = Chunk(false, stored, data.substr(i * kChunk, kChunk));
        Append32(table, static_cast<uint32_t>(offset + chunks.size()));
        Append32(table, static_cast<uint32_t>(c.size()));
        chunks += c;
    }
    std::string resource = table + chunks;
    std::string fork(0x100, '\0');
    std::string len(4, '\0');
    PutBe32(len, 0, static_cast<uint32_t>(resource.size()));
    fork += len + resource;
    // Takes in the 4-byte length word: a 100-byte resource gives 104, and the map then starts at
    // 0x100 + 104 = 360.
    size_t dataLength = fork.size() - 0x100;
    static const unsigned char kMap[50] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0x32,
        0, 0, 'c', 'm', 'p', 'f', 0, 0, 0, 0x0A, 0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    fork.append(reinterpret_cast<const char*>(kMap), sizeof(kMap));
    PutBe32(fork, 0, 0x100);
    PutBe32(fork, 4, static_cast<uint32_t>(0x100 + dataLength));
    PutBe32(fork, 8, static_cast<uint32_t>(dataLength));
    PutBe32(fork, 12, sizeof(kMap));
    return fork;
}

// LZVN fork: offsets of every chunk and of the end, then the chunks.
std::string LzvnFork(const std::string& data, bool stored) {
    size_t n = (data.size() + kChunk - 1) / kChunk;
    std::string table, chunks;
    // There is one offset more than there are chunks, so a chunk's size is the next offset minus
    // its own. With 2 chunks the first starts at 12.
    size_t base = 4 * (n + 1);
    for (size_t i = 0; i < n; ++i) {
        Append32(table, static_cast<uint32_t>(base + chunks.size()));
        chunks += Chunk(true, stored, data.substr(i * kChunk, kChunk));
    }
    Append32(table, static_cast<uint32_t>(base + chunks.size()));
    return table + chunks;
}

} // namespace

namespace {

void Literals(std::string& out, const std::string& data, size_t from, size_t to) {
    while (from < to) {
        // Runs of 1 to 15 fit the opcode; 16 to 271 need a second byte holding run - 16. So 300
        // bytes are split into 271 (E0 FF) and 29 (E0 0D).
        size_t run = std::min<size_t>(271, to - from);
        if (run >= 16) {
            out += '\xE0';
            out += static_cast<char>(run - 16);
        } else {
            out += static_cast<char>(0xE0 | run);
        }
        out.append(data, from, run);
        from += run;
    }
}

} // namespace

std::string LzvnLiterals(const std::string& data) {
    std::string out;
    Literals(out, data, 0, data.size());
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    out += std::string("\x06\0\0\0\0\0\0\0", 8);
    return out;
}

// Greedy matcher: literal runs, matches with a 16-bit distance (up to ten
// bytes), extended by matches at the previous distance.
std::string Lzvn(const std::string& data) {
    std::string out;
    std::vector<int64_t> last(1 << 14, -1);
    size_t literalStart = 0;
    const size_t n = data.size();
    auto hash = [&](size_t i) {
        uint32_t v = static_cast<uint8_t>(data[i]) | static_cast<uint8_t>(data[i + 1]) << 8 |
                     static_cast<uint8_t>(data[i + 2]) << 16;
        // The shift leaves 14 bits, matching the size of the table. Three bytes are read from i,
        // hence the loop bound i + 3 <= n.
        return (v * 2654435761u) >> 18;
    };
    for (size_t i = 0; i + 3 <= n;) {
        uint32_t h = hash(i);
        int64_t c = last[h];
        // A hash collision costs no more than a missed match, since the bytes are compared below.
        // Positions inside a match are not entered, because i jumps over them.
        last[h] = static_cast<int64_t>(i);
        size_t len = 0;
        // The distance has to fit two bytes. The candidate may run into position i itself, so a
        // run of one byte value matches at distance 1.
        if (c >= 0 && i - static_cast<size_t>(c) <= 0xFFFF) {
            while (i + len < n && len < 10 + 271 && data[static_cast<size_t>(c) + len] == data[i + len]) ++len;
        }
        if (len < 3) {
            ++i;
            continue;
        }
        Literals(out, data, literalStart, i);
        size_t dist = i - static_cast<size_t>(c);
        size_t first = std::min<size_t>(len, 10);
        // Three to ten bytes fit the opcode. A match of 30 gives 3F, the distance low byte first,
        // then F0 04 for the other 20.
        out += static_cast<char>(((first - 3) << 3) | 7);
        out += static_cast<char>(dist & 0xFF);
        out += static_cast<char>(dist >> 8);
        size_t rest = len - first;
        if (rest >= 16) {
            out += '\xF0';
            out += static_cast<char>(rest - 16);
        } else if (rest > 0) {
            out += static_cast<char>(0xF0 | rest);
        }
        i += len;
        literalStart = i;
    }
    // Flushes what follows the last match, including final bytes too few to hash.
    Literals(out, data, literalStart, n);
    out += std::string("\x06\0\0\0\0\0\0\0", 8);
    return out;
}

bool Compress(const Compression& c, const std::string& data, Compressed* out, std::string* error) {
    // The size comes from data even when a payload file is used, so the payload must have been
    // made from that same data.
    out->decmpfs = Header(c.type, data.size());
    out->hasFork = false;
    if (!c.payloadFile.empty()) {
        std::ifstream f(c.payloadFile, std::ios::binary);
        if (!f) {
            *error = "cannot read compressed payload " + c.payloadFile;
            return false;
        }
        std::string payload((std::istreambuf_iterator<char>(f)), {});
        if (c.type == 3 || c.type == 7 || c.type == 11) {
            out->decmpfs += payload;
        } else {
            out->hasFork = true;
            out->fork = payload;
        }
    } else {
        switch (c.type) {
        // Empty data leaves the header alone, without a stored marker.
        case 3: out->decmpfs += data.empty() ? std::string() : Chunk(false, c.stored, data); break;
        case 7: out->decmpfs += data.empty() ? std::string() : Chunk(true, c.stored, data); break;
        case 4: out->hasFork = true; out->fork = ZlibFork(data, c.stored); break;
        case 8: out->hasFork = true; out->fork = LzvnFork(data, c.stored); break;
        default:
            *error = "compression type " + std::to_string(c.type) + " needs a payload file";
            return false;
        }
    }
    // An inline payload has no chunk table, so it cannot span chunks. On failure *out may already
    // be filled and must not be used.
    if ((c.type == 3 || c.type == 7 || c.type == 11) && data.size() > kChunk) {
        *error = "inline compressed data holds at most 64 KiB; use a resource-fork type";
        return false;
    }
    // The limit includes the 16-byte header, which leaves 3788 bytes for the inline data.
    if (out->decmpfs.size() > kMaxEmbeddedXattr) {
        *error = "inline compressed data too large (" + std::to_string(out->decmpfs.size()) +
                 " bytes); use a resource-fork type";
        return false;
    }
    return true;
}

} // namespace apfswriter
