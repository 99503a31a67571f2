// HFS+ catalog B-tree: 1M catalog-style records inserted in ascending and in
// random order into a tree file held in memory, flushed every 65536 inserts
// and at the end. Reports records/s, nodes written and node-cache hits.
// The reference that sets the target is SQLite's clustered (WITHOUT ROWID)
// B-tree doing the same job: the same keys and 248-byte records in 8 KiB
// pages of a file, its changed pages written at a commit every 65536
// inserts (no journal, no sync: ours has neither here). std::map, which
// keeps the order but writes no pages, is shown for scale with a floor a
// little under today's ratio (about 0.5), so that a slowdown is marked.
// Best of three turns each, taken alternately. The tree file is
// held in fixed 1 MiB chunks: a vector grown by reallocation would copy the
// whole file at each growth, work no volume does and the reference does not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "bench_files.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"
#if BC_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

class RamHost : public VORN::IHfsTreeHost {
public:
    RamHost() {
        std::memset(&vh, 0, sizeof(vh));
        std::memset(&fork, 0, sizeof(fork));
        vh.signature = VORN::HFS_SIG_PLUS;
        vh.version = 4;
        vh.blockSize = 4096;
        vh.totalBlocks = 1u << 24; // 64 GiB
    }
    api::ILog* GetTreeLog() override { return nullptr; }
    const VORN::HfsVolumeHeader* GetTreeVolumeHeader() override { return &vh; }
    const VORN::HfsForkData* GetTreeFork(uint32_t) override { return &fork; }
    api::status_t TreeForkIo(uint32_t, VORN::CRunList*, bool write, uint64_t off, void* buf, uint32_t len,
                             uint32_t* done) override {
        auto* p = static_cast<uint8_t*>(buf);
        for (uint64_t at = off, end = off + len; at < end;) {
            const uint64_t n = std::min(end - at, kChunk - at % kChunk);
            uint8_t* c = chunks[at / kChunk].get() + at % kChunk;
            if (write) std::memcpy(c, p, n);
            else std::memcpy(p, c, n);
            p += n;
            at += n;
        }
        *done = len;
        return api::OK;
    }
    api::status_t TreeFillFork(uint32_t, VORN::CRunList*, uint64_t off, uint64_t len) override {
        for (uint64_t at = off, end = off + len; at < end;) {
            const uint64_t n = std::min(end - at, kChunk - at % kChunk);
            std::memset(chunks[at / kChunk].get() + at % kChunk, 0, n);
            at += n;
        }
        return api::OK;
    }
    // The tree file lies in fixed chunks, as on a volume whose blocks stay
    // where they are when the file grows: growing never moves what is written.
    // New chunks are not cleared, as a volume's new blocks are not: the tree
    // zero-fills its new nodes through TreeFillFork or writes them whole.
    api::status_t TreeResizeFork(uint32_t, VORN::CRunList*, uint64_t size, uint32_t) override {
        const uint64_t count = (size + kChunk - 1) / kChunk;
        while (chunks.size() < count) chunks.emplace_back(new uint8_t[kChunk]);
        chunks.resize(count);
        fork.totalBlocks = uint32_t(size / vh.blockSize);
        fork.logicalSize = size;
        return api::OK;
    }
    uint64_t GetTreeFreeBlocks() override { return vh.totalBlocks; }
    bool SuspendTreeJournal() override { return false; }
    void ResumeTreeJournal(bool) override {}

    VORN::HfsVolumeHeader vh;
    VORN::HfsForkData fork;
    static constexpr uint64_t kChunk = 1 << 20;
    std::vector<std::unique_ptr<uint8_t[]>> chunks;
};

struct Item {
    uint32_t parent;
    std::u16string name;
};

// Directory-like names: 1000 files per folder, "IMG_0001.JPG" and the like.
std::vector<Item> Items(size_t n) {
    std::vector<Item> v;
    v.reserve(n);
    for (size_t i = 0; i < n; i++) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "IMG_%06zu.JPG", i % 1000 * 997 % 1000 + i / 1000 * 1000);
        v.push_back({uint32_t(16 + i / 1000), std::u16string(buf, buf + std::strlen(buf))});
    }
    return v;
}

VORN::HfsCatalogKey KeyOf(const Item& it) {
    VORN::HfsCatalogKey k{};
    k.parentID = it.parent;
    k.nameLength = uint16_t(it.name.size());
    std::memcpy(k.name, it.name.data(), it.name.size() * 2);
    k.keyLength = uint16_t(6 + 2 * it.name.size());
    return k;
}

