#include <gtest/gtest.h>
#include "codec_test_util.h"
#include "core/memmgr.h"
#include "fslib/lzfse.h"

namespace {

using namespace codectest;

struct Lzfse : ::testing::Test {
    void SetUp() override { codec = VORN::CLzfseCompression::New(&mm, nullptr); }
    void TearDown() override {
        codec->Release();
        api::MemoryStats s{};
        ASSERT_EQ(mm.GetStats(&s), api::OK);
        EXPECT_EQ(s.currentBytes, 0u);
    }
    api::status_t Decode(const Bytes& src, uint64_t cap, Bytes* out, uint64_t* produced) {
        out->assign(cap, 0xCD);
        return codec->Decompress(src.data(), src.size(), out->data(), cap, produced);
    }
    core::TMemMgr mm{nullptr, 0};
    VORN::CLzfseCompression* codec = nullptr;
};

Bytes Block(uint32_t magic, std::initializer_list<uint32_t> counts, const Bytes& body) {
    Bytes b;
    PutLe32(b, magic);
    for (uint32_t c : counts) PutLe32(b, c);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kEnd = {'b', 'v', 'x', '$'};
const Bytes kEos = {0x06, 0, 0, 0, 0, 0, 0, 0};

TEST_F(Lzfse, ContainerExamples) {
    Bytes out;
    uint64_t n = 0;
    const Bytes raw = Block(VORN::LZFSE_MAGIC_RAW, {3}, {0x61, 0x62, 0x63}) + kEnd;
    ASSERT_EQ(Decode(raw, 8, &out, &n), api::OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0x61, 0x62, 0x63}));

    const Bytes lzvn = Block(VORN::LZFSE_MAGIC_LZVN, {3, 12}, Bytes{0xE3, 0x61, 0x62, 0x63} + kEos) + kEnd;
    ASSERT_EQ(Decode(lzvn, 3, &out, &n), api::OK);
    EXPECT_EQ(out, (Bytes{0x61, 0x62, 0x63}));

