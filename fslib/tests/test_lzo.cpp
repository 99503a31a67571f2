/*
 * Checks the LZO1X decoder at two levels: the plain function, which reports how many bytes it
 * wrote even for some failing streams, and the codec object, which wraps decoding with logging and
 * memory accounting. Hand-built streams pin exact statuses and byte counts, and blocks produced by
 * the lzop tool then confirm that real compressed data decodes back to its input. The lzop part is
 * skipped where the tool is not installed.
 */
#include <gtest/gtest.h>
#include "codec_test_util.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/lzo.h"

namespace {

using namespace codectest;

TEST(Lzo1x, HandMadeStreams) {
    const Bytes four = {0x41, 0x42, 0x43, 0x44};
    const struct Case {
        Bytes src;
        uint64_t cap;
        api::status_t status;
        // An empty list on a failing case means that only the status is compared. In the streams,
        // a first byte of 0x15 (21) gives 21 - 17 = 4 literals, and 0x6C 0x00 is a match of length
        // (0x6C >> 5) + 1 = 4 at distance ((0x6C >> 2) & 7) + 1 = 4; a second byte of 0x01 adds 8,
        // giving 12.
        Bytes out; // expected output (on success) or bytes written so far
    } cases[] = {
        {{0x15, 0x41, 0x42, 0x43, 0x44, 0x11, 0x00, 0x00}, 16, api::OK, four},
        {{0x15, 0x41, 0x42, 0x43, 0x44, 0x6C, 0x00, 0x11, 0x00, 0x00}, 16, api::OK,
         {0x41, 0x42, 0x43, 0x44, 0x41, 0x42, 0x43, 0x44}},
        // Distance 12 reaches before the output; no room for the match.
        {{0x15, 0x41, 0x42, 0x43, 0x44, 0x6C, 0x01, 0x11, 0x00, 0x00}, 16, api::ERR_INVALIDARG, four},
        {{0x15, 0x41, 0x42, 0x43, 0x44, 0x6C, 0x00, 0x11, 0x00, 0x00}, 7, api::ERR_INVALIDARG, four},
        // A byte after the end marker.
        {{0x15, 0x41, 0x42, 0x43, 0x44, 0x11, 0x00, 0x00, 0x00}, 16, api::ERR_INVALIDARG, four},
        // Too few bytes for the next instruction; a literal run cut short.
        {{0x12, 0x61, 0x11, 0x00}, 16, api::ERR_MOREDATA, {}},
        {{0x15, 0x41, 0x42, 0x43, 0x44, 0x11, 0x00}, 16, api::ERR_INVALIDARG, {}},
        {{0x15, 0x41}, 16, api::ERR_MOREDATA, {}},
        // Literal run with a length extension (18 + 0 x 255 + 2 = 20 bytes), then a
        // 32..63 match with its own extension, then the end marker.
        {[] {
             Bytes b = {0x00, 0x02};
             for (int i = 0; i < 20; ++i) b.push_back(uint8_t('a' + i));
             b.insert(b.end(), {0x20, 0x01, 0x4C, 0x00}); // len 33 + 1, dist (0x4C >> 2) + 1 = 20
             b.insert(b.end(), {0x11, 0x00, 0x00});
             return b;
         }(),
         64, api::OK,
         [] {
             Bytes b;
             for (int i = 0; i < 20; ++i) b.push_back(uint8_t('a' + i));
             // The match is longer than its distance, so its last 14 bytes repeat bytes it has
             // just written; appending one at a time models that overlap.
             for (int i = 0; i < 34; ++i) b.push_back(b[b.size() - 20]);
             return b;
         }()},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Bytes out(c.cap, 0);
        uint64_t n = 999;
        EXPECT_EQ(VORN::Lzo1xDecompress(c.src.data(), c.src.size(), out.data(), c.cap, &n), c.status) << i;
        if (c.status == api::OK || !c.out.empty()) {
            EXPECT_EQ(n, c.out.size()) << i;
            // The min keeps the range inside the buffer if the decoder reports too large a count.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + std::min<uint64_t>(n, c.cap)), c.out) << i;
        }
    }
    uint8_t out[4];
    uint64_t n = 9;
    const uint8_t two[] = {0x11, 0x00};
    EXPECT_EQ(VORN::Lzo1xDecompress(two, 2, out, 4, &n), api::ERR_MOREDATA);
    // Input shorter than the three-byte end marker still sets the count, replacing the 9.
    EXPECT_EQ(n, 0u);
}

TEST(Lzo1x, CodecObjectTracesItsFailures) {
    testsupport::CapturedLog cap("btrfs", 0xFF);
    core::TMemMgr mm(nullptr, 0);
    VORN::CLzoCompression* lzo = VORN::CLzoCompression::New(&mm, &cap.log);
    ASSERT_NE(lzo, nullptr);
    const uint8_t good[] = {0x15, 0x41, 0x42, 0x43, 0x44, 0x11, 0x00, 0x00};
    uint8_t out[8];
    uint64_t n = 0;
    EXPECT_EQ(lzo->Decompress(good, sizeof(good), out, sizeof(out), &n), api::OK);
    EXPECT_EQ(n, 4u);
    n = 77;
    // Six bytes keep the four literals but cut the end marker after 0x11.
    EXPECT_EQ(lzo->Decompress(good, 6, out, sizeof(out), &n), api::ERR_INVALIDARG);
    EXPECT_EQ(n, 77u); // not passed on
    // One line in total, so the successful call before it logged nothing.
    ASSERT_EQ(cap.stream.lines.size(), 1u);
    EXPECT_NE(cap.stream.lines[0].find("Error=0xa0001001(2684358657), src/lzo/ulzo:"), std::string::npos)
        << cap.stream.lines[0];
    EXPECT_EQ(lzo->SetLevel(1), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(lzo->Compress(good, 1, out, 1, &n), api::ERR_NOTSUPPORTED);
    // Must come before the statistics are read, as the codec's own memory would still be counted.
    lzo->Release();
    api::MemoryStats s{};
    ASSERT_EQ(mm.GetStats(&s), api::OK);
    EXPECT_EQ(s.currentBytes, 0u);
}

TEST(Lzo1x, DecodesWhatLzopWrites) {
    if (!HaveTool("lzop")) GTEST_SKIP() << "lzop not installed";
    TempDir dir;
    Bytes data = TextLike(600000, 21);
    const Bytes noise = RandomBytes(3000, 22); // a stretch that stays literal
    data.insert(data.begin() + 1000, noise.begin(), noise.end());
    WriteFile(dir.File("in"), data);
    core::TMemMgr mm(nullptr, 0);
    VORN::CLzoCompression* lzo = VORN::CLzoCompression::New(&mm, nullptr);
    for (const char* level : {"-1", "-9"}) {
        ASSERT_EQ(dir.Run(std::string("lzop -q -f -c ") + level + " < '" + dir.File("in") + "' > '" + dir.File("in.lzo") + "'"),
                  0);
        const auto blocks = ParseLzop(ReadFile(dir.File("in.lzo")));
        ASSERT_GE(blocks.size(), 2u);
        Bytes all;
        for (const auto& b : blocks) {
            // lzop stores a block as is when compression does not shrink it, so equal sizes mean
            // raw bytes that must not go through the decoder.
            if (b.data.size() == b.rawLen) {
                all.insert(all.end(), b.data.begin(), b.data.end());
                continue;
            }
            Bytes out(b.rawLen);
            uint64_t n = 0;
            ASSERT_EQ(lzo->Decompress(b.data.data(), b.data.size(), out.data(), out.size(), &n), api::OK) << level;
            ASSERT_EQ(n, b.rawLen);
            // Copied before the calls below, which decode into the same buffer again.
            all.insert(all.end(), out.begin(), out.end());
            // One byte short of room, or of input.
            EXPECT_EQ(VORN::Lzo1xDecompress(b.data.data(), b.data.size(), out.data(), out.size() - 1, &n),
                      api::ERR_INVALIDARG);
            // Just a failure is required, since the status depends on where the input is cut, as
            // the hand-made streams show.
            EXPECT_NE(VORN::Lzo1xDecompress(b.data.data(), b.data.size() - 1, out.data(), out.size(), &n), api::OK);
        }
        EXPECT_EQ(all, data) << level;
    }
    lzo->Release();
}

} // namespace
