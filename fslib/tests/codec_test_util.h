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
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
