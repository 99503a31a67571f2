// Copying a half-full 2 GiB volume image (filled through a loop mount)
// volume-wise against dd of the whole image, with and without the writer
// thread. The volume is XFS while the library reads no ext volumes. Needs
// root and mkfs.xfs; otherwise it says why and exits 0.
#include <unistd.h>
#include <cstdio>
#include <string>
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/copymove.h"
#include "bench_files.h"
#include "bench_util.h"
#include "../testsupport/rawdisk.h"

namespace {

int Run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

} // namespace

int main() {
    if (::geteuid() != 0 || Run("command -v mkfs.xfs") != 0) {
        std::printf("bench_copyvolume: skipped (needs root and mkfs.xfs)\n");
        return 0;
    }
    bench::ScratchDir dir("bench_copyvolume");
    const std::string image = dir / "xfs.img", copy = dir / "copy.img", mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    if (Run("truncate -s 2G " + image + " && mkfs.xfs -q -f -m bigtime=0 " + image) != 0 ||
        Run("mount -o loop " + image + " " + mnt) != 0) {
        std::printf("bench_copyvolume: skipped (mkfs.xfs or the loop mount failed)\n");
        return 0;
    }
    for (int i = 0; i < 8; ++i)
        (void)Run("head -c 128M /dev/urandom > " + mnt + "/f" + std::to_string(i));
    (void)Run("umount " + mnt);
    (void)Run("truncate -s 2G " + copy);

    bench::FileServices services;
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    core::SysThread threads(&services.mm, nullptr);
    (void)services.reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)services.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    const uint64_t bytes = 2ull << 30;
    for (bool writer : {true, false}) {
        (void)services.reg->SetInterface(api::IID_THREAD_FACTORY,
                                         writer ? static_cast<api::IThreadFactory*>(&threads) : nullptr);
        api::status_t st = api::OK;
        uint64_t clusters = 0;
        const bench::Pair t = bench::Time2(
            [&] {
                testsupport::FileDisk in(image), out(copy, 512, true);
                ite::CCopyMoveContext ctx(&services.mm, services.reg, nullptr);
                st = ctx.CopyVolume(&in, &out, nullptr, 0, 0, nullptr, nullptr);
                clusters = ctx.GetClusterCount();
                (void)Run("sync");
            },
            [&] { (void)Run("dd if=" + image + " of=" + copy + " bs=4M conv=notrunc && sync"); }, 3);
        if (st != api::OK) {
            std::printf("bench_copyvolume: copy failed 0x%x\n", unsigned(st));
            return 1;
        }
        if (!clusters) std::printf("bench_copyvolume: the volume was not recognised, copied raw\n");
        bench::Report(writer ? "CopyVolume, writer thread" : "CopyVolume, single thread", bytes, t);
    }
    return 0;
}