// One pass of ours: every record inserted, a flush every 65536 and at the
// end; false on a failure (printed). Seconds and the cache figures out.
bool Ours(const char* title, const std::vector<Item>& items, double* seconds, uint64_t* hits, uint64_t* writes) {
    core::TMemMgr mm(nullptr, 0);
    RamHost host;
    VORN::HfsCatalogFile rec{};
    rec.recordType = VORN::HFS_REC_FILE;
    const auto t0 = std::chrono::steady_clock::now();
    {
        VORN::CTreeHfs tree(&mm, &host, VORN::HFS_ID_CATALOG);
        if (tree.Create(13, VORN::HFS_KEY_CASE_FOLDING, 0)) {
            std::printf("%s: create failed\n", title);
            return false;
        }
        for (size_t i = 0; i < items.size(); i++) {
            const auto k = KeyOf(items[i]);
            rec.fileID = uint32_t(i + 16);
            if (tree.InsertRecord(&k, k.parentID, &rec, sizeof(rec))) {
                std::printf("%s: insert %zu failed\n", title, i);
                return false;
            }
            if (i % 65536 == 65535 && tree.Flush()) return false;
        }
        if (tree.Flush()) return false;
        *hits = tree.stats().hits;
        *writes = tree.stats().writes;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
}

double Reference(const std::vector<Item>& items) {
    VORN::HfsCatalogFile rec{};
    rec.recordType = VORN::HFS_REC_FILE;
    const auto r0 = std::chrono::steady_clock::now();
    {
        std::map<std::pair<uint32_t, std::u16string>, VORN::HfsCatalogFile> ref;
        for (size_t i = 0; i < items.size(); i++) {
            rec.fileID = uint32_t(i + 16);
            ref.emplace(std::make_pair(items[i].parent, items[i].name), rec);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
}

#if BC_HAVE_SQLITE3
// SQLite's B-tree on the same records; a negative time when it failed.
double Sqlite(const std::vector<Item>& items, const std::string& file) {
    std::remove(file.c_str());
    sqlite3* db = nullptr;
    sqlite3_stmt* put = nullptr;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                           "PRAGMA cache_size=-1048576; PRAGMA locking_mode=EXCLUSIVE;"
                           "CREATE TABLE catalog(parent INTEGER, name BLOB, record BLOB,"
                           " PRIMARY KEY(parent, name)) WITHOUT ROWID;",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO catalog VALUES(?, ?, ?)", -1, &put, nullptr) == SQLITE_OK;
    VORN::HfsCatalogFile rec{};
    rec.recordType = VORN::HFS_REC_FILE;
    uint8_t name[2 * VORN::HFS_CATALOG_NAME_MAX];
    const auto t0 = std::chrono::steady_clock::now();
    ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < items.size(); i++) {
        // Names in disk order, as the catalog stores them.
        const std::u16string& n = items[i].name;
        for (size_t u = 0; u < n.size(); u++) api::PutBe16(name + 2 * u, uint16_t(n[u]));
        rec.fileID = uint32_t(i + 16);
        ok = sqlite3_bind_int64(put, 1, items[i].parent) == SQLITE_OK &&
             sqlite3_bind_blob(put, 2, name, int(2 * n.size()), SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_blob(put, 3, &rec, sizeof(rec), SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_step(put) == SQLITE_DONE && sqlite3_reset(put) == SQLITE_OK;
        if (ok && i % 65536 == 65535)
            ok = sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(put);
    sqlite3_close(db);
    std::remove(file.c_str());
    return ok ? seconds : -1;
}
#endif

// Least ratio to std::map before the scale row is marked.
constexpr double kMapFloor = 0.45;

// Best of three turns, ours and the references taken alternately: on a
// shared machine one turn of either can lose half its speed to others.
void Run(const char* title, const std::vector<Item>& items, const std::string& sqliteFile) {
    double ours = 1e30, mapTime = 1e30, sqliteTime = 1e30;
    uint64_t hits = 0, writes = 0;
    bool sqliteOk = BC_HAVE_SQLITE3;
    (void)sqliteFile;
    for (int turn = 0; turn < 3; turn++) {
        double t;
        if (!Ours(title, items, &t, &hits, &writes)) return;
        ours = std::min(ours, t);
        mapTime = std::min(mapTime, Reference(items));
#if BC_HAVE_SQLITE3
        const double s = sqliteOk ? Sqlite(items, sqliteFile) : -1;
        if (s < 0) sqliteOk = false;
        else sqliteTime = std::min(sqliteTime, s);
#endif
    }
    std::printf("%s: nodes written %llu, cache hits %llu\n", title, (unsigned long long)writes,
                (unsigned long long)hits);
    const std::string oursFigure = bench::Figure(items.size() / ours, "records/s", 0);
    if (sqliteOk)
        bench::Row(title, oursFigure, bench::Figure(items.size() / sqliteTime, "records/s", 0) + " SQLite",
                   sqliteTime / ours);
    else
        bench::NoReference(title, oursFigure, "SQLite (libsqlite3-dev) missing or failed");
    bench::Row(std::string(title) + ", scale", oursFigure,
               bench::Figure(items.size() / mapTime, "records/s", 0) + " std::map", mapTime / ours, kMapFloor);
}

} // namespace

int main() {
    constexpr size_t kRecords = 1000000;
    bench::ScratchDir dir("bench_hfstree");
    const std::string sqliteFile = dir / "catalog.sqlite";
    auto items = Items(kRecords);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.parent != b.parent ? a.parent < b.parent : a.name < b.name;
    });
    Run("hfs+ catalog ascending", items, sqliteFile);
    std::shuffle(items.begin(), items.end(), std::mt19937(7));
    Run("hfs+ catalog random", items, sqliteFile);
    return 0;
}
