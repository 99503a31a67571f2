// Copying a half-full 2 GiB ext4 image (genext2fs with the extents bit set,
// filled through a loop mount) volume-wise against dd of the whole image,
// with and without the writer thread. Needs root and genext2fs; otherwise it
// says why and exits 0.
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/copymove.h"
#include "bench_files.h"
#include "bench_util.h"
#include "../testsupport/rawdisk.h"

namespace {

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Sets the extents bit (incompat 0x40) in the superblock at byte 1024.
bool SetExtents(const std::string& image) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    uint32_t incompat = 0;
    f.seekg(1024 + 0x60);
    f.read(reinterpret_cast<char*>(&incompat), 4);
    incompat |= 0x40;
    f.seekp(1024 + 0x60);
    f.write(reinterpret_cast<const char*>(&incompat), 4);
    return bool(f);
}

} // namespace

int main() {
    if (::geteuid() != 0 || Run("command -v genext2fs") != 0) {
        std::printf("bench_copyvolume: skipped (needs root and genext2fs)\n");
        return 0;
    }
    bench::ScratchDir dir("bench_copyvolume");
    const std::string image = dir / "ext4.img", copy = dir / "copy.img", mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    if (Run("genext2fs -B 4096 -b 524288 " + image) != 0 || !SetExtents(image) ||
        Run("mount -o loop " + image + " " + mnt) != 0) {
        std::printf("bench_copyvolume: skipped (genext2fs or the loop mount failed)\n");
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
        const bench::Pair t = bench::Time2(
            [&] {
                testsupport::FileDisk in(image), out(copy, 512, true);
                st = ite::ITE_CopyFs(services.reg, &in, &out, nullptr, 0, 0, nullptr, nullptr);
                (void)Run("sync");
            },
            [&] { (void)Run("dd if=" + image + " of=" + copy + " bs=4M conv=notrunc && sync"); }, 3);
        if (st != api::OK) {
            std::printf("bench_copyvolume: copy failed 0x%x\n", unsigned(st));
            return 1;
        }
        bench::Report(writer ? "CopyVolume, writer thread" : "CopyVolume, single thread", bytes, t);
    }
    return 0;
}
