#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "fslib/hfsunicode.h"

namespace {

using namespace VORN;
using U16 = std::vector<uint16_t>;

U16 Disk(U16 v) {
    for (auto& u : v) u = __builtin_bswap16(u);
    return v;
}
int Caseless(const U16& a, const U16& b) {
    const U16 d = Disk(b);
    return CompareUnicodeCaseless(a.data(), uint32_t(a.size()), d.data(), uint32_t(d.size()));
}
int Binary(const U16& a, const U16& b) {
    const U16 d = Disk(b);
    return CompareUnicodeBinary(a.data(), uint32_t(a.size()), d.data(), uint32_t(d.size()));
}
U16 ToDisk(const U16& in, uint32_t cap = 64, bool* fit = nullptr, uint32_t* count = nullptr) {
    U16 out(cap + 1, 0xEEEE);
    uint32_t n = 0;
    const bool ok = HfsNameToDisk(in.data(), uint32_t(in.size()), out.data(), &n, cap);
    if (fit) *fit = ok;
    if (count) *count = n;
    out.resize(std::min(n, cap));
    return out;
}
U16 FromDisk(const U16& in) {
    U16 out(64, 0xEEEE);
    uint32_t n = 0;
    EXPECT_TRUE(HfsNameFromDisk(in.data(), uint32_t(in.size()), out.data(), &n, 64));
    out.resize(n);
    return out;
}

TEST(HfsNames, CaselessComparison) {
    EXPECT_EQ(Caseless({'F', 'o', 'o'}, {'f', 'O', 'O'}), 0);
    EXPECT_EQ(Caseless({'a', 0x200D}, {'a'}), 0);              // ignorable unit
    EXPECT_EQ(Caseless({'a', 0x0000}, {'a', 'b'}), 1);          // NUL folds to 0xFFFF
    EXPECT_EQ(Caseless({'a'}, {'b'}), -1);
    EXPECT_EQ(Caseless({0x00C6}, {0x00E6}), 0);                 // page-0 table
    EXPECT_EQ(Caseless({0x00C0}, {0x00E0}), -1);                 // decomposable: not folded
    // Telling rows of the folding table.
    const uint16_t pairs[][2] = {{0x0110, 0x0111}, {0x0181, 0x0253}, {0x01C4, 0x01C6}, {0x01C5, 0x01C6},
                                 {0x0391, 0x03B1}, {0x0410, 0x0430}, {0x2160, 0x2170}, {0xFF21, 0xFF41},
                                 {0x10A0, 0x10D0}, {0x0531, 0x0561}};
    for (const auto& p : pairs) EXPECT_EQ(Caseless({p[0]}, {p[1]}), 0) << std::hex << p[0];
    EXPECT_NE(Caseless({0x0419}, {0x0439}), 0); // decomposes: unchanged
    for (uint16_t ign : {0x200C, 0x202A, 0x206F, 0xFEFF}) EXPECT_EQ(Caseless({'x', ign, 'y'}, {'x', 'y'}), 0);
}

// The disk-order comparison passes over the units both names share before it
// folds: it must answer as the host-order one wherever they first differ
// (inside or after a run of four units, at an ignorable, by case alone, at
// the end of one name). Pairs share a random prefix.
TEST(HfsNames, DiskOrderComparisonAgreesWithHostOrder) {
    const uint16_t alphabet[] = {'a', 'A', 'b', 'B', '_', '0', 0x0000, 0x200C, 0xFEFF, 0x00C6, 0x00E6, 0x0391, 0x03B1, 0x0301};
    std::mt19937 rng(89);
    auto unit = [&] { return alphabet[rng() % (sizeof(alphabet) / sizeof(alphabet[0]))]; };
    int signs[3] = {};
    for (int i = 0; i < 20000; i++) {
        U16 a(rng() % 14), b;
        for (auto& u : a) u = unit();
        b.assign(a.begin(), a.begin() + (a.empty() ? 0 : rng() % (a.size() + 1)));
        for (size_t tail = rng() % 4; tail; tail--) b.push_back(unit());
        const int want = Caseless(a, b);
        const U16 da = Disk(a), db = Disk(b);
        ASSERT_EQ(CompareUnicodeCaselessDisk(da.data(), uint32_t(da.size()), db.data(), uint32_t(db.size())), want)
            << i;
        signs[want + 1]++;
    }
    for (const int n : signs) EXPECT_GT(n, 1000);
}

TEST(HfsNames, BinaryComparison) {
    EXPECT_EQ(Binary({'a', 'b'}, {'a', 'b', 'c'}), -1);
    EXPECT_EQ(Binary({'b'}, {'a'}), 1);
    EXPECT_EQ(Binary({'A'}, {'a'}), 'A' - 'a');
    EXPECT_EQ(Binary({0xFFFF}, {0x0001}), 0xFFFE);
}

TEST(HfsNames, ToDiskAndBack) {
    EXPECT_EQ(ToDisk({0x00E9}), (U16{0x0065, 0x0301}));
    EXPECT_EQ(FromDisk({0x0065, 0x0301}), (U16{0x00E9}));
    EXPECT_EQ(ToDisk({0xAC01}), (U16{0x1100, 0x1161, 0x11A8}));
    EXPECT_EQ(FromDisk({0x1100, 0x1161, 0x11A8}), (U16{0xAC01}));
    EXPECT_EQ(ToDisk({0xAC00}), (U16{0x1100, 0x1161}));
    EXPECT_EQ(ToDisk({'a', ':', 'b'}), (U16{'a', '/', 'b'}));
    EXPECT_EQ(FromDisk({'a', '/', 'b'}), (U16{'a', ':', 'b'}));
    EXPECT_EQ(ToDisk({'a', 0, 'b'}), (U16{'a', 0x2400, 'b'}));
    EXPECT_EQ(FromDisk({0x2400}), (U16{0}));
    EXPECT_EQ(ToDisk({0x2126}), (U16{0x2126}));   // Ohm sign: range left out
    EXPECT_EQ(ToDisk({0xF900}), (U16{0xF900}));
    EXPECT_EQ(ToDisk({0x1E08}), (U16{0x0043, 0x0327, 0x0301}));
    EXPECT_EQ(FromDisk({0x0043, 0x0327, 0x0301}), (U16{0x1E08}));
    // No composition with x: the run is put in class order (220 before 230).
    EXPECT_EQ(FromDisk({0x0078, 0x0301, 0x0323}), (U16{0x0078, 0x0323, 0x0301}));
    // A class-0 unit keeps its place.
    EXPECT_EQ(FromDisk({0x0915, 0x093C, 0x093F}), (U16{0x0915, 0x093C, 0x093F}));
    // Stops at a 0 unit.
    EXPECT_EQ(FromDisk({'a', 0, 'b'}), (U16{'a'}));

    uint16_t out[4];
    EXPECT_EQ(DecomposeChar(0x1E08, out), 3u);
    EXPECT_EQ(DecomposeChar('A', out), 0u);
    EXPECT_EQ(DecomposeChar(0x2126, out), 0u);
    EXPECT_EQ(CombiningClass(0x0301), 230);
    EXPECT_EQ(CombiningClass(0x0323), 220);
    EXPECT_EQ(CombiningClass('a'), 0);
}

TEST(HfsNames, ShortCapacityReportsFullLength) {
    U16 name(150, 0x00E9); // each decomposes to two units
    bool fit = true;
    uint32_t count = 0;
    const U16 out = ToDisk(name, 255, &fit, &count);
    EXPECT_FALSE(fit);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out[254], 0x0065);
    // Exactly full: no terminator, fits.
    U16 buf(4, 0xEEEE);
    uint32_t n = 0;
    EXPECT_TRUE(HfsNameToDisk(U16{0x00E9, 0x00E9}.data(), 2, buf.data(), &n, 4));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(HfsNameToDisk(U16{'a'}.data(), 1, buf.data(), &n, 4));
    EXPECT_EQ(buf[1], 0);
}

