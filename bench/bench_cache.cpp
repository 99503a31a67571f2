// Block cache against direct I/O on the same file: sequential 64 KiB reads,
// repeated random 64 KiB reads of a working set that fits the cache, and
// sequential 64 KiB writes with write-back (the final flush included).
// "Direct" is pread/pwrite with O_DIRECT, so neither side is served by the
// system's page cache; where O_DIRECT is refused both sides use plain I/O.
// The cache runs in its steady state: before each timed run it has filled all
// its blocks from the file's second half, so the run reuses blocks instead of
// touching fresh memory. Prints each throughput and the ratio cached / direct.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "bench_util.h"
#include "api/interface.h"
#include "api/rwblock.h"
#include "cachemgm/cachemanager.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/thread.h"

namespace {

constexpr uint64_t kChunk = 64 * 1024;
constexpr uint64_t kSpan = 256ull << 20;     // the timed runs use [0, kSpan)
constexpr uint64_t kFileSize = 2 * kSpan;      // [kSpan, 2 * kSpan) fills the cache first
constexpr uint64_t kWorkingSet = 64ull << 20;
constexpr uint64_t kRandomReads = 8 * (kWorkingSet / kChunk);
constexpr uint64_t kAlign = 4096;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void* AlignedBuffer(uint64_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, kAlign, size) != 0) return nullptr;
    std::memset(p, 0x5A, size);
    return p;
}

bool FullPread(int fd, void* buf, uint64_t len, uint64_t off) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
        const ssize_t r = pread(fd, p, len, off_t(off));
        if (r <= 0) return false;
        p += r;
        off += uint64_t(r);
        len -= uint64_t(r);
    }
    return true;
}

bool FullPwrite(int fd, const void* buf, uint64_t len, uint64_t off) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len) {
        const ssize_t w = pwrite(fd, p, len, off_t(off));
        if (w <= 0) return false;
        p += w;
        off += uint64_t(w);
        len -= uint64_t(w);
    }
    return true;
}

