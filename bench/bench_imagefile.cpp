// Split image files: sequential 1 MiB writes and reads through the split file
// (256 MiB parts) over a plain file of the same size, in the same run: the
// write against dd; the read against a loop of one POSIX asynchronous request
// and its wait per MiB (the file layer's former transfer) and, in a row of its
// own, against a plain pread loop, the floor of any read through the page
// cache; and Crc32Compute against zlib's crc32 on one buffer.
// BC_BENCH_IMAGEFILE_BYTES sets the file size (default 2 GiB); BC_BENCH_DIR
// the folder (default the temporary folder).
#include <aio.h>
#include <fcntl.h>
#include <zlib.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "bench_files.h"
#include "bench_util.h"
#include "diraduru/imcrc.h"
#include "diraduru/imfile.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

uint32_t PartName(const char* first, uint32_t index, char* out) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%03u", index);
    const std::string name = std::string(first) + suffix;
    if (out) std::memcpy(out, name.c_str(), name.size() + 1);
    return static_cast<uint32_t>(name.size());
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Shell(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return Seconds(t0);
}

void Line(const char* what, const char* reference, uint64_t bytes, double ours, double ref, double target = 1.0) {
    bench::Row(what, bench::Figure(bytes / ours / 1e6, "MB/s"), bench::Figure(bytes / ref / 1e6, "MB/s") + " " + reference,
               ref / ours, target);
}

// Reads the whole file in 1 MiB steps, one asynchronous request at a time,
// each waited for before the next; seconds, or a negative value on failure.
double AioRead(const std::string& path, uint8_t* buffer, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (uint64_t at = 0; ok && at < size; at += kMiB) {
        struct aiocb cb;
        std::memset(&cb, 0, sizeof(cb));
        cb.aio_fildes = fd;
        cb.aio_offset = static_cast<off_t>(at);
        cb.aio_buf = buffer;
        cb.aio_nbytes = kMiB;
        cb.aio_sigevent.sigev_notify = SIGEV_NONE;
        if (::aio_read(&cb) != 0) {
            ok = false;
            break;
        }
        const struct aiocb* list[1] = {&cb};
        while (::aio_error(&cb) == EINPROGRESS) (void)::aio_suspend(list, 1, nullptr);
        ok = ::aio_return(&cb) == static_cast<ssize_t>(kMiB);
    }
    const double seconds = Seconds(t0);
    ::close(fd);
    return ok ? seconds : -1;
}

// The same reads with one pread per MiB; seconds, or a negative value on failure.
double PlainRead(const std::string& path, uint8_t* buffer, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (uint64_t at = 0; ok && at < size; at += kMiB)
        ok = ::pread(fd, buffer, kMiB, static_cast<off_t>(at)) == static_cast<ssize_t>(kMiB);
    const double seconds = Seconds(t0);
    ::close(fd);
    return ok ? seconds : -1;
}

} // namespace

int main() {
    uint64_t size = 2048 * kMiB;
    if (const char* v = std::getenv("BC_BENCH_IMAGEFILE_BYTES")) size = std::strtoull(v, nullptr, 0);
    size = std::max<uint64_t>(kMiB, size / kMiB * kMiB);
    const uint64_t part = std::min<uint64_t>(256 * kMiB, size);
    const bench::ScratchDir dir("bench-imagefile");
    const std::string split = dir / "split.img", plain = dir / "plain.img";
    bench::FileServices job;
    if (!job.io) return 1;
    api::IMemoryManager& mm = job.mm;
    api::IFileIo* io = job.io;

    bench::PageBuffer buf(kMiB);
    if (!buf.data()) return 1;
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);

    // Writes.
    diraduru::IMultiPartFile* f = nullptr;
    if (diraduru::CreateImageFile(&mm, nullptr, io, split.c_str(), 0, &f) != api::OK) return 1;
    f->SetMaxPartSize(part);
    f->SetPartNameCallback(&PartName);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < size; at += kMiB)
        if (f->Write(&at, buf.data(), kMiB) != api::OK) return 1;
    (void)f->Flush();
    const double ourWrite = Seconds(t0);
    (void)f->Close();
    const std::string count = std::to_string(size / kMiB);
    const double refWrite = Shell("dd if=/dev/zero of=" + plain + " bs=1M count=" + count + " conv=fsync status=none");

    // Reads: best of three turns each, ours, the aio loop and the pread loop
    // taken in turn so that all see the same page cache and machine state.
    if (diraduru::OpenImageFile(&mm, nullptr, io, split.c_str(), diraduru::IM_MODE_READ_ONLY, &f) != api::OK) return 1;
    uint32_t parts = 0;
    if (f->OpenAllParts(&PartName, &parts) != api::OK) return 1;
    double ourRead = 1e30, aioRead = 1e30, plainRead = 1e30;
    for (int turn = 0; turn < 3; ++turn) {
        t0 = std::chrono::steady_clock::now();
        for (uint64_t at = 0; at < size; at += kMiB)
            if (f->Read(&at, buf.data(), kMiB) != api::OK) return 1;
        ourRead = std::min(ourRead, Seconds(t0));
        const double aio = AioRead(plain, buf.data(), size);
        if (aio <= 0) return 1;
        aioRead = std::min(aioRead, aio);
        const double pr = PlainRead(plain, buf.data(), size);
        if (pr <= 0) return 1;
        plainRead = std::min(plainRead, pr);
    }
    (void)f->Close();
    std::printf("split file of %llu MiB in %u parts\n", static_cast<unsigned long long>(size / kMiB), parts);
    Line("split image file: sequential write", "dd", size, ourWrite, refWrite);
    Line("split image file: sequential read", "aio loop", size, ourRead, aioRead);
    Line("split image file: read vs plain read", "pread loop", size, ourRead, plainRead);

    // CRC-32 on a 1 MiB buffer: best of seven turns, ours and zlib's taken
    // alternately so that both see the same machine state.
    const int rounds = 400;
    volatile uint32_t sink = 0;
    double ourCrc = 1e30, refCrc = 1e30;
    for (int turn = 0; turn < 7; ++turn) {
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) sink = sink + diraduru::Crc32Compute(buf.data(), buf.size(), 0);
        ourCrc = std::min(ourCrc, Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            sink = sink + static_cast<uint32_t>(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
        refCrc = std::min(refCrc, Seconds(t0));
    }
    // Ours is zlib's crc32 itself: it can only tie, within the run-to-run
    // spread of about 5 %.
    Line("split image file: CRC-32", "zlib crc32", buf.size() * rounds, ourCrc, refCrc, 0.95);

    return 0;
}
