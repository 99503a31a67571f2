#include <gtest/gtest.h>
#include "codec_test_util.h"
#include "fslib/lznt1.h"

namespace {

using namespace codectest;

struct Packed {
    int32_t rc;
    Bytes data; // without the terminator
};

Packed Compress(uint32_t engine, const Bytes& in, size_t cap) {
    uint32_t wsSize = 0;
    EXPECT_EQ(VORN::Lznt1GetWorkspaceSize(engine, &wsSize), 0);
    std::vector<uint64_t> ws(wsSize / 8 + 1);
    Bytes out(cap);
    uint32_t n = 0xFFFFFFFF;
    static const uint8_t none = 0;
    const int32_t rc = VORN::Lznt1Compress(nullptr, engine, in.empty() ? &none : in.data(), uint32_t(in.size()),
                                           out.data(), uint32_t(cap), &n, ws.data());
    if (rc < 0) {
        EXPECT_EQ(n, 0xFFFFFFFFu); // not set on failure
        return {rc, {}};
    }
    EXPECT_LE(n, cap);
    if (n + 2 <= cap) {
        EXPECT_EQ(out[n] | out[n + 1], 0) << "terminator";
    }
    out.resize(n);
    return {rc, out};
}

int32_t Decompress(const Bytes& in, size_t cap, Bytes* out) {
    out->assign(cap, 0xEE);
    uint32_t n = 0xFFFFFFFF;
    const int32_t rc = VORN::Lznt1Decompress(nullptr, out->data(), uint32_t(cap), in.data(), uint32_t(in.size()), &n);
    if (rc == 0) out->resize(n);
    return rc;
}

uint16_t Header(const Bytes& b, size_t at = 0) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

TEST(Lznt1, WorkspaceSizes) {
    uint32_t n = 0;
    EXPECT_EQ(VORN::Lznt1GetWorkspaceSize(1, &n), 0);
    EXPECT_EQ(n, 65568u);
    EXPECT_EQ(VORN::Lznt1GetWorkspaceSize(2, &n), 0);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(VORN::Lznt1GetWorkspaceSize(3, &n), -1);
    uint8_t out[16];
    EXPECT_EQ(VORN::Lznt1Compress(nullptr, 0, out, 1, out, 16, &n, out), -1);
}

TEST(Lznt1, ZerosAndIncompressibleChunks) {
    Bytes zeros(4096, 0);
    const Packed z = Compress(1, zeros, 5000);
    EXPECT_EQ(z.rc, 1);
    ASSERT_GE(z.data.size(), 6u);
    EXPECT_EQ(Header(z.data) & 0xF000, 0xB000);
    EXPECT_EQ((Header(z.data) & 0xFFF) + 3u, z.data.size());
    EXPECT_EQ(z.data[2] & 1, 0); // the first item is a literal ...
    EXPECT_EQ(z.data[3], 0);      // ... of the byte 0
    EXPECT_EQ(z.data[2] & 2, 2);  // followed by matches
    Bytes back;
    ASSERT_EQ(Decompress(z.data, 4096, &back), 0);
    EXPECT_EQ(back, zeros);

    zeros[2222] = 1;
    EXPECT_EQ(Compress(1, zeros, 5000).rc, 0);
    EXPECT_EQ(Compress(2, zeros, 5000).rc, 0);
    EXPECT_EQ(Compress(1, Bytes(), 2).rc, 1);
    EXPECT_EQ(Compress(1, Bytes(), 2).data.size(), 0u);

    const Bytes noise = RandomBytes(4096, 3);
    const Packed r = Compress(1, noise, 8192);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.data.size(), 4098u);
    EXPECT_EQ(Header(r.data), 0x3FFF);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), r.data.begin() + 2));
    ASSERT_EQ(Decompress(r.data, 4096, &back), 0);
    EXPECT_EQ(back, noise);
    // The stored chunk fits exactly; the terminator is dropped.
    EXPECT_EQ(Compress(1, noise, 4098).data.size(), 4098u);
    EXPECT_EQ(Compress(1, noise, 10).rc, -2);
    EXPECT_EQ(Compress(2, noise, 4097).rc, -2);
}

