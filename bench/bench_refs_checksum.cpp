// Verifying ReFS metadata nodes through the meta checksum methods (CRC-64 per
// node, CRC-32C per 4 KiB) against the bare CRC engines over the same bytes:
// the method layer must add next to nothing.
#include <cstdint>
#include <string>
#include <vector>
#include "bench_util.h"
#include "fslib/crc.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refsstatus.h"

// Times checksum verification of 16 KiB nodes through the method table against the bare CRC
// functions, once per checksum type. Each type first computes the stored values untimed, then both
// sides read the same bytes. A failed verification makes the program return 1, though the rows are
// printed before that.
int main() {
    constexpr size_t kNode = 16384;
    const size_t nodes = bench::EnvCount("BC_BENCH_REFS_NODES", 10000);
    std::vector<uint8_t> data(nodes * kNode);
    // Since i * 131 repeats every 256 bytes, adding the node number (i >> 14) makes neighbouring
    // nodes differ.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 14));
    const VORN::RefsChecksumVolume volume{12, 14, 2};
    volatile uint64_t sink = 0;
    bool ok = true;
    for (uint8_t type : {VORN::REFS_CHECKSUM_CRC64, VORN::REFS_CHECKSUM_CRC32C}) {
        const VORN::RefsChecksumMethods* m = VORN::RefsMetaChecksumMethods(type);
        // The value size depends on the method, so node n finds its values at n * perNode.
        const uint64_t perNode = m->valueBytes(&volume, kNode);
        std::vector<uint8_t> values(nodes * perNode);
        for (size_t n = 0; n < nodes; ++n)
            m->computeArray(&volume, data.data() + n * kNode, kNode, values.data() + n * perNode, 0);
        const bool crc64 = type == VORN::REFS_CHECKSUM_CRC64;
        const bench::Pair t = bench::Time2(
            [&] {
                // The &= does not short-circuit, so a mismatch leaves the amount of timed work
                // unchanged.
                for (size_t n = 0; n < nodes; ++n)
                    ok &= m->verify(&volume, data.data() + n * kNode, kNode, values.data() + n * perNode, 0, nullptr,
                                    nullptr, nullptr) == api::OK;
            },
            [&] {
                uint64_t s = 0;
                for (size_t n = 0; n < nodes; ++n) {
                    const uint8_t* p = data.data() + n * kNode;
                    if (crc64) s += VORN::Crc64(p, kNode);
                    else
                        for (size_t c = 0; c < kNode; c += 4096) s += VORN::Crc32cSliced(p + c, 4096);
                }
                sink = sink + s;
            },
            5);
        bench::RowRate(crc64 ? "refs verify crc64 node" : "refs verify crc32c 4k", double(data.size()), t,
                       crc64 ? "bare Crc64" : "bare Crc32cSliced", 0.9);
    }
    return bench::Check("bench_refs_checksum", ok, "node verification") ? 0 : 1;
}
