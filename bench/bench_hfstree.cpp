// HFS+ catalog B-tree: 1M catalog-style records inserted in ascending and in
// random order into a tree file held in memory, flushed at the end. Reports
// records/s, nodes written and node-cache hits; the reference is std::map
// holding the same keys and records, timed in the same run (best of three
// turns each). The tree file is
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
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"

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

// Best of three turns, ours and the reference taken alternately: on a
// shared machine one turn of either can lose half its speed to others.
void Run(const char* title, const std::vector<Item>& items) {
    double ours = 1e30, refTime = 1e30;
    uint64_t hits = 0, writes = 0;
    for (int turn = 0; turn < 3; turn++) {
        double t;
        if (!Ours(title, items, &t, &hits, &writes)) return;
        ours = std::min(ours, t);
        refTime = std::min(refTime, Reference(items));
    }
    std::printf("%s: nodes written %llu, cache hits %llu\n", title, (unsigned long long)writes,
                (unsigned long long)hits);
    bench::Row(title, bench::Figure(items.size() / ours, "records/s", 0),
               bench::Figure(items.size() / refTime, "records/s", 0) + " std::map", refTime / ours);
}

} // namespace

int main() {
    constexpr size_t kRecords = 1000000;
    auto items = Items(kRecords);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.parent != b.parent ? a.parent < b.parent : a.name < b.name;
    });
    Run("hfs+ catalog ascending", items);
    std::shuffle(items.begin(), items.end(), std::mt19937(7));
    Run("hfs+ catalog random", items);
    return 0;
}