TEST(HfsNames, EveryDecompositionComesBackComposed) {
    // Round trip over the whole Basic Multilingual Plane: whatever goes to
    // disk decomposed must come back as the same unit, except the
    // characters that Unicode keeps decomposed (singletons, exclusions).
    uint32_t composed = 0;
    for (uint32_t c = 0xC0; c < 0x10000; c++) {
        if (c >= 0xD800 && c < 0xE000) continue;
        uint16_t in = uint16_t(c), disk[8], back[8];
        uint32_t n = 0, m = 0;
        ASSERT_TRUE(HfsNameToDisk(&in, 1, disk, &n, 8));
        if (n == 1) continue;
        ASSERT_TRUE(HfsNameFromDisk(disk, n, back, &m, 8));
        if (m == 1 && back[0] == in) composed++;
    }
    // 11172 Hangul syllables and the composable part of the 970 entries.
    EXPECT_GT(composed, 11172u + 800u);
}

TEST(HfsNames, TextEncodingHint) {
    uint32_t state = 0;
    auto guess = [&](U16 n, uint32_t def = 0) {
        return GuessTextEncoding(n.data(), uint32_t(n.size()), def, &state, 0);
    };
    EXPECT_EQ(guess({0x3042, 0x56FD}), MAC_JAPANESE); // kana + ideograph of nibble 9
    EXPECT_EQ(guess({0x8FD9}), MAC_CHINESE_SIMP);
    EXPECT_EQ(state, 8u);
    EXPECT_EQ(guess({0x05D0}), MAC_HEBREW);
    EXPECT_EQ(guess({'a', 'b'}), MAC_ROMAN);
    EXPECT_EQ(guess({0x0391}), MAC_GREEK);
    EXPECT_EQ(guess({0x0416}), MAC_CYRILLIC);
    EXPECT_EQ(guess({0x0627}), MAC_ARABIC);
    EXPECT_EQ(guess({0x0E01}), MAC_THAI);
    EXPECT_EQ(guess({0xAC00 - 0xAC00 + 0x1100}), MAC_KOREAN);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(guess({0x2200}), MAC_UNICODE);
    // U+570B exists in Japanese, Korean and Traditional: the remembered
    // Korean choice wins.
    state = 2;
    EXPECT_EQ(guess({0x570B}), MAC_KOREAN);
    state = 0;
    EXPECT_EQ(guess({0x570B}), MAC_JAPANESE);
    EXPECT_EQ(guess({0x570B}, MAC_CHINESE_TRAD), MAC_CHINESE_TRAD);
    uint32_t s2 = 0;
    const U16 acute{'e', 0x0301};
    EXPECT_EQ(GuessTextEncoding(acute.data(), 2, 7, &s2, 1), 7u);
}

} // namespace
