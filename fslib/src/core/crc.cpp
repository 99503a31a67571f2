// CRC engine: a four-lane braided engine for whole metadata blocks and
// slicing by 8 for the running CRC-32C; tables are built at compile time.
// CRC-32C uses the processor's crc32 instruction and CRC-64 its carry-less
// multiply where it has them (checked once, on first use); the portable
// paths stay for every other processor.
#include "api/byteorder.h"
#include "fslib/crc.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace VORN {
namespace {

constexpr CrcDescriptor MakeDescriptor(uint64_t poly, uint64_t init) {
    CrcDescriptor d{};
    for (uint64_t v = 0; v < 256; ++v) {
        uint64_t c = v;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        d.table[v] = c;
    }
    for (int k = 0; k < 8; ++k) {
        for (uint64_t v = 0; v < 256; ++v) {
            uint64_t c = d.table[v];
            for (int z = 0; z < 31 - k; ++z) c = (c >> 8) ^ d.table[c & 0xFF];
            d.braid[k][v] = c;
        }
    }
    d.polynomial = poly;
    d.initial = init;
    return d;
}

struct Slicing32 {
    uint32_t s[8][256];
};

constexpr Slicing32 MakeSlicing(uint32_t poly) {
    Slicing32 t{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t c = v;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t.s[0][v] = c;
    }
    for (int j = 1; j < 8; ++j)
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t c = t.s[j - 1][v];
            t.s[j][v] = (c >> 8) ^ t.s[0][c & 0xFF];
        }
    return t;
}

struct Table16 {
    uint16_t t[256];
};

constexpr Table16 MakeTable16(uint16_t poly) {
    Table16 t{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t c = v;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t.t[v] = uint16_t(c);
    }
    return t;
}

struct Table32 {
    uint32_t t[256];
};

// Most-significant bit first: each byte enters at the register's top.
constexpr Table32 MakeTable32Msb(uint32_t poly) {
    Table32 t{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t c = v << 24;
        for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
        t.t[v] = c;
    }
    return t;
}

constexpr Slicing32 kSlice32c = MakeSlicing(0x82F63B78u);
constexpr Table16 kCrc16Arc = MakeTable16(0xA001);
constexpr Table32 kCrc32Msb = MakeTable32Msb(0x04C11DB7u);

bool IsBigEndian() {
    const uint16_t probe = 0x1234;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 0x12;
}

const char kByteOrderError[] = "Error: little endian library, big endian platform";

const char* const kFeatures[] = {
    "NTFSJ support", "Format NTFS", "Check NTFS", "Extend NTFS", "Shrink NTFS", "Defrag NTFS",
    "Safe Defrag NTFS", "Defrag MFT", "Compact MFT", "Wipe NTFS", "Remove NTFS's short name",
    "NTFS's fsdump", "Extfs support", "Format Extfs", "Check Extfs", "Shrink Extfs", "Extend Extfs",
    "Ext's fsdump", "Iso-9660 support", "FAT support", "Extend FAT", "Format FAT", "Defrag FAT",
    "Fat's fsdump", "BTRFS support", "APFS support", "Apfs's fsdump", "exFAT support",
    "Format exFAT/TexFAT", "Check exFAT/TexFAT", "Exfat's fsdump", "Hfs+J support", "Format Hfs+",
    "Shrink Hfs+", "Extend Hfs+", "Check Hfs+", "Hfs's fsdump", "ReFs 1.x support", "Format ReFs 1.x",
    "Check ReFs 1.x", "Refs(1)'s fsdump", "ReFs 3.x support", "Format ReFs 3.x", "Check ReFs 3.x",
    "Refs(3)'s fsdump",
};

struct VersionText {
    char text[2048];
    VersionText() {
        char* out = text;
        auto put = [&](const char* s) {
            const size_t n = std::strlen(s);
            std::memcpy(out, s, n);
            out += n;
        };
        put("VORN version 10.00 (");
        put(__DATE__);
        put(", ");
        put(__TIME__);
        put(")\n");
        for (const char* f : kFeatures) {
            put(f);
            put(" included\n");
        }
        *out = 0;
    }
};

} // namespace

constinit const CrcDescriptor kCrc64NvmeDescriptor = MakeDescriptor(0x9A6C9329AC4BC9B5ull, ~0ull);
constinit const CrcDescriptor kCrc32cDescriptor = MakeDescriptor(0x82F63B78ull, 0xFFFFFFFFull);

