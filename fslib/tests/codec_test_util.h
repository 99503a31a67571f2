// Helpers of the codec tests: data, files and the outside tools that check us.
#pragma once
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include "sampledata.h"
#include "wholefile.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Words, numbers and runs: compresses the way file data does.
inline Bytes TextLike(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"volume ", "cluster ", "extent ", "record\n", "0x1F2E ", "the ", "of "};
    Bytes b;
    while (b.size() < n) {
        const uint32_t r = rng() % 10;
        if (r == 0) {
            b.insert(b.end(), 1 + rng() % 300, uint8_t(rng()));
        } else if (r == 1) {
            b.push_back(uint8_t(rng()));
        } else {
            const char* w = words[rng() % 7];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    b.resize(n);
    return b;
}

inline bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
    return testsupport::ReadWhole<Bytes>(path);
}

inline bool Exists(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

// The staged real samples, or "" when they are not there. BC_FIXTURES_DIR in
// the environment points elsewhere (a checkout outside the usual layout).
inline std::string Fixture(const char* name) {
    const char* env = std::getenv("BC_FIXTURES_DIR");
    const std::string p = std::string(env && *env ? env : BC_FIXTURES_DIR) + "/codecs/" + name;
    return Exists(p) ? p : std::string();
}

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/fslib_codecXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    std::string File(const std::string& name) const { return path + "/" + name; }
    int Run(const std::string& cmd) const { return std::system(cmd.c_str()); }
    std::string path;
};

inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

inline void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

} // namespace codectest

namespace codectest {

// One compressed chunk of a WIM resource and the size it expands to.
struct WimChunk {
    Bytes data;
    uint32_t rawLen;
    bool stored; // kept uncompressed by the writer
};

inline uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

// The chunks of the first compressed file resource of a WIM whose size is
// rawSize. A resource starts with a table of the offsets of chunks 1..n-1
// (relative to the table's end, 4 bytes each below 4 GiB), then the chunks.
inline std::vector<WimChunk> WimFileChunks(const Bytes& wim, uint64_t rawSize) {
    std::vector<WimChunk> chunks;
    if (wim.size() < 208 || std::memcmp(wim.data(), "MSWIM\0\0\0", 8) != 0) return chunks;
    const uint32_t chunkSize = Le32(&wim[20]);
    const uint64_t tableSize = Le64(&wim[48]) & 0x00FFFFFFFFFFFFFFull;
    const uint64_t tableOff = Le64(&wim[56]);
    for (uint64_t e = tableOff; e + 50 <= tableOff + tableSize; e += 50) {
        const uint64_t inWim = Le64(&wim[e]) & 0x00FFFFFFFFFFFFFFull;
        const uint8_t flags = wim[e + 7];
        const uint64_t off = Le64(&wim[e + 8]);
        const uint64_t orig = Le64(&wim[e + 16]);
        if (orig != rawSize || (flags & 0x02) || !(flags & 0x04)) continue;
        const uint64_t n = (orig + chunkSize - 1) / chunkSize;
        const uint64_t table = 4 * (n - 1);
        std::vector<uint64_t> starts = {0};
        for (uint64_t i = 0; i + 1 < n; ++i) starts.push_back(Le32(&wim[off + 4 * i]));
        starts.push_back(inWim - table);
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t raw = uint32_t(i + 1 < n ? chunkSize : orig - i * chunkSize);
            const uint8_t* p = &wim[off + table + starts[i]];
            const Bytes data(p, p + (starts[i + 1] - starts[i]));
            chunks.push_back({data, raw, data.size() == raw});
        }
        break;
    }
    return chunks;
}

using testsupport::ExecutableLike;

} // namespace codectest

namespace codectest {

// Writes bits from the most significant end into 16-bit little-endian words.
struct BitWriter {
    Bytes out;
    uint32_t acc = 0;
    int used = 0;
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++used == 16) Flush();
        }
    }
    void Flush() {
        out.push_back(uint8_t(acc));
        out.push_back(uint8_t(acc >> 8));
        acc = 0;
        used = 0;
    }
    // Pads the current word with zero bits.
    Bytes Finish() {
        if (used) Put(0, 16 - used);
        return out;
    }
};

} // namespace codectest

namespace codectest {

// The blocks of an lzop file: a header, then per block the sizes, checksums
// and data; a block whose sizes are equal is stored.
struct LzopBlock {
    uint32_t rawLen;
    Bytes data;
};

inline std::vector<LzopBlock> ParseLzop(const Bytes& f) {
    std::vector<LzopBlock> blocks;
    size_t p = 9; // magic
    auto u16 = [&] { const uint32_t v = uint32_t(f[p]) << 8 | f[p + 1]; p += 2; return v; };
    auto u32 = [&] { const uint32_t v = Be32(&f[p]); p += 4; return v; };
    const uint32_t version = u16();
    u16(); // library version
    if (version >= 0x0940) u16();
    p += 1;                       // method
    if (version >= 0x0940) p += 1; // level
    const uint32_t flags = u32();
    if (flags & 0x800) u32(); // filter
    p += 8;                   // mode, mtime low
    if (version >= 0x0940) p += 4;
    p += 1 + f[p]; // name
    p += 4;        // header checksum
    if (flags & 0x40) p += 8 + Be32(&f[p]); // extra field and its checksum
    for (;;) {
        const uint32_t raw = u32();
        if (raw == 0) break;
        const uint32_t packed = u32();
        if (flags & 0x1) p += 4;
        if (flags & 0x100) p += 4;
        if (packed < raw && (flags & 0x2)) p += 4;
        if (packed < raw && (flags & 0x200)) p += 4;
        blocks.push_back({raw, Bytes(f.begin() + p, f.begin() + p + packed)});
        p += packed;
    }
    return blocks;
}

} // namespace codectest
