// The ReFS v3 B+ table in memory against std::map: a million rows of
// 16-byte keys (BC_BENCH_REFS_ROWS) inserted in random order, looked up and
// deleted, each phase in rows per second; then the same rows inserted in key
// order, walking from the root for each and going on from the position hint
// the last insert left. The transaction commits every 16 operations, as each
// change keeps the nodes it touches for its undo.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <vector>
#include "api/byteorder.h"
#include "bench_refs_host.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace {

using namespace VORN;
using Key = std::pair<uint64_t, uint64_t>;

using Host = benchrefs::SequentialHost;

// Holds the fastest time in seconds of each phase, starting high enough that a first run always
// replaces it. Random-order keys give the figures for all three phases against std::map, while
// ordered keys go through the table twice, without and with the position hint. Every run sets up
// its own volume and table, so only these minima carry over between repetitions.
struct Phases {
    double insert = 1e30, lookup = 1e30, erase = 1e30;
};

// hinted: each insert goes on from the position hint the last one left.
bool RunOurs(const std::vector<Key>& keys, bool hinted, Phases* best) {
    benchrefs::Volume v;
    if (!v.Init()) return false;
    core::TMemMgr& mm = v.mm;
    CmsVolumeIo& volume = v.io;
    CmsSchemaTable& schemas = *v.schemas;
    CmsNodeCache& cache = *v.cache;
    Host host;
    bool ok = true;
    {
        auto tr = std::make_unique<CmsTrCtx>(&mm, &volume, &cache);
        uint8_t reference[40] = {};
        // Writes 60, 61, 62 and 63 as little-endian values at offsets 0, 8, 16 and 24. They lie
        // below 100, where the host starts handing out runs, so no new node gets one of these
        // numbers.
        for (int i = 0; i < 4; ++i) api::PutLe64(reference + 8 * i, 60 + i);
        reference[32 + 3] = REFS_CHECKSUM_INFO_HEADER;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, &cache, &host, reference,
                                                                     uint32_t{sizeof(reference)}, 4u);
        auto* t = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0xE030), composite, false);
        composite->Release();
        const uint64_t identity[2] = {0, 0x700};
        ok = t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}) == api::OK;
        uint8_t key[16], value[8];
        // Loads the shared key and value buffers before each call, as the operations only capture
        // them. A commit follows i = 15, 31 and so on, and the one after the loop takes any
        // remainder. Once ok is false, neither further rows nor commits run.
        auto each = [&](auto&& op) {
            for (size_t i = 0; ok && i < keys.size(); ++i) {
                api::PutLe64(key, keys[i].first);
                api::PutLe64(key + 8, keys[i].second);
                api::PutLe64(value, ~keys[i].second);
                ok = op() == api::OK;
                if ((i & 15) == 15) ok = ok && tr->Commit() == api::OK;
            }
            ok = ok && tr->Commit() == api::OK;
        };
        // The hint lives outside the row loop because each insert needs what the one before it
        // left. The unhinted run passes no position and no flag, so the two runs differ in nothing
        // else.
        CmsPositionHint hint{};
        CmsTablePosition at{};
        at.hint = &hint;
        const uint32_t flags = hinted ? REFS_INSERT_HINT_AFTER : 0;
        const double insert = bench::Seconds([&] {
            each([&] {
                return t->Insert(tr.get(), {16, key, 8, value}, flags, 0, nullptr, nullptr, hinted ? &at : nullptr);
            });
        });
        // A single buffer serves all lookups, and its allocation stays outside the timed part.
        CmsRowBuffer* out = tr->AllocRowBuffer();
        const double lookup =
            bench::Seconds([&] { each([&] { return t->Find(tr.get(), {16, key, 0, nullptr}, out, 0, nullptr); }); });
        tr->FreeRowBuffer(out);
        // The deletes and the merges of the leaves they queued, which the
        // write-back would otherwise do.
        const double erase = bench::Seconds([&] {
            each([&] { return t->Delete(tr.get(), {16, key, 0, nullptr}, 0); });
            ok = ok && t->RebalanceQueued(tr.get()) == api::OK && tr->Commit() == api::OK;
        });
        // Beyond having no rows left, the tree must be back at height 0, so a run whose merges
        // left levels standing is refused.
        ok = ok && t->RowCount() == 0 && t->Height() == 0;
        best->insert = std::min(best->insert, insert);
        best->lookup = std::min(best->lookup, lookup);
        best->erase = std::min(best->erase, erase);
        t->ReleaseCachedNodes(tr.get());
        // Teardown follows an order: the cached nodes are released while the transaction still
        // exists, the transaction is ended and destroyed next, and the table goes last. The volume
        // was declared first in the function and therefore outlives them all.
        t->UnlistAll();
        (void)tr->End();
        tr.reset();
        t->Release();
    }
    return ok;
}

