/*
 * Checks zlib and zstd decompression against data packed by other implementations: the zlib
 * library, Python, the zstd tool and sample files. Most tests follow one pattern: create a memory
 * manager, decode through it, compare status, length and bytes, then require that the manager
 * holds no memory. Damaged, truncated and oversized input must give a specific status, and limited
 * managers provoke allocation failures. The zstd tests share a fixture that packs two inputs anew
 * for each test, and they also cover reuse of one codec object, parallel use and the window bound.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <thread>
#include "codec_test_util.h"
#include "core/memmgr.h"
#include "fslib/zlibcodec.h"

namespace {

using namespace codectest;

// Returns a snapshot, so tests can compare counts taken at different moments. allocCount shows
// that the manager was used at all, and currentBytes must be back at 0 once everything is
// released.
api::MemoryStats Stats(api::IMemoryManager& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s;
}

// compressBound gives the worst-case size, so compress2 cannot run out of room. It then sets n to
// the real length, and the vector is cut to that.
Bytes ZlibOf(const Bytes& in, int level = 6) {
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), level), Z_OK);
    out.resize(n);
    return out;
}

TEST(ZlibBlock, StoredBlocksAndResultCodes) {
    core::TMemMgr mm(nullptr, 0);
    // A leading 0xFF marks a block stored without compression, and the rest is the data. It cannot
    // be mistaken for a zlib stream, whose first byte has 8 in its low four bits.
    const uint8_t stored[] = {0xFF, 0x41, 0x42, 0x43};
    uint8_t out[3] = {};
    uint64_t n = 0;
    EXPECT_EQ(VORN::ZlibDecompressBlock(&mm, out, 3, stored, 4, &n), api::OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x41, 0x42, 0x43}));
    EXPECT_EQ(VORN::ZlibDecompressBlock(&mm, out, 2, stored, 4, &n), api::ERR_BUFFERTOOSMALL);
    // With no source bytes there is not even a marker to read, so the input counts as malformed
    // and not as an empty block.
    EXPECT_EQ(VORN::ZlibDecompressBlock(&mm, out, 3, stored, 0, &n), api::ERR_MALFORMED);

    // Only data, memory and buffer errors keep a status of their own; the other failures listed
    // here fall together as ERR_DECODE.
    const struct {
        int zlib;
        api::status_t status;
    } table[] = {{Z_OK, api::OK},
                 {Z_ERRNO, api::ERR_DECODE},
                 {Z_STREAM_ERROR, api::ERR_DECODE},
                 {Z_DATA_ERROR, api::ERR_MALFORMED},
                 {Z_MEM_ERROR, api::ERR_NOMEMORY},
                 {Z_BUF_ERROR, api::ERR_BUFFERTOOSMALL},
                 {Z_VERSION_ERROR, api::ERR_DECODE},
                 {Z_NEED_DICT, api::ERR_DECODE}};
    for (const auto& t : table) EXPECT_EQ(VORN::ZlibResultToStatus(t.zlib), t.status) << t.zlib;
}

TEST(ZlibBlock, StreamsShortRoomAndDamage) {
    core::TMemMgr mm(nullptr, 0);
    const Bytes text = TextLike(100000, 1);
    const Bytes packed = ZlibOf(text);
    // Exactly the unpacked size, so success here and failure with one byte less below pin down the
    // limit.
    Bytes out(text.size());
    uint64_t n = 0;
    ASSERT_EQ(VORN::ZlibDecompressBlock(&mm, out.data(), out.size(), packed.data(), packed.size(), &n), api::OK);
    EXPECT_EQ(n, text.size());
    EXPECT_EQ(out, text);
    // Every block of the stream's state came from the manager and went back.
    EXPECT_GT(Stats(mm).allocCount, 0u);
    EXPECT_EQ(Stats(mm).currentBytes, 0u);

    EXPECT_EQ(VORN::ZlibDecompressBlock(&mm, out.data(), text.size() - 1, packed.data(), packed.size(), &n),
              api::ERR_BUFFERTOOSMALL);
    // Inflate itself reports Z_BUF_ERROR both for missing input and for missing room. The decoder
    // has to tell them apart: a stream cut in half is malformed, while a destination one byte
    // short is too small.
    EXPECT_EQ(VORN::ZlibDecompressBlock(&mm, out.data(), out.size(), packed.data(), packed.size() / 2, &n),
              api::ERR_MALFORMED);
    Bytes bad = packed;
    bad[bad.size() / 2] ^= 0x55;
    bad[bad.size() - 1] ^= 0x01; // the Adler-32 trailer at least
    EXPECT_EQ(VORN::ZlibDecompressBlock(&mm, out.data(), out.size(), bad.data(), bad.size(), &n), api::ERR_MALFORMED);

    // No room at all: an empty stream is fine, data is not.
    const Bytes empty = ZlibOf(Bytes());
    // Goes in as the capacity and comes back as the length produced. It is still 0 after the empty
    // stream, so the second call again offers no room.
    uint64_t cap = 0;
    EXPECT_EQ(VORN::ZlibUncompress(&mm, out.data(), &cap, empty.data(), empty.size()), Z_OK);
    EXPECT_EQ(cap, 0u);
    EXPECT_EQ(VORN::ZlibUncompress(&mm, out.data(), &cap, packed.data(), packed.size()), Z_BUF_ERROR);

    // The source length comes back as the bytes consumed.
    Bytes twice = packed;
    twice.insert(twice.end(), packed.begin(), packed.end());
    // Both lengths are in-out values. The source goes in as two streams back to back and comes
    // back as the size of one, which shows that decoding stops at the end of the first stream.
    uint64_t srcLen = twice.size(), dstLen = out.size();
    EXPECT_EQ(VORN::ZlibUncompressWithManager(&mm, out.data(), &dstLen, twice.data(), &srcLen), Z_OK);
    EXPECT_EQ(srcLen, packed.size());
    EXPECT_EQ(dstLen, text.size());

    api::ILimitedMManager* lim = nullptr;
    // Inflate's state alone takes several kilobytes, so a limit of 1000 bytes makes its first
    // allocation fail. This has to surface as ERR_NOMEMORY and not as a data error.
    ASSERT_EQ(mm.CreateLimited(0, 1000, &lim), api::OK);
    EXPECT_EQ(VORN::ZlibDecompressBlock(lim, out.data(), out.size(), packed.data(), packed.size(), &n),
              api::ERR_NOMEMORY);
    lim->Release();
    EXPECT_EQ(Stats(mm).currentBytes, 0u);
}

TEST(ZlibBlock, CodecObject) {
    core::TMemMgr mm(nullptr, 0);
    VORN::CZlibCompressor* z = VORN::CZlibCompressor::New(&mm);
    ASSERT_NE(z, nullptr);
    // The calls go through the interface, but c and z are the same object with one reference, so a
    // single Release below ends it.
    api::ICompress* c = z;
    EXPECT_EQ(c->SetLevel(3), api::ERR_NOTSUPPORTED);
    uint8_t buf[16];
    uint64_t n = 0;
    EXPECT_EQ(c->Compress(buf, 1, buf, 16, &n), api::ERR_NOTSUPPORTED);
    const uint8_t stored[] = {0xFF, 7};
    // The codec method takes the source first and the destination second, the reverse of
    // ZlibDecompressBlock.
    EXPECT_EQ(c->Decompress(stored, 2, buf, 16, &n), api::OK);
    EXPECT_EQ(n, 1u);
    c->Release();
    EXPECT_EQ(Stats(mm).currentBytes, 0u);
}

// Real compressed files written by macOS: an inline zlib attribute and a
// resource fork of zlib chunks ({u32 offset, u32 size} table after a count).
TEST(ZlibBlock, DecodesRealCompressedFiles) {
    const std::string inl = Fixture("decmpfs-real_zlib_inline.payload");
    const std::string fork = Fixture("decmpfs-real_zlib_rsrc.rsrc");
    // The samples are optional: an empty path from Fixture skips the test.
    if (inl.empty() || fork.empty()) GTEST_SKIP() << "codec samples not staged";
    core::TMemMgr mm(nullptr, 0);
    VORN::CZlibCompressor* z = VORN::CZlibCompressor::New(&mm);

    const Bytes payload = ReadFile(inl);
    const Bytes expectInline = ReadFile(Fixture("decmpfs-real_zlib_inline.expected"));
    Bytes out(expectInline.size());
    uint64_t n = 0;
    ASSERT_EQ(z->Decompress(payload.data(), payload.size(), out.data(), out.size(), &n), api::OK);
    EXPECT_EQ(out, expectInline);

    const Bytes rsrc = ReadFile(fork);
    const Bytes expect = ReadFile(Fixture("decmpfs-zlib.expected"));
    // A resource fork starts with the big-endian offset of its data area. There, a 4-byte length
    // precedes the resource itself, hence the extra 4. The count and table inside the resource are
    // little-endian.
    const uint32_t dataOff = Be32(rsrc.data());
    const uint8_t* cmpf = rsrc.data() + dataOff + 4;
    const uint32_t count = Le32(cmpf);
    Bytes all;
    for (uint32_t i = 0; i < count; ++i) {
        // Table entries are 8 bytes each and follow the 4-byte count, so entry 1 has its offset at
        // byte 12 and its size at byte 16. Chunk offsets are relative to the count field, not to
        // the table's end.
        const uint32_t off = Le32(cmpf + 4 + 8 * i), size = Le32(cmpf + 8 + 8 * i);
        ASSERT_LE(dataOff + 4 + off + size, rsrc.size());
        // A chunk unpacks to at most 64 KiB. Only the n bytes produced are appended, because the
        // last chunk may be shorter.
        Bytes chunk(65536);
        ASSERT_EQ(z->Decompress(cmpf + off, size, chunk.data(), chunk.size(), &n), api::OK) << i;
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(all, expect);
    z->Release();
}

TEST(ZlibBlock, AgreesWithPython) {
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    // 70000 bytes exceed the 65535 that one stored deflate block can hold, so the level 0 stream
    // needs at least two. Those blocks sit inside a normal zlib stream and are unrelated to the
    // 0xFF marker.
    const Bytes text = TextLike(70000, 5);
    WriteFile(dir.File("in"), text);
    ASSERT_EQ(dir.Run("python3 -c \"import zlib,sys;d=sys.argv[1];b=open(d+'/in','rb').read();"
                      "[open(d+'/z%d'%l,'wb').write(zlib.compress(b,l)) for l in (0,1,9)]\" " +
                      dir.path),
              0);
    core::TMemMgr mm(nullptr, 0);
    for (const char* name : {"z0", "z1", "z9"}) {
        const Bytes packed = ReadFile(dir.File(name));
        Bytes out(text.size());
        uint64_t n = 0;
        ASSERT_EQ(VORN::ZlibDecompressBlock(&mm, out.data(), out.size(), packed.data(), packed.size(), &n), api::OK)
            << name;
        EXPECT_EQ(out, text) << name;
    }
}

// ---- zstd ----

// The window a's frame declares (its 200 000 bytes go past the 128 KiB of
// the default bound), needed where it cannot decode in one pass.
constexpr uint32_t kWindowLog = 18;

// Input a is compressible and longer than zstd's 128 KiB block limit, so its frame has several
// blocks. Input b is random and hardly shrinks. Without the zstd tool, the skip in SetUp keeps the
// test bodies from running.
struct Zstd : ::testing::Test {
    void SetUp() override {
        if (!HaveTool("zstd")) GTEST_SKIP() << "zstd not installed";
        a = TextLike(200000, 7);
        b = RandomBytes(5000, 8);
        WriteFile(dir.File("a"), a);
        WriteFile(dir.File("b"), b);
        ASSERT_EQ(dir.Run("cd " + dir.path + " && zstd -q -19 a -o a.zst && zstd -q -1 b -o b.zst"), 0);
        frameA = ReadFile(dir.File("a.zst"));
        frameB = ReadFile(dir.File("b.zst"));
    }
    // Runs one decompression on a codec of its own and returns the reported length. The size of
    // out is the capacity offered, so callers choose it to provoke or avoid a shortage.
    uint64_t Decode(api::IMemoryManager* mm, const Bytes& src, Bytes& out, api::status_t expect) {
        VORN::CZstdCompression* z = VORN::CZstdCompression::New(mm, nullptr, kWindowLog);
        EXPECT_NE(z, nullptr);
        // Starts at a value no test expects, so a returned 0 must have been written by the codec.
        uint64_t n = 99;
        EXPECT_EQ(z->Decompress(src.data(), src.size(), out.data(), out.size(), &n), expect);
        z->Release();
        return n;
    }
    TempDir dir;
    Bytes a, b, frameA, frameB;
};

TEST_F(Zstd, FirstFrameOnly) {
    core::TMemMgr mm(nullptr, 0);
    Bytes both = frameA;
    both.insert(both.end(), frameB.begin(), frameB.end());
    // Has room for both inputs, so stopping after a is the codec's decision and not a lack of
    // space.
    Bytes out(a.size() + b.size());
    EXPECT_EQ(Decode(&mm, both, out, api::OK), a.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
    Bytes outB(b.size());
    // Decoding the second frame alone shows that it is valid and was left out above only because
    // of its position.
    EXPECT_EQ(Decode(&mm, frameB, outB, api::OK), b.size());
    EXPECT_EQ(outB, b);
    EXPECT_GT(Stats(mm).allocCount, 0u);
    EXPECT_EQ(Stats(mm).currentBytes, 0u);
}

TEST_F(Zstd, FailuresEndTheCall) {
    core::TMemMgr mm(nullptr, 0);
    Bytes out(a.size());
    // Cut short, no room, or damaged: each ends with a failure and length 0.
    const Bytes cut(frameA.begin(), frameA.begin() + frameA.size() / 2);
    EXPECT_EQ(Decode(&mm, cut, out, api::ERR_MALFORMED), 0u);
    Bytes small(a.size() - 1);
    const api::status_t st = [&] {
        VORN::CZstdCompression* z = VORN::CZstdCompression::New(&mm, nullptr, kWindowLog);
        uint64_t n = 0;
        const api::status_t r = z->Decompress(frameA.data(), frameA.size(), small.data(), small.size(), &n);
        z->Release();
        return r;
    }();
    EXPECT_EQ(st, api::ERR_BUFFERTOOSMALL);
    Bytes bad = frameA;
    // A zstd frame header, magic included, takes at most 18 bytes. Starting at 20 leaves it
    // intact, so the damage is met while decoding blocks and not when the frame is recognized.
    for (size_t i = 20; i < bad.size(); i += 97) bad[i] ^= 0xA5;
    EXPECT_EQ(Decode(&mm, bad, out, api::ERR_MALFORMED), 0u);
    const Bytes junk = RandomBytes(100, 3);
    EXPECT_EQ(Decode(&mm, junk, out, api::ERR_MALFORMED), 0u);

    api::ILimitedMManager* lim = nullptr;
    // The limit must lie between two sizes: Decode expects the codec object itself to be created
    // within it, while the much larger decoder context must not fit.
    ASSERT_EQ(mm.CreateLimited(0, 4096, &lim), api::OK);
    EXPECT_EQ(Decode(lim, frameA, out, api::ERR_NOMEMORY), 0u);
    lim->Release();
    EXPECT_EQ(Stats(mm).currentBytes, 0u);

    VORN::CZstdCompression* z = VORN::CZstdCompression::New(&mm, nullptr, kWindowLog);
    EXPECT_EQ(z->SetLevel(1), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(z->Compress(a.data(), 1, out.data(), 1, nullptr), api::ERR_NOTSUPPORTED);
    z->Release();
}

// Each decompression takes its memory from its own codec's manager, also
// when several run at once.
TEST_F(Zstd, ConcurrentCallsKeepTheirManagers) {
    core::TMemMgr m1(nullptr, 0), m2(nullptr, 0);
    // Each side's own manager, sampled after its first call and after the last.
    uint64_t first[2] = {}, last[2] = {};
    auto work = [&](int side, api::IMemoryManager* mm, core::TMemMgr* stats, const Bytes& frame, const Bytes& expect) {
        VORN::CZstdCompression* z = VORN::CZstdCompression::New(mm, nullptr, kWindowLog);
        Bytes out(expect.size());
        for (int i = 0; i < 20; ++i) {
            uint64_t n = 0;
            EXPECT_EQ(z->Decompress(frame.data(), frame.size(), out.data(), out.size(), &n), api::OK);
            EXPECT_EQ(out, expect);
            (i == 0 ? first : last)[side] = Stats(*stats).allocCount;
        }
        z->Release();
    };
    // Sampled before the threads start, so that allocations already counted in m2 are not credited
    // to its codec.
    const uint64_t before2 = Stats(m2).allocCount;
    // std::thread copies its arguments, so each side works on its own copy of the frame and the
    // expected bytes.
    std::thread t1(work, 0, &m1, &m1, frameA, a), t2(work, 1, &m2, &m2, frameB, b);
    t1.join();
    t2.join();
    // The codec object and its decoder context come from the codec's own
    // manager; the context made by the first call serves the other 19.
    EXPECT_GE(first[0], 2u);
    EXPECT_GE(first[1] - before2, 2u);
    // Equal counts after calls 1 and 20 mean that the calls between allocated nothing more. A
    // context made anew for each call would raise the second number.
    EXPECT_EQ(last[0], first[0]);
    EXPECT_EQ(last[1], first[1]);
    EXPECT_EQ(Stats(m1).currentBytes, 0u);
    EXPECT_EQ(Stats(m2).currentBytes, 0u);
}

// One codec object decodes correctly after each kind of failure: every call
// starts a new frame on the kept decoder context.
TEST_F(Zstd, OneObjectDecodesAgainAfterEachFailure) {
    core::TMemMgr mm(nullptr, 0);
    VORN::CZstdCompression* z = VORN::CZstdCompression::New(&mm, nullptr, kWindowLog);
    ASSERT_NE(z, nullptr);
    const Bytes cut(frameA.begin(), frameA.begin() + frameA.size() / 2);
    Bytes bad = frameA;
    for (size_t i = 20; i < bad.size(); i += 97) bad[i] ^= 0xA5;
    Bytes out(a.size()), small(a.size() - 1), outB(b.size());
    struct Failure {
        const Bytes* src;
        Bytes* dst;
        api::status_t expect;
    };
    // The failures stop the decoder in different states: input missing, output one byte short and
    // blocks damaged. Each is followed by two good frames on the same object, so state left over
    // from any of them would show.
    for (const Failure& f : {Failure{&cut, &out, api::ERR_MALFORMED}, Failure{&frameA, &small, api::ERR_BUFFERTOOSMALL},
                             Failure{&bad, &out, api::ERR_MALFORMED}}) {
        uint64_t n = 99;
        EXPECT_EQ(z->Decompress(f.src->data(), f.src->size(), f.dst->data(), f.dst->size(), &n), f.expect);
        EXPECT_EQ(n, 0u);
        // Clears what earlier calls left in the buffer; otherwise a decode that wrote nothing
        // could still compare equal to a.
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(z->Decompress(frameA.data(), frameA.size(), out.data(), out.size(), &n), api::OK);
        EXPECT_EQ(n, a.size());
        EXPECT_EQ(out, a);
        EXPECT_EQ(z->Decompress(frameB.data(), frameB.size(), outB.data(), outB.size(), &n), api::OK);
        EXPECT_EQ(outB, b);
    }
    z->Release();
    EXPECT_EQ(Stats(mm).currentBytes, 0u);
}

// A frame of unknown size whose window passes the bound is refused before
// any window is made; within the bound even a 128 MiB window costs no buffer
// of that size, since the frame decodes straight into the destination.
TEST_F(Zstd, WindowBoundRefusesLargerFrames) {
    // One raw block holding "x", in a frame that declares a 2^27-byte window.
    const Bytes huge = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88, 0x09, 0x00, 0x00, 'x'};
    // The two entries for the large window use the same frame and differ only in windowLog, so the
    // bound alone decides between refusal and one byte of output.
    struct Case {
        const char* name;
        const Bytes* frame;
        uint32_t windowLog;
        api::status_t answer;
        uint64_t produced;
    } cases[] = {
        // Known size, room for all of it: decoded in one pass, no window.
        {"a, default bound", &frameA, VORN::ZSTD_BTRFS_WINDOW_LOG, api::OK, a.size()},
        {"b, default bound", &frameB, VORN::ZSTD_BTRFS_WINDOW_LOG, api::OK, b.size()},
        {"128 MiB window, default bound", &huge, VORN::ZSTD_BTRFS_WINDOW_LOG, api::ERR_MALFORMED, 0},
        {"128 MiB window, allowed", &huge, 27, api::OK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, so the byte count below belongs to this codec alone.
        core::TMemMgr mm(nullptr, 0);
        VORN::CZstdCompression* z = VORN::CZstdCompression::New(&mm, nullptr, c.windowLog);
        ASSERT_NE(z, nullptr);
        Bytes out(a.size());
        uint64_t n = 99;
        EXPECT_EQ(z->Decompress(c.frame->data(), c.frame->size(), out.data(), out.size(), &n), c.answer);
        EXPECT_EQ(n, c.produced);
        // Measured while the codec still holds its context. A kept 2^27-byte window would be 128
        // times this 1 MiB limit.
        EXPECT_LT(Stats(mm).currentBytes, uint64_t{1} << 20);
        z->Release();
        EXPECT_EQ(Stats(mm).currentBytes, 0u);
    }
}

} // namespace
