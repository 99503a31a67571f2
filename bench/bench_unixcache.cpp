// The unix-family metadata block cache: 1M block look-ups (get, touch,
// release) on a hot set that fits the cache and on a cold set four times
// larger than its LRU limit, over an in-memory device. The reference is a
// plain std::map cache with a std::list LRU of the same limit over the same
// device (the same with std::unordered_map is printed too). Prints look-ups
// per second, device reads per look-up and the ratio ours / reference.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>
#include "bench_util.h"
#include "api/rwblock.h"
#include "core/memmgr.h"
#include "fslib/unixsuperblock.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 65536; // a 256 MiB volume
constexpr uint64_t kLookups = 1000000;

class MemDevice final : public api::IDeviceRWBlock {
public:
    std::vector<uint8_t> data = std::vector<uint8_t>(kBlocks * kBs, 0x11);
    uint64_t reads = 0;
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return data.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t) override {
        ++reads;
        std::memcpy(buf, data.data() + *off, len);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t) override {
        std::memcpy(data.data() + *off, buf, len);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
};

class BenchSuperBlock final : public VORN::CUnixSuperBlock {
public:
    BenchSuperBlock(api::IMemoryManager* mm, api::IDeviceRWBlock* dev) : CUnixSuperBlock(mm, nullptr) {
        m_device = dev;
        m_blockSize = kBs;
    }
    api::status_t Init(api::IDeviceRWBlock*, api::IStringManager*, api::ITime*, uint64_t) override { return api::OK; }
    void* GetRawSuperBlock() override { return nullptr; }
    uint64_t GetFreeBlocks() override { return 0; }
    uint64_t GetTotalBlocks() override { return kBlocks; }
    uint64_t GetTotalInodes() override { return 0; }
    uint64_t GetFreeInodes() override { return 0; }
    api::status_t AllocateInodeId(uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetInode(uint64_t, bool, VORN::CUnixInode**) override { return api::ERR_NOTSUPPORTED; }
    api::status_t DeleteInode(VORN::CUnixInode*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadVolumeBitmap(uint64_t, void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t AllocateBlocks(uint64_t, uint64_t, uint64_t*, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t FreeBlocks(uint64_t, uint64_t, bool) override { return api::ERR_NOTSUPPORTED; }
};

// The references: block number -> buffer, LRU of unreferenced blocks. Map is
// std::map or std::unordered_map. The block cache must keep its blocks in
// block order - eviction writes a dirty block back with its dirty neighbours
// on disk in one device write, and the cache array is read by index - which a
// hash map cannot give; the ordered map is the fair peer, the hash map is
// printed for comparison.
template <template <class...> class Map>
class MapCache {
public:
    explicit MapCache(MemDevice* dev) : m_dev(dev) {}
    uint8_t* Get(uint64_t n) {
        auto it = m_map.find(n);
        if (it != m_map.end()) {
            m_lru.splice(m_lru.begin(), m_lru, it->second.pos);
            return it->second.data.data();
        }
        if (m_map.size() >= VORN::UNIX_LRU_LIMIT - 1) {
            m_map.erase(m_lru.back());
            m_lru.pop_back();
        }
        m_lru.push_front(n);
        Entry& e = m_map[n];
        e.data.resize(kBs);
        e.pos = m_lru.begin();
        const uint64_t off = n * kBs;
        (void)m_dev->ReadBytes(&off, e.data.data(), kBs, 0);
        return e.data.data();
    }

private:
    struct Entry {
        std::vector<uint8_t> data;
        std::list<uint64_t>::iterator pos;
    };
    MemDevice* m_dev;
    Map<uint64_t, Entry> m_map;
    std::list<uint64_t> m_lru;
};

std::vector<uint64_t> Pattern(uint64_t setSize, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> p(kLookups);
    for (uint64_t& n : p) n = 100 + rng() % setSize;
    return p;
}

using Clock = std::chrono::steady_clock;

struct Result {
    double seconds;
    uint64_t reads;
    uint64_t sum;
};

Result RunOurs(const std::vector<uint64_t>& pattern) {
    core::TMemMgr mm(nullptr, 0);
    MemDevice dev;
    auto* sb = VORN::CUnixSuperBlock::New<BenchSuperBlock>(&mm, &dev);
    uint64_t sum = 0;
    const auto t0 = Clock::now();
    for (uint64_t n : pattern) {
        VORN::CUnixBlock* b = nullptr;
        if (sb->GetBlock(n, &b) != api::OK) return {0, 0, 0};
        sum += b->Data()[n % kBs];
        (void)b->Release();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    sb->Destroy();
    return {s, dev.reads, sum};
}

template <template <class...> class Map>
Result RunReference(const std::vector<uint64_t>& pattern) {
    MemDevice dev;
    MapCache<Map> cache(&dev);
    uint64_t sum = 0;
    const auto t0 = Clock::now();
    for (uint64_t n : pattern) sum += cache.Get(n)[n % kBs];
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return {s, dev.reads, sum};
}

void Report(const char* name, const std::vector<uint64_t>& pattern) {
    Result ours{1e30, 0, 0}, ref{1e30, 0, 0}, hash{1e30, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const Result o = RunOurs(pattern);
        const Result r = RunReference<std::map>(pattern);
        const Result h = RunReference<std::unordered_map>(pattern);
        if (o.seconds < ours.seconds) ours = o;
        if (r.seconds < ref.seconds) ref = r;
        if (h.seconds < hash.seconds) hash = h;
    }
    if (ours.sum != ref.sum || ours.sum != hash.sum) std::fprintf(stderr, "%s: results differ\n", name);
    std::printf("%s: ours %.4f reads/look-up, reference %.4f; unordered-map LRU %.2f M look-ups/s (ratio %.2f)\n",
                name, double(ours.reads) / kLookups, double(ref.reads) / kLookups, kLookups / hash.seconds / 1e6,
                hash.seconds / ours.seconds);
    bench::Row(std::string("Unix metadata cache, ") + name, bench::Figure(kLookups / ours.seconds / 1e6, "M look-ups/s", 2),
               bench::Figure(kLookups / ref.seconds / 1e6, "M look-ups/s", 2) + " ordered-map LRU",
               ref.seconds / ours.seconds);
}

} // namespace

int main() {
    Report("hot set (4096 blocks)", Pattern(4096, 1));
    Report("cold set (32768 blocks)", Pattern(32768, 2));
    return 0;
}
