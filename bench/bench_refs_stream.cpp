// A ReFS v3 data stream on a file-backed volume against pwrite/pread of the
// same byte ranges on the same file, in the same run: a 1 GiB stream
// (BC_BENCH_REFS_STREAM_MIB) written and read sequentially in 1 MiB chunks,
// then in random 64 KiB chunks. The stream's extent table is a B+ table of
// schema 0x120 in memory; its clusters come from a bump allocator in runs of
// 4096 clusters, so the table holds one row per 16 MiB.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "bench_refs_host.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"

namespace {

using namespace VORN;

using Host = benchrefs::SequentialHost;

// Backs a stream with the image file, cluster k lying at byte k * 4096. Allocate gives out cluster
// numbers and ClusterIo turns such numbers into file offsets with no table between them. Released
// clusters are accepted but not given out again, so an instance serves one run and RunOurs builds
// a new one each time.
class FileVolume final : public CmsStreamVolume {
public:
    FileVolume(int fd, uint64_t clusters) : fd(fd) { clusterCount = clusters; }
    api::status_t ClusterIo(CmsTrCtx*, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) override {
        const off_t at = off_t(cluster << 12);
        const size_t n = size_t(count << 12);
        const ssize_t done = write ? ::pwrite(fd, buffer, n, at) : ::pread(fd, buffer, n, at);
        // A short transfer counts as a failure just as -1 does; nothing is retried.
        return done == ssize_t(n) ? api::OK : api::ERR_WRITE;
    }
    api::status_t Allocate(CmsTrCtx*, uint64_t* hint, uint64_t count, uint32_t, uint32_t, RefsRun runs[4],
                           uint32_t* runCount) override {
        *runCount = 0;
        // Each turn takes at most 4096 clusters, so a request for 10000 becomes runs of 4096, 4096
        // and 1808. The runs follow each other directly, and one call covers at most 16384
        // clusters.
        for (uint32_t i = 0; i < 4 && count && next < clusterCount; ++i) {
            const uint64_t n = std::min({count, uint64_t{4096}, clusterCount - next});
            runs[(*runCount)++] = {next, n};
            next += n, count -= n;
        }
        *hint = next;
        // A partly met request still answers OK, so the caller has to add up the runs. Only a call
        // that yields no run reports a full disk.
        return *runCount ? api::OK : REFS_DISK_FULL;
    }
    api::status_t DeferRelease(CmsTrCtx*, const RefsRun&, bool) override { return api::OK; }
    // Leaves the caller's values as they are: cluster numbers are already positions in the file.
    api::status_t Translate(CmsTrCtx*, uint64_t*, uint64_t*, uint32_t) override { return api::OK; }
    api::status_t CommitStep(CmsTrCtx* tr) override { return tr->Commit(); }
    api::status_t EndTransaction(CmsTrCtx* tr) override { return tr->End(); }
    int fd;
    // The lowest cluster not yet given out. It starts at 1, so cluster 0 is never allocated.
    uint64_t next = 1;
};

class Owner final : public CmsStreamOwner {
public:
    api::status_t FlushObjectTable(CmsTrCtx*) override { return api::OK; }
    api::status_t WriteStdInfo(CmsTrCtx*) override { return api::OK; }
};

struct Phases {
    // Best seconds per phase over the repetitions; 1e30 lets the first measured time replace it.
    double seqWrite = 1e30, seqRead = 1e30, randWrite = 1e30, randRead = 1e30;
};

using Io = std::function<bool(bool write, uint64_t at, uint8_t* buffer, uint64_t n)>;

// The four phases through one I/O routine; the random ones in 64 KiB chunks.
bool Phase(const Io& io, uint64_t size, const std::vector<uint64_t>& offsets, Phases* best) {
    std::vector<uint8_t> buffer(1 << 20, 0x5A);
    bool ok = true;
    auto seq = [&](bool write) {
        // Moves whole buffers, so size must be a multiple of 1 MiB, which main ensures by shifting
        // a MiB count.
        for (uint64_t at = 0; ok && at < size; at += buffer.size()) ok = io(write, at, buffer.data(), buffer.size());
    };
    auto rnd = [&](bool write) {
        for (size_t i = 0; ok && i < offsets.size(); ++i) ok = io(write, offsets[i], buffer.data(), 65536);
    };
    // The sequential write has to come first: it fills the range that the other three phases work
    // on. After a failure the remaining phases do nothing and record meaningless short times,
    // which main drops because ok is false.
    best->seqWrite = std::min(best->seqWrite, bench::Seconds([&] { seq(true); }));
    best->seqRead = std::min(best->seqRead, bench::Seconds([&] { seq(false); }));
    best->randWrite = std::min(best->randWrite, bench::Seconds([&] { rnd(true); }));
    best->randRead = std::min(best->randRead, bench::Seconds([&] { rnd(false); }));
    return ok;
}

bool RunOurs(int fd, uint64_t size, const std::vector<uint64_t>& offsets, Phases* best) {
    benchrefs::Volume v;
    if (!v.Init()) return false;
    core::TMemMgr& mm = v.mm;
    CmsVolumeIo& volume = v.io;
    CmsSchemaTable& schemas = *v.schemas;
    CmsNodeCache& cache = *v.cache;
    Host host;
    // At 1 GiB this makes 262160 clusters, 262159 of them usable, so 15 are left over after the
    // data. The image is 64 clusters longer than the data, which keeps even the last cluster
    // inside the file.
    FileVolume data(fd, (size >> 12) + 16);
    Owner owner;
    bool ok = true;
    {
        auto tr = std::make_unique<CmsTrCtx>(&mm, &volume, &cache);
        uint8_t reference[40] = {};
        for (int i = 0; i < 4; ++i) api::PutLe64(reference + 8 * i, 60 + i);
        reference[32 + 3] = REFS_CHECKSUM_INFO_HEADER;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, &cache, &host, reference,
                                                                     uint32_t{sizeof(reference)}, 4u);
        auto* t = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x120), composite, false);
        // Gives up our own reference; from here on the composite is reached only through the
        // table.
        composite->Release();
        const uint64_t identity[2] = {0, 0x700};
        ok = t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}) == api::OK;
        {
            // The stream works on t, so its scope closes before the transaction ends and the table
            // is released.
            CmsStream stream(&mm, t, &data, true, 0);
            const Io io = [&](bool write, uint64_t at, uint8_t* buffer, uint64_t n) {
                uint64_t count = 0;
                const api::status_t st = write ? stream.Write(tr.get(), &owner, at, buffer, n, &count)
                                               : stream.Read(tr.get(), at, buffer, n, &count);
                // Commits after every chunk, reads included, so the measured time holds 1024
                // commits for each sequential pass over 1 GiB.
                return st == api::OK && count == n && tr->Commit() == api::OK;
            };
            ok = ok && Phase(io, size, offsets, best);
        }
        (void)tr->End();
        // Needs the transaction, which therefore lives until the end of this block, past the
        // table's own release.
        t->ReleaseCachedNodes(tr.get());
        t->UnlistAll();
        t->Release();
    }
    return ok;
}

