// Volume copy onto a smaller device: a sparse 2 GiB ext4 volume (our
// formatter, 1 GiB written from its start and a third of it removed again)
// copied onto a device 25% smaller, which copies the used blocks that fit and
// shrinks the volume into the device through the ext shrink hand-off.
// Against dd writing as many bytes as the copy and the shrink wrote to the
// device, in the same run; both start with the image's pages dropped from
// the system's cache and end with the data on the disk.
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include "api/rwblock.h"
#include "bench_ext_image.h"
#include "bench_files.h"
#include "bench_util.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/copymove.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kVolume = 2048 * kMiB;
constexpr uint64_t kDevice = kVolume / 4 * 3;
constexpr uint64_t kFile = 64 * kMiB;
constexpr int kFiles = 16;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Settle(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return;
    (void)::fsync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The destination, counting the bytes written to it.
class CountingDevice final : public api::CRWBlockA {
public:
    explicit CountingDevice(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        written += length;
        return api::CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }
    void Release() override {}
    std::atomic<uint64_t> written{0};
};

} // namespace

int main() {
    bench::ScratchDir dir("bench_ext_copyshrink");
    const std::string image = dir / "source.img", copy = dir / "copy.img", ref = dir / "ref.img";
    if (!bench::Check("bench_ext_copyshrink", bench::FillExtVolume(image, kVolume, kFiles, kFile), "filling the volume"))
        return 1;
    if (!bench::Check("bench_ext_copyshrink", testsupport::MakeImage(copy, kDevice), "making the device")) return 1;
    bench::FileServices services;
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    (void)services.reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)services.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    Settle(image);
    uint64_t written = 0;
    api::status_t st = api::OK;
    const auto t0 = Clock::now();
    {
        testsupport::FileDisk in(image), file(copy, 512, true);
        CountingDevice out(&file);
        ite::CCopyMoveContext ctx(&services.mm, services.reg, nullptr);
        st = ctx.CopyVolume(&in, &out, nullptr, 0, 0, nullptr, nullptr);
        written = out.written;
        const int fd = ::open(copy.c_str(), O_RDWR);
        if (fd >= 0) {
            (void)::fdatasync(fd);
            ::close(fd);
        }
    }
    const double ours = Since(t0);
    if (st != api::OK) {
        std::fprintf(stderr, "bench_ext_copyshrink: the copy failed 0x%x\n", unsigned(st));
        return 1;
    }
    Settle(image);
    const auto t1 = Clock::now();
    const int rc = testsupport::RunCommand("dd if=" + image + " of=" + ref +
                                           " bs=4M iflag=count_bytes conv=notrunc,fdatasync count=" +
                                           std::to_string(written) + " status=none");
    const double dd = Since(t1);
    ::unlink(image.c_str());
    ::unlink(copy.c_str());
    ::unlink(ref.c_str());
    std::printf("ext copy of a 2 GiB volume onto a 1.5 GiB device: %.3f s, %.0f MB written\n", ours, written / 1e6);
    if (rc != 0) {
        bench::NoReference("ext copy 2 GiB -> 1.5 GiB device", bench::Figure(ours, "s", 3), "dd failed");
        return 0;
    }
    bench::RowTimes("ext copy 2 GiB -> 1.5 GiB device", ours, dd, "dd of as many bytes, cold, fdatasync");
    return 0;
}
