// The deduplication pass over a 1 GiB volume image (BC_BENCH_DEDUP_BYTES
// changes the size) against a plain sequential read of the same bytes. The
// files are laid out by hand, each in two fragments stored in reverse order,
// so that the pass must sort its reads; the store only numbers the blocks,
// so the time is the engine's own. With and without the worker thread.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/dedup.h"
#include "ite/filetree.h"
#include "bench_files.h"
#include "bench_util.h"
#include "../testsupport/rawdisk.h"

namespace {

constexpr uint32_t CS = 4096;
constexpr uint32_t BLOCK = 65536;

class CountingStore : public api::IDedupStore {
public:
    uint32_t GetBlockSize() override { return BLOCK; }
    uint32_t GetMinFileSize(uint64_t) override { return 4096; }
    api::status_t PutBlocks(api::DedupBlockRecord* r, uint32_t n, const void*) override {
        for (uint32_t i = 0; i < n; ++i) {
            ++blocks;
            std::memcpy(r[i].identity, &blocks, sizeof blocks);
        }
        return api::OK;
    }
    api::status_t CalcHash(api::DedupBlockRecord* r, uint32_t n, const void* d) override { return PutBlocks(r, n, d); }
    api::status_t GetBlocks(const api::DedupBlockRecord*, uint32_t, void*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t AddBlocks(const api::DedupBlockRecord*, uint32_t) override { return api::OK; }
    uint64_t blocks = 0;
};

struct File {
    uint32_t first, clusters; // the file's clusters: second half first on the disk
    uint64_t size;
};

} // namespace

int main() {
    const char* env = std::getenv("BC_BENCH_DEDUP_BYTES");
    const uint64_t bytes = env ? std::strtoull(env, nullptr, 0) : (1ull << 30);
    bench::ScratchDir dir("bench_dedup");
    const std::string image = dir / "volume.img";
    const uint64_t clusters = bytes / CS;
    // Files of 64 KiB to 4 MiB back to back; the data is file-like, with some zero blocks.
    std::vector<File> files;
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        const bench::Bytes like = bench::FileLike(1 << 20);
        uint64_t written = 0;
        while (written < bytes) {
            const uint64_t n = std::min<uint64_t>(like.size(), bytes - written);
            out.write(reinterpret_cast<const char*>(like.data()), std::streamsize(n));
            written += n;
        }
        uint32_t at = 16;
        uint32_t k = 0;
        while (true) {
            const uint32_t n = 16u << (k++ % 7); // 64 KiB .. 4 MiB
            if (at + n > clusters) break;
            files.push_back({at, n, uint64_t(n) * CS - (k % 3) * 1000});
            at += n;
        }
    }
    bench::FileServices services;
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    core::SysThread threads(&services.mm, nullptr);
    (void)services.reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)services.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    for (bool worker : {true, false}) {
        (void)services.reg->SetInterface(api::IID_THREAD_FACTORY,
                                         worker ? static_cast<api::IThreadFactory*>(&threads) : nullptr);
        api::status_t st = api::OK;
        const bench::Pair t = bench::Time2(
            [&] {
                testsupport::FileDisk disk(image);
                ite::UFileTree* tree = ite::CreateUFileTree(&services.mm, services.reg);
                (void)tree->Init(&disk, nullptr, false);
                tree->SetGeometry(ite::FS_EXT, 512, CS, clusters, 0);
                (void)tree->CreateRoot(2);
                (void)tree->ResetClusterBitmap();
                uint64_t id = 0x100;
                for (const File& f : files) {
                    const std::string name = "f" + std::to_string(id);
                    ite::UFileTree::ObjectInfo oi{id++, f.size, 1, 2, 3, 0};
                    ite::FileLink* l = nullptr;
                    if (tree->AddObject(oi, api::ENC_UTF8, name.data(), name.size(), tree->GetRootLink(), 0, &l) != api::OK)
                        break;
                    const uint32_t half = f.clusters / 2;
                    const ite::RunEntry runs[2] = {{f.first + half, f.clusters - half}, {f.first, half}};
                    (void)tree->AddRunList(l->info, ite::FATR_DATA_EXT, runs, 2);
                    tree->MarkClustersUsed(f.first, f.clusters);
                }
                tree->SetState(ite::TREE_SCANNED);
                CountingStore store;
                st = ite::FBDedupVolume(tree, &store, 0, 0, nullptr);
                tree->Release();
            },
            [&] {
                testsupport::FileDisk disk(image);
                std::vector<uint8_t> buf(1 << 20);
                for (uint64_t at = 0; at < bytes; at += buf.size()) {
                    const uint64_t n = std::min<uint64_t>(buf.size(), bytes - at);
                    if (disk.ReadBytes(&at, buf.data(), n, 0) != api::OK) break;
                }
            },
            3);
        if (st != api::OK) {
            std::printf("bench_dedup: the pass failed 0x%x\n", unsigned(st));
            return 1;
        }
        bench::Report(worker ? "Dedup pass, worker thread" : "Dedup pass, single thread", bytes, t);
    }
    return 0;
}