bool RunFile(int fd, uint64_t size, const std::vector<uint64_t>& offsets, Phases* best) {
    // Uses the same offsets and chunk sizes without an extent table or commits. Neither side calls
    // fsync, so both measure I/O through the page cache.
    const Io io = [&](bool write, uint64_t at, uint8_t* buffer, uint64_t n) {
        const ssize_t done = write ? ::pwrite(fd, buffer, n, off_t(at)) : ::pread(fd, buffer, n, off_t(at));
        return done == ssize_t(n);
    };
    return Phase(io, size, offsets, best);
}

} // namespace

int main() {
    const uint64_t size = uint64_t(bench::EnvCount("BC_BENCH_REFS_STREAM_MIB", 1024)) << 20;
    const std::string path = "/tmp/bc-bench-refs-stream-" + std::to_string(::getpid()) + ".img";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!bench::Check("bench_refs_stream", fd >= 0 && ::ftruncate(fd, off_t(size + (64 << 12))) == 0, "the image file"))
        return 1;
    // A quarter of the 64 KiB chunks: 4096 offsets for 1 GiB, or 256 MiB of random I/O. Offsets
    // may repeat, and the fixed seed gives every run the same ones.
    std::vector<uint64_t> offsets(size / 65536 / 4);
    std::mt19937_64 rng(206);
    for (auto& o : offsets) o = (rng() % (size / 65536)) * 65536;
    Phases ours, file;
    bool ok = true;
    // Each repetition runs both sides back to back on the same file; the first failure ends the
    // loop.
    for (int rep = 0; ok && rep < 3; ++rep) ok = RunOurs(fd, size, offsets, &ours) && RunFile(fd, size, offsets, &file);
    ::close(fd);
    ::unlink(path.c_str());
    if (!bench::Check("bench_refs_stream", ok, "the stream and file runs")) return 1;
    const double mb = double(size) / 1e6, rmb = double(offsets.size()) * 65536 / 1e6;
    // The ratio is reference time over our time: 2 s against 1 s gives 0.5, half the speed of the
    // plain calls.
    auto row = [&](const char* name, double bytes, double o, double r) {
        bench::Row(name, bench::Figure(bytes / o, "MB/s", 0), bench::Figure(bytes / r, "MB/s", 0) + " pwrite/pread",
                   r / o, 0.5);
    };
    row("refs stream sequential write", mb, ours.seqWrite, file.seqWrite);
    row("refs stream sequential read", mb, ours.seqRead, file.seqRead);
    row("refs stream random 64K write", rmb, ours.randWrite, file.randWrite);
    row("refs stream random 64K read", rmb, ours.randRead, file.randRead);
    return 0;
}
