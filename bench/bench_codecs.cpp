// Throughput of the SDK's codecs through the compression factory against
// calling the libraries directly on the same buffers, and of the file-system
// library's zlib and zstd wrappers against the libraries' own one-shot calls.
// Prints, per operation, the ratio ours / reference (1.00 = as fast). Ours
// calls the very library the reference calls: it can only tie, and a tie
// measures anywhere between 0.95 and 1.05 from run to run; the target is
// therefore 0.95, and a wrapper that costs more than that fails it.
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>
#include "bench_util.h"
#include "arc/compress.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "fslib/zlibcodec.h"

namespace {

using bench::Bytes;
using bench::Time2;

// A wrapper of the reference's own library ties at best.
constexpr double kTie = 0.95;
void TieRow(const char* name, size_t bytes, bench::Pair t) { bench::RowRate(name, double(bytes), t, "", kTie); }
Bytes MakeData(size_t n) { return bench::FileLike(n); }
bool Check(bool ok, const char* what) { return bench::Check("bench_codecs", ok, what); }

} // namespace

int main() {
    core::TLog log("bench", api::LOG_E);
    core::TMemMgr mm(nullptr, 0);
    api::ICompressFactory* factory = nullptr;
    if (!Check(arc::CreateCompressFactory(&log, &mm, &factory) == api::OK, "factory")) return 1;

    const Bytes data = MakeData(8 << 20);
    const size_t n = data.size();
    Bytes packed(n + n / 8 + 1024), ref(packed.size()), out(n);
    uint64_t got = 0;
    bool ok = true;

    std::printf("bench_codecs: %zu bytes of file-like data, best of 7 runs each, taken in turns\n", n);

    // zlib, level 6 on both sides.
    {
        api::ICompress* c = nullptr;
        ok &= Check(factory->CreateCompressor(api::COMPRESS_ZLIB, &c) == api::OK, "zlib codec");
        (void)c->SetLevel(6);
        uLongf refLen = 0;
        TieRow("zlib compress (level 6)", n,
               Time2([&] { ok &= c->Compress(data.data(), n, packed.data(), packed.size(), &got) == api::OK; },
                     [&] {
                         refLen = ref.size();
                         ok &= compress2(ref.data(), &refLen, data.data(), n, 6) == Z_OK;
                     },
                     3));
        const uint64_t plen = got;
        auto direct = [&] {
            uLongf outLen = n;
            ok &= uncompress(out.data(), &outLen, packed.data(), plen) == Z_OK;
        };
        TieRow("zlib decompress", n,
               Time2([&] { ok &= c->Decompress(packed.data(), plen, out.data(), n, &got) == api::OK; }, direct));
        // The file-system library's block decompressor (memory from the manager).
        TieRow("fslib zlib block", n, Time2([&] {
                   ok &= VORN::ZlibDecompressBlock(&mm, out.data(), n, packed.data(), plen, &got) == api::OK;
               }, direct));
        ok &= Check(std::memcmp(out.data(), data.data(), n) == 0, "zlib round trip");
        c->Release();
    }

    // LZ4 and LZ4-HC (level 9).
    for (uint32_t type : {api::COMPRESS_LZ4, api::COMPRESS_LZ4HC}) {
        const bool hc = type == api::COMPRESS_LZ4HC;
        api::ICompress* c = nullptr;
        ok &= Check(factory->CreateCompressor(type, &c) == api::OK, "lz4 codec");
        (void)c->SetLevel(9);
        const int cap = int(packed.size());
        TieRow(hc ? "lz4hc compress (level 9)" : "lz4 compress", n,
               Time2([&] { ok &= c->Compress(data.data(), n, packed.data(), packed.size(), &got) == api::OK; },
                     [&] {
                         const char* src = reinterpret_cast<const char*>(data.data());
                         char* dst = reinterpret_cast<char*>(ref.data());
                         ok &= (hc ? LZ4_compress_HC(src, dst, int(n), cap, 9)
                                   : LZ4_compress_default(src, dst, int(n), cap)) > 0;
                     },
                     hc ? 3 : 7));
        const uint64_t plen = got;
        TieRow(hc ? "lz4hc decompress" : "lz4 decompress", n,
               Time2([&] { ok &= c->Decompress(packed.data(), plen, out.data(), n, &got) == api::OK; },
                     [&] {
                         ok &= LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                                   reinterpret_cast<char*>(out.data()), int(plen), int(n)) == int(n);
                     }));
        ok &= Check(std::memcmp(out.data(), data.data(), n) == 0, "lz4 round trip");
        c->Release();
    }

    // Rlep has no outside library: the factory path (a codec made and released
    // per buffer) against one codec object called directly.
    {
        api::ICompress* direct = nullptr;
        ok &= Check(factory->CreateCompressor(api::COMPRESS_RLEP, &direct) == api::OK, "rlep codec");
        const size_t piece = 64 << 10, pieces = n / piece;
        std::vector<Bytes> rle(pieces, Bytes(piece * 2));
        std::vector<uint64_t> rleLen(pieces);
        auto run = [&](bool viaFactory, bool compress) {
            for (size_t i = 0; i < pieces; ++i) {
                api::ICompress* c = direct;
                if (viaFactory) ok &= factory->CreateCompressor(api::COMPRESS_RLEP, &c) == api::OK;
                uint64_t m = 0;
                if (compress) {
                    ok &= c->Compress(data.data() + i * piece, piece, rle[i].data(), rle[i].size(), &rleLen[i]) == api::OK;
                } else {
                    ok &= c->Decompress(rle[i].data(), rleLen[i], out.data() + i * piece, piece, &m) == api::OK;
                    ok &= m == piece;
                }
                if (viaFactory) c->Release();
            }
        };
        TieRow("rlep compress (factory)", n, Time2([&] { run(true, true); }, [&] { run(false, true); }));
        TieRow("rlep decompress (factory)", n, Time2([&] { run(true, false); }, [&] { run(false, false); }));
        ok &= Check(std::memcmp(out.data(), data.data(), pieces * piece) == 0, "rlep round trip");
        direct->Release();
    }

    // zstd: the file-system library's decompressor against ZSTD_decompress.
    {
        const size_t zlen = ZSTD_compress(packed.data(), packed.size(), data.data(), n, 3);
        ok &= Check(!ZSTD_isError(zlen), "zstd compress");
        // One frame of the whole buffer: zstd's own default window bound.
        VORN::CZstdCompression* z = VORN::CZstdCompression::New(&mm, &log, 27u);
        TieRow("fslib zstd decompress", n,
               Time2([&] { ok &= z->Decompress(packed.data(), zlen, out.data(), n, &got) == api::OK; },
                     [&] { ok &= ZSTD_decompress(out.data(), n, packed.data(), zlen) == n; }));
        ok &= Check(std::memcmp(out.data(), data.data(), n) == 0, "zstd round trip");
        z->Release();
    }

    factory->Release();
    return Check(ok, "a codec call") ? 0 : 1;
}
