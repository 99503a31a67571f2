// Throughput of the file-system library's LZO1X, LZX and Xpress Huffman
// decoders against the reference libraries' decompressors (liblzo2 and
// wimlib's compression interface) on the same compressed data.
// Prints, per operation, the ratio ours / reference (1.00 = as fast).
#include <lzo/lzo1x.h>
#include <wimlib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>
#include "bench_util.h"
#include "sampledata.h"
#include "fslib/lzo.h"
#include "fslib/lzx.h"
#include "fslib/xpress.h"

namespace {

using bench::Bytes;
using bench::FileLike;
using bench::Report;
using bench::Time2;
bool Check(bool ok, const char* what) { return bench::Check("bench_fsdecoders", ok, what); }

// Program-like data: x86 calls (0xE8 and a target) among text, noise and
// runs, so that LZX's call translation has work to do.
Bytes ProgramLike(size_t n) { return testsupport::ExecutableLike(n, 777); }

// A buffer cut into independently compressed chunks, as WIM resources and
// system-compressed files hold them. Chunks that do not shrink stay stored
// and are copied by both sides alike.
struct Chunk {
    // Holds the compressed bytes, or the raw bytes themselves when stored is set; its size is thus
    // the input length handed to a decoder.
    Bytes packed;
    // Offset and length in the uncompressed data. Both decoders write to out at this offset, so
    // the chunks rebuild the whole buffer in place.
    size_t at, len;
    bool stored;
};

// Splits data at multiples of chunkSize and compresses each piece without reference to the others.
// 100 KiB in 32 KiB chunks gives lengths of 32, 32, 32 and 4 KiB. If the compressor can't be
// created the list comes back empty, which callers take as failure.
std::vector<Chunk> CompressChunks(const Bytes& data, wimlib_compression_type type, size_t chunkSize) {
    std::vector<Chunk> chunks;
    wimlib_compressor* c = nullptr;
    if (wimlib_create_compressor(type, chunkSize, 0, &c) != 0) return chunks;
    for (size_t at = 0; at < data.size(); at += chunkSize) {
        const size_t len = std::min(chunkSize, data.size() - at);
        Chunk ch{Bytes(len), at, len, false};
        // The output limit is len - 1, so a result counts only if it saves at least one byte.
        // wimlib returns 0 when the data does not fit, and that selects the stored branch below.
        const size_t n = wimlib_compress(data.data() + at, len, ch.packed.data(), len - 1, c);
        if (n)
            ch.packed.resize(n);
        else
            ch.packed.assign(data.begin() + at, data.begin() + at + len), ch.stored = true;
        chunks.push_back(std::move(ch));
    }
    wimlib_free_compressor(c);
    return chunks;
}

} // namespace

