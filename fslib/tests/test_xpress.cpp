#include <gtest/gtest.h>
#include "codec_test_util.h"
#include "fslib/xpress.h"

namespace {

using namespace codectest;

struct Xpress : ::testing::Test {
    int32_t Decode(const Bytes& in, uint32_t size, Bytes* out) {
        out->assign(size, 0xEE);
        uint32_t n = 0;
        const int32_t rc = VORN::XpressHuffmanDecompress(nullptr, out->data(), size, in.data(), uint32_t(in.size()),
                                                         &n, ws.data() + 3); // unaligned on purpose
        if (rc == 0) {
            EXPECT_EQ(n, size);
        }
        return rc;
    }
    Bytes ws = Bytes(VORN::XPRESS_HUFFMAN_WORKSPACE + 3);
};

// A block: the 256-byte length table, then the bit stream and interleaved bytes.
Bytes Table(std::initializer_list<std::pair<uint32_t, uint8_t>> lens) {
    Bytes t(256, 0);
    for (const auto& [sym, len] : lens) t[sym / 2] |= uint8_t(sym & 1 ? len << 4 : len);
    return t;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Xpress, WorkspaceQueries) {
    uint32_t c = 0, d = 0;
    EXPECT_EQ(VORN::XpressGetWorkspaceSize(1, &c, &d), 0);
    EXPECT_EQ(c, 161623u);
    EXPECT_EQ(d, 5161u);
    EXPECT_EQ(VORN::XpressGetWorkspaceSize(2, &c, &d), -1);
    EXPECT_EQ(VORN::XpressGetWorkspaceSize(1, nullptr, &d), -1);
    c = d = 9;
    EXPECT_EQ(VORN::XpressPlainGetWorkspaceSize(1, &c, &d), 0);
    EXPECT_EQ(c + d, 0u);
    EXPECT_EQ(VORN::XpressPlainGetWorkspaceSize(0, &c, &d), -1);
    Bytes out(4);
    uint32_t n = 0;
    EXPECT_EQ(VORN::XpressHuffmanDecompress(nullptr, out.data(), 4, out.data(), 4, &n, nullptr), -1);
}

TEST_F(Xpress, HuffmanBlocksByHand) {
    Bytes out;
    EXPECT_EQ(Decode(Bytes(259, 0), 0, &out), 0);
    EXPECT_EQ(Decode(Bytes(259, 0), 1, &out), -3);
    EXPECT_EQ(Decode(Bytes(400, 0), 1, &out), -3); // every length 0

    // One symbol of length 1 decodes from either bit value.
    Bytes only65 = Table({{65, 1}}) + Bytes{0x55, 0xAA, 0xFF, 0x00};
    ASSERT_EQ(Decode(only65, 20, &out), 0);
    EXPECT_EQ(out, Bytes(20, 65));

    // 'x' = 0, match symbols with code 1 (length 1 each: a complete code).
    auto stream = [](uint32_t matchSym, const Bytes& extBytes) {
        // Bits: 'x' (0), match (1); the words are followed by the length bytes.
        return Table({{'x', 1}, {matchSym, 1}}) + Bytes{0x00, 0x40, 0x00, 0x00} + extBytes + Bytes(8, 0);
    };
    // Length header 7, no offset bits: distance 1, length 10.
    ASSERT_EQ(Decode(stream(256 + 7, {}), 11, &out), 0);
    EXPECT_EQ(out, Bytes(11, 'x'));
    // Header 15 extended by a byte: 15 + 5 + 3 = 23 bytes.
    ASSERT_EQ(Decode(stream(256 + 15, {5}), 24, &out), 0);
    EXPECT_EQ(out, Bytes(24, 'x'));
    // Byte 255 then a 16-bit value: the header is the value (300 + 3).
    ASSERT_EQ(Decode(stream(256 + 15, {255, 0x2C, 0x01}), 304, &out), 0);
    EXPECT_EQ(out, Bytes(304, 'x'));
    // ... and 0 there takes a 32-bit value.
    ASSERT_EQ(Decode(stream(256 + 15, {255, 0, 0, 0x2C, 0x01, 0, 0}), 304, &out), 0);
    EXPECT_EQ(Decode(stream(256 + 15, {255, 10, 0}), 304, &out), -3); // below 15
    // A match past the end of the output; a distance before its start.
    EXPECT_EQ(Decode(stream(256 + 7, {}), 10, &out), -3);
    EXPECT_EQ(Decode(stream(256 + 0x10 + 7, {}), 11, &out), -3); // one offset bit: distance 2 or 3

    // Output complete with 300 bytes left: they are read as a further table.
    const Bytes done = stream(256 + 7, {});
    EXPECT_EQ(Decode(done + Bytes(300 - (done.size() - 260), 0), 11, &out), -3);
    EXPECT_EQ(Decode(done + only65 + Bytes(300 - 260 - (done.size() - 260) , 0), 11, &out), 0);

    // Truncated: the input ends while bits are still needed.
    const Bytes cut = Table({{'x', 1}, {'y', 1}}) + Bytes(4, 0xFF);
    EXPECT_EQ(Decode(cut, 40, &out), -3);
    EXPECT_EQ(Decode(cut + Bytes(2, 0xFF), 48, &out), 0);
}

TEST_F(Xpress, DecodesWhatWimlibWrites) {
    if (!HaveTool("wimlib-imagex")) GTEST_SKIP() << "wimtools not installed";
    TempDir dir;
    const Bytes data = ExecutableLike(700000, 41);
    ASSERT_EQ(dir.Run("mkdir '" + dir.File("src") + "'"), 0);
    WriteFile(dir.File("src/f"), data);
    for (uint32_t chunk : {4096u, 32768u, 65536u}) {
        const std::string wim = dir.File("x" + std::to_string(chunk) + ".wim");
        ASSERT_EQ(dir.Run("wimlib-imagex capture '" + dir.File("src") + "' '" + wim +
                          "' --compress=XPRESS --chunk-size=" + std::to_string(chunk) + " >/dev/null 2>&1"),
                  0);
        const auto chunks = WimFileChunks(ReadFile(wim), data.size());
        ASSERT_FALSE(chunks.empty()) << chunk;
        Bytes all, out;
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].stored) {
                all.insert(all.end(), chunks[i].data.begin(), chunks[i].data.end());
                continue;
            }
            ASSERT_EQ(Decode(chunks[i].data, chunks[i].rawLen, &out), 0) << chunk << " chunk " << i;
            all.insert(all.end(), out.begin(), out.end());
        }
        EXPECT_EQ(all, data) << chunk;
    }
}

