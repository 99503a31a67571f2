// The deduplication pass over a 1 GiB volume image (BC_BENCH_DEDUP_BYTES
// changes the size). The files are laid out by hand, each in two fragments
// stored in reverse order, so that the pass must sort its reads. With and
// without the worker thread, against two stores:
// - one that only numbers the blocks, so the time is the engine's own,
//   against a plain sequential read of the same bytes;
// - one that hashes every block with SHA-256, as a real store does, against
//   a plain read loop hashing the same blocks with the same hash. This is the
//   fair peer of the worker: its thread is there to overlap the reads with
//   the store's hashing, which a bare read has none of.
#include <openssl/evp.h>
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

// SHA-256 of every block with data, cut to the record's 24 identity bytes.
class HashingStore final : public CountingStore {
public:
    api::status_t PutBlocks(api::DedupBlockRecord* r, uint32_t n, const void* d) override {
        for (uint32_t i = 0; i < n; ++i) {
            if (!api::DedupLength(r[i])) continue;
            unsigned char digest[32];
            unsigned len = 0;
            if (!EVP_Digest(static_cast<const uint8_t*>(d) + uint64_t(i) * BLOCK, BLOCK, digest, &len, EVP_sha256(),
                            nullptr))
                return api::ERR_INVALIDARG;
            std::memcpy(r[i].identity, digest, sizeof r[i].identity);
        }
        blocks += n;
        return api::OK;
    }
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
    for (const int row : {0, 1, 2, 3}) {
        const bool hashing = row >= 2, worker = row % 2 == 0;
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
                CountingStore counting;
                HashingStore hashed;
                st = ite::FBDedupVolume(tree, hashing ? &hashed : &counting, 0, 0, nullptr);
                tree->Release();
            },
            [&] {
                testsupport::FileDisk disk(image);
                std::vector<uint8_t> buf(1 << 20);
                volatile unsigned char sink = 0;
                for (uint64_t at = 0; at < bytes; at += buf.size()) {
                    const uint64_t n = std::min<uint64_t>(buf.size(), bytes - at);
                    if (disk.ReadBytes(&at, buf.data(), n, 0) != api::OK) break;
                    for (uint64_t b = 0; hashing && b + BLOCK <= n; b += BLOCK) {
                        unsigned char digest[32];
                        unsigned len = 0;
                        (void)EVP_Digest(buf.data() + b, BLOCK, digest, &len, EVP_sha256(), nullptr);
                        sink = sink ^ digest[0];
                    }
                }
            },
            3);
        if (st != api::OK) {
            std::printf("bench_dedup: the pass failed 0x%x\n", unsigned(st));
            return 1;
        }
        if (!hashing) bench::Report(worker ? "Dedup pass, worker thread" : "Dedup pass, single thread", bytes, t);
        else
            bench::RowRate(worker ? "Dedup pass, SHA-256 store, worker" : "Dedup pass, SHA-256 store, single", double(bytes),
                           t, "read + SHA-256 loop");
    }
    return 0;
}