int main() {
    const size_t n = 8 << 20;
    const Bytes sets[] = {FileLike(n), ProgramLike(n)};
    const char* setNames[] = {"file", "program"};
    // Allocated once and written by both sides in all the measurements, so no run pays for
    // allocating its output.
    Bytes out(n);
    // Gathers the results of calls made inside the timed lambdas, which can't leave main
    // themselves. With &= the call on the right is made even when ok is already false; && would
    // skip it and time nothing.
    bool ok = true;
    std::printf("bench_fsdecoders: %zu bytes each of file-like and program-like data, best of 7 runs each, "
                "taken in turns\n",
                n);
    // LZO requires this call to succeed before its other functions are used.
    if (!Check(lzo_init() == LZO_E_OK, "lzo_init")) return 1;

    for (int set = 0; set < 2; ++set) {
        const Bytes& data = sets[set];
        char name[64];

        // LZO1X: the whole buffer as one stream, from the fast and the
        // thorough compressor (their streams differ in match mix).
        {
            // LZO's worst case for data that does not compress: n + n/16 + 64 + 3, here 8,388,608
            // + 524,288 + 67 = 8,912,963 bytes. The plain compressors are given no limit to check,
            // so the room must be there beforehand.
            Bytes packed(n + n / 16 + 64 + 3);
            // Sized for the 999 compressor, whose need is the larger, so the same memory serves
            // lzo1x_1 as well.
            std::vector<uint8_t> work(LZO1X_999_MEM_COMPRESS);
            for (int level = 0; level < 2; ++level) {
                lzo_uint plen = packed.size();
                const int rc = level ? lzo1x_999_compress(data.data(), n, packed.data(), &plen, work.data())
                                     : lzo1x_1_compress(data.data(), n, packed.data(), &plen, work.data());
                if (!Check(rc == LZO_E_OK, "lzo compress")) return 1;
                std::snprintf(name, sizeof(name), "lzo1x %s (%s)", level ? "999" : "1", setNames[set]);
                Report(name, n,
                       Time2(
                           [&] {
                               uint64_t got = 0;
                               // Success alone is not enough: a stream that ended early would also
                               // have done less work, so the full length is required too.
                               ok &= VORN::Lzo1xDecompress(packed.data(), plen, out.data(), n, &got) == api::OK &&
                                     got == n;
                           },
                           [&] {
                               // Passed in as the room in out and returned as the bytes produced,
                               // so it has to be set afresh for each run.
                               lzo_uint got = n;
                               ok &= lzo1x_decompress_safe(packed.data(), plen, out.data(), &got, nullptr) ==
                                         LZO_E_OK &&
                                     got == n;
                           }));
                ok &= Check(std::memcmp(out.data(), data.data(), n) == 0, "lzo round trip");
            }
        }

        // LZX: chunks as large as the window, for the smallest window and a large one.
        for (uint32_t bits : {15u, 20u}) {
            // 15 bits give 32 KiB chunks, 256 of them in the 8 MiB; 20 bits give 1 MiB chunks, 8
            // of them.
            const size_t chunkSize = size_t(1) << bits;
            const std::vector<Chunk> chunks = CompressChunks(data, WIMLIB_COMPRESSION_TYPE_LZX, chunkSize);
            wimlib_decompressor* d = nullptr;
            // The chunk size must match the one used for compressing: LZX derives its window from
            // it, and the window decides how many symbols the main code has.
            if (!Check(!chunks.empty() && wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, chunkSize, &d) == 0,
                       "wimlib lzx"))
                return 1;
            Bytes ws(VORN::LZX_WORKSPACE_SIZE);
            // Done once per window size and outside the timed part, like the creation of wimlib's
            // decompressor. The same workspace then serves all chunks of this size.
            if (!Check(VORN::LzxInit(nullptr, ws.data(), bits) == 0, "LzxInit")) return 1;
            std::snprintf(name, sizeof(name), "lzx %zu KiB chunks (%s)", chunkSize >> 10, setNames[set]);
            Report(name, n,
                   Time2(
                       [&] {
                           for (const Chunk& c : chunks) {
                               if (c.stored) {
                                   std::memcpy(out.data() + c.at, c.packed.data(), c.len);
                                   continue;
                               }
                               uint32_t got = 0;
                               ok &= VORN::LzxDecompress(nullptr, out.data() + c.at, uint32_t(c.len), c.packed.data(),
                                                         uint32_t(c.packed.size()), &got, ws.data()) == 0;
                           }
                       },
                       [&] {
                           for (const Chunk& c : chunks) {
                               if (c.stored) {
                                   std::memcpy(out.data() + c.at, c.packed.data(), c.len);
                                   continue;
                               }
                               // wimlib takes the exact uncompressed length and returns only a
                               // status, hence no length to compare here.
                               ok &= wimlib_decompress(c.packed.data(), c.packed.size(), out.data() + c.at, c.len,
                                                       d) == 0;
                           }
                       }));
            // Compared after the timing, so that the cost of memcmp is in neither figure.
            ok &= Check(std::memcmp(out.data(), data.data(), n) == 0, "lzx round trip");
            wimlib_free_decompressor(d);
        }

        // Xpress Huffman: 64 KiB chunks, one block each.
        {
            // The 8 MiB make 128 chunks of this size.
            const size_t chunkSize = 64 << 10;
            const std::vector<Chunk> chunks = CompressChunks(data, WIMLIB_COMPRESSION_TYPE_XPRESS, chunkSize);
            wimlib_decompressor* d = nullptr;
            if (!Check(!chunks.empty() &&
                           wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_XPRESS, chunkSize, &d) == 0,
                       "wimlib xpress"))
                return 1;
            // Scratch memory for our decoder, passed to each call; unlike the LZX workspace it has
            // no separate init step.
            Bytes ws(VORN::XPRESS_HUFFMAN_WORKSPACE);
            std::snprintf(name, sizeof(name), "xpress huffman 64 KiB (%s)", setNames[set]);
            Report(name, n,
                   Time2(
                       [&] {
                           for (const Chunk& c : chunks) {
                               if (c.stored) {
                                   std::memcpy(out.data() + c.at, c.packed.data(), c.len);
                                   continue;
                               }
                               uint32_t got = 0;
                               ok &= VORN::XpressHuffmanDecompress(nullptr, out.data() + c.at, uint32_t(c.len),
                                                                   c.packed.data(), uint32_t(c.packed.size()), &got,
                                                                   ws.data()) == 0;
                           }
                       },
                       [&] {
                           for (const Chunk& c : chunks) {
                               if (c.stored) {
                                   std::memcpy(out.data() + c.at, c.packed.data(), c.len);
                                   continue;
                               }
                               ok &= wimlib_decompress(c.packed.data(), c.packed.size(), out.data() + c.at, c.len,
                                                       d) == 0;
                           }
                       }));
            ok &= Check(std::memcmp(out.data(), data.data(), n) == 0, "xpress round trip");
            wimlib_free_decompressor(d);
        }
    }
    // A decoder call that failed in any run of either side ends the program with 1, though the
    // rows have been printed by then.
    return Check(ok, "a decoder call") ? 0 : 1;
}