int32_t Plain(const Bytes& in, uint32_t size, Bytes* out) {
    out->assign(size, 0xEE);
    uint32_t n = 0;
    const int32_t rc = VORN::XpressDecompress(nullptr, out->data(), size, in.data(), uint32_t(in.size()), &n);
    if (rc == 0) {
        EXPECT_EQ(n, size);
    }
    return rc;
}

TEST(XpressPlain, FlagsLiteralsAndMatches) {
    // Flags (most significant bit first): a, b, c literal; two matches.
    Bytes s;
    PutLe32(s, 0x18000000);
    s.insert(s.end(), {'a', 'b', 'c'});
    s.insert(s.end(), {0x17, 0x00, 0x20});   // distance 3, header 7: nibble 0 -> length 10
    s.insert(s.end(), {0x17, 0x00});         // the high nibble of the same byte: 2 -> length 12
    Bytes expect = {'a', 'b', 'c'};
    for (int i = 0; i < 22; ++i) expect.push_back(expect[expect.size() - 3]);
    Bytes out;
    ASSERT_EQ(Plain(s, 25, &out), 0);
    EXPECT_EQ(out, expect);

    // Nibble 15 takes a byte; byte 255 a 16-bit value with 22 subtracted.
    Bytes wide;
    PutLe32(wide, 0x60000000); // a literal, then matches
    wide.insert(wide.end(), {'q', 0x07, 0x00, 0x0F, 0xFF, 40, 0});
    ASSERT_EQ(Plain(wide, 1 + 40 - 22 + 15 + 7 + 3, &out), 0);
    EXPECT_EQ(out, Bytes(44, 'q'));
    Bytes low = wide;
    low[9] = 21; // below 22
    EXPECT_EQ(Plain(low, 44, &out), -3);

    Bytes far;
    PutLe32(far, 0x40000000);
    far.insert(far.end(), {'q', 0x08, 0x00}); // distance 2 after one byte
    EXPECT_EQ(Plain(far, 4, &out), -3);
    EXPECT_EQ(Plain({1, 2, 3, 4}, 1, &out), -3); // under 5 bytes
    EXPECT_EQ(Plain(s, 30, &out), -3);           // runs out of input
}

} // namespace
