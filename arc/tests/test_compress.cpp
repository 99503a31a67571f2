/*
 * Exercises the compression codecs and their factory through the public interface. The fixture
 * gives each test a fresh memory manager, a captured log and a factory, and after the test demands
 * that all memory has been returned, so a test must release every codec it makes. The tests cover
 * exact Rlep bytes, round trips, capacity limits, error codes and log lines. The last two exchange
 * data with python3 and the lz4 tool through a temporary directory, and are skipped where the tool
 * is absent.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "api/trace.h"
#include "arc/compress.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failure can be repeated.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Runs of random lengths and text-like stretches.
Bytes RepetitiveBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n"};
    while (b.size() < n) {
        // About half of the turns add a run of 1 to 700 copies of a byte from 0 to 3, the others
        // one whole word. Runs above 255 make Rlep split them.
        if (rng() % 2) {
            b.insert(b.end(), 1 + rng() % 700, uint8_t(rng() % 4));
        } else {
            const char* w = words[rng() % 4];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    // The last piece may overshoot n by as much as 699 bytes; this cuts it to the exact size.
    b.resize(n);
    return b;
}

struct Codecs : ::testing::Test {
    void SetUp() override { ASSERT_EQ(arc::CreateCompressFactory(&cap.log, &mm, &factory), api::OK); }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then there may be no factory. It has to be
        // released before the statistics are read, since its own memory counts too.
        if (factory) factory->Release();
        api::MemoryStats s{};
        ASSERT_EQ(mm.GetStats(&s), api::OK);
        EXPECT_EQ(s.currentBytes, 0u); // every codec and the factory went back
    }
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that returns a pointer. On failure the result may be null.
    api::ICompress* Make(uint32_t type) {
        api::ICompress* c = nullptr;
        EXPECT_EQ(factory->CreateCompressor(type, &c), api::OK);
        return c;
    }
    testsupport::CapturedLog cap{"arc", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    api::ICompressFactory* factory = nullptr;
};

TEST_F(Codecs, RlepExamplesAreByteExact) {
    struct Case {
        Bytes in, out;
    };
    // The 300 zeros split into runs of 255 and 45 (0x2D). Of 256 equal bytes one is left after the
    // full run and stands alone. In the last case the count 2 equals the repeated byte, which
    // shows that the decoder takes the three bytes as a unit.
    std::vector<Case> cases = {
        {{0x41, 0x41, 0x41, 0x42}, {0x41, 0x41, 0x03, 0x42}},
        {Bytes(300, 0x00), {0x00, 0x00, 0xFF, 0x00, 0x00, 0x2D}},
        {Bytes(256, 0x07), {0x07, 0x07, 0xFF, 0x07}},
        {{0x09, 0x09}, {0x09, 0x09, 0x02}},
        {{1, 2, 2, 3}, {1, 2, 2, 2, 3}},
    };
    api::ICompress* rlep = Make(api::COMPRESS_RLEP);
    for (const auto& c : cases) {
        // One byte more than the expected result, because Rlep compression refuses to fill its
        // destination completely.
        Bytes buf(c.out.size() + 1);
        uint64_t n = 0;
        ASSERT_EQ(rlep->Compress(c.in.data(), c.in.size(), buf.data(), buf.size(), &n), api::OK);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.out);
        // Exactly fitting destination for the way back.
        Bytes back(c.in.size());
        ASSERT_EQ(rlep->Decompress(c.out.data(), c.out.size(), back.data(), back.size(), &n), api::OK);
        EXPECT_EQ(n, c.in.size());
        EXPECT_EQ(back, c.in);
    }
    rlep->Release();
}

TEST_F(Codecs, RlepLimits) {
    api::ICompress* rlep = Make(api::COMPRESS_RLEP);
    const uint8_t distinct[] = {1, 2, 3, 4};
    uint8_t out[8];
    // An arbitrary mark: it must survive the failing call below, since only a successful call
    // writes the length.
    uint64_t n = 77;
    // The result must be strictly shorter than the capacity.
    EXPECT_EQ(rlep->Compress(distinct, 4, out, 4, &n), api::ERR_CODEC);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(rlep->Compress(distinct, 4, out, 5, &n), api::OK);
    EXPECT_EQ(n, 4u);
    const uint8_t run[] = {5, 5, 5};
    // The run packs into 3 bytes, so a capacity of 3 is already one too few.
    EXPECT_EQ(rlep->Compress(run, 3, out, 3, &n), api::ERR_CODEC);
    EXPECT_EQ(rlep->Compress(run, 3, out, 0, &n), api::ERR_CODEC);
    // With nothing to write the capacity is never looked at, so even 0 is enough.
    EXPECT_EQ(rlep->Compress(run, 0, out, 0, &n), api::OK);
    EXPECT_EQ(n, 0u);

    // A pair without its count byte, a run or a byte past the capacity.
    const uint8_t pair[] = {1, 7, 7};
    // The 1 is copied as a plain byte, then the two 7s end the input where their count should
    // follow.
    EXPECT_EQ(rlep->Decompress(pair, 3, out, sizeof(out), &n), api::ERR_CODEC);
    // Asks for nine 7s, one more than the buffer of 8 holds.
    const uint8_t big[] = {7, 7, 9};
    EXPECT_EQ(rlep->Decompress(big, 3, out, 8, &n), api::ERR_CODEC);
    EXPECT_EQ(rlep->Decompress(distinct, 4, out, 3, &n), api::ERR_CODEC);
    EXPECT_EQ(rlep->Decompress(distinct, 0, out, 0, &n), api::OK);
    EXPECT_EQ(n, 0u);
    rlep->Release();
}

TEST_F(Codecs, EveryCodecRoundTrips) {
    // The two large inputs exceed the 64 KiB that an LZ4 match can reach back. The others cover a
    // single byte, an odd size and an empty source.
    const std::vector<Bytes> inputs = {RandomBytes(70000, 1), RepetitiveBytes(100000, 2), RandomBytes(1, 3),
                                       RepetitiveBytes(513, 4), Bytes()};
    for (uint32_t type = 0; type <= 4; ++type) {
        api::ICompress* c = Make(type);
        ASSERT_NE(c, nullptr);
        // The level matters only to zlib and LZ4-HC here; the other codecs must accept the call
        // and ignore it. One codec then handles all the inputs, so state left over from a call
        // would show up.
        EXPECT_EQ(c->SetLevel(type == api::COMPRESS_ZLIB ? 6 : 9), api::OK);
        for (const auto& in : inputs) {
            // Twice the input covers Rlep's worst case, where each pair grows from 2 bytes to 3.
            // The extra 64 bytes leave room for the framing zlib and LZ4 write even for an empty
            // source. The spare byte in back keeps its capacity above 0.
            Bytes packed(in.size() * 2 + 64), back(in.size() + 1);
            uint64_t n = 0, m = 0;
            static const uint8_t none = 0; // an empty source still needs a pointer
            const uint8_t* src = in.empty() ? &none : in.data();
            ASSERT_EQ(c->Compress(src, in.size(), packed.data(), packed.size(), &n), api::OK) << type;
            const bool lz4 = type == api::COMPRESS_LZ4 || type == api::COMPRESS_LZ4HC;
            if (lz4 && in.empty()) {
                // Nothing to expand to is a failure of LZ4's decoder.
                EXPECT_EQ(c->Decompress(packed.data(), n, back.data(), back.size(), &m), api::ERR_CODEC);
                continue;
            }
            ASSERT_EQ(c->Decompress(packed.data(), n, back.data(), back.size(), &m), api::OK) << type;
            ASSERT_EQ(m, in.size()) << type;
            // Only the first in.size() bytes are compared, as back is one byte longer.
            EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << type;
        }
        c->Release();
    }
}

TEST_F(Codecs, CopyCodecStopsAtTheCapacity) {
    api::ICompress* none = Make(api::COMPRESS_NONE);
    const uint8_t in[] = {1, 2, 3, 4, 5};
    uint8_t out[3] = {};
    uint64_t n = 0;
    // Running out of room is no error for this codec; the length tells how much was copied.
    EXPECT_EQ(none->Compress(in, 5, out, 3, &n), api::OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[2], 3);
    // The length pointer is optional, so null must be accepted.
    EXPECT_EQ(none->Decompress(in, 2, out, 3, nullptr), api::OK);
    none->Release();
}

TEST_F(Codecs, ZlibLevelStartsAtZero) {
    api::ICompress* z = Make(api::COMPRESS_ZLIB);
    const Bytes in(10000, 'x');
    Bytes out(20000);
    uint64_t n = 0;
    // No level has been set yet. Stored data plus zlib's header and checksum comes out longer than
    // the source.
    ASSERT_EQ(z->Compress(in.data(), in.size(), out.data(), out.size(), &n), api::OK);
    EXPECT_GT(n, in.size()); // level 0 stores
    ASSERT_EQ(z->SetLevel(9), api::OK);
    // The same codec is used again, so this also shows that the level is read at each call. A
    // deflate match covers up to 258 bytes, so about 39 of them describe the 10000 equal ones.
    ASSERT_EQ(z->Compress(in.data(), in.size(), out.data(), out.size(), &n), api::OK);
    EXPECT_LT(n, 100u);
    z->Release();
}

TEST_F(Codecs, FailuresOfTheLibrariesAndOfTheArguments) {
    const Bytes junk = RandomBytes(200, 9);
    Bytes out(1000);
    // No failing call in the loop may change this value, which is checked at the end of each turn.
    uint64_t n = 5;
    for (uint32_t type = 0; type <= 4; ++type) {
        api::ICompress* c = Make(type);
        EXPECT_EQ(c->Compress(nullptr, 1, out.data(), 1, &n), api::ERR_INVALIDARG);
        EXPECT_EQ(c->Decompress(junk.data(), 1, nullptr, 1, &n), api::ERR_INVALIDARG);
        // Copy and Rlep are left out: copy accepts any content, and Rlep rejects only a pair
        // without its count or a lack of room, so random bytes prove nothing there.
        if (type == api::COMPRESS_ZLIB || type == api::COMPRESS_LZ4 || type == api::COMPRESS_LZ4HC) {
            EXPECT_EQ(c->Decompress(junk.data(), junk.size(), out.data(), out.size(), &n), api::ERR_CODEC);
            // No room for the compressed form.
            EXPECT_EQ(c->Compress(junk.data(), junk.size(), out.data(), 10, &n), api::ERR_CODEC);
        }
        EXPECT_EQ(n, 5u);
        c->Release();
    }
    // A valid zlib stream into too small a destination; zlib's own result goes into the trace.
    Bytes packed(100);
    uLongf plen = packed.size();
    const Bytes text(500, 'q');
    ASSERT_EQ(compress(packed.data(), &plen, text.data(), text.size()), Z_OK);
    api::ICompress* z = Make(api::COMPRESS_ZLIB);
    // Drops the lines logged by the loop above, so that the first line belongs to the next call.
    cap.stream.lines.clear();
    EXPECT_EQ(z->Decompress(packed.data(), plen, out.data(), 100, &n), api::ERR_CODEC);
    ASSERT_FALSE(cap.stream.lines.empty());
    // This is zlib's Z_BUF_ERROR, -5, printed as an unsigned 32-bit number: the stream expands to
    // 500 bytes and only 100 are offered.
    EXPECT_NE(cap.stream.lines[0].find("Error=0xfffffffb"), std::string::npos) << cap.stream.lines[0];
    z->Release();

    api::ICompress* lz = Make(api::COMPRESS_LZ4);
    cap.stream.lines.clear();
    // A lone zero token is a well-formed LZ4 block with no literals. The library answers 0 for it,
    // which the codec treats as a failure and logs as a warning.
    const uint8_t empty_block[] = {0x00};
    EXPECT_EQ(lz->Decompress(empty_block, 1, out.data(), out.size(), &n), api::ERR_CODEC);
    ASSERT_EQ(cap.stream.lines.size(), 1u);
    EXPECT_NE(cap.stream.lines[0].find(",W,"), std::string::npos);
    EXPECT_NE(cap.stream.lines[0].find("LZ4_decompress_safe error"), std::string::npos);
    lz->Release();
}

TEST_F(Codecs, FactoryArguments) {
    api::ICompress* c = nullptr;
    // 5 is the first number past the last type. The out pointer must keep its null.
    EXPECT_EQ(factory->CreateCompressor(5, &c), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(factory->CreateCompressor(0, nullptr), api::ERR_INVALIDARG);

    api::ICompressFactory* f = nullptr;
    EXPECT_EQ(arc::CreateCompressFactory(nullptr, &mm, &f), api::ERR_INVALIDARG);
    EXPECT_EQ(arc::CreateCompressFactory(&cap.log, nullptr, &f), api::ERR_INVALIDARG);
    EXPECT_EQ(arc::CreateCompressFactory(&cap.log, &mm, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(f, nullptr);

    // No memory: for the factory and for a codec.
    api::ILimitedMManager* lim = nullptr;
    // The limit is exactly the size of one factory, so creating the factory succeeds and leaves
    // nothing for a codec.
    ASSERT_EQ(mm.CreateLimited(0, sizeof(arc::CCompressFactory), &lim), api::OK);
    EXPECT_EQ(arc::CreateCompressFactory(&cap.log, lim, &f), api::OK);
    EXPECT_EQ(f->CreateCompressor(api::COMPRESS_ZLIB, &c), api::ERR_NOMEMORY);
    f->Release();
    // Less than a factory needs, as it holds two pointers besides its virtual table pointer.
    lim->SetLimit(8);
    EXPECT_EQ(arc::CreateCompressFactory(&cap.log, lim, &f), api::ERR_NOMEMORY);
    lim->Release();
}

// ---- cross-checks with tools we did not write ----

struct TempDir {
    TempDir() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char tmpl[] = "/tmp/arc_testXXXXXX";
        path = mkdtemp(tmpl);
    }
    // Runs also when an ASSERT leaves the test early, so the files are removed on that path too.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string File(const char* name) const { return path + "/" + name; }
    std::string path;
};

bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

void WriteFile(const std::string& path, const Bytes& data) {
    // The stream is closed when the function returns, so a tool started afterwards finds the
    // complete file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes ReadFile(const std::string& path) {
    return testsupport::ReadWhole<Bytes>(path);
}

TEST_F(Codecs, ZlibAgreesWithPython) {
    if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const Bytes in = RepetitiveBytes(50000, 11);
    WriteFile(dir.File("in"), in);
    api::ICompress* z = Make(api::COMPRESS_ZLIB);
    ASSERT_EQ(z->SetLevel(9), api::OK);
    Bytes packed(in.size() + 100);
    uint64_t n = 0;
    ASSERT_EQ(z->Compress(in.data(), in.size(), packed.data(), packed.size(), &n), api::OK);
    packed.resize(n);
    WriteFile(dir.File("ours.z"), packed);
    // One script tests both directions: it packs the input at level 7 for our decoder and unpacks
    // our stream. The two streams are never compared, since different levels may give different
    // bytes for the same content.
    const std::string py = "python3 -c \"import zlib,sys;d=sys.argv[1];"
                           "open(d+'/theirs.z','wb').write(zlib.compress(open(d+'/in','rb').read(),7));"
                           "open(d+'/back','wb').write(zlib.decompress(open(d+'/ours.z','rb').read()))\" " +
                           dir.path;
    // A stream that Python rejects raises an exception there and gives a non-zero exit status
    // here.
    ASSERT_EQ(std::system(py.c_str()), 0);
    EXPECT_EQ(ReadFile(dir.File("back")), in);
    const Bytes theirs = ReadFile(dir.File("theirs.z"));
    Bytes back(in.size());
    ASSERT_EQ(z->Decompress(theirs.data(), theirs.size(), back.data(), back.size(), &n), api::OK);
    EXPECT_EQ(back, in);
    z->Release();
}

TEST_F(Codecs, Lz4BlocksAgreeWithTheLz4Tool) {
    if (!HaveTool("lz4")) GTEST_SKIP() << "lz4 not installed";
    TempDir dir;
    const Bytes in = RepetitiveBytes(60000, 12); // one 64 KiB block of the frame
    WriteFile(dir.File("in"), in);
    // The options ask for 64 KiB independent blocks and no checksum over the content, so the frame
    // has the simple layout that the checks below rely on.
    const std::string cmd = "lz4 -q -f -B4 -BI --no-frame-crc '" + dir.File("in") + "' '" + dir.File("in.lz4") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Bytes frame = ReadFile(dir.File("in.lz4"));
    // Frame: magic, FLG, BD, header checksum, then blocks of (u32 size, data), then a 0 size.
    ASSERT_GE(frame.size(), 15u);
    // With a content size the header would be longer and the block size would not start at offset
    // 7.
    ASSERT_EQ(frame[4] & 0x08, 0); // no content size in the header
    const uint32_t bsize = frame[7] | frame[8] << 8 | frame[9] << 16 | uint32_t(frame[10]) << 24;
    // The top bit of the size marks a block kept uncompressed, which a raw block decoder could not
    // read.
    ASSERT_EQ(bsize & 0x80000000u, 0u) << "the tool stored the block";
    // Header, size field, one block and the end mark must account for the whole file; a second
    // block or a block checksum would break this.
    ASSERT_EQ(frame.size(), 7 + 4 + bsize + 4u);

    for (uint32_t type : {api::COMPRESS_LZ4, api::COMPRESS_LZ4HC}) {
        api::ICompress* c = Make(type);
        Bytes back(in.size());
        uint64_t n = 0;
        // The block data starts at 11, after the 7 header bytes and the 4 size bytes.
        ASSERT_EQ(c->Decompress(frame.data() + 11, bsize, back.data(), back.size(), &n), api::OK);
        EXPECT_EQ(back, in);

        // Our block in the tool's frame header, decoded by the tool.
        Bytes packed(in.size());
        ASSERT_EQ(c->Compress(in.data(), in.size(), packed.data(), packed.size(), &n), api::OK);
        // Reusing the tool's header brings a matching header checksum along, so the test need not
        // compute one.
        Bytes ours(frame.begin(), frame.begin() + 7);
        // The size goes in lowest byte first: 0x1234 is written as 34 12 00 00.
        for (int i = 0; i < 4; ++i) ours.push_back(uint8_t(n >> (8 * i)));
        ours.insert(ours.end(), packed.begin(), packed.begin() + n);
        ours.insert(ours.end(), 4, 0);
        WriteFile(dir.File("ours.lz4"), ours);
        const std::string dec = "lz4 -q -d -f '" + dir.File("ours.lz4") + "' '" + dir.File("ours") + "'";
        ASSERT_EQ(std::system(dec.c_str()), 0);
        EXPECT_EQ(ReadFile(dir.File("ours")), in) << type;
        c->Release();
    }
}

} // namespace