uint64_t CrcSliced(const CrcDescriptor* d, const void* data, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint64_t blocks = length / 32;
    if (blocks < 2) {
        uint64_t c = d->initial;
        for (uint64_t i = 0; i < blocks * 32; ++i) c = (c >> 8) ^ d->table[(c ^ p[i]) & 0xFF];
        return c ^ d->initial;
    }
    uint64_t lane[4] = {d->initial, 0, 0, 0};
    for (uint64_t b = 0; b + 1 < blocks; ++b, p += 32) {
        for (int l = 0; l < 4; ++l) {
            const uint64_t w = lane[l] ^ api::GetLe64(p + 8 * l);
            lane[l] = d->braid[0][w & 0xFF] ^ d->braid[1][(w >> 8) & 0xFF] ^ d->braid[2][(w >> 16) & 0xFF] ^
                      d->braid[3][(w >> 24) & 0xFF] ^ d->braid[4][(w >> 32) & 0xFF] ^
                      d->braid[5][(w >> 40) & 0xFF] ^ d->braid[6][(w >> 48) & 0xFF] ^ d->braid[7][w >> 56];
        }
    }
    uint64_t c = 0;
    for (int l = 0; l < 4; ++l) {
        c ^= lane[l] ^ api::GetLe64(p + 8 * l);
        for (int i = 0; i < 8; ++i) c = (c >> 8) ^ d->table[c & 0xFF];
    }
    return c ^ d->initial;
}

uint64_t Crc64Portable(const void* data, uint64_t length) {
    return CrcSliced(&kCrc64NvmeDescriptor, data, length);
}

uint64_t Crc32cSliced(const void* data, uint64_t length) {
    // Whole 32-byte pieces only, as the braided engine reads them.
    if (Crc32cHasInstruction()) return ~Crc32c(0xFFFFFFFFu, data, length / 32 * 32) & 0xFFFFFFFFu;
    return CrcSliced(&kCrc32cDescriptor, data, length);
}

uint32_t Crc32cPortable(uint32_t crc, const void* data, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& s = kSlice32c.s;
    while (length && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = (crc >> 8) ^ s[0][(crc ^ *p++) & 0xFF];
        --length;
    }
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t a = crc ^ api::GetLe32(p);
        const uint32_t b = api::GetLe32(p + 4);
        crc = s[7][a & 0xFF] ^ s[6][(a >> 8) & 0xFF] ^ s[5][(a >> 16) & 0xFF] ^ s[4][a >> 24] ^
              s[3][b & 0xFF] ^ s[2][(b >> 8) & 0xFF] ^ s[1][(b >> 16) & 0xFF] ^ s[0][b >> 24];
    }
    while (length--) crc = (crc >> 8) ^ s[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
namespace {

// Three independent streams hide the instruction's latency; their registers
// are joined by running the first two over the zero bytes that follow them,
// which the shift tables below do in constant time.
constexpr uint64_t kLane = 8192; // bytes per stream in one round

// x^(8 n) mod P applied to a register, as a table of the register's 32 bits.
struct ShiftTable {
    uint32_t t[4][256];
};

constexpr uint32_t ShiftZeros(uint32_t crc, uint64_t bytes) {
    for (uint64_t i = 0; i < bytes; ++i)
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    return crc;
}

// The shift is linear: build it from the images of the 32 unit registers.
constexpr ShiftTable MakeShift(uint64_t bytes) {
    uint32_t unit[32] = {};
    uint32_t v = ShiftZeros(1u << 31, bytes);
    unit[31] = v;
    for (int k = 30; k >= 0; --k) {
        v = (v & 1) ? (v >> 1) ^ 0x82F63B78u : v >> 1; // one more zero bit: x^(b+1)
        unit[k] = v;
    }
    ShiftTable t{};
    for (int byte = 0; byte < 4; ++byte)
        for (uint32_t x = 0; x < 256; ++x) {
            uint32_t r = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (x >> bit & 1) r ^= unit[8 * byte + bit];
            t.t[byte][x] = r;
        }
    return t;
}

constexpr ShiftTable kShift1 = MakeShift(kLane);
constexpr ShiftTable kShift2 = MakeShift(2 * kLane);

inline uint32_t Shift(const ShiftTable& t, uint32_t crc) {
    return t.t[0][crc & 0xFF] ^ t.t[1][(crc >> 8) & 0xFF] ^ t.t[2][(crc >> 16) & 0xFF] ^ t.t[3][crc >> 24];
}

__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(uint32_t crc, const void* data, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = __builtin_ia32_crc32qi(crc, *p++);
        --length;
    }
    while (length >= 3 * kLane) {
        uint64_t a = crc, b = 0, c = 0;
        for (uint64_t i = 0; i < kLane; i += 8) {
            uint64_t wa, wb, wc;
            std::memcpy(&wa, p + i, 8);
            std::memcpy(&wb, p + kLane + i, 8);
            std::memcpy(&wc, p + 2 * kLane + i, 8);
            a = __builtin_ia32_crc32di(a, wa);
            b = __builtin_ia32_crc32di(b, wb);
            c = __builtin_ia32_crc32di(c, wc);
        }
        crc = Shift(kShift2, uint32_t(a)) ^ Shift(kShift1, uint32_t(b)) ^ uint32_t(c);
        p += 3 * kLane;
        length -= 3 * kLane;
    }
    uint64_t c64 = crc;
    for (; length >= 8; length -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        c64 = __builtin_ia32_crc32di(c64, w);
    }
    crc = uint32_t(c64);
    while (length--) crc = __builtin_ia32_crc32qi(crc, *p++);
    return crc;
}

using Crc32cFn = uint32_t (*)(uint32_t, const void*, uint64_t);

Crc32cFn PickCrc32c() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? Crc32cSse42 : Crc32cPortable;
}

