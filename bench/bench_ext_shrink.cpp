// Ext offline shrink: a sparse 2 GiB ext4 volume of 4 KiB blocks (our
// formatter), 60% full with files spread up to 90% of it (every third of
// them removed again), shrunk to 1.4 GiB through the legacy volume's shrink
// code. Against dd copying as many bytes as the shrink moved between the
// same areas of the image in the same run; both start with the image's
// pages dropped from the system's cache and end with the data on the disk.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include "bench_ext_image.h"
#include "bench_files.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_status.h"
#include "fslib/e2fs_volume.h"
#include "fslib/extlegacy.h"
#include "fslib/extmaint.h"
#include "rawdisk.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kVolume = 2048 * kMiB;
constexpr uint64_t kTarget = 1434 * kMiB; // 1.4 GiB
constexpr uint64_t kFile = 64 * kMiB;
constexpr int kFiles = 28; // 1.75 GiB written, a third removed: 60% full

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Settle(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0) return;
    (void)::fsync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Services {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
};

bool Fill(const std::string& image) { return bench::FillExtVolume(image, kVolume, kFiles, kFile); }

// Bytes in use past the target: what the shrink has to move.
uint64_t BytesBeyond(const std::string& image) {
    testsupport::FileDisk dev(image, 512, false);
    char option[64];
    VORN::E2fs::MakeRwBlockName(option, sizeof option, "rw_block", &dev);
    VORN::E2fs::e2fs_volume* v = nullptr;
    if (VORN::E2fs::e2fs_open("", option, 0, 0, 0, &VORN::E2fs::rw_block, &v, nullptr)) return 0;
    uint64_t used = 0;
    if (VORN::E2fs::e2fs_read_bitmaps(v) == 0)
        for (uint64_t b = kTarget / 4096; b < VORN::E2fs::sb_blocks_count(v); ++b)
            if (VORN::E2fs::e2fs_test_bit(v->block_map, uint32_t(b)) > 0) ++used;
    VORN::E2fs::e2fs_free_volume(v);
    return used * 4096;
}

bool Shrink(const std::string& image, double* seconds) {
    Services s;
    testsupport::FileDisk dev(image, 512, true);
    auto* fs = VORN::ExtFS::CExtFileSystem::Create(&s.mm, &s.sm, &s.clock, nullptr);
    api::IDeviceRWBlock* devs[1] = {&dev};
    bool ok = fs && fs->Init(devs, 1, 0, nullptr) == api::OK;
    struct {
        api::IMessage* sink;
        uint64_t unused;
        uint64_t size;
    } in{nullptr, 0, kTarget};
    const auto t0 = Clock::now();
    ok = ok && fs->IoControl(34, &in, sizeof in, nullptr, 0, nullptr) == api::OK;
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd >= 0) {
        (void)::fdatasync(fd);
        ::close(fd);
    }
    *seconds = Since(t0);
    if (fs) fs->Destroy();
    return ok;
}

double DdCopy(const std::string& image, uint64_t bytes) {
    const std::string cmd = "dd if=" + image + " of=" + image +
                            " bs=4M iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc,fdatasync skip=" +
                            std::to_string(kTarget) + " seek=" + std::to_string(kVolume / 4) +
                            " count=" + std::to_string(bytes) + " status=none";
    const auto t0 = Clock::now();
    const int rc = testsupport::RunCommand(cmd);
    const double s = Since(t0);
    return rc == 0 ? s : -1;
}

} // namespace

int main() {
    bench::ScratchDir dir("bench_ext_shrink");
    const std::string image = dir / "shrink.img";
    if (!bench::Check("bench_ext_shrink", Fill(image), "filling the volume")) return 1;
    const uint64_t moved = BytesBeyond(image);
    Settle(image);
    double ours = 0;
    if (!bench::Check("bench_ext_shrink", Shrink(image, &ours) && moved, "the shrink")) return 1;
    Settle(image);
    const double ref = DdCopy(image, moved);
    ::unlink(image.c_str());
    std::printf("ext shrink of a 2 GiB volume to 1.4 GiB: %.0f MB moved\n", moved / 1e6);
    if (ref <= 0) {
        bench::NoReference("ext shrink 2 GiB -> 1.4 GiB", bench::Figure(moved / ours / 1e6, "MB/s"), "dd failed");
        return 0;
    }
    bench::Row("ext shrink 2 GiB -> 1.4 GiB", bench::Figure(moved / ours / 1e6, "MB/s"),
               bench::Figure(moved / ref / 1e6, "MB/s") + " dd of the moved bytes, cold, fdatasync", ref / ours);
    return 0;
}