// A chunk whose compressed form takes exactly 4098 bytes stays compressed.
TEST(Lznt1, ChunkOfExactlyTheLimitStaysCompressed) {
    const Bytes noise = RandomBytes(4096, 5);
    bool found = false;
    for (size_t zeros = 380; zeros < 560 && !found; ++zeros) {
        Bytes in(zeros, 0);
        in.insert(in.end(), noise.begin(), noise.begin() + (4096 - zeros));
        const Packed p = Compress(1, in, 8192);
        if (p.data.size() != 4098 || !(Header(p.data) & 0x8000)) continue;
        found = true;
        EXPECT_EQ(Header(p.data), 0xBFFF);
        Bytes back;
        ASSERT_EQ(Decompress(p.data, 4096, &back), 0);
        EXPECT_EQ(back, in);
    }
    EXPECT_TRUE(found);
}

TEST(Lznt1, RoundTripsWithBothEngines) {
    const std::vector<Bytes> inputs = {TextLike(65536, 1), RandomBytes(4096 + 4000, 2), TextLike(4095, 3),
                                       TextLike(4097, 4),  Bytes(9000, 'z'),          RandomBytes(3, 6),
                                       RandomBytes(1, 7),  TextLike(12345, 8)};
    for (uint32_t engine : {1u, 2u}) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Bytes& in = inputs[i];
            if (engine == 2 && in.size() > 20000) continue; // the exhaustive finder is slow
            const Packed p = Compress(engine, in, in.size() + in.size() / 8 + 64);
            ASSERT_GE(p.rc, 0) << engine << "/" << i;
            Bytes back;
            ASSERT_EQ(Decompress(p.data, in.size(), &back), 0) << engine << "/" << i;
            EXPECT_EQ(back, in) << engine << "/" << i;
        }
    }
    // The exhaustive finder never does worse than the hash finder.
    const Bytes text = TextLike(8192, 9);
    EXPECT_LE(Compress(2, text, 10000).data.size(), Compress(1, text, 10000).data.size());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Lznt1, DecompressionLayoutAndDamage) {
    // A short chunk before another one: zeros up to 4096, the next chunk after them.
    const Bytes first = TextLike(100, 11), second = TextLike(300, 12);
    const Bytes stream = Compress(1, first, 1000).data + Compress(1, second, 1000).data;
    Bytes out;
    ASSERT_EQ(Decompress(stream, 8192, &out), 0);
    ASSERT_EQ(out.size(), 4096u + 300);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.begin() + 4096, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 4096));
    // When the fill would reach the end of the output, decoding stops there.
    ASSERT_EQ(Decompress(stream, 4096, &out), 0);
    EXPECT_EQ(out.size(), 100u);

    // Output shorter than the data: cut at its end.
    ASSERT_EQ(Decompress(stream, 50, &out), 0);
    EXPECT_EQ(out, Bytes(first.begin(), first.begin() + 50));

    const struct {
        Bytes in;
        int32_t rc;
        size_t produced;
    } cases[] = {
        {{0x00}, -3, 0},
        {{0x00, 0x00}, 0, 0},                                    // nothing but the terminator
        {{0x03, 0xB0, 0x02, 'a', 0x00, 0x10}, -3, 0},            // token distance 2 after one byte
        {{0x03, 0xB0, 0x02, 'a', 0x00, 0x00}, 0, 4},             // distance 1, length 3: "aaaa"
        {{0x02, 0xB0, 0x02, 'a', 0x00}, -3, 0},                  // token cut by the chunk's end
        {{0x09, 0xB0, 0x00, 'a', 'b'}, -3, 0},                   // chunk past the input
        {Compress(1, first, 1000).data + Bytes{0x40, 0xB0, 1}, -3, 0}, // a further chunk past the input
        {{0x02, 0x30, 'x', 'y', 'z'}, 0, 3},                     // a short stored chunk
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int32_t rc = Decompress(cases[i].in, 8192, &out);
        EXPECT_EQ(rc, cases[i].rc) << i;
        if (rc == 0) {
            EXPECT_EQ(out.size(), cases[i].produced) << i;
        }
    }

    // Missing buffers answer the invalid-argument status, never a crash.
    const Bytes in = Compress(1, first, 1000).data;
    uint32_t n = 7;
    EXPECT_EQ(uint32_t(VORN::Lznt1Decompress(nullptr, nullptr, 4096, in.data(), uint32_t(in.size()), &n)),
              0xA0001001u);
    EXPECT_EQ(uint32_t(VORN::Lznt1Decompress(nullptr, out.data(), 0, nullptr, 16, &n)), 0xA0001001u);
    EXPECT_EQ(n, 7u);
}

} // namespace
