// The ReFS v1 B+ table on the test page store against std::map: a million
// u64-keyed rows (BC_BENCH_REFS1_ROWS) inserted in random order, looked up
// and deleted (with the deferred merges), each phase in rows per second.
// Transactions commit every 4096 operations, as a volume's would.
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>
#include "api/byteorder.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/refs1btable.h"
#include "refs1storetable.h"

namespace {

using namespace VORN;

// Best time in seconds for each phase, starting at 1e30 so that the first measured run replaces it
// through std::min. One object for the table and one for the map pass through all three
// repetitions in main, which then turns the minima into rates.
struct Phases {
    double insert = 1e30, lookup = 1e30, erase = 1e30;
};

// Each call builds a new table and runs the three phases over the same keys. The lambdas share ok,
// so the first failure ends the current loop and turns the later phases into no-ops; their short
// times still reach best, so a false result must discard the figures.
bool RunOurs(const std::vector<uint64_t>& keys, Phases* best) {
    core::TMemMgr mm(nullptr, 0);
    CmsSchemaDesc1 schema = kRefs1FileSchemas[4];
    RefsFixUpSchema1(&schema, 0x150);
    refs1store::StoreTable st(&mm, schema);
    CmsTrCtx1& ctx = *st.ctx;
    CmsBPlusTable1* t = st.table;
    bool ok = st.Open(false) == api::OK;
    uint8_t key[8], value[8];
    // The operations capture key and value by reference and see the row written just before each
    // call. Commits fall after i = 4095, 8191 and so on; with 1,000,000 rows the last commit
    // covers the remaining 576.
    auto each = [&](auto&& op) {
        for (size_t i = 0; ok && i < keys.size(); ++i) {
            api::PutLe64(key, keys[i]);
            api::PutLe64(value, ~keys[i]);
            ok = op() == api::OK;
            if ((i & 4095) == 4095) ok = ok && ctx.Commit(false) == api::OK;
        }
        ok = ok && ctx.Commit(false) == api::OK;
    };
    const double insert =
        bench::Seconds([&] { each([&] { return t->Insert(&ctx, {8, key, 8, value}, 50, 0, nullptr, nullptr); }); });
    CmsRowBuffer out(&mm);
    const double lookup = bench::Seconds([&] { each([&] { return t->Find(&ctx, {8, key}, &out, 0, nullptr); }); });
    const double erase = bench::Seconds([&] {
        each([&] { return t->Delete(&ctx, {8, key}, 0); });
        ok = ok && t->RebalancePass(&ctx) == api::OK && ctx.Commit(false) == api::OK;
    });
    ok = ok && t->rowCount == 0;
    best->insert = std::min(best->insert, insert);
    best->lookup = std::min(best->lookup, lookup);
    best->erase = std::min(best->erase, erase);
    return ok;
}

void RunMap(const std::vector<uint64_t>& keys, Phases* best) {
    std::map<uint64_t, uint64_t> m;
    // The volatile write keeps the lookup sum in use, so the compiler cannot drop the loop.
    volatile uint64_t sink = 0;
    const double insert = bench::Seconds([&] {
        for (uint64_t k : keys) m.emplace(k, ~k);
    });
    const double lookup = bench::Seconds([&] {
        uint64_t s = 0;
        for (uint64_t k : keys) s += m.find(k)->second;
        sink = sink + s;
    });
    const double erase = bench::Seconds([&] {
        for (uint64_t k : keys) m.erase(k);
    });
    best->insert = std::min(best->insert, insert);
    best->lookup = std::min(best->lookup, lookup);
    best->erase = std::min(best->erase, erase);
}

} // namespace

int main() {
    const size_t n = bench::EnvCount("BC_BENCH_REFS1_ROWS", 1000000);
    std::vector<uint64_t> keys(n);
    // The keys are the distinct values 1 to n, so each insert adds a row and each map lookup may
    // dereference its result unchecked. The fixed seed repeats the same order on every run.
    std::iota(keys.begin(), keys.end(), uint64_t{1});
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    Phases ours, map;
    for (int rep = 0; rep < 3; ++rep) {
        if (!bench::Check("bench_refs1_btree", RunOurs(keys, &ours), "the B+ table run")) return 1;
        RunMap(keys, &map);
    }
    auto row = [&](const char* name, double o, double r) {
        bench::Row(name, bench::Figure(double(n) / o / 1e6, "M rows/s", 2),
                   bench::Figure(double(n) / r / 1e6, "M rows/s", 2) + " std::map", r / o, 0.2);
    };
    row("refs1 B+ table insert", ours.insert, map.insert);
    row("refs1 B+ table lookup", ours.lookup, map.lookup);
    row("refs1 B+ table delete", ours.erase, map.erase);
    return 0;
}
