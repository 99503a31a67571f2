// The in-place conversion of an APFS volume to HFS+ (ITE_ConvertFs on the raw
// device node class with a backstore file and a thread factory, as the helper
// calls it, without its block cache) against a raw copy of the volume's file
// bytes inside the same image, timed in the same run. Both start with the
// image's pages dropped from the system's cache and end with them on the disk
// (fdatasync), so that neither is a copy in memory. The container is the
// whole helper's (4 GiB, about 1 GiB in large and small files) and so is the
// target, 1.3 times the copy. Each round converts a fresh copy of the source
// image; making the copy is not timed.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "bench_engine.h"
#include "bench_files.h"
#include "bench_scene.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "ite/commands.h"
#include "rwmgm/posixrwblock.h"
#include "../testsupport/rawdisk.h"

namespace {

// The file's data on the disk, then none of its pages in the system's cache.
void Settle(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The file's written data on the disk.
void Durable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    ::close(fd);
}

api::status_t Convert(const std::string& image, const std::string& backstore) {
    bench::EngineJob job;
    core::SysThread threads{&job.mm, nullptr};
    (void)job.reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
    api::status_t st;
    {
        rwmgm::PosixRWBlock* dev = rwmgm::PosixRWBlock::Create(job.reg);
        testsupport::FileDisk tmp(backstore, 512, true);
        st = dev ? dev->Open(image.c_str(), 0) : api::ERR_NOMEMORY;
        if (st == api::OK) st = ITE_ConvertFs(job.reg, dev, 32, 0, 1, nullptr, nullptr, 0, &tmp, 0, nullptr);
        if (dev) dev->Release();
    }
    Durable(image);
    return st;
}

// Copies bytes from the image's first half to its second, 1 MiB at a time.
void RawCopy(const std::string& image, uint64_t bytes) {
    {
        testsupport::FileDisk dev(image, 512, true);
        std::vector<uint8_t> buffer(1 << 20);
        const uint64_t half = dev.GetSize() / 2;
        for (uint64_t at = 0; at < bytes; at += buffer.size()) {
            const uint64_t to = half + at;
            if (dev.ReadBytes(&at, buffer.data(), buffer.size(), 0) != api::OK ||
                dev.WriteBytes(&to, buffer.data(), buffer.size(), 0) != api::OK)
                return;
        }
    }
    Durable(image);
}

} // namespace

int main() {
    bench::ScratchDir dir("bench_convert");
    const std::string pristine = dir / "pristine.img", image = dir / "work.img", backstore = dir / "backstore.tmp";
    uint64_t bytes = 0;
    const apfswriter::Description desc = bench::ConversionScene(&bytes);
    apfswriter::Layout layout;
    std::string error;
    if (!apfswriter::WriteImage(desc, pristine, &layout, &error) || layout.containerOffset) {
        std::fprintf(stderr, "bench_convert: %s\n", error.empty() ? "unexpected layout" : error.c_str());
        return 1;
    }
    double best = 1e30, bestRef = 1e30;
    for (int round = 0; round < 2; ++round) {
        if (testsupport::RunCommand("cp --sparse=always '" + pristine + "' '" + image + "'") != 0 ||
            !testsupport::MakeImage(backstore, 1ull << 30)) {
            std::fprintf(stderr, "bench_convert: cannot copy the image\n");
            return 1;
        }
        api::status_t st = api::OK;
        Settle(image);
        Settle(backstore);
        best = std::min(best, bench::Seconds([&] { st = Convert(image, backstore); }));
        if (st != api::OK) {
            std::fprintf(stderr, "bench_convert: the conversion failed with 0x%X\n", unsigned(st));
            return 1;
        }
        Settle(image);
        bestRef = std::min(bestRef, bench::Seconds([&] { RawCopy(image, bytes); }));
    }
    std::printf("In-place APFS to HFS+ conversion of a %llu MiB container, %d files of 4-8 MiB and %d of %llu bytes "
                "(%llu MiB); caches dropped before each, data on the disk after each\n",
                static_cast<unsigned long long>(bench::kSceneContainerBytes >> 20), bench::kSceneLargeFiles,
                bench::kSceneSmallFiles, static_cast<unsigned long long>(bench::kSceneSmallBytes),
                static_cast<unsigned long long>(bytes >> 20));
    bench::Row("ITE_ConvertFs on an image file (4 GiB, 1 GiB used)", bench::Figure(bytes / best / 1e6, "MB/s"),
               bench::Figure(bytes / bestRef / 1e6, "MB/s") + " raw copy, fdatasync", bestRef / best, 1 / 1.3);
    return 0;
}
