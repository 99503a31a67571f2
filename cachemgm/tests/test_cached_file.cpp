#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>
#include "file_env.h"

namespace {

using namespace cachetest;
using cachemgm::FILE_OPEN_CACHED;

constexpr uint32_t kBs = 4096;

cachemgm::CCachedFile* AsCached(api::IFile* f) { return dynamic_cast<cachemgm::CCachedFile*>(f); }

TEST(CachedFile, OpensThroughTheCacheOnlyWhenAsked) {
    FileRig r(kBs, 16);
    ASSERT_TRUE(r.Ok());
    api::IFileIo* again = nullptr;
    EXPECT_EQ(r.env.cache->CreateCachedFileIo(nullptr, &again), api::ERR_INVALIDARG);
    EXPECT_EQ(r.env.cache->CreateCachedFileIo(r.plain, nullptr), api::ERR_INVALIDARG);
    // The manager serves files now.
    FileDevice medium(r.Path("medium"), 64 * 512);
    api::IDeviceRWBlock* dev = nullptr;
    EXPECT_EQ(r.env.cache->CreateCachedDeviceRWBlock(&medium, &dev), api::ERR_CACHE_WRONGKIND);

    api::IFile* f = nullptr;
    EXPECT_EQ(r.Open("a", api::FILE_CREATE_RW | FILE_OPEN_CACHED, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(r.Open("missing", api::FILE_OPEN_RW | FILE_OPEN_CACHED, &f), api::ERR_FILE_FAILED);
    ASSERT_EQ(r.Open("plain", api::FILE_CREATE_RW, &f), api::OK);
    EXPECT_EQ(AsCached(f), nullptr);
    EXPECT_EQ(r.env.cache->GetDeviceCount(), 0);
    EXPECT_EQ(f->Close(), api::OK);
    ASSERT_EQ(r.Open("cached", api::FILE_CREATE_RW | FILE_OPEN_CACHED, &f), api::OK);
    EXPECT_NE(AsCached(f), nullptr);
    EXPECT_EQ(r.env.cache->GetDeviceCount(), 1);
    EXPECT_EQ(f->Close(), api::OK);
    EXPECT_EQ(r.env.cache->GetDeviceCount(), 0);

    // With every device id taken the caller gets the plain file.
    std::vector<std::unique_ptr<StubDevice>> stubs;
    for (int i = 0; i < 255; ++i) {
        stubs.push_back(std::make_unique<StubDevice>(&r.env.mm));
        ASSERT_EQ(stubs.back()->Init(r.env.cache), api::OK);
    }
    ASSERT_EQ(r.Open("cached", api::FILE_OPEN_RW | FILE_OPEN_CACHED, &f), api::OK);
    EXPECT_EQ(AsCached(f), nullptr);
    EXPECT_EQ(f->Close(), api::OK);
    for (auto& s : stubs) EXPECT_EQ(s->Close(), api::OK);
}

TEST(CachedFile, AccessFollowsTheCallersOpenFlags) {
    FileRig r(kBs, 16);
    ASSERT_TRUE(r.Ok());
    const auto start = Pattern(3 * kBs, 5);
    const struct {
        const char* name;
        uint32_t flags;
        api::status_t read, write;
    } cases[] = {
        // Write-only: a partial write still reads the rest of its block.
        {"write_only", api::FILE_OPEN_ALWAYS | api::FILE_ACCESS_WRITE, api::ERR_ACCESSDENIED, api::OK},
        {"read_only", api::FILE_OPEN_RO, api::OK, api::ERR_ACCESSDENIED},
        {"neither", api::FILE_OPEN_ALWAYS, api::ERR_ACCESSDENIED, api::ERR_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.SetHostBytes(c.name, start);
        api::IFile* f = nullptr;
        ASSERT_EQ(r.Open(c.name, c.flags | FILE_OPEN_CACHED, &f), api::OK);
        ASSERT_NE(AsCached(f), nullptr);
        std::vector<uint8_t> buf(16);
        uint64_t done = 7;
        uint64_t off = 100;
        EXPECT_EQ(f->ReadEx(&off, buf.data(), 16, &done, 0), c.read);
        EXPECT_EQ(done, c.read == api::OK ? 16u : 0u);
        EXPECT_EQ(f->WriteEx(&off, "0123456789abcdef", 16, &done, 0), c.write);
        EXPECT_EQ(done, c.write == api::OK ? 16u : 0u);
        // A prefetch is only an announcement, whatever the access.
        EXPECT_EQ(f->Prefetch(&off, kBs, 0), api::OK);
        EXPECT_EQ(f->Close(), api::OK);
        auto expect = start;
        if (c.write == api::OK) std::memcpy(expect.data() + 100, "0123456789abcdef", 16);
        EXPECT_EQ(r.HostBytes(c.name), expect);
    }
}

// Random writes, zeroing, reads and size changes through the cache, checked
// against a shadow copy; the file on the host equals the shadow after closing.
TEST(CachedFile, MatchesAShadowCopyAfterFlushAndClose) {
    FileRig r(kBs, 12);
    ASSERT_TRUE(r.Ok());
    api::IFile* f = nullptr;
    ASSERT_EQ(r.Open("shadow", api::FILE_CREATE_RW | FILE_OPEN_CACHED, &f), api::OK);
    std::vector<uint8_t> shadow;
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buf;
    for (int i = 0; i < 1500; ++i) {
        SCOPED_TRACE(i);
        const uint64_t kind = rng() % 100;
        const uint64_t off = rng() % (40 * kBs);
        const uint64_t len = 1 + rng() % (kind % 10 == 0 ? 20 * kBs : 2 * kBs);
        if (kind < 40) {
            buf.resize(len);
            for (auto& b : buf) b = uint8_t(rng());
            ASSERT_EQ(FileWrite(f, off, buf.data(), len), api::OK);
            if (shadow.size() < off + len) shadow.resize(off + len, 0);
            std::copy(buf.begin(), buf.end(), shadow.begin() + off);
        } else if (kind < 50) {
            ASSERT_EQ(f->Zero(&off, len), api::OK);
            if (shadow.size() < off + len) shadow.resize(off + len, 0);
            std::fill(shadow.begin() + off, shadow.begin() + off + len, 0);
        } else if (kind < 85) {
            if (shadow.empty()) continue;
            const uint64_t o = off % shadow.size();
            const uint64_t l = std::min<uint64_t>(len, shadow.size() - o);
            buf.assign(l, 0xEE);
            ASSERT_EQ(FileRead(f, o, buf.data(), l), api::OK);
            ASSERT_TRUE(std::equal(buf.begin(), buf.end(), shadow.begin() + o)) << "read at " << o;
        } else if (kind < 92) {
            // Mostly shrinking, often to the middle of a block.
            const uint64_t size = rng() % 3 == 0 ? off + len : off / 2;
            ASSERT_EQ(f->SetSize(&size), api::OK);
            shadow.resize(size, 0);
        } else {
            ASSERT_EQ(f->Flush(), api::OK);
        }
        uint64_t size = 0;
        ASSERT_EQ(f->GetSize(&size), api::OK);
        ASSERT_EQ(size, shadow.size());
    }
    ASSERT_EQ(f->Flush(), api::OK);
    EXPECT_EQ(AsCached(f)->GetDirtyBlockCount(), 0u);
    EXPECT_EQ(r.HostBytes("shadow"), shadow) << "after flush";
    ASSERT_EQ(f->Close(), api::OK);
    EXPECT_EQ(r.HostBytes("shadow"), shadow) << "after close";
    EXPECT_EQ(r.env.capture.Count("Stats for DeviceId = 0x0"), 1);
    EXPECT_EQ(r.env.capture.Count("Block operations: added"), 1);
}

TEST(CachedFile, CloseWritesBackDirtyBlocks) {
    // 64 data blocks: the flush thread wakes only above 6 dirty ones, so the
    // three written here stay in the cache until the close.
    FileRig r(kBs, 64);
    ASSERT_TRUE(r.Ok());
    api::IFile* f = nullptr;
    ASSERT_EQ(r.Open("close", api::FILE_CREATE_RW | FILE_OPEN_CACHED, &f), api::OK);
    const auto d = Pattern(2 * kBs + 10, 3);
    ASSERT_EQ(FileWrite(f, 0, d.data(), d.size()), api::OK);
    EXPECT_TRUE(r.HostBytes("close").empty()); // still in the cache
    ASSERT_EQ(f->Close(), api::OK);
    EXPECT_EQ(r.HostBytes("close"), d);
    EXPECT_EQ(r.env.capture.Count("Stats for DeviceId = 0x0"), 1);
    EXPECT_TRUE(r.env.capture.Has("Disk operations: 0x0 bytes read (0 reads), 0x200a bytes written (1 writes)"));
}

// 10 blocks cut to 3.5: blocks 4 to 9 leave the cache, block 3 stays with
// its first half only, and nothing past the new end comes back.
TEST(CachedFile, TruncationDropsTheBlocksPastTheNewEnd) {
    // 32 data blocks: the flush thread wakes above 3 dirty ones, so it may be
    // writing some of the ten back while they are cut and flushed.
    FileRig r(kBs, 32);
    ASSERT_TRUE(r.Ok());
    api::IFile* f = nullptr;
    ASSERT_EQ(r.Open("cut", api::FILE_CREATE_RW | FILE_OPEN_CACHED, &f), api::OK);
    auto* cached = AsCached(f);
    const auto d = Pattern(10 * kBs, 4);
    ASSERT_EQ(FileWrite(f, 0, d.data(), d.size()), api::OK); // dirty, nothing on the host yet
    const uint64_t cut = 3 * kBs + kBs / 2;
    ASSERT_EQ(f->SetSize(&cut), api::OK);
    std::vector<uint8_t> buf(kBs);
    EXPECT_EQ(FileRead(f, 3 * kBs, buf.data(), kBs), api::ERR_INVALIDARG);

    // The dirty block that holds the end does not grow the file again.
    ASSERT_EQ(f->Flush(), api::OK);
    EXPECT_EQ(r.HostBytes("cut"), std::vector<uint8_t>(d.begin(), d.begin() + cut));
    cachemgm::CacheDeviceStats before{}, after{};
    cached->GetStats(&before);
    ASSERT_EQ(FileRead(f, 3 * kBs, buf.data(), kBs / 2), api::OK);
    cached->GetStats(&after);
    EXPECT_EQ(after.diskReads, before.diskReads) << "block 3 stays cached";

    // An empty write far out changes nothing.
    uint64_t size = 0;
    ASSERT_EQ(FileWrite(f, 20 * kBs, d.data(), 0), api::OK);
    ASSERT_EQ(f->GetSize(&size), api::OK);
    EXPECT_EQ(size, cut);

    // Grown again, the cut range reads as zeros.
    const uint64_t full = 10 * kBs;
    ASSERT_EQ(f->SetSize(&full), api::OK);
    std::vector<uint8_t> rest(full - cut, 0xEE);
    ASSERT_EQ(FileRead(f, cut, rest.data(), rest.size()), api::OK);
    EXPECT_EQ(rest, std::vector<uint8_t>(full - cut, 0));
    ASSERT_EQ(f->Close(), api::OK);
    auto expect = std::vector<uint8_t>(d.begin(), d.begin() + cut);
    expect.resize(full, 0);
    EXPECT_EQ(r.HostBytes("cut"), expect);
}

} // namespace