    // Blocks follow one another; LZVN matches reach into the earlier block.
    const Bytes chain = Block(VORN::LZFSE_MAGIC_RAW, {4}, {'w', 'x', 'y', 'z'}) +
                        Block(VORN::LZFSE_MAGIC_LZVN, {6, 10}, Bytes{0x18, 0x04} + kEos) + kEnd;
    ASSERT_EQ(Decode(chain, 16, &out, &n), api::OK);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), (Bytes{'w', 'x', 'y', 'z', 'w', 'x', 'y', 'z', 'w', 'x'}));

    // The previous distance restarts with each LZVN block: a match that
    // reuses it at the start of the second block has none.
    const Bytes first = Block(VORN::LZFSE_MAGIC_LZVN, {6, 11}, Bytes{0x50, 0x01, 'a'} + kEos);
    ASSERT_EQ(Decode(first + kEnd, 6, &out, &n), api::OK);
    EXPECT_EQ(out, Bytes(6, 'a'));
    EXPECT_EQ(Decode(first + Block(VORN::LZFSE_MAGIC_LZVN, {3, 9}, Bytes{0xF3} + kEos) + kEnd, 9, &out, &n),
              api::ERR_BUFFERTOOSMALL);

    // Padding after the end instruction of a complete block is skipped.
    const Bytes padded = Block(VORN::LZFSE_MAGIC_LZVN, {3, 15}, Bytes{0xE3, 1, 2, 3} + kEos + Bytes{0x06, 0xE7, 0x73}) + kEnd;
    ASSERT_EQ(Decode(padded, 3, &out, &n), api::OK);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));

    struct Bad {
        Bytes src;
        uint64_t cap;
        api::status_t status;
        uint64_t produced;
    } bad[] = {
        {Block(VORN::LZFSE_MAGIC_RAW, {3}, {1, 2, 3}), 8, api::ERR_INVALIDARG, 0},        // no end block
        {{'b', 'v', 'x'}, 8, api::ERR_INVALIDARG, 0},                                     // short magic
        {{'b', 'v', 'x', '-', 3, 0}, 8, api::ERR_INVALIDARG, 0},                          // short header
        {Block(0x32787662 /* "bvx2" */, {3}, {1, 2, 3}) + kEnd, 8, api::ERR_DECODE, 0},  // entropy coded
        {Block(0x31787662 /* "bvx1" */, {}, {}) + kEnd, 8, api::ERR_DECODE, 0},
        {raw, 2, api::ERR_MOREDATA, 2},                                                    // destination too small
        // The source ends inside a block: damaged input, with only the bytes really written.
        {Block(VORN::LZFSE_MAGIC_RAW, {5}, {1, 2, 3}), 8, api::ERR_INVALIDARG, 3},
        {Block(VORN::LZFSE_MAGIC_LZVN, {3, 5}, {}), 8, api::ERR_INVALIDARG, 0},
        // Match distance 0, or before the destination start: the block ends early.
        {Block(VORN::LZFSE_MAGIC_LZVN, {6, 11}, Bytes{0x40, 0x00, 'a'} + kEos) + kEnd, 8, api::ERR_BUFFERTOOSMALL, 0},
        {Block(VORN::LZFSE_MAGIC_LZVN, {6, 11}, Bytes{0x40, 0x02, 'a'} + kEos) + kEnd, 8, api::ERR_BUFFERTOOSMALL, 0},
        // Payload used up without the end-of-stream instruction, or raw bytes missing at it.
        {Block(VORN::LZFSE_MAGIC_LZVN, {0, 0}, {}) + kEnd, 8, api::ERR_INVALIDARG, 0},
        {Block(VORN::LZFSE_MAGIC_LZVN, {4, 12}, Bytes{0xE3, 1, 2, 3} + kEos) + kEnd, 8, api::ERR_INVALIDARG, 0},
        // An instruction is never split: the last one lacks the byte after it.
        {Block(VORN::LZFSE_MAGIC_LZVN, {3, 4}, {0xE3, 1, 2, 3}) + kEnd, 8, api::ERR_BUFFERTOOSMALL, 0},
        // Padding after the end instruction with raw bytes still missing.
        {Block(VORN::LZFSE_MAGIC_LZVN, {4, 13}, Bytes{0xE3, 1, 2, 3} + kEos + Bytes{0}) + kEnd, 8, api::ERR_INVALIDARG, 0},
        // An invalid opcode stops the decoder with payload and raw bytes left.
        {Block(VORN::LZFSE_MAGIC_LZVN, {5, 14}, Bytes{0xE1, 1, 0x1E, 0x00} + kEos + Bytes{0, 0}) + kEnd, 8,
         api::ERR_BUFFERTOOSMALL, 0},
    };
    for (size_t i = 0; i < std::size(bad); ++i) {
        n = 12345;
        EXPECT_EQ(Decode(bad[i].src, bad[i].cap, &out, &n), bad[i].status) << i;
        EXPECT_EQ(n, bad[i].produced) << i;
    }
}