// The medium under the cache: the same file, the same kind of I/O as the
// direct side; buffers that do not meet O_DIRECT's alignment (the cache's own
// blocks) go through an aligned bounce buffer. The cache serialises a
// device's medium I/O.
class FileMedium final : public api::IDeviceRWBlock {
public:
    FileMedium(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    ~FileMedium() { free(m_bounce); }
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (Aligned(buffer, length)) return FullPread(m_fd, buffer, length, *offset) ? api::OK : api::ERR_READ;
        if (!Bounce(length) || !FullPread(m_fd, m_bounce, Round(length), *offset)) return api::ERR_READ;
        std::memcpy(buffer, m_bounce, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (Aligned(buffer, length)) return FullPwrite(m_fd, buffer, length, *offset) ? api::OK : api::ERR_WRITE;
        if (!Bounce(length)) return api::ERR_WRITE;
        std::memcpy(m_bounce, buffer, length);
        return FullPwrite(m_fd, m_bounce, length, *offset) ? api::OK : api::ERR_WRITE;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* out, uint64_t outSize, uint64_t*) override {
        if (code != api::RWIOCTL_IS_CACHED) return api::ERR_NOTSUPPORTED;
        if (!out || !outSize) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(out) = 0;
        return api::OK;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    static bool Aligned(const void* p, uint64_t n) { return (uintptr_t(p) | n) % kAlign == 0; }
    static uint64_t Round(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
    bool Bounce(uint64_t length) {
        if (Round(length) <= m_bounceSize) return true;
        free(m_bounce);
        m_bounceSize = Round(length);
        m_bounce = AlignedBuffer(m_bounceSize);
        return m_bounce != nullptr;
    }
    int m_fd;
    uint64_t m_size;
    void* m_bounce = nullptr;
    uint64_t m_bounceSize = 0;
};

// A job's services and one cached device over the file.
struct Cached {
    explicit Cached(int fd) : medium(fd, kFileSize), log("bench", api::LOG_E) {
        reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
        // The helper's configuration: 64 KiB blocks, 4096 data blocks.
        if (cachemgm::CreateCacheManager(reg, 0x10000, 4096, 0, &cache) == api::OK)
            (void)cache->CreateCachedDeviceRWBlock(&medium, &dev);
    }
    // Fills every block of the cache from the file's second half.
    bool Fill() {
        std::vector<uint8_t> b(kChunk);
        for (uint64_t off = kSpan; off < kFileSize; off += kChunk)
            if (dev->ReadBytes(&off, b.data(), kChunk, 0) != api::OK) return false;
        return true;
    }
    ~Cached() {
        if (dev) dev->Release();
        if (cache) cache->Release();
        reg->Destroy();
    }
    FileMedium medium;
    core::TMemMgr mm{nullptr, 0};
    core::TLog log;
    core::SysThread threads{&mm, &log};
    api::UInterface* reg = nullptr;
    cachemgm::ICacheManager* cache = nullptr;
    api::IDeviceRWBlock* dev = nullptr;
};

std::vector<uint64_t> RandomOffsets() {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> offs(kRandomReads);
    for (auto& o : offs) o = (rng() % (kWorkingSet / kChunk)) * kChunk;
    return offs;
}

void Report(const char* what, double directSec, double cachedSec, uint64_t bytes, double target) {
    const double mb = double(bytes) / (1 << 20);
    bench::Row(std::string("block cache: ") + what, bench::Figure(mb / cachedSec, "MiB/s"),
               bench::Figure(mb / directSec, "MiB/s") + " direct", directSec / cachedSec, target);
}

} // namespace

int main() {
    const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string path = std::string(tmp) + "/bench_cache.XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int made = mkstemp(name.data());
    if (made < 0) {
        std::perror("mkstemp");
        return 1;
    }
    close(made);
    path = name.data();

    bool direct = true;
    int fd = open(path.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0) {
        direct = false;
        fd = open(path.c_str(), O_RDWR);
    }
    if (fd < 0) {
        std::perror("open");
        unlink(path.c_str());
        return 1;
    }
    std::printf("file %s, %llu MiB, %s I/O, 64 KiB requests, 4096 cache blocks of 64 KiB\n", path.c_str(),
                static_cast<unsigned long long>(kFileSize >> 20), direct ? "O_DIRECT" : "buffered");

    void* buf = AlignedBuffer(kChunk);
    int rc = 0;
    // The file's blocks exist before anything is timed.
    for (uint64_t off = 0; off < kFileSize; off += kChunk) {
        if (!FullPwrite(fd, buf, kChunk, off)) {
            std::perror("prepare");
            rc = 1;
            break;
        }
    }
    (void)fsync(fd);

    if (rc == 0) {
        // Sequential reads.
        auto t0 = Clock::now();
        for (uint64_t off = 0; off < kSpan && rc == 0; off += kChunk) rc = FullPread(fd, buf, kChunk, off) ? 0 : 1;
        auto t1 = Clock::now();
        double cachedSec = 0;
        {
            Cached c(fd);
            if (!c.dev || !c.Fill()) rc = 1;
            auto c0 = Clock::now();
            for (uint64_t off = 0; off < kSpan && rc == 0; off += kChunk)
                rc = c.dev->ReadBytes(&off, buf, kChunk, 0) == api::OK ? 0 : 1;
            cachedSec = Seconds(c0, Clock::now());
        }
        if (rc == 0) Report("sequential read", Seconds(t0, t1), cachedSec, kSpan, 0.9);
    }

    if (rc == 0) {
        // Repeated random reads of a working set that fits the cache.
        const auto offs = RandomOffsets();
        auto t0 = Clock::now();
        for (uint64_t off : offs)
            if (!FullPread(fd, buf, kChunk, off)) rc = 1;
        auto t1 = Clock::now();
        double cachedSec = 0;
        {
            Cached c(fd);
            if (!c.dev || !c.Fill()) rc = 1;
            auto c0 = Clock::now();
            for (uint64_t off : offs)
                if (rc == 0 && c.dev->ReadBytes(&off, buf, kChunk, 0) != api::OK) rc = 1;
            cachedSec = Seconds(c0, Clock::now());
        }
        if (rc == 0) Report("random read, working set in cache", Seconds(t0, t1), cachedSec, kRandomReads * kChunk, 5);
    }

    if (rc == 0) {
        // Sequential writes; the cached side ends with a flush.
        auto t0 = Clock::now();
        for (uint64_t off = 0; off < kSpan && rc == 0; off += kChunk) rc = FullPwrite(fd, buf, kChunk, off) ? 0 : 1;
        auto t1 = Clock::now();
        double cachedSec = 0;
        {
            Cached c(fd);
            if (!c.dev || !c.Fill()) rc = 1;
            auto c0 = Clock::now();
            for (uint64_t off = 0; off < kSpan && rc == 0; off += kChunk)
                rc = c.dev->WriteBytes(&off, buf, kChunk, 0) == api::OK ? 0 : 1;
            if (rc == 0 && c.dev->Flush() != api::OK) rc = 1;
            cachedSec = Seconds(c0, Clock::now());
        }
        if (rc == 0) Report("sequential write, write-back", Seconds(t0, t1), cachedSec, kSpan, 0.9);
    }

    if (rc != 0) std::fprintf(stderr, "bench_cache: an I/O failed\n");
    free(buf);
    close(fd);
    unlink(path.c_str());
    return rc;
}
