// Copying a half-full 2 GiB ext4 volume (a genext2fs image with the extents
// feature, filled through a loop mount) volume-wise against dd of the whole
// image, with and without the writer thread. Needs root and genext2fs;
// otherwise it says why and exits 0.
#include <cstdio>
#include <string>
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/copymove.h"
#include "bench_files.h"
#include "bench_util.h"
#include "../testsupport/extkernel.h"
#include "../testsupport/rawdisk.h"

namespace {

// The parentheses open a subshell, so the redirections silence a whole chain such as "dd ... &&
// sync"; without them only its last command would be quiet.
int Run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

} // namespace

int main() {
    bench::ScratchDir dir("bench_copyvolume");
    const std::string image = dir / "ext4.img", copy = dir / "copy.img";
    bool skip = false;
    // 2 GiB / 4096 gives 524288 blocks, and eight files of 128 MiB fill 1 GiB, half of the volume.
    // An empty string means the image is ready.
    const std::string why = testsupport::MakeKernelFilledExt(
        image, (2ull << 30) / 4096, 4096, 16384, true, "for i in $(seq 0 7); do head -c 128M /dev/urandom > f$i; done",
        &skip);
    if (!why.empty()) {
        std::printf("bench_copyvolume: %s (%s)\n", skip ? "skipped" : "failed", why.c_str());
        return skip ? 0 : 1;
    }
    (void)Run("truncate -s 2G " + copy);

    bench::FileServices services;
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    core::SysThread threads(&services.mm, nullptr);
    (void)services.reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)services.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    const uint64_t bytes = 2ull << 30;
    // The second pass registers nullptr over the factory set by the first, so CopyVolume then
    // finds no thread factory.
    for (bool writer : {true, false}) {
        (void)services.reg->SetInterface(api::IID_THREAD_FACTORY,
                                         writer ? static_cast<api::IThreadFactory*>(&threads) : nullptr);
        api::status_t st = api::OK;
        uint64_t clusters = 0;
        // Both sides run sync inside the timed part, so each pays for getting its data to the
        // disk. With conv=notrunc dd overwrites the existing target instead of truncating it
        // first. st and clusters keep the values of the last run.
        const bench::Pair t = bench::Time2(
            [&] {
                testsupport::FileDisk in(image), out(copy, 512, true);
                ite::CCopyMoveContext ctx(&services.mm, services.reg, nullptr);
                st = ctx.CopyVolume(&in, &out, nullptr, 0, 0, nullptr, nullptr);
                // Taken here because ctx ends with the lambda; zero marks a raw copy.
                clusters = ctx.GetClusterCount();
                (void)Run("sync");
            },
            [&] { (void)Run("dd if=" + image + " of=" + copy + " bs=4M conv=notrunc && sync"); }, 3);
        if (st != api::OK) {
            std::printf("bench_copyvolume: copy failed 0x%x\n", unsigned(st));
            return 1;
        }
        if (!clusters) std::printf("bench_copyvolume: the volume was not recognised, copied raw\n");
        // Both sides are rated on the full 2 GiB, although only about half of it is file data.
        bench::Report(writer ? "CopyVolume, writer thread" : "CopyVolume, single thread", bytes, t);
    }
    return 0;
}
