#include <gtest/gtest.h>
#include "codec_test_util.h"
#include "fslib/lzx.h"

namespace {

using namespace codectest;

struct Lzx : ::testing::Test {
    int32_t Init(uint32_t bits) { return VORN::LzxInit(nullptr, ws.data() + 1, bits); } // unaligned on purpose
    int32_t Decode(const Bytes& in, uint32_t size, Bytes* out) {
        out->assign(size, 0xEE);
        uint32_t n = 0;
        const int32_t rc = VORN::LzxDecompress(nullptr, out->data(), size, in.data(), uint32_t(in.size()), &n,
                                               ws.data() + 1);
        if (rc == 0) {
            EXPECT_EQ(n, size);
        }
        return rc;
    }
    Bytes ws = Bytes(VORN::LZX_WORKSPACE_SIZE + 1);
};

// One uncompressed block: header, realignment, R0-R2, the bytes, a padding byte.
Bytes UncompressedChunk(const Bytes& data, uint32_t r0, uint32_t windowBits = 15) {
    BitWriter w;
    w.Put(3, 3);
    if (data.size() == 32768) {
        w.Put(1, 1);
    } else {
        w.Put(0, 1);
        if (windowBits > 15) {
            w.Put(uint32_t(data.size()) >> 8, 16);
            w.Put(uint32_t(data.size()) & 0xFF, 8);
        } else {
            w.Put(uint32_t(data.size()), 16);
        }
    }
    Bytes b = w.Finish();
    for (uint32_t r : {r0, 1u, 1u}) PutLe32(b, r);
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    return b;
}

TEST_F(Lzx, InitAndSizes) {
    uint32_t c = 9, d = 9;
    EXPECT_EQ(VORN::LzxGetWorkspaceSize(&c, &d), 0);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(d, 11119u);
    for (uint32_t bits : {14u, 22u, 0u}) EXPECT_EQ(Init(bits), -1) << bits;
    for (uint32_t bits = 15; bits <= 21; ++bits) EXPECT_EQ(Init(bits), 0) << bits;
    Bytes out;
    uint32_t n = 5;
    EXPECT_EQ(VORN::LzxDecompress(nullptr, out.data(), 0, nullptr, 0, &n, ws.data() + 1), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(Lzx, UncompressedBlocks) {
    ASSERT_EQ(Init(15), 0);
    Bytes out;
    const Bytes odd = TextLike(777, 1);
    ASSERT_EQ(Decode(UncompressedChunk(odd, 1), 777, &out), 0);
    EXPECT_EQ(out, odd);
    EXPECT_EQ(Decode(UncompressedChunk(odd, 0), 777, &out), -1);         // a recent distance of 0
    Bytes cut = UncompressedChunk(odd, 1);
    cut.resize(cut.size() - 2);
    EXPECT_EQ(Decode(cut, 777, &out), -1);                              // bytes missing
    EXPECT_EQ(Decode(UncompressedChunk(odd, 1), 700, &out), -1);         // block past the chunk's end
    // Two blocks; the second starts behind the first's padding byte.
    Bytes two = UncompressedChunk(Bytes(odd.begin(), odd.begin() + 301), 1);
    const Bytes rest = UncompressedChunk(Bytes(odd.begin() + 301, odd.end()), 7);
    two.insert(two.end(), rest.begin(), rest.end());
    ASSERT_EQ(Decode(two, 777, &out), 0);
    EXPECT_EQ(out, odd);

    ASSERT_EQ(Init(17), 0); // 24-bit block sizes
    ASSERT_EQ(Decode(UncompressedChunk(odd, 1, 17), 777, &out), 0);
    EXPECT_EQ(out, odd);

    // Block size 0 and unknown block types fail.
    ASSERT_EQ(Init(15), 0);
    for (uint32_t type : {0u, 1u, 3u, 4u, 7u}) {
        BitWriter w;
        w.Put(type, 3);
        w.Put(0, 1);
        w.Put(type == 1 || type == 3 ? 0 : 100, 16);
        Bytes b = w.Finish();
        b.resize(b.size() + 64, 0);
        EXPECT_EQ(Decode(b, 100, &out), -1) << type;
    }
}

TEST_F(Lzx, E8Translation) {
    ASSERT_EQ(Init(15), 0);
    Bytes data(32768, 0);
    const uint8_t call[] = {0xE8, 5, 0, 0, 0};
    std::copy(call, call + 5, data.begin() + 100);
    std::copy(call, call + 5, data.begin() + 32760); // within the last 10 bytes
    Bytes out;
    ASSERT_EQ(Decode(UncompressedChunk(data, 1), 32768, &out), 0);
    EXPECT_EQ(Bytes(out.begin() + 100, out.begin() + 105), (Bytes{0xE8, 0xA1, 0xFF, 0xFF, 0xFF})); // -95
    EXPECT_EQ(Bytes(out.begin() + 32760, out.begin() + 32765), Bytes(call, call + 5));

    // Negative values at or above -i are offset by the translation size.
    Bytes neg(200, 0);
    const uint8_t back[] = {0xE8, 0xCE, 0xFF, 0xFF, 0xFF}; // -50 at position 60
    std::copy(back, back + 5, neg.begin() + 60);
    ASSERT_EQ(Decode(UncompressedChunk(neg, 1), 200, &out), 0);
    const int32_t v = int32_t(Le32(&out[61]));
    EXPECT_EQ(v, -50 + 12000000);

    const Bytes ten = {0xE8, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(Decode(UncompressedChunk(ten, 1), 10, &out), 0);
    EXPECT_EQ(out, ten);
}

// A verbatim block written by hand: pretree {0: 1 bit, 15: 1 bit}, so a
// length is either kept (delta 0) or set to 2 from 0 (delta 15).
Bytes VerbatimBlocks(const std::vector<std::vector<std::pair<uint32_t, int>>>& blocks, uint32_t mainSyms,
                     const std::vector<uint32_t>& lengthTwo, bool firstSetsLengths) {
    BitWriter w;
    bool set = firstSetsLengths;
    for (const auto& symbols : blocks) {
        uint32_t size = 0;
        for (const auto& s : symbols) size += s.first < 256 ? 1 : (s.first == 256 + 25 ? 3 : 2);
        w.Put(1, 3);
        w.Put(0, 1);
        w.Put(size, 16);
        auto lengths = [&](uint32_t from, uint32_t to) {
            for (uint32_t i = 0; i < 20; ++i) w.Put(i == 0 || i == 15 ? 1 : 0, 4);
            for (uint32_t i = from; i < to; ++i) {
                const bool two = set && std::find(lengthTwo.begin(), lengthTwo.end(), i) != lengthTwo.end();
                w.Put(two ? 1 : 0, 1);
            }
        };
        lengths(0, 256);
        lengths(256, mainSyms);
        for (uint32_t i = 0; i < 20; ++i) w.Put(i == 0 || i == 15 ? 1 : 0, 4);
        for (uint32_t i = 0; i < 249; ++i) w.Put(0, 1);
        // Canonical codes of the four symbols of length 2, in symbol order.
        for (const auto& s : symbols) {
            const uint32_t code = uint32_t(std::find(lengthTwo.begin(), lengthTwo.end(), s.first) - lengthTwo.begin());
            w.Put(code, 2);
            if (s.second >= 0) w.Put(uint32_t(s.second), 1); // the extra bit of slot 4
        }
        set = false;
    }
    return w.Finish();
}

TEST_F(Lzx, VerbatimBlocksKeepLengthsAcrossBlocks) {
    ASSERT_EQ(Init(15), 0);
    const uint32_t mainSyms = 256 + 8 * 30;
    // 'a'; slot 0 (R0) length 2; slot 3 (distance 1) length 3; slot 4 (distance 2 + bit) length 2.
    const std::vector<uint32_t> syms = {'a', 256, 256 + 25, 256 + 32};
    Bytes out;
    // "a", then distance 1 x3, distance 3 x2 (R0 = 3), R0 again x2; the second
    // block reuses the first block's lengths through zero deltas.
    const Bytes good = VerbatimBlocks({{{'a', -1}, {256 + 25, -1}, {256 + 32, 1}}, {{256, -1}, {'a', -1}}}, mainSyms,
                                      syms, true);
    ASSERT_EQ(Decode(good, 9, &out), 0);
    EXPECT_EQ(out, Bytes(9, 'a'));
    // Without the lengths of the earlier block the second one has no codes.
    const Bytes reset = VerbatimBlocks({{{'a', -1}}, {{'a', -1}}}, mainSyms, syms, false);
    EXPECT_EQ(Decode(reset, 2, &out), -1);
    // Distance 3 after one byte; R0 = 1 at the start reaches before the chunk.
    EXPECT_EQ(Decode(VerbatimBlocks({{{'a', -1}, {256 + 32, 1}}}, mainSyms, syms, true), 3, &out), -1);
    EXPECT_EQ(Decode(VerbatimBlocks({{{256, -1}}}, mainSyms, syms, true), 2, &out), -1);
    // A match that runs past the end of its block.
    EXPECT_EQ(Decode(VerbatimBlocks({{{'a', -1}, {256 + 25, -1}}}, mainSyms, syms, true), 3, &out), -1);
}

TEST_F(Lzx, DecodesWhatWimlibWrites) {
    if (!HaveTool("wimlib-imagex")) GTEST_SKIP() << "wimtools not installed";
    TempDir dir;
    const Bytes data = ExecutableLike(1500000, 31);
    ASSERT_EQ(dir.Run("mkdir '" + dir.File("src") + "'"), 0);
    WriteFile(dir.File("src/f"), data);
    for (uint32_t bits : {15u, 16u, 20u}) {
        const std::string wim = dir.File("lzx" + std::to_string(bits) + ".wim");
        ASSERT_EQ(dir.Run("wimlib-imagex capture '" + dir.File("src") + "' '" + wim +
                          "' --compress=LZX --chunk-size=" + std::to_string(1u << bits) + " >/dev/null 2>&1"),
                  0);
        const auto chunks = WimFileChunks(ReadFile(wim), data.size());
        ASSERT_FALSE(chunks.empty()) << bits;
        ASSERT_EQ(Init(bits), 0);
        Bytes all, out;
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].stored) {
                all.insert(all.end(), chunks[i].data.begin(), chunks[i].data.end());
                continue;
            }
            ASSERT_EQ(Decode(chunks[i].data, chunks[i].rawLen, &out), 0) << bits << " chunk " << i;
            all.insert(all.end(), out.begin(), out.end());
        }
        EXPECT_EQ(all, data) << bits;
    }
}

} // namespace
