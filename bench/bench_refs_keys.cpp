// Key comparison of the ReFS key types 3 (cluster ranges), 5 (names) and 9
// (entry keys) through their routine sets over a million keys, against
// CompareNamesUpcase over the same names and a plain comparison of the
// range start: a slow key routine shows as a low ratio.
#include <cstdint>
#include <random>
#include <vector>
#include "api/byteorder.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsschema.h"
#include "fslib/upcase.h"

namespace {

using Key = std::vector<uint8_t>;

std::vector<uint8_t> Schema(uint32_t keyType) {
    std::vector<uint8_t> r(80, 0);
    api::PutLe32(r.data(), 80);
    api::PutLe32(r.data() + 4, 24);
    api::PutLe32(r.data() + 28, keyType);
    return r;
}

} // namespace

int main() {
    const size_t n = bench::EnvCount("BC_BENCH_REFS_KEYS", 1000000);
    std::mt19937 rng(3);
    std::vector<uint16_t> upcase(VORN::kUpcaseFlatSize);
    VORN::BuildUpcaseTable(upcase.data());
    core::TMemMgr mm(nullptr, 0);
    VORN::CmsVolumeIo volume;
    volume.memMgr = &mm;
    volume.upcase = upcase.data();
    VORN::CmsTransactionCore tr(&mm, &volume);

    // Names sharing prefixes, as a directory's do; entry keys are the same names behind a header.
    std::vector<Key> names(n), entries(n), ranges(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t units = 6 + rng() % 14;
        for (size_t u = 0; u < units; ++u) {
            const uint16_t c = u < 4 ? uint16_t("File"[u]) : uint16_t((rng() % 2 ? 'a' : 'A') + rng() % 26);
            names[i].push_back(uint8_t(c));
            names[i].push_back(uint8_t(c >> 8));
        }
        entries[i] = {1, 0, 0, 0};
        entries[i].insert(entries[i].end(), names[i].begin(), names[i].end());
        ranges[i].resize(16);
        api::PutLe64(ranges[i].data(), rng() % 100000);
        api::PutLe64(ranges[i].data() + 8, 1 + rng() % 16);
    }
    volatile int64_t sink = 0;
    // One search context per run, as a table search pushes one and compares many rows.
    auto routine = [&](uint32_t type, const std::vector<Key>& keys, uint32_t searchBytes) {
        const std::vector<uint8_t> schema = Schema(type);
        return [&, schema, searchBytes] {
            VORN::CmsSearchContext* c = tr.PushSearchContext({}, schema.data(), nullptr, 0);
            int64_t s = 0;
            for (size_t i = 0; i + 1 < keys.size(); ++i) {
                c->key = {searchBytes ? searchBytes : uint32_t(keys[i].size()), keys[i].data()};
                s += c->routines->Compare(&tr, c, {uint32_t(keys[i + 1].size()), keys[i + 1].data()});
            }
            tr.PopSearchContext();
            sink = sink + s;
        };
    };
    auto library = [&](size_t skip, const std::vector<Key>& keys) {
        return [&, skip] {
            int64_t s = 0;
            for (size_t i = 0; i + 1 < keys.size(); ++i) {
                const Key &a = keys[i], &b = keys[i + 1];
                s += VORN::CompareNamesUpcase(reinterpret_cast<const uint16_t*>(a.data() + skip),
                                              uint32_t(a.size() - skip) / 2,
                                              reinterpret_cast<const uint16_t*>(b.data() + skip),
                                              uint32_t(b.size() - skip) / 2, nullptr) < 0;
            }
            sink = sink + s;
        };
    };
    const bench::Pair names5 = bench::Time2(routine(5, names, 0), library(0, names), 5);
    bench::RowTimes("refs compare names (type 5)", names5.ours, names5.ref, "CompareNamesUpcase", 0.5);
    const bench::Pair entries9 = bench::Time2(routine(9, entries, 0), library(4, entries), 5);
    bench::RowTimes("refs compare entry keys (type 9)", entries9.ours, entries9.ref, "CompareNamesUpcase", 0.5);
    const bench::Pair ranges3 = bench::Time2(routine(3, ranges, 8), [&] {
        int64_t s = 0;
        for (size_t i = 0; i + 1 < ranges.size(); ++i)
            s += api::GetLe64(ranges[i].data()) < api::GetLe64(ranges[i + 1].data());
        sink = sink + s;
    }, 5);
    bench::RowTimes("refs compare ranges (type 3)", ranges3.ours, ranges3.ref, "plain u64 start", 0.2);
    return 0;
}