// One instruction of each kind, checked against a plain model of the output.
TEST_F(Lzfse, EveryLzvnInstruction) {
    Bytes expect;
    auto lit = [&](std::initializer_list<uint8_t> b) { expect.insert(expect.end(), b); };
    auto match = [&](size_t d, size_t m) {
        for (size_t i = 0; i < m; ++i) expect.push_back(expect[expect.size() - d]);
    };
    Bytes p;
    auto op = [&](std::initializer_list<uint8_t> b) { p.insert(p.end(), b); };
    op({0xE4, 'a', 'b', 'c', 'd'});         lit({'a', 'b', 'c', 'd'});         // small literal
    op({0x08, 0x04});                       match(4, 4);                       // small distance: L0 M4 D4
    op({0xA0, 0x22, 0x00});                 match(8, 5);                       // medium: M5 D8
    op({0x47, 0x0D, 0x00, 'Z'});            lit({'Z'}); match(13, 3);          // large: L1 M3 D13
    op({0x0E});                                                                // no operation
    op({0x46, 'Y'});                        lit({'Y'}); match(13, 3);          // previous distance, L1 M3
    op({0xF2});                             match(13, 2);                      // small match
    op({0xF0, 0x04});                       match(13, 20);                     // large match: 4 + 16
    op({0xE0, 0x01});                                                          // large literal: 17 bytes
    for (uint8_t c = 0; c < 17; ++c) p.push_back(uint8_t('A' + c));
    for (uint8_t c = 0; c < 17; ++c) expect.push_back(uint8_t('A' + c));
    op({0x16});                                                                // no operation
    op({0xC7, 0x05, 0x00, 'u', 'v', 'w'});  lit({'u', 'v', 'w'}); match(5, 3); // large: L3 M3 D5
    op({0xCE, 'k', 'l', 'm'});              lit({'k', 'l', 'm'}); match(5, 4); // previous distance, L3 M4
    op({0xC8, 0x02, 'n', 'o', 'p'});        lit({'n', 'o', 'p'}); match(2, 4); // small distance L3 M4 D2
    op({0x80 | (2 << 3) | 0x00, 0x01, 'q', 'r'}); lit({'q', 'r'}); match(1, 5); // small distance L2 M5 D1
    op({0x06, 0, 0, 0, 0, 0, 0, 0});

    const Bytes src = Block(VORN::LZFSE_MAGIC_LZVN, {uint32_t(expect.size()), uint32_t(p.size())}, p) + kEnd;
    Bytes out;
    uint64_t n = 0;
    ASSERT_EQ(Decode(src, expect.size() + 40, &out, &n), api::OK);
    ASSERT_EQ(n, expect.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expect);
    // Into an exact destination the wide copies must not write past it.
    ASSERT_EQ(Decode(src, expect.size(), &out, &n), api::OK);
    EXPECT_EQ(out, expect);
}

TEST_F(Lzfse, RealCompressedFiles) {
    const std::string inl = Fixture("decmpfs-real_lzfse_inline.payload");
    const std::string fork = Fixture("decmpfs-lzvn.rsrc");
    const std::string tahoe = Fixture("decmpfs-tahoe_type8.rsrc");
    const std::string lzfseFork = Fixture("decmpfs-real_lzfse_rsrc.rsrc");
    if (inl.empty() || fork.empty() || tahoe.empty() || lzfseFork.empty()) GTEST_SKIP() << "codec samples not staged";
    Bytes out;
    uint64_t n = 0;

    // An inline attribute framed as an LZVN block by macOS itself.
    const Bytes expectInline = ReadFile(Fixture("decmpfs-real_zlib_inline.expected"));
    ASSERT_EQ(Decode(ReadFile(inl), expectInline.size(), &out, &n), api::OK);
    EXPECT_EQ(out, expectInline);

    // Resource forks of LZVN chunks: a table of u32 offsets, one chunk of up
    // to 64 KiB output between neighbours; each chunk framed as one block.
    for (const auto& [name, expectName] : {std::pair{fork, "decmpfs-lzvn.expected"},
                                           std::pair{tahoe, "decmpfs-tahoe_type8.expected"}}) {
        const Bytes rsrc = ReadFile(name);
        const Bytes expect = ReadFile(Fixture(expectName));
        const uint32_t count = Le32(rsrc.data()) / 4 - 1;
        Bytes all;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t from = Le32(rsrc.data() + 4 * i), to = Le32(rsrc.data() + 4 * i + 4);
            const uint32_t rawLen = uint32_t(std::min<size_t>(65536, expect.size() - all.size()));
            const Bytes chunk(rsrc.begin() + from, rsrc.begin() + to);
            const Bytes src = Block(VORN::LZFSE_MAGIC_LZVN, {rawLen, uint32_t(chunk.size())}, chunk) + kEnd;
            ASSERT_EQ(Decode(src, rawLen, &out, &n), api::OK) << name << " chunk " << i;
            all.insert(all.end(), out.begin(), out.end());
        }
        EXPECT_EQ(all, expect) << name;
    }

    // Entropy-coded LZFSE chunks are refused, never misdecoded.
    const Bytes rsrc = ReadFile(lzfseFork);
    const uint32_t from = Le32(rsrc.data()), to = Le32(rsrc.data() + 4);
    n = 7;
    EXPECT_EQ(Decode(Bytes(rsrc.begin() + from, rsrc.begin() + to), 65536, &out, &n), api::ERR_DECODE);
    EXPECT_EQ(n, 0u);
}

} // namespace