void RunMap(const std::vector<Key>& keys, Phases* best) {
    std::map<Key, uint64_t> m;
    // Storing the sum in a volatile keeps the lookups from being optimized away.
    volatile uint64_t sink = 0;
    const double insert = bench::Seconds([&] {
        for (const Key& k : keys) m.emplace(k, ~k.second);
    });
    const double lookup = bench::Seconds([&] {
        uint64_t s = 0;
        for (const Key& k : keys) s += m.find(k)->second;
        sink = sink + s;
    });
    const double erase = bench::Seconds([&] {
        for (const Key& k : keys) m.erase(k);
    });
    best->insert = std::min(best->insert, insert);
    best->lookup = std::min(best->lookup, lookup);
    best->erase = std::min(best->erase, erase);
}

} // namespace

int main() {
    const size_t n = bench::EnvCount("BC_BENCH_REFS_ROWS", 1000000);
    std::vector<Key> ordered(n);
    // The first half of the key is constant, so the order rests on the second: {0, 0x1000}, {0,
    // 0x1001} and so on. No key repeats, which lets the map lookups skip the test for end().
    for (size_t i = 0; i < n; ++i) ordered[i] = {0, 0x1000 + i};
    // The copy is taken before shuffling because the in-order runs still need the ascending
    // sequence.
    std::vector<Key> keys = ordered;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    Phases ours, map, walked, hinted, mapOrdered;
    for (int rep = 0; rep < 3; ++rep) {
        if (!bench::Check("bench_refs_btree", RunOurs(keys, false, &ours), "the B+ table run")) return 1;
        RunMap(keys, &map);
        if (!bench::Check("bench_refs_btree", RunOurs(ordered, false, &walked), "the in-order run")) return 1;
        if (!bench::Check("bench_refs_btree", RunOurs(ordered, true, &hinted), "the hinted in-order run")) return 1;
        RunMap(ordered, &mapOrdered);
    }
    // The arguments are seconds, so r / o is the ratio of the rates and exceeds 1 when the table
    // is faster.
    auto row = [&](const char* name, double o, double r) {
        bench::Row(name, bench::Figure(double(n) / o / 1e6, "M rows/s", 2),
                   bench::Figure(double(n) / r / 1e6, "M rows/s", 2) + " std::map", r / o, 0.2);
    };
    row("refs B+ table insert", ours.insert, map.insert);
    row("refs B+ table lookup", ours.lookup, map.lookup);
    row("refs B+ table delete", ours.erase, map.erase);
    // The ordered runs also time lookups and deletes, but only their insert times are reported.
    row("refs B+ table insert in order", walked.insert, mapOrdered.insert);
    row("refs B+ table insert in order, hinted", hinted.insert, mapOrdered.insert);
    // Compares the table with itself: 0.6 s walked against 0.4 s hinted would give a ratio of 1.5.
    bench::Row("refs B+ hinted vs walked in order", bench::Figure(double(n) / hinted.insert / 1e6, "M rows/s", 2),
               bench::Figure(double(n) / walked.insert / 1e6, "M rows/s", 2) + " walked", walked.insert / hinted.insert,
               1.2);
    return 0;
}
