// Commit of the copy-on-write overlay: about 512 MiB saved in scattered runs
// (written in random order, 4 to 64 KiB each) committed to a file through a
// 1 MiB staging buffer, against a plain program writing the same pieces from
// where they lie: each piece in a buffer of its own (allocated in the same
// random order), written in disk order with one gathering pwritev per MiB.
// Both end with fsync. Prints the ratio.
// The reference was once a sequential write from one contiguous array; that
// peer skips the gather every writer of scattered pieces must do (a copy or
// an I/O vector), so it measured the pieces' layout rather than the commit.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include "api/rwblock.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "ite/protectedrwblock.h"

namespace {

constexpr uint64_t kTotal = 512ull << 20;
constexpr uint64_t kStage = 1 << 20;

// A file opened for writing as a block device of 512-byte sectors.
class FileDev : public api::IDeviceRWBlock {
public:
    explicit FileDev(int fd) : m_fd(fd) {}
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return kTotal; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* o, void* b, uint64_t n, uint32_t) override {
        return pread(m_fd, b, n, off_t(*o)) == ssize_t(n) ? api::OK : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t n, uint32_t) override {
        return pwrite(m_fd, b, n, off_t(*o)) == ssize_t(n) ? api::OK : api::ERR_WRITE;
    }
    api::status_t Flush() override { return fsync(m_fd) == 0 ? api::OK : api::ERR_WRITE; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd;
};

} // namespace

int main() {
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bc-bench-overlay.img";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(kTotal)) != 0) {
        std::fprintf(stderr, "bench_overlay_commit: cannot make %s\n", path.c_str());
        return 1;
    }
    FileDev file(fd);
    const bench::Bytes data = bench::FileLike(kTotal);

    // The saved runs: the whole span cut into pieces of 4 to 64 KiB, written
    // through the overlay in random order.
    std::mt19937 rng(7);
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (uint64_t at = 0; at < kTotal;) {
        const uint64_t len = std::min<uint64_t>(kTotal - at, 4096ull * (1 + rng() % 16));
        pieces.emplace_back(at, len);
        at += len;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    core::TMemMgr mm(nullptr, 0);
    ite::CProtectedRWBlock* overlay = nullptr;
    if (ite::CProtectedRWBlock::Create(&mm, nullptr, &file, nullptr, true, &overlay) != api::OK) return 1;
    for (const auto& p : pieces)
        if (overlay->WriteBytes(&p.first, data.data() + p.first, p.second, 0) != api::OK) return 1;

    // The reference's pieces: own buffers, allocated in the write order, then
    // listed in disk order.
    std::vector<std::unique_ptr<uint8_t[]>> own(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        own[i].reset(new uint8_t[pieces[i].second]);
        std::copy_n(data.data() + pieces[i].first, pieces[i].second, own[i].get());
    }
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pieces[a].first < pieces[b].first; });
    auto gathered = [&] {
        std::vector<iovec> iov;
        uint64_t start = 0, bytes = 0;
        auto write = [&] {
            if (iov.empty()) return true;
            const bool done = pwritev(fd, iov.data(), int(iov.size()), off_t(start)) == ssize_t(bytes);
            iov.clear();
            return done;
        };
        for (const size_t i : order) {
            if (bytes + pieces[i].second > kStage) {
                if (!write()) return false;
                bytes = 0;
            }
            if (iov.empty()) start = pieces[i].first;
            iov.push_back({own[i].get(), pieces[i].second});
            bytes += pieces[i].second;
        }
        return write() && file.Flush() == api::OK;
    };

    bool ok = true;
    const bench::Pair t = bench::Time2(
        [&] { ok = ok && overlay->Commit(kStage, false) == api::OK && file.Flush() == api::OK; },
        [&] { ok = ok && gathered(); }, 3);
    overlay->Release();
    close(fd);
    unlink(path.c_str());
    if (!bench::Check("bench_overlay_commit", ok, "a write")) return 1;
    bench::Report("overlay commit / gathered write", kTotal, t);
    return 0;
}