// Chosen on first use, so that callers in other static initialisers find it.
Crc32cFn Crc32cImpl() {
    static const Crc32cFn fn = PickCrc32c();
    return fn;
}

// CRC-64 by folding: 128 bits of the message at a time are multiplied
// (carry-less) by x^d mod P and added d bits further on, which keeps the
// remainder mod P, until 128 bits are left for the byte table. In the
// reflected order a carry-less product comes out one bit short, hence the
// exponents one below the distance.
constexpr uint64_t kCrc64Normal = 0xAD93D23594C93659ull;

// x^n mod P, bit-reversed into the reflected register's order.
constexpr uint64_t ReflectedPower(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r >> 63) ? kCrc64Normal : 0);
    uint64_t out = 0;
    for (int b = 0; b < 64; ++b)
        if (r >> b & 1) out |= uint64_t{1} << (63 - b);
    return out;
}

// The multipliers that move 128 bits forward by d bits: the low half (the
// earlier bytes, the higher powers) by x^(d+63), the high half by x^(d-1).
struct FoldPair {
    uint64_t low, high;
};
constexpr FoldPair Fold(unsigned d) { return {ReflectedPower(d + 63), ReflectedPower(d - 1)}; }
constexpr FoldPair kFold128 = Fold(128), kFold256 = Fold(256), kFold384 = Fold(384), kFold512 = Fold(512);

__attribute__((target("pclmul"))) inline __m128i FoldBy(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i Pair(const FoldPair& f) {
    return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

__attribute__((target("pclmul"))) inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul"))) uint64_t Crc64Clmul(const void* data, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t n = length / 32 * 32;   // as the braided engine: whole 32-byte pieces
    if (n < 64) return Crc64Portable(data, length);
    // The initial register enters as the first eight bytes; four lanes of
    // 16 bytes each run 64 bytes apart so that the multiplies overlap.
    __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi64x(0, -1)), x1 = Load(p + 16), x2 = Load(p + 32),
            x3 = Load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = Pair(kFold512);
    for (; n >= 64; n -= 64, p += 64) {
        x0 = _mm_xor_si128(FoldBy(x0, k512), Load(p));
        x1 = _mm_xor_si128(FoldBy(x1, k512), Load(p + 16));
        x2 = _mm_xor_si128(FoldBy(x2, k512), Load(p + 32));
        x3 = _mm_xor_si128(FoldBy(x3, k512), Load(p + 48));
    }
    const __m128i k128 = Pair(kFold128);
    __m128i x = _mm_xor_si128(_mm_xor_si128(FoldBy(x0, Pair(kFold384)), FoldBy(x1, Pair(kFold256))),
                              _mm_xor_si128(FoldBy(x2, k128), x3));
    for (; n >= 16; n -= 16, p += 16) x = _mm_xor_si128(FoldBy(x, k128), Load(p));
    // What is left is congruent to the message: its CRC from a zero register.
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    uint64_t c = 0;
    for (const uint8_t b : rest) c = (c >> 8) ^ kCrc64NvmeDescriptor.table[(c ^ b) & 0xFF];
    return ~c;
}

using Crc64Fn = uint64_t (*)(const void*, uint64_t);

Crc64Fn PickCrc64() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") ? Crc64Clmul : Crc64Portable;
}

Crc64Fn Crc64Impl() {
    static const Crc64Fn fn = PickCrc64();
    return fn;
}

} // namespace

bool Crc32cHasInstruction() { return Crc32cImpl() != Crc32cPortable; }

uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length) { return Crc32cImpl()(crc, data, length); }

bool Crc64HasInstruction() { return Crc64Impl() != Crc64Portable; }

uint64_t Crc64(const void* data, uint64_t length) { return Crc64Impl()(data, length); }
#else
bool Crc32cHasInstruction() { return false; }

uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length) { return Crc32cPortable(crc, data, length); }

bool Crc64HasInstruction() { return false; }

uint64_t Crc64(const void* data, uint64_t length) { return Crc64Portable(data, length); }
#endif

uint16_t Crc16(uint16_t reg, const void* data, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = reg;
    auto step = [&](uint8_t b) { crc = (crc >> 8) ^ kCrc16Arc.t[(crc ^ b) & 0xFF]; };
    if (length & 1) {
        step(*p++);
        --length;
    }
    for (; length; length -= 2, p += 2) {
        step(p[0]);
        step(p[1]);
    }
    return uint16_t(crc);
}

uint32_t Crc32Msb(uint32_t reg, const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < length; ++i) reg = (reg << 8) ^ kCrc32Msb.t[(reg >> 24) ^ p[i]];
    return reg;
}

const char* CheckByteOrder() { return IsBigEndian() ? kByteOrderError : nullptr; }

const char* GetLibraryVersionText() {
    if (IsBigEndian()) return kByteOrderError;
    static const VersionText version;
    return version.text;
}

} // namespace VORN
