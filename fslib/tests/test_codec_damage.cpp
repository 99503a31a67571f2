// Truncated and altered streams through every decoder: each call must end,
// stay inside its buffers (the sanitizer build checks) and never claim more
// output than there is room for.
#include <gtest/gtest.h>
#include <zlib.h>
#include <functional>
#include "codec_test_util.h"
#include "core/memmgr.h"
#include "fslib/lzfse.h"
#include "fslib/lznt1.h"
#include "fslib/lzo.h"
#include "fslib/lzx.h"
#include "fslib/xpress.h"
#include "fslib/zlibcodec.h"

namespace {

using namespace codectest;

// Runs decode on every cut of the stream's first 32 bytes and up to 300 cuts
// spread over the rest (the readers take the first words in a batch), and on
// 300 copies with one to four bytes altered. decode gets an exactly sized copy.
void Damage(const Bytes& stream, uint64_t outSize,
            const std::function<bool(const Bytes& in, Bytes& out, uint64_t* produced)>& decode) {
    std::mt19937 rng(uint32_t(stream.size()));
    auto run = [&](const Bytes& in) {
        Bytes out(outSize);
        uint64_t produced = 0;
        if (decode(in, out, &produced)) {
            EXPECT_LE(produced, outSize);
        }
    };
    const size_t step = stream.size() > 300 ? stream.size() / 300 : 1;
    for (size_t n = 0; n < stream.size(); n += n < 32 ? 1 : step) run(Bytes(stream.begin(), stream.begin() + n));
    for (int i = 0; i < 300; ++i) {
        Bytes bad = stream;
        for (int k = 1 + int(rng() % 4); k; --k) bad[rng() % bad.size()] = uint8_t(rng());
        run(bad);
    }
}

// The memory manager of a test, checked empty at its end.
struct Memory {
    ~Memory() {
        api::MemoryStats s{};
        EXPECT_EQ(mm.GetStats(&s), api::OK);
        EXPECT_EQ(s.currentBytes, 0u);
    }
    core::TMemMgr mm{nullptr, 0};
};

const Bytes& Text() {
    static const Bytes text = ExecutableLike(30000, 51);
    return text;
}

// LZFSE container around LZVN through our decoder.
void DamageLzfse(core::TMemMgr& mm, const Bytes& stream, uint64_t outSize) {
    VORN::CLzfseCompression* lzfse = VORN::CLzfseCompression::New(&mm, nullptr);
    Damage(stream, outSize, [&](const Bytes& in, Bytes& out, uint64_t* n) {
        return lzfse->Decompress(in.data(), in.size(), out.data(), out.size(), n) == api::OK;
    });
    lzfse->Release();
}

TEST(CodecDamage, BuiltInStreamsStayInTheirBuffers) {
    Memory m;
    const Bytes& text = Text();

    // zlib
    uLongf zn = compressBound(uLong(text.size()));
    Bytes z(zn);
    ASSERT_EQ(compress2(z.data(), &zn, text.data(), uLong(text.size()), 6), Z_OK);
    z.resize(zn);
    Damage(z, text.size(), [&](const Bytes& in, Bytes& out, uint64_t* n) {
        return VORN::ZlibDecompressBlock(&m.mm, out.data(), out.size(), in.data(), in.size(), n) == api::OK;
    });

    // LZNT1 (our own compressor makes the stream)
    Bytes ws(VORN::LZNT1_WORKSPACE_HASH + 8), nt(text.size() + 4096);
    uint32_t ntLen = 0;
    ASSERT_GE(VORN::Lznt1Compress(nullptr, 1, text.data(), uint32_t(text.size()), nt.data(), uint32_t(nt.size()),
                                  &ntLen, ws.data()),
              0);
    nt.resize(ntLen);
    Damage(nt, text.size(), [&](const Bytes& in, Bytes& out, uint64_t* n) {
        uint32_t len = 0;
        const bool ok = VORN::Lznt1Decompress(nullptr, out.data(), uint32_t(out.size()), in.data(),
                                              uint32_t(in.size()), &len) == 0;
        *n = len;
        return ok;
    });

    // LZFSE container around LZVN: hand-made instructions of every kind.
    Bytes lzvn = {0x62, 0x76, 0x78, 0x6E, 60, 0, 0, 0, 0, 0, 0, 0};
    const Bytes body = {0xE4, 'a', 'b', 'c', 'd', 0x08, 0x04, 0xA0, 0x22, 0x00, 0x47, 0x0D, 0x00, 'Z', 0x46, 'Y',
                        0xF2, 0xF0, 0x04, 0xC7, 0x05, 0x00, 'u', 'v', 'w', 0x06, 0, 0, 0, 0, 0, 0, 0};
    lzvn[8] = uint8_t(body.size());
    lzvn.insert(lzvn.end(), body.begin(), body.end());
    lzvn.insert(lzvn.end(), {'b', 'v', 'x', '$'});
    DamageLzfse(m.mm, lzvn, 60);
}

// A resource fork macOS wrote with LZVN.
TEST(CodecDamage, RealLzvnForkStaysInItsBuffers) {
    const std::string fork = Fixture("decmpfs-lzvn.rsrc");
    if (fork.empty()) GTEST_SKIP() << "fixture codecs/decmpfs-lzvn.rsrc not found";
    Memory m;
    const Bytes rsrc = ReadFile(fork);
    Bytes real = {0x62, 0x76, 0x78, 0x6E, 0, 0, 1, 0};
    PutLe32(real, Le32(&rsrc[4]) - Le32(&rsrc[0]));
    real.insert(real.end(), rsrc.begin() + Le32(&rsrc[0]), rsrc.begin() + Le32(&rsrc[4]));
    real.insert(real.end(), {'b', 'v', 'x', '$'});
    DamageLzfse(m.mm, real, 65536);
}

// LZO1X as lzop writes it.
TEST(CodecDamage, LzopStreamStaysInItsBuffers) {
    if (!HaveTool("lzop")) GTEST_SKIP() << "lzop not installed";
    const Bytes& text = Text();
    TempDir dir;
    WriteFile(dir.File("in"), text);
    ASSERT_EQ(dir.Run("lzop -q -c -9 < '" + dir.File("in") + "' > '" + dir.File("in.lzo") + "'"), 0);
    const auto blocks = ParseLzop(ReadFile(dir.File("in.lzo")));
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_LT(blocks[0].data.size(), text.size());
    Damage(blocks[0].data, text.size(), [&](const Bytes& in, Bytes& out, uint64_t* n) {
        return VORN::Lzo1xDecompress(in.data(), in.size(), out.data(), out.size(), n) == api::OK;
    });
}

// LZX and Xpress Huffman chunks as wimlib writes them.
TEST(CodecDamage, WimChunksStayInTheirBuffers) {
    if (!HaveTool("wimlib-imagex")) GTEST_SKIP() << "wimlib-imagex (wimtools) not installed";
    const Bytes& text = Text();
    TempDir dir;
    WriteFile(dir.File("in"), text);
    ASSERT_EQ(dir.Run("mkdir '" + dir.File("src") + "' && cp '" + dir.File("in") + "' '" + dir.File("src/f") + "'"), 0);
    for (const char* kind : {"LZX", "XPRESS"}) {
        SCOPED_TRACE(kind);
        const std::string wim = dir.File(std::string(kind) + ".wim");
        ASSERT_EQ(dir.Run("wimlib-imagex capture '" + dir.File("src") + "' '" + wim + "' --compress=" + kind +
                          " --chunk-size=32768 >/dev/null 2>&1"),
                  0);
        const auto chunks = WimFileChunks(ReadFile(wim), text.size());
        ASSERT_FALSE(chunks.empty());
        const WimChunk& c = chunks.front();
        Bytes lws(VORN::LZX_WORKSPACE_SIZE), xws(VORN::XPRESS_HUFFMAN_WORKSPACE);
        ASSERT_EQ(VORN::LzxInit(nullptr, lws.data(), 15), 0);
        Damage(c.data, c.rawLen, [&](const Bytes& in, Bytes& out, uint64_t* n) {
            uint32_t len = 0;
            const bool ok =
                std::string(kind) == "LZX"
                    ? VORN::LzxDecompress(nullptr, out.data(), uint32_t(out.size()), in.data(), uint32_t(in.size()),
                                          &len, lws.data()) == 0
                    : VORN::XpressHuffmanDecompress(nullptr, out.data(), uint32_t(out.size()), in.data(),
                                                    uint32_t(in.size()), &len, xws.data()) == 0;
            *n = len;
            return ok;
        });
    }
}

} // namespace
