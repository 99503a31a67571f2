// HFS+ shrink: a 4 GiB volume, half full with files spread over its first
// three quarters, shrunk by half in place. Reports MB moved per second and
// the ratio to a plain copy of the same number of bytes between the same
// areas of the image file (32 MiB reads and writes), timed in the same run.
// Both start with the image's pages dropped from the system's cache and end
// with the data on the disk, so that the copy does not run on the pages the
// shrink has just read and written. The shrink runs on the product's own
// device over the image (the one the helper opens), mounted afresh after the
// fill: its flushes reach the disk, as they do for a user (the test double
// answered them without flushing, which left the per-file flush of the move
// out of the figure).
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bench_util.h"
#include "bench_files.h"
#include "bench_engine.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/hfs.h"
#include "fslib/hfshrink.h"
#include "fslib/mkhfs.h"
#include "rwmgm/posixrwblock.h"
#include "../testsupport/rawdisk.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kVolume = 4096 * kMiB;
constexpr uint64_t kFile = 64 * kMiB;
constexpr int kFiles = 48; // 3 GiB written, every other file removed: half full

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The image on the disk and none of its pages in the system's cache.
void SettleImage(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd >= 0) {
        (void)::fsync(fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// What was written to the image reaches the disk.
void Durable(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd >= 0) {
        (void)::fdatasync(fd);
        ::close(fd);
    }
}

// Formats, fills and shrinks one image; the seconds of the shrink alone and
// the bytes that lay beyond the new end.
bool ShrinkOnce(const std::string& image, double* seconds, uint64_t* moved) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    if (!testsupport::MakeImage(image, kVolume)) return false;
    {
        testsupport::FileDisk dev(image, 512, true);
        if (VORN::FormatHfs(&mm, &dev, &sm, &clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Shrink", 6, nullptr,
                            nullptr) != api::OK)
            return false;
    }
    testsupport::FileDisk dev(image, 512, true);
    auto* fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, &sm, &clock, nullptr));
    api::IDeviceRWBlock* devs[1] = {&dev};
    bool ok = fs->Init(devs, 1, 0, nullptr) == api::OK;
    std::vector<char> data(kFile);
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 % 251);
    for (int i = 0; i < kFiles && ok; i++) {
        const std::string name = "file" + std::to_string(i);
        VORN::CFile* f = nullptr;
        const uint64_t at = 0;
        uint64_t done = 0;
        ok = fs->GetRoot()->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f) == api::OK &&
             f->Write(&at, &done, data.data(), data.size()) == api::OK && f->Flush(1) == api::OK;
    }
    for (int i = 0; i < kFiles && ok; i += 2) {
        const std::string name = "file" + std::to_string(i);
        ok = fs->GetRoot()->Unlink(api::ENC_UTF8, name.data(), name.size(), nullptr) == api::OK;
    }
    ok = ok && fs->Flush(0) == api::OK;
    fs->Destroy();
    // The shrink on the device the helper opens, mounted afresh.
    bench::EngineJob job;
    rwmgm::PosixRWBlock* node = rwmgm::PosixRWBlock::Create(job.reg);
    if (!node) return false;
    struct Release {
        rwmgm::PosixRWBlock* p;
        ~Release() { p->Release(); }
    } release{node};
    ok = ok && node->Open(image.c_str(), 0) == api::OK;
    fs = static_cast<VORN::CFileSystemHfs*>(VORN::CreateHfsFileSystem(&mm, &sm, &clock, nullptr));
    devs[0] = node;
    ok = ok && fs->Init(devs, 1, 0, nullptr) == api::OK;
    const uint64_t newSize = kVolume / 2;
    uint64_t beyond = 0;
    if (ok) ok = fs->Bitmap()->GetUsedCountFrom(newSize / 4096 - 1, &beyond) == api::OK;
    *moved = beyond > 1 ? (beyond - 1) * 4096 : 0;
    const VORN::HfsShrinkRequest request{0, 0, newSize};
    SettleImage(image); // the fill's writeback is not the shrink's
    const auto t0 = Clock::now();
    if (ok) ok = fs->IoControl(VORN::FSCTL_SHRINK, &request, sizeof request, nullptr, 0, nullptr) == api::OK;
    Durable(image);
    *seconds = Since(t0);
    ok = ok && fs->Header()->totalBlocks == newSize / 4096;
    fs->Destroy();
    return ok;
}

// The same number of bytes copied from the upper half into the lower half.
double PlainCopy(const std::string& image, uint64_t bytes) {
    const int fd = ::open(image.c_str(), O_RDWR);
    std::vector<char> buffer(32 * kMiB);
    const auto t0 = Clock::now();
    for (uint64_t done = 0; done < bytes && fd >= 0;) {
        const size_t n = size_t(std::min<uint64_t>(buffer.size(), bytes - done));
        if (::pread(fd, buffer.data(), n, off_t(kVolume / 2 + done)) != ssize_t(n)) break;
        if (::pwrite(fd, buffer.data(), n, off_t(kVolume / 4 + done)) != ssize_t(n)) break;
        done += n;
    }
    if (fd >= 0) (void)::fdatasync(fd);
    const double s = Since(t0);
    if (fd >= 0) ::close(fd);
    return s;
}

} // namespace

int main() {
    bench::ScratchDir dir("bench_hfsshrink");
    double best = 1e30, bestRef = 1e30;
    uint64_t moved = 0;
    for (int round = 0; round < 2; round++) {
        const std::string image = dir / "shrink.img";
        double s = 0;
        if (!ShrinkOnce(image, &s, &moved)) {
            std::fprintf(stderr, "bench_hfsshrink: the shrink failed\n");
            return 1;
        }
        best = std::min(best, s);
        SettleImage(image);
        bestRef = std::min(bestRef, PlainCopy(image, moved));
        ::unlink(image.c_str());
    }
    std::printf("HFS+ shrink of a 4 GiB volume by half: %.0f MB moved\n", moved / 1e6);
    bench::Row("HFS+ shrink", bench::Figure(moved / best / 1e6, "MB/s"),
               bench::Figure(moved / bestRef / 1e6, "MB/s") + " copy of the moved bytes, cold, fdatasync", bestRef / best);
    return 0;
}
